// The library's frame: its context, start-up and shut-down, its debug options, and its trace
// routine and hex dump.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tul_os.h"

namespace {

struct TulContext {
    void* Stream;   // always NULL here
    u32 Verbosity;
    u8 Reserved[92];
};
// 8 bytes of pointer, 4 of verbosity and 92 reserved make 104 with no padding; a new field has to
// be taken out of Reserved to keep the size.
static_assert(sizeof(TulContext) == 104);

TulContext* Context = nullptr;
i32 Indentation = 0;

constexpr u32 kLineLength = 2048;
constexpr i32 kMaxIndentation = 20;
constexpr u32 kDumpLine = 200;

}  // namespace

int TulStarted(void) { return Context != nullptr; }

u32 TulDebugEnabled(void) { return Context != nullptr ? Context->Verbosity : 0; }

// Bits are only added here, and the atomic OR keeps two threads that add bits at once from losing
// one another's.
void TulSetDebugBits(u32 bits) {
    if (Context != nullptr)
        __atomic_fetch_or(&Context->Verbosity, bits, __ATOMIC_RELAXED);
}

namespace {

struct DebugOption {
    const char* Name;
    u32 Verbosity;  // bits it sets
    u32 Control;    // control bits it clears
};
// The DBG levels are cumulative: DBG3 is 0x7 and so includes the bits of DBG1 and DBG2. The last
// three entries add no verbosity and only clear control bits.
constexpr DebugOption kDebugOptions[] = {
    {"DBG1", 0x1, 0},         {"DBG2", 0x3, 0},          {"DBG3", 0x7, 0},
    {"DBG4", 0xF, 0},         {"FT", TUL_DBG_FT, 0},     {"CDB", TUL_DBG_CDB, 0},
    {"SYS", TUL_DBG_SYS, 0},  {"INL", TUL_DBG_INL, 0},   {"IPC", TUL_DBG_IPC, 0},
    {"FD", TUL_DBG_FD, 0},    {"PID", TUL_DBG_PID, 0},   {"TIME", TUL_DBG_TIME, 0},
    {"ALL", TUL_DBG_ALL, 0},  {"INT", 0, TUL_CTL_INT},   {"LW", 0, TUL_CTL_UNWRAPPED},
    {"DEBUGGER", 0, TUL_CTL_NO_ECHO},
};

u32 Control = TUL_CTL_INT | TUL_CTL_UNWRAPPED | TUL_CTL_NO_ECHO;

// The caller has checked Context. Lengths are compared first, so the name must match whole and in
// the same case; an unknown or empty name changes nothing.
void ApplyDebugOption(const char* name, size_t length) {
    for (const DebugOption& option : kDebugOptions)
        if (std::strlen(option.Name) == length && std::strncmp(option.Name, name, length) == 0) {
            Context->Verbosity |= option.Verbosity;
            Control &= ~option.Control;
        }
}

}  // namespace

u32 TulControlWord(void) { return Control; }

// The control word goes back to its defaults even when there is nothing to read, while verbosity
// bits only accumulate. A NULL entry ends the reading but keeps what came before it:
// FT:CDB:NULL:SYS applies FT and CDB, not SYS.
void TulReadDebugOptions(const char* options) {
    Control = TUL_CTL_INT | TUL_CTL_UNWRAPPED | TUL_CTL_NO_ECHO;
    if (Context == nullptr || options == nullptr)
        return;
    for (const char* name = options; *name != 0;) {
        size_t length = std::strcspn(name, ":");
        if (length == 4 && std::strncmp(name, "NULL", 4) == 0)
            return;
        ApplyDebugOption(name, length);
        name += length;
        if (*name == ':')
            name++;
    }
}

void TulDebugf(const char* file, int line, const char* format, ...) {
    if (TulDebugEnabled() == 0)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TulTrace(TUL_MODE_DEBUG | 1, text, file, line);
}

