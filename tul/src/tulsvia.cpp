// A system call carried inside an inline command: the inline text that carries it, and the
// records parsed back out of the inline answer between its "<<__" and "__<<" markers.
#include <cstdio>
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

// The parser looks for the start marker to find the record header. It then expects the end marker
// at bytes 12 to 15 of the trailer behind the data.
constexpr u8 kStartMarker[4] = {'<', '<', '_', '_'};
constexpr u8 kEndMarker[4] = {'_', '_', '<', '<'};
// Trailer bytes behind the data: the echoed call number at 2, the order-17 return code at 7 and
// the end marker at 12.
constexpr u32 kTrailer = 16;
constexpr u32 kFailureSearch = 32800;

// The first occurrence of four bytes with at least `after` bytes following them; -1 when none.
i32 Find(const u8* bytes, u32 length, const u8 marker[4], u32 after) {
    // Adding on the left avoids an unsigned underflow when the buffer is shorter than the marker.
    // With `after` 1, a length of 4 gives no pass and a length of 5 tests offset 0 alone.
    for (u32 i = 0; i + 4 + after <= length; i++)
        if (std::memcmp(bytes + i, marker, 4) == 0) return static_cast<i32>(i);
    return -1;
}

bool IsWideCall(u16 call) { return call == 0x14E || call == 0x150; }

}  // namespace

// The device level picks the layout: data begins 24 bytes after the start marker from
// TUL_FORMAT6_LEVEL on, and 8 bytes after it below that. The result is filled before the tail is
// checked, so a failing status can still leave data and counts in it.
int corvParseInlinesAnswer(TulDevice* device, const sys_parms* parms, const u8* answer, u32 length,
                           sys_result* result) {
    bool wide = TulLevelLow(device) >= TUL_FORMAT6_LEVEL;
    i32 at = Find(answer, length, kStartMarker, 1);
    u32 header = wide ? 24 : 8;
    // The fixed 16 covers the reads up to m[15] below, which happen even when the header is 8
    // bytes.
    if (at < 0 || static_cast<u32>(at) + 16 > length || static_cast<u32>(at) + header > length) {
        TUL_SYS_ERROR("sync inlines syscall error parsing results");
        return SYSC_ERR_INLINE_CORRUPT;
    }
    const u8* m = answer + at;
    u32 dataLength = TulGet16(m + 6);
    if (dataLength > SYSCALL_MAX_XFER_LEN || (wide && dataLength < 16)) {
        TUL_SYS_ERROR("data_length invalid, data appears corrupt");
        return SYSC_ERR_INLINE_CORRUPT;
    }
    // The wide length field also counts the 16 header bytes beyond the first 8. A field of 48
    // means 32 data bytes, and the check for less than 16 above keeps this from wrapping.
    if (wide) dataLength -= 16;
    const u8* data = m + header;
    const u8* end = answer + length;
    // The data and its trailer must lie inside the answer.
    if (dataLength + kTrailer > static_cast<u32>(end - data)) {
        TUL_SYS_ERROR("data_length invalid, data appears corrupt");
        return SYSC_ERR_INLINE_CORRUPT;
    }
    const u8* trailer = data + dataLength;
    // Call 0x14E can have 64 further bytes before its trailer. The shift needs 80 bytes left so
    // that the moved trailer still ends inside the answer; the copied data length is unchanged,
    // and the tail check below judges the new position.
    if (parms->syscall == 0x14E && std::memcmp(trailer + 12, kEndMarker, 4) != 0 &&
        static_cast<u32>(end - trailer) >= 64 + kTrailer) {
        TUL_SYS_ERROR("compensating for syscall 14E bug");
        trailer += 64;
    }
    // The limit of SYSCALL_MAX_XFER_LEN checked above is the size of result->data and also fits
    // the 16-bit length field.
    std::memcpy(result->data, data, dataLength);
    result->data_length = static_cast<u16>(dataLength);
    result->num_recs = TulGet16(m + 8);
    result->bytes_per_rec = TulGet16(m + 10);
    result->first_record_number = TulGet16(m + 12);
    result->max_record_number = TulGet16(m + 14);
    result->order17_rc = trailer[7];
    result->format = m[4];
    if (TulGet16(trailer + 2) == parms->syscall && std::memcmp(trailer + 12, kEndMarker, 4) == 0)
        return result->order17_rc != 0 ? SYSC_ERR_RC : SYSC_OK;
    // Without a matching call number and end marker, header byte 15 is taken as the return code if
    // it lies in 0x80 to 0xBA.
    result->order17_rc = m[15];
    if (result->order17_rc >= 0x80 && result->order17_rc <= 0xBA) {
        TUL_SYS_ERROR("order 17 return code detected");
        return SYSC_ERR_RC;
    }
    TUL_SYS_ERROR("system call data appears corrupt, (bad tail)");
    return SYSC_ERR_INLINE_CORRUPT;
}

