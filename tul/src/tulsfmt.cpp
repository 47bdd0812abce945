// The two system-call wire formats: the legacy order-17 request and reply with its checksum, and
// format 6 with its 104-byte header and CRC. Every length a reply states is trusted only within
// the bytes received and the room of where it goes.
#include <cstdio>
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

// Both formats use this code. Legacy answers and format6_PostProcess turn it into
// SYSC_ERR_TOO_BIG, while format6_PostProcessExtData asks for the remaining records, except for
// four calls.
constexpr u32 kLegacyRcTooBig = 0x84;
constexpr u32 kRcBusy = 0x95;
constexpr u32 kRcUpgrade = 0xB0;
constexpr u32 kRcWait = 0xA0;
constexpr u32 kRcBlocked = 0x97;
// Tenths of a second, so one wait lasts at most 76.8 seconds whatever the reply asks for.
constexpr u32 kMaxWaitTenths = 768;
constexpr u32 kUpgradeWaitSeconds = 15;

// One table entry of the reflected CRC-32, polynomial 0xEDB88320: eight steps, low bit first.
u32 CrcTable(u32 index) {
    u32 c = index;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

struct Crc32Table {
    u32 Entries[256];
    Crc32Table() {
        for (u32 i = 0; i < 256; i++) Entries[i] = CrcTable(i);
    }
};

// Fills header bytes 64 to 71. An array longer than 8 bytes is cut to the room there, and aux_byte
// is used only when there is no array and the count is 1.
void PutAux(u8* header, u32 count, const sys_parms* parms) {
    if (parms->aux_parms_length != 0 && parms->aux_parms != nullptr) {
        u32 n = parms->aux_parms_length < 8 ? parms->aux_parms_length : 8;
        std::memcpy(header + 64, parms->aux_parms, n);
    } else if (count == 1) {
        header[64] = parms->aux_byte;
    }
}

bool IsRecordShiftCall(u16 call) { return call == 0x8148 || call == 0x8150 || call == 0x8152; }

// Record-size words and the auxiliary count of call 0x815E, by sub-command.
void RecordWords815E(const sys_parms* parms, u8* header, u32* count, u32* w1, u32* w2) {
    u32 s = parms->sys_f6_sub_command;
    bool mod = parms->rec_modifier != 0;
    // Appends the modifier as one more auxiliary byte: a count of 2 becomes 3 and the byte goes to
    // header[66]. Past 8 the count still rises, but nothing is stored, because the field ends at
    // byte 71.
    auto grow = [&] {
        (*count)++;
        if (*count <= 8) header[64 + *count - 1] = parms->rec_modifier_byte;
    };
    if (s == 1) {
        if (mod) grow();
        *w1 = mod ? 6 : 4;
        *w2 = mod ? 0 : 2;
    } else if (s == 2) {
        if (mod) grow();
        *w1 = mod ? 4 : 6;
        *w2 = mod ? 2 : 0;
    } else if (s == 7 || s == 8) {
        if (mod) grow();
        *w1 = mod ? 4 : 2;
        *w2 = 0;
    } else if ((s >= 3 && s <= 6) || s == 9 || s == 10) {
        *w1 = mod ? 2 : 4;
        *w2 = 0;
    }
    // Each auxiliary byte after the first multiplies the words by 4, and the count used here
    // already includes the modifier. Sub-command 1 without a modifier and with a count of 3 gives
    // w1 = 4 << 4 = 64 and w2 = 2 << 4 = 32.
    if (*count >= 2) {
        *w1 <<= 2 * (*count - 1);
        *w2 <<= 2 * (*count - 1);
    }
    // Must follow the shift: the words are scaled by the full count, while header[57] gets one
    // less. With a count of 3, w1 is 2 << 4 = 32 and the header states 2.
    if ((s == 7 || s == 8) && !mod && *count > 0) (*count)--;
}

bool IsInlineSysc(const sys_parms* parms, const u8* data, u32 length) {
    // 28 bytes are the least that hold the tag at 20 and the word at 24. Only the low half of that
    // word selects the call.
    if (parms->syscall != 0x8145 || data == nullptr || length < 28 || std::memcmp(data + 20, "SYSC", 4) != 0)
        return false;
    u32 sub = TulGet32(data + 24) & 0xFFFF;
    return sub == 0x14E || sub == 0x150;
}

// Waits the array asked for and lowers the budget; 1 to poll again, -7 when the budget is gone.
int Format6Wait(sys_parms* parms, u32 tenths, bool mayFallBack) {
    // The wait comes from the reply, so it is capped before it is slept on or taken from the
    // budget.
    if (tenths > kMaxWaitTenths) tenths = kMaxWaitTenths;
    TulOsUsleep(static_cast<u64>(tenths) * 100000);
    u64 budget = static_cast<u64>(parms->poll_budget) * 10;
    // poll_budget is in whole seconds and the sum is done in tenths, rounding down. A budget of 10
    // less 25 tenths is 75 tenths and leaves 7; even a wait of 1 tenth costs a full second.
    parms->poll_budget = budget > tenths ? static_cast<u32>((budget - tenths) / 10) : 0;
    if (parms->poll_budget != 0) return SYSC_POLL;
    u16 call = parms->syscall;
    // With the budget gone, these three calls get one more poll under sub-command 0x95. The test
    // against 0x95 makes this happen once: the budget stays 0, so the next wait reply ends in the
    // error below.
    if (mayFallBack && (call == 0x8143 || call == 0x8157 || call == 0x815A) && parms->sys_f6_sub_command != 0x95) {
        parms->sys_f6_sub_command = 0x95;
        return SYSC_POLL;
    }
    TUL_SYS_ERROR("format 6 wait budget exhausted");
    return SYSC_ERR_CHECK;
}

// What both reply checks share: the header within the bytes received, the CRCs, the format.
struct Format6Reply {
    const u8* Header;  // after the "QEL" header
    // Number of bytes after the first 8 of Header, so the reply ends at Header + 8 + ExtraLength.
    u32 ExtraLength;
    // Bit 0 marks a record information block and bit 1 a block of extra words, each 16 bytes and
    // placed before the answer. Zero when the reply is too short to hold the flags.
    u32 Flags;
    u32 AnswerOffset;  // within Header
    u32 AnswerLength;
};

// The stated length is checked against the received bytes before anything is read through it, then
// come the CRCs, the format and the optional blocks. The out structure is filled only when SYSC_OK
// is returned.
int Format6Check(const sys_parms* parms, const u8* reply, u32 replyLength, u32 requestCrc, Format6Reply* out) {
    if (reply == nullptr || replyLength > TUL_FORMAT6_REPLY) replyLength = reply == nullptr ? 0 : TUL_FORMAT6_REPLY;
    if (replyLength < TUL_QEL_HEADER + 8) {
        TUL_SYS_ERROR("format 6 reply of %u bytes is too short", replyLength);
        return SYSC_ERR_FORMAT;
    }
    const u8* r = reply + TUL_QEL_HEADER;
    u32 avail = replyLength - TUL_QEL_HEADER;
    // At most 0xFFFF, so the sum 8 + edl cannot wrap. Once it passes, every offset below 8 + edl
    // lies within the received bytes.
    u32 edl = TulGet16(r + 6);
    if (8 + edl > avail) {
        TUL_SYS_ERROR("extra_data_length = %x goes past the %u bytes received", edl, avail);
        return SYSC_ERR_FORMAT;
    }
    // The reply's own CRC covers byte 16 to the end: for edl = 32 that is 24 bytes, 16 to 39. The
    // word at 8 must repeat the CRC of the request, which ties this reply to the request just
    // sent.
    if (edl > 8) {
        u32 crc = TulCrc32(r + 16, edl - 8);
        if (crc != TulGet32(r + 12) || TulGet32(r + 8) != requestCrc) {
            TUL_SYS_ERROR("The calculated CRC = %x, CRC_response = %x, inboundCRC = %x, CRC_request = %x", crc,
                          TulGet32(r + 12), TulGet32(r + 8), requestCrc);
            return SYSC_ERR_CHECK;
        }
    }
    // The sub-command is compared when the reply's stated length reaches it.
    if (r[3] != 6 || (edl >= 9 && r[16] != parms->sys_f6_sub_command)) {
        // This exact pattern has its own status, so that a caller can tell a refused parameter
        // header from a malformed reply.
        static const u8 kBadParamHeader[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        if (std::memcmp(r, kBadParamHeader, 8) == 0) return SYSCALL_BAD_BUFF_PARAM_HEADER;
        TUL_SYS_ERROR("syscall_format = %x, syscall_subformat = %x, extra_data_length = %x", r[3],
                      edl >= 10 ? r[17] : 0, edl);
        return SYSC_ERR_FORMAT;
    }
    u32 flags = edl >= 16 ? TulGet32(r + 20) : 0;
    u32 blocks = (flags & 1) + (flags >> 1 & 1);
    // Keeps the subtraction for AnswerLength from wrapping and the block reads inside the reply.
    // With both blocks edl must be at least 48; for edl = 64 the answer starts at 56 and has 64 -
    // 16 - 32 = 16 bytes, ending at 72 = 8 + 64.
    if (blocks != 0 && edl < 16 + 16 * blocks) {
        TUL_SYS_ERROR("extra_data_length = %x is short of its %u optional blocks", edl, blocks);
        return SYSC_ERR_FORMAT;
    }
    out->Header = r;
    out->ExtraLength = edl;
    out->Flags = flags;
    out->AnswerOffset = 24 + 16 * blocks;
    out->AnswerLength = edl > 16 + 16 * blocks ? edl - 16 - 16 * blocks : 0;
    return SYSC_OK;
}

// Byte 1 wins when it is not zero. Otherwise byte 2 is the return code, but only below 0x80: 0 and
// 0x05 give 5, while 0 and 0x85 give 0 with 0x85 kept in order17_sub_rc.
void StoreReturnCodes(const u8* r, sys_result* result) {
    u8 p = r[1], q = r[2];
    result->order17_rc = p != 0 ? p : q != 0 && q < 0x80 ? q : 0;
    result->order17_sub_rc = q;
}

// The record information of a reply, when it has one: records, size, first, max.
bool RecordInfo(const Format6Reply& f, u32 info[4]) {
    if (!(f.Flags & 1)) return false;
    // The extra words come first when both blocks are present, which moves the record information
    // from 24 to 40. Format6Check has already proved that the block fits.
    const u8* at = f.Header + (f.Flags & 2 ? 40 : 24);
    for (int i = 0; i < 4; i++) info[i] = TulGet32(at + 4 * i);
    return true;
}

}  // namespace

u16 TulGet16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
// The cast before the shift matters: p[0] would otherwise be promoted to a signed int, and a value
// of 0x80 or more would be shifted into the sign bit.
u32 TulGet32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
// Numbers on the wire are big-endian. Bits above the low 16 are dropped without a report, so
// callers must keep the value in range.
void TulPut16(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 8);
    p[1] = static_cast<u8>(value);
}
void TulPut32(u8* p, u32 value) {
    TulPut16(p, value >> 16);
    TulPut16(p + 2, value);
}

