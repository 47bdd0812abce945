// Inline commands: the text notation and its parsing, the synchronous inline exchange of older
// microcode with its polling, and the status names.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

// Parses a command line such as "R5,CE,1" into a request, sends it to a device and brings the
// answer text back. tul_inlinef picks the route by microcode level, has the text parsed unless the
// caller filled the request, and passes it to tul_inlines_using_sync, which owns the answer area.
// That calls sync_inlines, whose loop repeats SyncPass until a final return code, an error or the
// timeout. The request is shared state: polling changes its mode and tag, and answer words
// overwrite raw_words. tul_inlines_using_sync returns the text length on success and a negative
// status otherwise.
constexpr u32 kMaxWords = 22;
constexpr u32 kSyncRequest = 80;
constexpr u32 kSyncAllocation = 0xFFF8;
// The longest text the answer area has room for after its header; an answer that states more is
// not copied.
constexpr u32 kSyncTextMax = TUL_SYNC_ANSWER - TUL_SYNC_ANSWER_HEADER;
// A failure text of this length or more is left out, and the caller's answer then keeps its old
// content.
constexpr u32 kFailureTextMax = 2000;

// A status and its name. The table is searched by code and not indexed, so gaps in the numbering
// need no filler rows.
struct InlineName {
    int Code;
    const char* Name;
};
constexpr InlineName kInlineNames[] = {
    {0, "NO_INLINES_ERROR"}, {-1, "TERMINATE_REQUEST"}, {-2, "GET_EMULATION_DATA_TABLE_PTR_ERROR"},
    {-3, "GET_INLINES_LOG_BUFFER_ERROR"}, {-4, "GET_INLINES_LOG_SIZE_ERROR"},
    {-5, "GET_INLINES_LOG_BUFFERS_PTR_ERROR"}, {-6, "INLINE_OPERATION_ERROR"}, {-7, "INLINE_TIMEOUT_ERROR"},
    {-8, "GET_INLINES_DATA_ERROR"}, {-9, "GET_INLINES_STATE_BUFFER_ERROR"},
    {-10, "SET_UTILITY_STATE_NOT_DONE_ERROR"}, {-14, "BAD_HDR_FROM_CORV_ERROR"}, {-15, "CALLOC_ERROR"},
    {-16, "POLLED_SYNC_INLINES_TIMEOUT_ERROR"}, {-17, "ERROR_PARSING_INLINES_CMD"},
    {-18, "SYNC_INLINES_NOT_SUPPORTED_YET"}, {-19, "CHAIN_CODE_GEN_ERROR"}, {-20, "NONZERO_ORDER17_HDR_RC"},
    {-21, "TXCDB_IOCTL_ERROR"}, {-22, "INLINES_UTIL_NOT_STARTED"}, {-23, "INLINES_UTIL_NOT_DONE"},
    {-24, "INLINES_UTIL_FAILED"}, {-25, "INLINES_UTIL_EXCEEDED_MAX_DEVS"}, {-31, "SYNCIERR_INVALID_PARMS"},
    {-33, "SYNCIERR_EXEC_ERROR"}, {-35, "SYNCIERR_PARTIAL_RESPONSE"}, {-36, "SYNCIERR_CMD_COUNT_TOO_SHORT"},
    {-37, "SYNCIERR_UNKNOWN_RC"}, {-38, "SYNCIERR_TXCDB_ERR"}, {-39, "SYNCIERR_BAD_TAG"},
    {-40, "SYNCIERR_BAD_DIR_MASK"}, {-41, "SYNCIERR_NOT_SUPPORTED"}, {-42, "SYNCIERR_UTIL_NOT_DONE"},
    {-43, "SYNCIERR_SYMPTOM_CODE"}, {-44, "SYNCIERR_AQU_DEV_SEM_RC"}, {-45, "SYNCIERR_REL_DEV_SEM_RC"},
    {-46, "SYNCIERR_LONG_GOT_BAD_PARMS"},
};