int corvInlinesFailureCode(const u8* answer, u32 length, sys_result* result) {
    i32 at = Find(answer, length < kFailureSearch ? length : kFailureSearch, kEndMarker, 0);
    // The code sits five bytes before the end marker, matching trailer byte 7 against marker byte
    // 12. A marker at offset 20 gives byte 15; a missing marker or an offset of 5 or less gives 0,
    // which becomes SYSC_ERR_INLINE_FAILED.
    u8 code = at > 5 ? answer[at - 5] : 0;
    TUL_SYS_ERROR("sync inlines syscall failed with return code: %d    Syscall order17=0x%02x ", at, code);
    result->order17_rc = code;
    return code != 0 ? SYSC_ERR_RC : SYSC_ERR_INLINE_FAILED;
}

// Formats the request as inline text, sends it by one of two routes, gathers the raw reply in a
// private buffer and hands that to the parser, or to the failure decoder when the status is
// negative.
int corvSysCallViaInlines(TulDevice* device, const char* /*devicePath*/, sys_parms* parms, sys_result* result,
                          int trace) {
    if (result == nullptr) return SYSC_ERR_NO_RESULT;
    bool format6Level = TulLevelLow(device) >= TUL_FORMAT6_LEVEL;
    u32 director = parms->director;
    // Directors run from 1 to 32. Device kind 4 skips the check, and 0xDA passes from the format-6
    // level on.
    if (!(format6Level && director == 0xDA) && device->DeviceKind != 4 && (director < 1 || director > 32)) {
        TUL_SYS_ERROR("Bad director value %d (0x%x), must be between 1 and %d (0x%x)", director, director, 32, 32);
        return SYSC_ERR_DIRECTOR;
    }
    auto* answer = static_cast<u8*>(TulOsMalloc(TUL_INLINES_ANSWER, 3, 0));
    if (answer == nullptr) {
        TUL_SYS_ERROR("calloc of inlines syscall buffer failed");
        return SYSC_ERR_MEMORY;
    }
    std::memset(answer, 0, TUL_INLINES_ANSWER);
    u32 parmC = IsWideCall(parms->syscall) && parms->sys_f6_sub_command == 1 ? 1 : parms->parm_c;
    char text[160];
    // The last but one field packs three parameters into a word: parm_c 1, parm_d 2 and parm_b
    // 0x0304 print as 1020304.
    std::snprintf(text, sizeof text, "R%x,%x,,,53595343,%x,0,%x,%x,%x,%x\n", director,
                  parms->syscall < 0x8000 ? 0x8D : 0x8C, parms->syscall, parms->start_entry, parms->entry_count,
                  parmC << 24 | (u32)parms->parm_d << 16 | parms->parm_b, parms->parm_a);
    int status;
    u32 length = 0;
    if (!format6Level || (!parms->aux_byte_valid && !IsWideCall(parms->syscall))) {
        TulInlineRequest request;
        std::memset(&request, 0, sizeof request);
        status = tul_inlinef(device, text, reinterpret_cast<char*>(answer), 10, parms->no_device_lock ? 4 : 0, 0,
                             &request, trace);
        // A positive status is the answer length. Otherwise the length runs to the first zero
        // byte, which is why the buffer was cleared beforehand.
        length = status > 0 ? static_cast<u32>(status) : static_cast<u32>(strnlen(reinterpret_cast<char*>(answer), TUL_INLINES_ANSWER));
    } else {
        // The flag is down for the nested call and is 1 afterwards, whatever it held on entry.
        parms->via_inlines = 0;
        status = ASCInlines_syscall(device, parms, result, text, trace);
        parms->via_inlines = 1;
        bool ext = parms->use_ext_data && result->ext_data_buffer != nullptr;
        u32 filled = ext ? result->ext_data_filled : result->data_length;
        u32 room = ext ? result->ext_data_length : static_cast<u32>(sizeof result->data);
        // Limiting to the source's room keeps the copy from reading past it. The last two bytes
        // are then dropped, so 102 becomes 100 and 0 or 1 becomes 0.
        if (filled > room) filled = room;
        length = filled >= 2 ? filled - 2 : 0;
        if (length > TUL_INLINES_ANSWER) length = TUL_INLINES_ANSWER;
        // The parser writes into result->data, so its input must be a separate copy.
        std::memcpy(answer, ext ? result->ext_data_buffer : result->data, length);
    }
    if (status < 0)
        status = corvInlinesFailureCode(answer, length, result);
    else
        status = corvParseInlinesAnswer(device, parms, answer, length, result);
    TulOsFree(answer);
    return status;
}
