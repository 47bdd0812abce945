// The library's dumps (trace history of the active-passive drivers, hex dumps) and its small
// helpers for bus numbers and elapsed time.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmp.h"
#include "win32/win32_io.h"

namespace {

// The trace history buffer of command 17: 256 entries of 16 bytes, then the count and the time
// of the dump.
#define TRACE_HISTORY_SIZE 4120u
#define TRACE_HISTORY_COMMAND 17u
#define TRACE_ENTRY_SIZE 16u
#define TRACE_ENTRY_MAX 256u
// The entries take 256 times 16, or 4096 bytes, so the count follows directly. Six 4-byte words
// from here on end at 4120, the size of the buffer. Hours come before minutes in the buffer.
#define TRACE_COUNT_OFFSET 4096u
#define TRACE_ID_OFFSET 4100u
#define TRACE_SECONDS_OFFSET 4104u
#define TRACE_HOURS_OFFSET 4108u
#define TRACE_MINUTES_OFFSET 4112u
#define TRACE_DAY_OFFSET 4116u

u32 Word(const u8* buffer, u32 offset) {
    u32 value;
    // Copying the bytes allows any offset, with no demand on the buffer's alignment.
    std::memcpy(&value, buffer + offset, sizeof(value));
    return value;
}

// One entry's columns: index, location, four points, seconds, microseconds, value.
struct TraceEntry {
    // EntryAt fills these by position, so their order must match the initialiser there.
    u32 Index, Location, P0, P1, P2, P3, Seconds, Micros, Value;
};

TraceEntry EntryAt(const u8* buffer, u32 index) {
    // Entry 2, for example, starts at byte 32. Its first two words are the microseconds and the
    // value; the single bytes after them hold the points, the location and the seconds.
    const u8* e = buffer + index * TRACE_ENTRY_SIZE;
    return TraceEntry{index, e[12], e[8], e[9], e[10], e[11], e[13], Word(e, 0), Word(e, 4)};
}

void DumpTraceBuffer(const u8* buffer) {
    LibmpPrintFunc print = LibmpPrintCallback();
    u32 context = LibmpPrintContext();
    if (print == nullptr)
        return;
    print(context, "TIME=[Day:Min:Hour:Sec]=[%d:%02d:%02d:%02d] ID=%d\n", Word(buffer, TRACE_DAY_OFFSET),
          Word(buffer, TRACE_MINUTES_OFFSET), Word(buffer, TRACE_HOURS_OFFSET), Word(buffer, TRACE_SECONDS_OFFSET),
          Word(buffer, TRACE_ID_OFFSET));
    print(context, "Idx Loc PT[0]->[3]  sc:usec   val1     |Idx Loc PT[0]->[3]  sc:usec   val1     \n");
    print(context, "=== === =========== ========= =========|=== === =========== ========= =========\n");
    // A count beyond the entries the buffer holds is cut to them.
    u32 count = Word(buffer, TRACE_COUNT_OFFSET);
    if (count > TRACE_ENTRY_MAX)
        count = TRACE_ENTRY_MAX;
    u32 i = 0;
    // Entries are printed two to a line. With a count of 5, the loop prints 0 with 1 and 2 with 3,
    // and entry 4 gets a line of its own below.
    for (; i + 1 < count; i += 2) {
        TraceEntry a = EntryAt(buffer, i), b = EntryAt(buffer, i + 1);
        print(context,
              "%03d x%02x %02x:%02x:%02x:%02x %02d:%06d x%08x|%02d x%02x %02x:%02x:%02x:%02x %02d:%06d x%08x\n",
              a.Index, a.Location, a.P0, a.P1, a.P2, a.P3, a.Seconds, a.Micros, a.Value, b.Index, b.Location, b.P0,
              b.P1, b.P2, b.P3, b.Seconds, b.Micros, b.Value);
    }
    if (i < count) {
        TraceEntry a = EntryAt(buffer, i);
        print(context, "%03d x%02x %02x:%02x:%02x:%02x %02d:%06d x%08x\n", a.Index, a.Location, a.P0, a.P1, a.P2,
              a.P3, a.Seconds, a.Micros, a.Value);
    }
}

}  // namespace