// Order-17 return codes of a synchronous inline exchange and the statuses they end with.
struct SyncCode {
    u8 Rc;
    int Status;
    const char* Text;
};
// Codes 0 and 4 have no row because sync_inlines handles them before SyncStatus is called: 0 ends
// the exchange and 4 asks for another poll.
constexpr SyncCode kSyncCodes[] = {
    {1, -31, "INVALID PARMS"}, {2, -32, "NOT DONE"},      {3, -33, "EXEC ERROR"},        {5, -35, "NOT DONE."},
    {6, -36, "CMD TOO SHORT"}, {7, -41, "NOT SUPPORTED"}, {8, -42, "UTIL_NOT_DONE"},     {9, -43, "SYMPTOM CODE"},
    {10, -39, "BAD TAG"},      {11, -40, "BAD DIRECTOR MASK"},
};

// Gives -1 for anything that is not a hex digit, the terminating zero included, so a caller that
// stops at a negative value does not run past the end of the text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "R" and a director number and a comma: the number, or -17.
int ParseDirector(const char** text, bool extended, TulInlineRequest* request) {
    // On success the caller's pointer moves past the comma. On failure neither the pointer nor the
    // request has been changed.
    const char* p = *text + 1;
    int number, digit;
    bool wide = false;
    // The comma is part of the match, so "10," means 16 with or without extended directors. The
    // tests below want a digit above 0, which refuses "R0,".
    if (p[0] == '1' && p[1] == '0' && p[2] == ',') {
        number = 16;
        digit = 0;
        p += 2;
    } else if (extended && p[0] == '2' && p[1] == '0' && p[2] == ',') {
        number = 32;
        digit = 0;
        wide = true;
        p += 2;
    } else if (extended && p[0] == '1' && HexDigit(p[1]) > 0 && p[2] == ',') {
        digit = HexDigit(p[1]);
        number = 16 + digit;
        wide = true;
        p += 2;
    } else if (HexDigit(p[0]) > 0 && p[1] == ',') {
        digit = HexDigit(p[0]);
        number = digit;
        p += 1;
    } else {
        return ERROR_PARSING_INLINES_CMD;
    }
    request->director = static_cast<u8>(number);
    // The number is 1 to 32 here, so the shift stays within 0 to 31: director 10 gives 0x200.
    request->director_mask = 1u << (number - 1);
    // The low hex digit of the director fills the upper four bits and the wide flag the lowest:
    // "RA," gives 0xA4, "R10," 0x04, "R1F," 0xF5 and "R20," 0x05.
    request->target_kind = static_cast<u8>(digit * 16 + 4 + (wide ? 1 : 0));
    *text = p + 1;
    return 0;
}

// The comma-separated words up to the line feed; their count or a status.
int ParseWords(const char* p, u32 words[kMaxWords]) {
    u32 count = 0, value = 0, chars = 0;
    bool any = false;
    for (;; p++) {
        char c = *p;
        // An escape character outside quotes ends the request at once, even after valid words.
        if (c == 0x1B) return TERMINATE_REQUEST;
        if (c == ',' || c == '\n' || c == 0) {
            // Words past the limit are still counted and checked for syntax but not stored; the
            // count is cut back to kMaxWords on return. An empty word counts as 0, so "CE,,5"
            // gives 0xCE, 0 and 5.
            if (count < kMaxWords) words[count] = value;
            count++;
            value = 0;
            if (c != ',') break;
            continue;
        }
        if (c == '\'') {
            for (p++; *p != '\'' && *p != 0; p++) {
                // Quoted text is packed four characters to a word. The full word is stored only
                // when a fifth character arrives, so 'ABCD' does not leave an empty word behind
                // it, while 'ABCDEF' gives 0x41424344 and 0x4546.
                if (chars == 4) {
                    if (count < kMaxWords) words[count] = value;
                    count++;
                    value = chars = 0;
                }
                value = value << 8 | static_cast<u8>(std::toupper(static_cast<unsigned char>(*p)));
                chars++;
            }
            // The text ended before the closing quote. Leaving here also keeps the outer loop from
            // stepping past the terminator.
            if (*p == 0) return ERROR_PARSING_INLINES_CMD;
            chars = 0;
            any = true;
            continue;
        }
        int d = HexDigit(c);
        if (d < 0) return ERROR_PARSING_INLINES_CMD;
        // Digits enter from the right, so of more than eight only the last eight remain in the
        // word.
        value = value << 4 | static_cast<u32>(d);
        any = true;
    }
    // Text of nothing but separators is refused, although each of its words would read as 0.
    if (!any) return ERROR_PARSING_INLINES_CMD;
    return static_cast<int>(count < kMaxWords ? count : kMaxWords);
}