// Only the upper 16 bits of the versions must agree, so 0x00020001 and 0x00020307 are compatible.
// A mismatch is returned as an error, yet the context stays in place and the library counts as
// started.
int TUL_init(u64 /*unused1*/, u64 /*unused2*/, u32 clientVersion, const char* clientBanner) {
    if (Context != nullptr)
        return TUL_ALREADY_STARTED;
    auto* context = static_cast<TulContext*>(TulOsMalloc(sizeof(TulContext), 3, 0));
    if (context == nullptr)
        return TUL_ERR_NOT_OPEN;
    context->Verbosity = 0;
    Context = context;
    Indentation = 0;
    // Has to follow the assignment of Context, without which the options would be skipped.
    TulReadDebugOptions(TUL_DEBUG_OPTIONS);
    int result = (clientVersion >> 16) == (TUL_VERSION >> 16) ? TUL_OK : TUL_ERR_VERSION;
    if (result != TUL_OK)
        TulTrace(TUL_MODE_ERROR | 1, "Incompatible runtime/compiletime TUL versions", __FILE__, __LINE__);
    if (TulDebugEnabled() != 0) {
        char host[16];
        TulDebugf(__FILE__, __LINE__, "This is a normal TUL library");
        TulDebugf(__FILE__, __LINE__, " TUL rev:  user=0x%08x  tul=0x%08x", clientVersion, TUL_VERSION);
        TulDebugf(__FILE__, __LINE__, "User linked with library:");
        TulDebugf(__FILE__, __LINE__, "%s", clientBanner != nullptr ? clientBanner : "");
        TulDebugf(__FILE__, __LINE__, "TUL library:");
        TulDebugf(__FILE__, __LINE__, "%s %s", TUL_BANNER, TUL_BUILD_TAG);
        TulOsHostName(host);
        TulDebugf(__FILE__, __LINE__, "Running on: 0x%08x %s %s %s %s %s", 0, host, "", "", "", "");
    }
    return result;
}

// Only traces; the context stays until TulFreeContext, after which TUL_init can start the library
// again.
int TUL_exit(u64 /*unused*/) {
    if (TulDebugEnabled() != 0) {
        TulOsPrintf("Enter: TUL_exit");
        TulOsPrintf("Leave: TUL_exit, Return Value: %d\n", 0);
    }
    return 0;
}

void TulFreeContext(void) {
    if (Context != nullptr)
        TulOsFree(Context);
    Context = nullptr;
}

namespace {

// The mask joins the Error, Debug, Enter and Leave bits, whose labels are each seven columns wide.
bool HasPrefix(u32 mode) { return (mode & 0x7800000) != 0; }

// The line cut into pieces of at most 80 columns; the pieces after the first are indented
// under the text.
void WriteWrapped(const char* pid, const char* indent, const char* line, u32 mode) {
    const char* continuation = HasPrefix(mode) ? "       " : " ";
    // The indentation is at most 40 columns, so every piece holds text.
    size_t width = TUL_LINE_COLUMNS - std::strlen(indent), rest = std::strlen(line);
    size_t piece = rest < width ? rest : width;
    TulOsPrintf("%s%s%.*s\r\n", pid, indent, static_cast<int>(piece), line);
    // Later pieces give up room to the continuation blanks: with no indentation and a label, a
    // line of 200 characters is cut into 80, 73 and 47.
    size_t next = width - std::strlen(continuation);
    for (line += piece, rest -= piece; rest > 0; line += piece, rest -= piece) {
        piece = rest < next ? rest : next;
        TulOsPrintf("%s%s%.*s\r\n", indent, continuation, static_cast<int>(piece), line);
    }
}

}  // namespace