// Class 0 dumps from "Mpm" and class 1 from "Mpap"; any other value does nothing and still
// succeeds.
LibmpStatus LibmpDumpTraceHistory(u32 traceClass) {
    const char* extension = traceClass == 0 ? "Mpm" : traceClass == 1 ? "Mpap" : nullptr;
    if (extension == nullptr)
        return LIBMP_OK;
    u8* buffer = static_cast<u8*>(std::calloc(1, TRACE_HISTORY_SIZE));
    if (buffer == nullptr)
        return LIBMP_NO_MEMORY;
    u32 status = 0;
    // Each successful command fills the buffer with another piece of history, so it is repeated
    // until the call fails or gives a nonzero status. That is the normal end of the loop and not
    // reported as an error.
    while (LibmpIocmd(extension, TRACE_HISTORY_COMMAND, buffer, TRACE_HISTORY_SIZE, &status) == 1 && status == 0)
        DumpTraceBuffer(buffer);
    std::free(buffer);
    return LIBMP_OK;
}

// Writes rows of 16 bytes as hex in pairs, followed by the printable characters. Missing cells in
// the last row are padded so that the text column stays aligned: 20 bytes give a full row and one
// with 4 bytes and 12 blanks.
void LibmpDumpStderr(const u8* data, u64 length) {
    std::fputs("In libmp print\n", stderr);
    for (u64 row = 0; row < length; row += 16) {
        std::fprintf(stderr, "%08x: ", static_cast<u32>(row));
        for (u64 i = 0; i < 16; ++i) {
            if (row + i < length)
                std::fprintf(stderr, "%02x", data[row + i]);
            else
                std::fputs("  ", stderr);
            if (i % 2 == 1)
                std::fputc(' ', stderr);
        }
        std::fputc(' ', stderr);
        for (u64 i = 0; i < 16; ++i) {
            if (row + i >= length)
                std::fputc(' ', stderr);
            else if (data[row + i] < 32 || data[row + i] > 126)
                std::fputc('.', stderr);
            else
                std::fputc(data[row + i], stderr);
        }
        std::fputc('\n', stderr);
    }
}

// Rows that are entirely zero are left out, so a jump in the printed offsets stands for zero
// bytes. Nothing is printed without a callback or data.
void LibmpDumpBytes(const char* label, const u8* data, int length) {
    LibmpPrintFunc print = LibmpPrintCallback();
    if (print == nullptr || data == nullptr)
        return;
    u32 context = LibmpPrintContext();
    for (int row = 0; row < length; row += 16) {
        int end = row + 16 < length ? row + 16 : length;
        bool nonzero = false;
        for (int i = row; i < end; ++i)
            nonzero = nonzero || data[i] != 0;
        if (!nonzero)
            continue;
        // One line per row, built first so that the callback sees it whole.
        char line[16 * 3 + 64];
        int used = std::snprintf(line, sizeof(line), "  %3s : 0x%04x: ", label, row);
        // snprintf returns the length it wanted, so a long label can push used past the buffer;
        // the loop condition then stops any further writes. With a three-character label the
        // prefix takes 16 characters and a full row 48 more, well within 112.
        for (int i = row; i < end && used > 0 && used < static_cast<int>(sizeof(line)); ++i)
            used += std::snprintf(line + used, sizeof(line) - used, "%02x ", data[i]);
        print(context, "%s\n", line);
    }
}

// The caller's buffer must hold 8 bytes. The largest bus, 65535, needs 6 with its null; bus 7 is
// padded to three characters.
void LibmpFormatBus(u16 bus, char* out) { std::snprintf(out, 8, "%3d", bus); }

// Base 0 accepts decimal, "0x" hexadecimal and octal with a leading zero, so "010" is bus 8. NULL
// or empty text never reaches strtol and leaves end NULL, which the check rejects. On failure out
// is unchanged.
int LibmpParseBus(const char* text, u16* out) {
    char* end = nullptr;
    long value = text != nullptr && *text != 0 ? std::strtol(text, &end, 0) : -1;
    // The whole text, and a number a bus can be.
    if (end == nullptr || *end != 0 || value < 0 || value > 0xFFFF) {
        LibmpPrintFunc print = LibmpPrintCallback();
        if (print != nullptr)
            print(LibmpPrintContext(), "Illegal bus %s.\n", text != nullptr ? text : "");
        return 0;
    }
    *out = static_cast<u16>(value);
    return 1;
}

// Unsigned subtraction stays right when the tick counter wraps once: from 0xFFFFFFF0 to 0x10 gives
// 32 ms. Longer spans than one full turn, about 49.7 days, can't be told apart.
u32 LibmpElapsedMs(u32 start) { return GetTickCount() - start; }