void PutSyncRequest(const TulInlineRequest* request, u16 chainCode, u8* q) {
    std::memset(q, 0, kSyncRequest);
    std::memcpy(q, "QEL", 3);
    q[3] = 4;
    TulPut16(q + 4, chainCode);
    TulPut16(q + 6, 0x48);
    q[8] = 0x17;
    q[9] = 0xCE;
    q[10] = 7;
    q[11] = static_cast<u8>(request->mode);
    u32 mask = request->director_mask;
    // 0xFFFFFFFF and 0xDEADBEEF are markers set by the "$" and "$G" forms, not director masks, so
    // they go out as a mask of 0.
    bool plain = mask != 0 && mask != 0xFFFFFFFF && mask != 0xDEADBEEF;
    TulPut32(q + 12, plain ? mask : 0);
    // In a poll this is the tag taken from the previous answer.
    TulPut32(q + 16, request->tag);
    // Tells apart targets that the mask field alone would not: no director chosen gives 1, the
    // group marker gives the parsed group number, and a single director gives 0.
    q[20] = request->director == 0xFF && mask == 0 ? 1 : mask == 0xFFFF ? 0xBB : mask == 0xDEADBEEF ? request->group : 0;
    TulPut16(q + 22, 0x0038);
    TulPut32(q + 24, request->command);
    // Word 1 lies at offset 28 and word 12 at 72, so the words end at byte 76 and the last 4 bytes
    // of the request stay 0.
    for (u32 n = 1; n <= 12; n++) TulPut32(q + 28 + 4 * (n - 1), tul_inline_word(request, n));
}

// One command of an exchange, retried once after 2 seconds and a TEST UNIT READY.
template <typename Send>
int RetriedOnce(TulDevice* device, Send send) {
    // The sender may run twice, so it must be repeatable. The first failure's status and the
    // result of the TEST UNIT READY are dropped; a second failure is reported as
    // SYNCIERR_TXCDB_ERR.
    if (send() == 0) return 0;
    TulOsSleep(2);
    static const u8 kTestUnitReady[6] = {0, 0, 0, 0, 0, 0};
    TxCDB(kTestUnitReady, 0, nullptr, nullptr, nullptr, device, nullptr, 0);
    return send() == 0 ? 0 : SYNCIERR_TXCDB_ERR;
}

// One pass: the request sent, the answer read into the answer area (its received bytes).
int SyncPass(TulDevice* device, const TulInlineRequest* request, u8* area, u32 flags, u16* chainCode, u32* received) {
    // Each pass gets its own chain code, used for both the write and the read. sync_inlines
    // compares it with the one in the answer and so refuses an answer that belongs to another
    // pass.
    if (corvGetChainCode(chainCode) != 0) return CHAIN_CODE_GEN_ERROR;
    u8 q[kSyncRequest];
    PutSyncRequest(request, *chainCode, q);
    bool locked = false;
    // Flag 4 skips the lock. A failed lock is logged and the exchange goes on without it, which is
    // why the release below depends on what was really acquired.
    if (!(flags & 4)) {
        int lock = corvAquireDeviceLockX(device, 0);
        locked = lock == 0;
        if (!locked) TUL_SYS_ERROR("sync inlines: acquire device lock failed with result: %d", lock);
    }
    u16 cc = *chainCode;
    int status = RetriedOnce(device, [&] { return TulWriteBuffer(device, cc, q, kSyncRequest, nullptr); });
    if (status == 0) {
        // The area is reused from pass to pass, so the old header is cleared before the read and
        // cannot pass for a new one.
        std::memset(area, 0, TUL_SYNC_ANSWER_HEADER);
        status = RetriedOnce(device, [&] { return TulReadBuffer(device, cc, area, kSyncAllocation, received); });
    }
    if (locked) corvReleaseDeviceLock(device);
    return status;
}