// Starts from zero and does not invert the result, unlike the common CRC-32 of zlib, so the two
// cannot be swapped. Empty input gives 0.
u32 TulCrc32(const u8* data, u32 length) {
    static const Crc32Table table;
    u32 crc = 0;
    for (u32 i = 0; i < length; i++) crc = table.Entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

void TulSysError(const char* file, int line, const char* format, ...) {
    if (TulDebugEnabled() == 0) return;
    char text[512];
    va_list args;
    va_start(args, format);
    // Text longer than the buffer is cut and still ends in a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TulTrace(static_cast<u32>(TUL_MODE_ERROR) | static_cast<u32>(TUL_DBG_SYS) | 1u, text, file, line);
}

u32 TulLevelLow(const TulDevice* device) { return device->MicrocodeLevel & 0xFF; }

// The length passed in is that of the whole message; the header stores it without its own bytes.
int format6_PrepareQelHeader(TulDevice* /*device*/, u8* buffer, u32 length, u16 chainCode) {
    if (buffer == nullptr || length < TUL_QEL_HEADER) return SYSC_ERR_NO_BUFFER;
    std::memcpy(buffer, "QEL", 3);
    buffer[3] = 4;
    TulPut16(buffer + 4, chainCode);
    TulPut16(buffer + 6, length - TUL_QEL_HEADER);
    return SYSC_OK;
}

// Builds the header and body in one block, so the header buffer needs room for TUL_FORMAT6_HEADER
// plus the body; no capacity is passed in to check. The bits already in flags are kept and added
// to, and crc must be handed to the post-processing call for this request, which compares it with
// the reply.
int format6_PrepareSyscallHeader(TulDevice* /*device*/, sys_parms* parms, u8* header, u32 length, const u8* data,
                                 u32 continuationLength, const u8* continuationData, u32* flags, u32* crc) {
    if (parms == nullptr || header == nullptr) return SYSC_ERR_NO_BUFFER;
    // A continuation replaces the data of the call; the two are not sent together.
    const u8* body = continuationLength != 0 ? continuationData : data;
    u32 bodyLength = continuationLength != 0 ? continuationLength : length;
    if (bodyLength != 0 && body == nullptr) return SYSC_ERR_NO_BUFFER;
    std::memset(header, 0, TUL_FORMAT6_HEADER);
    header[0] = 0x17;
    header[1] = 0xCE;
    header[2] = 0x03;
    header[3] = 0x06;
    // Counts what follows the first 8 bytes: 96 for the header alone, 128 with a body of 32.
    u32 edl = TUL_FORMAT6_HEADER - 8 + bodyLength;
    TulPut16(header + 4, parms->syscall);
    TulPut16(header + 6, edl);
    header[16] = parms->sys_f6_sub_command;
    header[17] = parms->syscall_subformat;
    header[18] = parms->f6_flag_bits == 1 || parms->f6_flag_bits == 2 ? parms->f6_flag_bits : 0;
    header[19] = parms->f6_byte_13;
    *flags |= 0x10 | (continuationLength != 0 ? 0x08 : 0);
    TulPut32(header + 20, *flags);
    TulPut32(header + 24, parms->f6_d18);
    TulPut32(header + 28, parms->f6_d1c);
    // These two fields are copied in memory order, while the words around them are written
    // big-endian.
    std::memcpy(header + 40, &parms->f6_q28, 8);
    std::memcpy(header + 48, &parms->f6_d30, 4);
    TulPut32(header + 52, parms->f6_d34);
    u32 count = parms->aux_parms_length != 0 ? parms->aux_parms_length & 0xFF : parms->aux_byte_valid ? 1 : 0;
    // Must come before RecordWords815E. That call can raise a count of 0 to 1 and put the modifier
    // in header[64]; run afterwards, PutAux would see a count of 1 and could overwrite it with
    // aux_byte.
    PutAux(header, count, parms);
    u32 w1 = 0, w2 = 0;
    // The limit of 7 keeps the words within their 16-bit fields: a count of 7 gives 6 << 12 =
    // 0x6000, while 8 would give 0x18000. A count of 3 gives 96 and 32.
    if (IsRecordShiftCall(parms->syscall) && count >= 1 && count <= 7) {
        w1 = 6u << 2 * (count - 1);
        w2 = 2u << 2 * (count - 1);
    } else if (parms->syscall == 0x815E) {
        RecordWords815E(parms, header, &count, &w1, &w2);
    }
    header[57] = static_cast<u8>(count);
    TulPut16(header + 60, w1);
    TulPut16(header + 62, w2);
    // The 16 is added only on the wire. parms->start_entry stays as it was, so building the
    // request again does not add it twice.
    TulPut32(header + 72, parms->start_entry + (parms->syscall == 0x128 ? 16 : 0));
    TulPut32(header + 76, parms->entry_count);
    // One nonzero 32-bit value among a to d switches all four. If only parm_b32 is set, the other
    // three are sent as zero, even when parm_a holds a value.
    bool wide = parms->parm_a32 | parms->parm_b32 | parms->parm_c32 | parms->parm_d32;
    TulPut32(header + 80, wide ? parms->parm_a32 : parms->parm_a);
    TulPut32(header + 84, wide ? parms->parm_b32 : parms->parm_b);
    TulPut32(header + 88, wide ? parms->parm_c32 : parms->parm_c);
    TulPut32(header + 92, wide ? parms->parm_d32 : parms->parm_d);
    TulPut32(header + 96, parms->parm_e32);
    TulPut32(header + 100, parms->parm_f32);
    // This changes header bytes under the CRC, so it must stay ahead of it. The sub-command in
    // parms is cleared as well, because Format6Check compares byte 16 of the reply with it.
    if (IsInlineSysc(parms, body, bodyLength)) {
        header[18] = 0;
        header[19] = 0;
        if (header[16] == 1) header[16] = 0;
        parms->sys_f6_sub_command = 0;
    }
    // The body must be in place before the CRC, which runs from byte 12 to the end: 92 bytes
    // without a body. The CRC field at 8 lies outside that range and is filled last.
    if (bodyLength != 0) std::memcpy(header + TUL_FORMAT6_HEADER, body, bodyLength);
    *crc = TulCrc32(header + 12, edl - 4);
    TulPut32(header + 8, *crc);
    return SYSC_OK;
}

int format6_PostProcess(TulDevice* /*device*/, sys_parms* parms, const u8* reply, u32 replyLength,
                        sys_result* result, u32 requestCrc, u32* continuationOffset, u32* continuationLength) {
    // Clears the whole result, extended-data fields included, so nothing from an earlier poll
    // remains. The answer is then copied before the return code is judged, which leaves it
    // readable even when SYSC_ERR_RC is returned.
    std::memset(result, 0, sizeof *result);
    Format6Reply f;
    int status = Format6Check(parms, reply, replyLength, requestCrc, &f);
    if (status != SYSC_OK) return status;
    result->format = 6;
    StoreReturnCodes(f.Header, result);
    if (result->order17_rc == kRcBlocked) {
        TUL_SYS_ERROR("SYSCALL BLOCKED !!!");
        return SYSC_ERR_BLOCKED;
    }
    if (f.AnswerLength > sizeof result->data) {
        TUL_SYS_ERROR("answer of %u bytes does not fit the result", f.AnswerLength);
        return SYSC_ERR_FORMAT;
    }
    std::memcpy(result->data, f.Header + f.AnswerOffset, f.AnswerLength);
    result->data_length = static_cast<u16>(f.AnswerLength);
    if (f.Flags & 2)
        for (int i = 0; i < 4; i++) result->f6_extra_words[i] = TulGet32(f.Header + 24 + 4 * i);
    u32 info[4];
    // For this sub-command the record fields are fixed at one record of 16 bytes, whatever record
    // information the reply carries.
    if (parms->syscall == 0x15E && parms->sys_f6_sub_command == 1) {
        result->num_recs = 1;
        result->bytes_per_rec = 16;
        result->first_record_number = 1;
        result->max_record_number = 1;
    } else if (RecordInfo(f, info)) {
        result->num_recs = info[0];
        result->bytes_per_rec = info[1];
        result->first_record_number = info[2];
        result->max_record_number = info[3];
    }
    switch (result->order17_rc) {
    case 0: return SYSC_OK;
    case kLegacyRcTooBig: return SYSC_ERR_TOO_BIG;
    // A delay of zero still sleeps for 1, so that a busy device is not polled without a pause.
    case kRcBusy: TulOsSleep(parms->busy_delay != 0 ? parms->busy_delay : 1); return SYSC_POLL;
    case kRcUpgrade: TulOsSleep(kUpgradeWaitSeconds); return SYSC_POLL;
    case kRcWait:
        *continuationOffset = TUL_QEL_HEADER + f.AnswerOffset;
        *continuationLength = f.AnswerLength;
        // The first four bytes of the answer give the wait in tenths of a second; a shorter answer
        // means no wait.
        return Format6Wait(parms, f.AnswerLength >= 4 ? TulGet32(result->data) : 0, true);
    default: return SYSC_ERR_RC;
    }
}

// Unlike format6_PostProcess this does not clear the result: ext_data_filled and num_recs grow
// over several replies, so the caller must set them and the buffer before the first one.
int format6_PostProcessExtData(TulDevice* /*device*/, sys_parms* parms, const u8* reply, u32 replyLength,
                               sys_result* result, u32 requestCrc, u32* continuationOffset, u32* continuationLength) {
    Format6Reply f;
    int status = Format6Check(parms, reply, replyLength, requestCrc, &f);
    if (status != SYSC_OK) return status;
    result->format = 6;
    // Handled before the return codes are stored and before any payload is copied, so a wait reply
    // leaves the data gathered so far untouched. The continuation starts at 24 whatever the flags
    // say.
    if (f.Header[1] == kRcWait) {
        *continuationOffset = TUL_QEL_HEADER + 24;
        *continuationLength = f.ExtraLength > 16 ? f.ExtraLength - 16 : 0;
        u32 tenths = *continuationLength >= 4 ? TulGet32(f.Header + 24) : 0;
        return Format6Wait(parms, tenths, false);
    }
    StoreReturnCodes(f.Header, result);
    if (result->order17_rc == kRcBlocked) return SYSC_ERR_BLOCKED;
    // Zeros stand in when the reply has no record information, because the too-big case below uses
    // info[0] regardless.
    u32 info[4] = {0, 0, 0, 0};
    bool hasInfo = RecordInfo(f, info);
    if ((f.Flags & 3) == 3) {
        for (int i = 0; i < 4; i++) result->f6_extra_words[i] = TulGet32(f.Header + 24 + 4 * i);
        if (parms->start_entry == result->f6_extra_words[2]) result->first_record_number = result->f6_extra_words[2];
    }
    // The order of the tests matters: the subtraction is reached only when the filled part is
    // within the buffer, so it cannot wrap. With 900 of 1000 bytes filled, 100 more fit and 101
    // are refused.
    if (result->ext_data_buffer == nullptr || result->ext_data_filled > result->ext_data_length ||
        f.AnswerLength > result->ext_data_length - result->ext_data_filled) {
        TUL_SYS_ERROR("The users extended data buffer can't handle the payload");
        return SYSC_ERR_TOO_BIG;
    }
    std::memcpy(static_cast<u8*>(result->ext_data_buffer) + result->ext_data_filled, f.Header + f.AnswerOffset,
                f.AnswerLength);
    result->ext_data_filled += f.AnswerLength;
    if (hasInfo) {
        // Records add up over the replies, while the record size and the maximum are those of the
        // latest reply.
        result->num_recs += info[0];
        result->bytes_per_rec = info[1];
        result->max_record_number = info[3];
    }
    switch (result->order17_rc) {
    case 0: return SYSC_OK;
    case kRcBusy: TulOsSleep(parms->busy_delay != 0 ? parms->busy_delay : 1); return SYSC_POLL;
    case kRcUpgrade: TulOsSleep(kUpgradeWaitSeconds); return SYSC_POLL;
    case kLegacyRcTooBig: {
        u16 call = parms->syscall;
        if (call == 0x157 || call == 0x162 || call == 0x167 || call == 0x18A) return SYSC_ERR_TOO_BIG;
        // Moves the window past the records just received: start 100, count 50 and a reply of 20
        // records ask next for 30 from 120. The count stops at zero instead of wrapping.
        parms->start_entry += info[0];
        parms->entry_count = parms->entry_count > info[0] ? parms->entry_count - info[0] : 0;
        return SYSC_POLL;
    }
    default: return SYSC_ERR_RC;
    }
}

// Returns the number of bytes used in the area, zero when there is nothing to send, or a negative
// status. A 16-byte header comes first, then a segment of 8 bytes plus the rounded data.
int corvProcessAuxParms(TulDevice* device, const sys_parms* parms, u8* area, u32 capacity) {
    if (area == nullptr) return SYSC_ERR_NO_BUFFER;
    std::memset(area, 0, capacity);
    u32 length = 0, present = 0, value = 0, segment = 0;
    if (parms->aux_parms_length > 0) {
        // Rounds up to a multiple of 8: 5 bytes become 8, the segment takes 16 and the area 32.
        u32 rounded = (parms->aux_parms_length + 7u) & ~7u;
        if (parms->aux_parms == nullptr || 16 + rounded + 8 > capacity) return SYSC_ERR_NO_BUFFER;
        // Filling with 0xFF first leaves the padding after the data at 0xFF: with 5 data bytes,
        // these are area bytes 29 to 31.
        std::memset(area + 16, 0xFF, rounded + 8);
        TulPut16(area + 16, rounded);
        std::memset(area + 18, 0, 5);
        area[23] = 1;
        std::memcpy(area + 24, parms->aux_parms, parms->aux_parms_length);
        segment = rounded + 8;
        length = segment;
        present |= 0x4 | 0x1;
    }
    if (parms->aux_value_valid) {
        value = parms->director;
        present |= 0x2;
    }
    if (present != 0) {
        // Reached only when an array or a value was given, so requests without them are built at
        // every level.
        if (device->MicrocodeLevel < 0x5266) {
            TUL_SYS_ERROR("Aux parms are supported only on 66 code");
            return SYSC_ERR_CHAIN;
        }
        area[0] = 1;
        TulPut16(area + 2, present);
        TulPut32(area + 4, value);
        TulPut16(area + 14, segment);
        length += 16;
    }
    if (parms->raw_aux_length > 0) {
        if (parms->raw_aux == nullptr || length + parms->raw_aux_length > capacity) return SYSC_ERR_NO_BUFFER;
        std::memcpy(area, parms->raw_aux, parms->raw_aux_length);
        length += parms->raw_aux_length;
    }
    return static_cast<int>(length);
}

// Lays out the header, the auxiliary area and the extra data in that order. Returns the total
// length or a negative status, and the buffer is written only after every length check has passed.
int corvBuildLegacyRequest(TulDevice* device, const sys_parms* parms, u16 chainCode, u8* buffer, u32 capacity) {
    u32 extra = parms->extra_data_length;
    // A length of 12 is accepted for a local call, which needs an even number up to 20, but
    // refused for others unless the call number has its top bit set.
    if (parms->local_syscall) {
        if (extra > 20 || extra % 2 != 0) {
            TUL_SYS_ERROR("local syscall extra parameter length of 0x%x is invalid ", extra);
            return SYSC_ERR_LOCAL_LENGTH;
        }
    } else if (extra % 8 != 0 && !(parms->syscall & 0x8000)) {
        TUL_SYS_ERROR("syscall extra parameter length of 0x%x is not a multiple of %d bytes ", extra, 8);
        return SYSC_ERR_EXTRA_LENGTH;
    }
    if (extra != 0 && parms->extra_data == nullptr) return SYSC_ERR_NO_BUFFER;
    u8 aux[TUL_AUX_AREA];
    int auxLength = corvProcessAuxParms(device, parms, aux, sizeof aux);
    if (auxLength < 0) return auxLength;
    u32 total = TUL_LEGACY_HEADER + static_cast<u32>(auxLength) + extra;
    if (total > capacity) return SYSC_ERR_NO_BUFFER;
    std::memset(buffer, 0, TUL_LEGACY_HEADER);
    format6_PrepareQelHeader(device, buffer, total, chainCode);
    buffer[8] = 0x17;
    buffer[9] = 0xCE;
    buffer[10] = 0x03;
    buffer[11] = 0x04;
    TulPut16(buffer + 12, parms->syscall);
    buffer[14] = parms->parm_c;
    buffer[15] = parms->parm_d;
    // Tells the receiver which optional parts are present: an auxiliary byte with extra data gives
    // 0x01 | 0x04 | 0x08 = 0x0D.
    buffer[16] = static_cast<u8>(0x01 | (parms->aux_byte_valid ? 0x04 : 0) | (extra ? 0x08 : 0) |
                                 (parms->hdr_flag_20 ? 0x20 : 0) | (parms->local_syscall ? 0x40 : 0) |
                                 (auxLength ? 0x80 : 0));
    // Byte 17 has two uses, so parm_a is not sent when an auxiliary byte is valid. Bytes 22 and 23
    // work the same way: the extra length takes the place of parm_b.
    buffer[17] = parms->aux_byte_valid ? parms->aux_byte : parms->parm_a;
    TulPut16(buffer + 18, parms->start_entry);
    TulPut16(buffer + 20, parms->entry_count);
    TulPut16(buffer + 22, extra != 0 ? extra : parms->parm_b);
    std::memcpy(buffer + TUL_LEGACY_HEADER, aux, static_cast<u32>(auxLength));
    if (extra != 0) std::memcpy(buffer + TUL_LEGACY_HEADER + auxLength, parms->extra_data, extra);
    return static_cast<int>(total);
}

u32 corvLegacyAllocation(const sys_parms* parms, const sys_result* result) {
    // The caller's size counts only from SYSCALL_MAX_XFER_LEN up to just below 0x9000. A larger
    // buffer gets the default, not a capped size.
    if (parms->syscall == 0x14B && parms->use_ext_data && result->ext_data_length >= SYSCALL_MAX_XFER_LEN &&
        result->ext_data_length < 0x9000)
        return result->ext_data_length;
    return SYSCALL_MAX_XFER_LEN;
}

// Collects every mismatch before reporting, so one trace names them all: a wrong chain code and a
// wrong order give 0x14. Reads up to reply[11], so the caller must have received at least 12
// bytes. Call 0x14B is exempt from the call number test.
int corvLegacyCheckHeader(const sys_parms* parms, u16 chainCode, const u8* reply) {
    u32 mask = 0;
    if (reply[3] != 4) mask |= 0x02;
    if (TulGet16(reply + 4) != chainCode) mask |= 0x04;
    if (reply[8] != 0x17) mask |= 0x10;
    if (TulGet16(reply + 10) != parms->syscall && parms->syscall != 0x14B) mask |= 0x01;
    if (mask == 0) return SYSC_OK;
    TUL_SYS_ERROR("Order 17 header validation failed, error byte mask = 0x%x", mask);
    TUL_SYS_ERROR("Error byte mask decode:%s%s%s%s", mask & 0x02 ? " Bad feature in byte 3 of order 17 header" : "",
                  mask & 0x04 ? " Bad chain code in bytes 4-5 of order 17 header" : "",
                  mask & 0x10 ? " Bad order(not 0x17) in byte 8 of order 17 header" : "",
                  mask & 0x01 ? " Syscall ID mismatch" : "");
    return SYSC_ERR_HEADER;
}

int corvLegacyCopyAnswer(const sys_parms* parms, const u8* reply, u32 replyLength, u32 allocation,
                         sys_result* result) {
    u32 stated = TulGet16(reply + 6), local = TulGet16(reply + 14);
    // The stated length counts from byte 8: 8 bytes before the answer and 4 after it, hence 12. A
    // stated 112 means an answer of 100.
    u32 n = parms->local_syscall || stated < 12 ? local : stated - 12;
    u8 rc = reply[9];
    result->order17_rc = rc;
    if (n > allocation) {
        TUL_SYS_ERROR("data_length (0x%x) is greater then bytes requested (0x%x)", n, allocation);
        n = allocation - 4;
    }
    // Covers the 16 bytes in front, the answer and the 4 closing bytes. For n = 100 the checksum
    // is at 119, so 120 bytes must have arrived.
    if (20 + n > replyLength) {
        TUL_SYS_ERROR("answer of 0x%x bytes goes past the 0x%x bytes received", n, replyLength);
        return SYSC_ERR_FORMAT;
    }
    int status = SYSC_OK;
    if (rc != 0) {
        TUL_SYS_ERROR("System call failed with non-zero order17 return code: 0x%x", rc);
        status = SYSC_ERR_RC;
    }
    // An empty answer ends here, with the result's format and data_length left as the caller had
    // them.
    if (n == 0) return status;
    if (n != local && reply[0] == 0x85) {
        TUL_SYS_ERROR("system call data length exceeds the max io size allowed by OS on SCSI bus");
        status = SYSC_ERR_CUT;
    } else if (rc == kLegacyRcTooBig) {
        TUL_SYS_ERROR("system call data length exceeds the max system call xfer buffer size");
        status = SYSC_ERR_TOO_BIG;
    }
    // An answer shorter than 4 bytes sits at the end of a 4-byte word: a single byte is at 19, not
    // 16.
    const u8* answer = reply + 16 + (n < 4 ? 4 - n : 0);
    // A cut answer has no usable checksum, and return codes from 0x80 up are not checked either,
    // apart from 0x84, which still carries data.
    bool check = parms->skip_checksum != 1 && status != SYSC_ERR_CUT && (rc < 0x80 || rc == kLegacyRcTooBig);
    if (check) {
        u32 sum = 0;
        for (u32 i = 0; i < n; i++) sum += answer[i];
        u8 corv = reply[16 + n + 3];
        // Only the low byte of the sum counts: 0xF0 and 0x20 add up to 0x110 and must match 0x10.
        // A mismatch replaces any earlier status.
        if ((sum & 0xFF) != corv) {
            TUL_SYS_ERROR("System call checksum error. corv checksum: 0x%x, my checksum: 0x%x", corv, sum & 0xFF);
            return SYSC_ERR_CHECK;
        }
    }
    result->format = reply[12];
    if ((reply[12] & 0xF) > SYSC_SUPPORTED_FORMAT_LEVEL) return SYSC_ERR_FORMAT;
    if (parms->syscall == 0x14B && parms->use_ext_data) {
        // Holds the full answer length even when the copy below is limited by ext_data_length or
        // there is no buffer.
        result->ext_data_filled = n;
        result->data_length = 0;
        if (result->ext_data_buffer != nullptr)
            std::memcpy(result->ext_data_buffer, answer, n < result->ext_data_length ? n : result->ext_data_length);
        return status;
    }
    // A longer answer is cut to the room in the result and the status stays the same, whereas
    // format6_PostProcess refuses such an answer.
    u32 copy = n < sizeof result->data ? n : sizeof result->data;
    result->data_length = static_cast<u16>(copy);
    std::memcpy(result->data, answer, copy);
    return status;
}