int TulTrace(u32 mode, const char* text, const char* file, int value) {
    if (Context == nullptr)
        return TUL_ERR_NOT_STARTED;
    u32 verbosity = Context->Verbosity;
    if ((verbosity & 0xFFFF) == 0)
        return 0;
    // An unset level or category gets a default, so a plain message passes for whichever category
    // bit is on.
    if ((mode & TUL_DBG_LEVEL) == 0)
        mode |= 1;
    if ((mode & 0xFFFF0) == 0)
        mode |= 0xFFFF0;
    // Error messages and those with a file and line skip the level and category test, though not
    // the earlier test of the low 16 verbosity bits.
    bool forced = (mode & 0xC00000) != 0;
    bool shared = (verbosity & TUL_DBG_LEVEL) != 0 && (verbosity & mode & 0xFFFF0) != 0;
    if (!forced && !shared)
        return 0;
    bool enter = (mode & 0x2000000) != 0, leave = (mode & 0x4000000) != 0;
    bool indenting = (verbosity & TUL_DBG_FT) != 0;
    // Lowered before printing, while Enter raises it after printing, so both lines of a call stand
    // in the same column.
    if (indenting && leave && Indentation > 0)
        Indentation--;
    // Only the printed depth is capped. The counter goes on past 20, so returning from depth 25
    // still unwinds correctly.
    i32 depth = indenting ? (Indentation < kMaxIndentation ? Indentation : kMaxIndentation) : 0;
    auto* line = static_cast<char*>(TulOsMalloc(kLineLength, 1, 0));
    if (line == nullptr)
        return TUL_ERR_NO_MEMORY;
    int at = std::snprintf(line, kLineLength, "%s%s%s%s%s", mode & 0x1000000 ? "Debug: " : "",
                           mode & 0x800000 ? "Error: " : "", enter ? "Enter: " : "", leave ? "Leave: " : "",
                           text != nullptr ? text : "");
    // snprintf returns the length it wanted, which may exceed the buffer; the check against
    // kLineLength keeps line + at inside it, and a cut text gets no suffix.
    if (at >= 0 && (mode & 0x200000) && !(verbosity & TUL_DBG_PID) && (u32)at < kLineLength)
        at += std::snprintf(line + at, kLineLength - at, " <%d>", static_cast<int>(TulOsThreadId()));
    if (at >= 0 && (u32)at < kLineLength) {
        if (leave)
            std::snprintf(line + at, kLineLength - at, ", Return Value: %d", value);
        else if (mode & 0x400000)
            std::snprintf(line + at, kLineLength - at, " File:%s Line:%d", file != nullptr ? file : "", value);
    }
    for (char* c = line; *c != 0; c++)
        if (*c == '\n')
            *c = ' ';
    char indent[2 * kMaxIndentation + 1];
    std::memset(indent, ' ', 2 * depth);
    indent[2 * depth] = 0;
    char pid[48] = "";
    if (verbosity & TUL_DBG_PID) {
        int id = static_cast<int>(TulOsThreadId());
        if (id != 0)
            std::snprintf(pid, sizeof pid, "<%d.%d> ", id, id);
        else
            std::snprintf(pid, sizeof pid, "<%d> ", id);
    }
    if (Control & TUL_CTL_UNWRAPPED)
        TulOsPrintf("%s%s%s\n", pid, indent, line);
    else
        WriteWrapped(pid, indent, line, mode);
    TulOsFree(line);
    if (indenting && enter)
        Indentation++;
    return 0;
}

// Sixteen bytes a line: the offset, the bytes in hex, and the bytes that print as themselves.
int TulHexDump(u32 length, const void* data) {
    // A full line needs at most 10 columns of offset, 48 of hex, one gap and 16 of text, which
    // fits in kDumpLine.
    auto* line = static_cast<char*>(TulOsMalloc(kDumpLine, 1, 0));
    if (line == nullptr)
        return -1;
    const u8* bytes = static_cast<const u8*>(data);
    TulOsPrintf("       00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n");
    TulOsPrintf("       ------------------------------------------------\n");
    for (u32 offset = 0; offset < length; offset += 16) {
        u32 count = length - offset < 16 ? length - offset : 16;
        int at = std::snprintf(line, kDumpLine, "%04x: ", offset);
        for (u32 i = 0; i < 16; i++) {
            // Missing bytes of the last line are padded with three blanks so that its text column
            // stays aligned.
            if (i < count)
                at += std::snprintf(line + at, kDumpLine - at, "%02x ", bytes[offset + i]);
            else
                at += std::snprintf(line + at, kDumpLine - at, "   ");
            if (i == 7)
                line[at++] = ' ';
        }
        for (u32 i = 0; i < count; i++) {
            u8 c = bytes[offset + i];
            line[at++] = c > ' ' && c < 0x7F && c != '%' ? static_cast<char>(c) : '.';
        }
        line[at] = 0;
        TulOsPrintf("%s\n", line);
    }
    TulOsPrintf("\n");
    TulOsFree(line);
    return 0;
}