// Picks the mode of the first request; mode 2 is set later, by the polling loop. Flag 2 is tested
// first and so wins over flag 1 and over the command, which the fallback in tul_inlines_using_sync
// relies on.
int SyncMode(const TulInlineRequest* request, u32 flags) {
    if (flags & 2) return 1;
    u8 c = request->command;
    if (c == 0xD0 || c == 0xFD || (c == 0xDF && tul_inline_word(request, 2) == 0xD0) || (flags & 1)) return 3;
    return 1;
}

int SyncStatus(u8 rc) {
    for (const SyncCode& code : kSyncCodes)
        if (code.Rc == rc) {
            TUL_SYS_ERROR("sync inlines failed: order17 return code %d (%s)", rc, code.Text);
            return code.Status;
        }
    TUL_SYS_ERROR("sync inlines failed: unknown order17 return code %d", rc);
    return SYNCIERR_UNKNOWN_RC;
}

}  // namespace

// Reverses the layout made by tul_inline_str_to_struct: word 3 is kept as two halves outside the
// array, so words 4 to 21 sit two places lower, word 4 in words[2]. Word 0 and numbers above 21
// give 0.
u32 tul_inline_word(const TulInlineRequest* request, u32 n) {
    if (n == 3) return (u32)request->word3_high << 16 | request->word3_low;
    if (n == 1 || n == 2) return request->words[n - 1];
    return n >= 4 && n <= 21 ? request->words[n - 2] : 0;
}

// The output buffer must hold 64 bytes. The name ends in a line feed, and the return value is 0
// even for an unknown code.
int tulperrInlines(int code, char* out) {
    const char* name = "unknown return code";
    for (const InlineName& entry : kInlineNames)
        if (entry.Code == code) name = entry.Name;
    std::snprintf(out, 64, "%s\n", name);
    return 0;
}

int tul_inline_str_to_struct(const char* text, TulInlineRequest* request, TulDevice* /*device*/) {
    if (text == nullptr || request == nullptr) return ERROR_PARSING_INLINES_CMD;
    // These three fields are input set by the caller, so they are saved across the clearing of the
    // request and put back.
    i32 extended = request->extended_directors, timeout = request->timeout;
    u32 plain = request->plain_d0;
    std::memset(request, 0, sizeof *request);
    request->extended_directors = extended;
    request->timeout = timeout;
    request->plain_d0 = plain;
    // Defaults for text without a target prefix. Director 0xFF with a mask of 0 is the pair
    // PutSyncRequest looks for.
    request->target_kind = 6;
    request->director = 0xFF;
    const char* p = text;
    if (p[0] == '$' && (p[1] == 'G' || p[1] == 'g')) {
        // The second digit is read only if the first is valid, so a text that ends after "$G" is
        // not read beyond its terminator. "$G1F," gives group 0x1F.
        int hi = HexDigit(p[2]), lo = hi >= 0 ? HexDigit(p[3]) : -1;
        if (lo < 0 || p[4] != ',') return ERROR_PARSING_INLINES_CMD;
        request->target_kind = 2;
        request->director_mask = 0xDEADBEEF;
        request->group = static_cast<u8>(hi << 4 | lo);
        p += 5;
    } else if (p[0] == '$') {
        request->target_kind = 2;
        request->director_mask = 0xFFFFFFFF;
        // The comma after a lone "$" is optional.
        p += p[1] == ',' ? 2 : 1;
    } else if (p[0] == 'R' || p[0] == 'r') {
        int status = ParseDirector(&p, extended != 0, request);
        if (status != 0) return status;
    }
    u32 words[kMaxWords] = {};
    int count = ParseWords(p, words);
    if (count < 0) return count;
    request->header = count == 1 ? 0xC1CE : count <= 4 ? 0xC4CE : 0xCBCE;
    request->command = static_cast<u8>(words[0]);
    request->words[0] = words[1];
    request->words[1] = words[2];
    request->word3_high = static_cast<u16>(words[3] >> 16);
    request->word3_low = static_cast<u16>(words[3]);
    // Closes the gap left by word 3: word 4 goes to words[2] and word 21 to words[19].
    for (u32 n = 4; n < kMaxWords; n++) request->words[n - 2] = words[n];
    std::memcpy(request->raw_words, words, sizeof request->raw_words);
    return 0;
}

int parse_inline_for_syscall(TulDevice* /*device*/, u32* director, char* command, const char* text) {
    // Without an "R" prefix the caller's director is left as it was. With one, the digits are read
    // as hex, so "R1F,CE" gives 31 and the command "CE".
    const char* rest = text;
    if (text[0] == 'r' || text[0] == 'R') {
        const char* comma = std::strchr(text, ',');
        if (comma == nullptr) return ERROR_PARSING_INLINES_CMD;
        u32 value = 0;
        for (const char* p = text + 1; p < comma; p++) {
            int d = HexDigit(*p);
            if (d < 0) return ERROR_PARSING_INLINES_CMD;
            value = value << 4 | static_cast<u32>(d);
        }
        *director = value;
        rest = comma + 1;
    }
    // The command buffer must hold 201 bytes; longer text is cut to 200 characters.
    std::snprintf(command, 201, "%s", rest);
    return 0;
}

int sync_inlines(TulDevice* device, TulInlineRequest* request, u8* area, int /*trace*/, int timeout, u32 flags,
                 u32* received) {
    if (inq_use_sync_inlines_method(nullptr, device) != 0) return SYNC_INLINES_NOT_SUPPORTED_YET;
    request->mode = static_cast<u32>(SyncMode(request, flags));
    i32 polls = 0;
    bool firstPoll = true;
    for (;;) {
        u16 chainCode = 0;
        *received = 0;
        int status = SyncPass(device, request, area, flags, &chainCode, received);
        if (status != 0) return status;
        // The fields used below reach up to byte 28, so a shorter answer is refused before they
        // are read.
        if (*received < 28) {
            TUL_SYS_ERROR("Header validation fail error");
            return BAD_HDR_FROM_CORV_ERROR;
        }
        if (area[0] != 0) {
            // A nonzero first byte is tolerated only while polling. The poll is then repeated
            // after a second and counted against the timeout; on the first request it is final.
            if (request->mode == 2 && polls < timeout) {
                TulOsSleep(1);
                polls++;
                continue;
            }
            TUL_SYS_ERROR("Non-zero return code. Invalid order17 header");
            return NONZERO_ORDER17_HDR_RC;
        }
        if (area[3] != 4 || TulGet16(area + 4) != chainCode || area[8] != 0x17) {
            TUL_SYS_ERROR("Header validation fail error");
            return BAD_HDR_FROM_CORV_ERROR;
        }
        u8 rc = area[9];
        if (rc == 0) {
            // Words 1 to 12 of the answer replace those of the command.
            for (u32 n = 1; n <= 12 && 28 + 4 * n <= *received; n++) {
                u32 word = TulGet32(area + 28 + 4 * (n - 1));
                std::memcpy(request->raw_words + 4 * n, &word, 4);
            }
            return 0;
        }
        if (rc != 4) return SyncStatus(rc);
        // Return code 4 means poll again: the next pass sends the same command in mode 2 with the
        // tag from this answer.
        request->mode = 2;
        request->tag = TulGet32(area + 16);
        bool longWait = firstPoll && request->command == 0xFD;
        // The count stands for seconds slept and is checked before sleeping. With a timeout of 3,
        // the fourth answer with code 4 ends the exchange; a 0xFD command with a timeout below 10
        // ends at its first.
        polls += longWait ? 10 : 1;
        firstPoll = false;
        if (polls > timeout) {
            TUL_SYS_ERROR("sync inlines polling timeout");
            return INLINE_TIMEOUT_ERROR;
        }
        TulOsSleep(longWait ? 10 : 1);
    }
}

int tul_inlines_using_sync(TulDevice* device, TulInlineRequest* request, char* answer, int trace, int timeout,
                           u32 flags) {
    auto* area = static_cast<u8*>(TulOsMalloc(TUL_SYNC_ANSWER, 3, 0));
    if (area == nullptr) {
        TUL_SYS_ERROR("calloc of sync inlines response buffer failed");
        return CALLOC_ERROR;
    }
    u32 received = 0;
    int status = sync_inlines(device, request, area, trace, timeout, flags, &received);
    // The mode is still 3 only if the first request itself was refused, since polling changes it
    // to 2. The command is then sent again in mode 1, unless flag 1 had asked for mode 3.
    if (status == SYNCIERR_INVALID_PARMS && request->mode == 3)
        status = flags & 1 ? SYNCIERR_LONG_GOT_BAD_PARMS : sync_inlines(device, request, area, trace, timeout, flags | 2, &received);
    // The text is trusted only within the bytes received and the caller's answer area.
    u32 stated = received >= TUL_SYNC_ANSWER_HEADER ? TulGet16(area + 22) : 0;
    bool inside = TUL_SYNC_ANSWER_HEADER + stated <= received && stated <= kSyncTextMax;
    if (status == 0) {
        // The length must stay below the answer size to leave room for the terminating zero.
        if (!inside || stated >= TUL_INLINES_ANSWER) {
            TUL_SYS_ERROR("sync inlines answer of %u bytes does not fit", stated);
            status = BAD_HDR_FROM_CORV_ERROR;
        } else {
            std::memcpy(answer, area + TUL_SYNC_ANSWER_HEADER, stated);
            answer[stated] = 0;
            status = static_cast<int>(stated);
        }
    } else {
        // A failed exchange may still have brought text, which is handed over if it fits. The
        // return value is then the status, not a length.
        if (status != SYNC_INLINES_NOT_SUPPORTED_YET && inside && stated < kFailureTextMax) {
            std::memcpy(answer, area + TUL_SYNC_ANSWER_HEADER, stated);
            answer[stated] = 0;
        }
        char name[64];
        tulperrInlines(status, name);
        TUL_SYS_ERROR("%s", name);
    }
    TulOsFree(area);
    return status;
}

int tul_inlinef(TulDevice* device, const char* text, char* answer, int timeout, u32 flags, int kind,
                TulInlineRequest* request, int trace) {
    if (device == nullptr || text == nullptr || answer == nullptr || request == nullptr) return ERROR_PARSING_INLINES_CMD;
    if (TulLevelLow(device) >= TUL_FORMAT6_LEVEL) return tul_inlinef_syscall(device, text, answer, timeout, request);
    if (kind == 1 || kind == 2) {
        // Must be set before the parse, which keeps this field and uses it to decide whether
        // directors above 16 are accepted.
        request->extended_directors = kind == 2 ? 1 : 0;
    } else {
        int generation = inq_check_corv4(device, nullptr, trace);
        if (generation < 0) return TXCDB_IOCTL_ERROR;
        request->extended_directors = generation;
    }
    request->timeout = timeout;
    // Flag 0x10 says the caller has already filled the request, so the text is not parsed. Any
    // parse failure, an escape character included, is reported as ERROR_PARSING_INLINES_CMD.
    if (!(flags & 0x10) && tul_inline_str_to_struct(text, request, device) != 0) {
        TUL_SYS_ERROR("Failed parsing inlines command");
        return ERROR_PARSING_INLINES_CMD;
    }
    return tul_inlines_using_sync(device, request, answer, trace, timeout, flags);
}
