// Inline commands carried in system call 0x8145 (microcode 0x67 and later), and the background
// inline command 0xD0 polled by its tag.
#include <cstdio>
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

constexpr u32 kInlineExtra = 96;
constexpr u32 kShortInlineExtra = 56;  // words 1 to 11, below microcode level 0x68
constexpr u32 kTextOffset = 96;        // where a background command's answer text begins in `data`
constexpr u32 kDefaultBudget = 300;
constexpr u32 kMaxBudget = 3600;
constexpr u32 kStatusInterval = 5;
constexpr u32 kMeta = 0x4D455441;      // "META"

// The 0x8145 extra data: 8 zero bytes, the command, then words 1 to 21 (or 1 to 11).
u32 PutInlineExtra(const TulInlineRequest* request, u8* extra, u32 length, bool meta) {
    // All 96 bytes are cleared whatever the length, so the caller's buffer must have room for them
    // even when only 56 are sent.
    std::memset(extra, 0, kInlineExtra);
    TulPut32(extra + 8, request->command);
    u8 c = request->command;
    bool metaCommand = meta && (c == 0xBC || c == 0xD0 || c == 0xF0);
    // Word n fills the four bytes that end at offset 12 + 4n and is left out if it would pass the
    // length; in a META request for one of the three commands above, the marker replaces word 1.
    for (u32 n = 1; 12 + 4 * n <= length; n++) TulPut32(extra + 12 + 4 * (n - 1), metaCommand && n == 1 ? kMeta : tul_inline_word(request, n));
    return length;
}

// The director selector of a carried command: all, the 0xFFFF mask, or one director.
u32 DirectorSelector(const TulInlineRequest* request, u32 director) {
    u8 c = request->command;
    // The tests are in order of precedence: a mask of 0xFFFFFFFF gives 0xFF even for commands 0xCA
    // and 0xEE, and command 0xD0 reaches the single director only when its word 1 is 0xCB.
    if (request->director_mask == 0xFFFFFFFF) return 0xFF;
    if (request->director_mask == 0xFFFF || c == 0xCA || c == 0xEE || (c == 0xD0 && tul_inline_word(request, 1) != 0xCB))
        return 0xBB;
    return director;
}

// Appends text to the answer text that begins at `data` offset 96.
void AppendText(sys_result* result, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendText(sys_result* result, const char* format, ...) {
    char* text = reinterpret_cast<char*>(result->data + kTextOffset);
    u32 room = sizeof result->data - kTextOffset - 2;
    // Looks no further than room - 1, so at least one byte is left for vsnprintf's terminator;
    // once the text is full, more appends add nothing.
    u32 used = static_cast<u32>(strnlen(text, room - 1));
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, room - used, format, args);
    va_end(args);
    // The answer keeps its closing two-byte return code, which the carrier strips.
    result->data_length = static_cast<u16>(kTextOffset + strnlen(text, room - 1) + 2);
}

int RunCarried(TulDevice* device, sys_parms* parms, sys_result* result, const TulInlineRequest* request,
               int timeout, int trace) {
    // A background request needs sub-command 2 set first, because D0InlinesPoll polls only when it
    // finds that value.
    if (request->command == 0xD0 && !request->plain_d0) {
        parms->sys_f6_sub_command = 2;
        return D0InlinesPoll(device, parms, result, timeout);
    }
    return corvSysCall(device, parms, result, trace);
}

}  // namespace

int ASCinlines(TulDevice* device, TulInlineRequest* request, u8* answer, u32* answerLength,
               TulInlineRequest* requestCopy, int* inlineRc) {
    u8 extra[kInlineExtra];
    sys_parms parms;
    std::memset(&parms, 0, sizeof parms);
    parms.syscall = 0x8145;
    parms.extra_data_length = static_cast<u16>(PutInlineExtra(request, extra, kInlineExtra, false));
    parms.extra_data = extra;
    parms.start_entry = DirectorSelector(request, request->director);
    parms.poll_budget = request->timeout > 0 ? static_cast<u32>(request->timeout) : 0;
    parms.no_device_lock = device->FailureReport != nullptr;
    auto* result = static_cast<sys_result*>(TulOsMalloc(sizeof(sys_result), 3, 0));
    if (result == nullptr) return SYSC_ERR_TMP_MEMORY;
    std::memset(result, 0, sizeof *result);
    int status = RunCarried(device, &parms, result, request, request->timeout, 0);
    // The last two bytes are the return code, so 50 bytes leave 48 of text; an answer below two
    // bytes becomes empty instead of wrapping round.
    u32 n = result->data_length >= 2 ? result->data_length - 2u : 0u;
    if (n > TUL_INLINES_ANSWER - 1) n = TUL_INLINES_ANSWER - 1;
    std::memcpy(answer, result->data, n);
    answer[n] = 0;
    *answerLength = n;
    *inlineRc = result->order17_sub_rc;
    if (requestCopy != nullptr) *requestCopy = *request;
    TulOsFree(result);
    return status;
}

// Returns the answer's length on success. A non-zero return code from the inline command itself is
// only logged and the length still returned, so the caller sees an error only when parsing or
// ASCinlines fails.
int tul_inlinef_syscall(TulDevice* device, const char* text, char* answer, int timeout, TulInlineRequest* request) {
    u32 director = 0xFF;
    char command[201];
    if (parse_inline_for_syscall(device, &director, command, text) != 0 ||
        tul_inline_str_to_struct(command, request, device) != 0) {
        TUL_SYS_ERROR("Failed parsing inlines command");
        return ERROR_PARSING_INLINES_CMD;
    }
    request->director = static_cast<u8>(director);
    request->timeout = timeout;
    u32 length = 0;
    int rc = 0;
    int status = ASCinlines(device, request, reinterpret_cast<u8*>(answer), &length, nullptr, &rc);
    if (status != 0) {
        TUL_SYS_ERROR("ASCinlines failed. RC = %d\n", status);
        return INLINES_UTIL_FAILED;
    }
    if (rc != 0) TUL_SYS_ERROR("Inlines command failed with RC of 0x%x", rc);
    return static_cast<int>(length);
}

int ASCInlines_syscall(TulDevice* device, sys_parms* caller, sys_result* result, const char* text, int trace) {
    // Works on a copy, so the default budget, the extra data pointing into this frame and the
    // selector do not reach the caller's parameters.
    sys_parms parms = *caller;
    if (parms.poll_budget == 0) {
        parms.poll_budget = kDefaultBudget;
        TUL_SYS_ERROR("No timeout value specified, setting to default (%d)", kDefaultBudget);
    }
    u32 director = 0xFF;
    char command[201];
    TulInlineRequest request;
    std::memset(&request, 0, sizeof request);
    if (parse_inline_for_syscall(device, &director, command, text) != 0 ||
        tul_inline_str_to_struct(command, &request, device) != 0)
        return ERROR_PARSING_INLINES_CMD;
    u8 extra[kInlineExtra];
    // Only the low byte of the level counts: 0x5867 takes the short form, 0x5868 the full one.
    u32 length = (device->MicrocodeLevel & 0xFF) < 0x68 ? kShortInlineExtra : kInlineExtra;
    parms.syscall = 0x8145;
    parms.extra_data_length = static_cast<u16>(PutInlineExtra(&request, extra, length, caller->meta_words != 0));
    parms.extra_data = extra;
    parms.start_entry = DirectorSelector(&request, director);
    return RunCarried(device, &parms, result, &request, static_cast<int>(parms.poll_budget), trace);
}

int D0InlinesPoll(TulDevice* device, sys_parms* parms, sys_result* result, int timeout) {
    if ((device->MicrocodeLevel & 0xFF) < 0x67) {
        TUL_SYS_ERROR("Inlines polling not supported on ucode < XX67");
        return SYSC_ERR_OLD_MICROCODE;
    }
    if (parms->aux_parms_length != 0 && (device->MicrocodeLevel & 0xFF) < 0x69) {
        TUL_SYS_ERROR("Remote inlines polling not supported on ucode < XX69");
        return SYSC_ERR_OLD_MICROCODE;
    }
    // Zero or less becomes 300 and 5000 is capped at 3600, while 120 stays.
    u32 budget = timeout <= 0 ? kDefaultBudget : static_cast<u32>(timeout) > kMaxBudget ? kMaxBudget : static_cast<u32>(timeout);
    int status = corvSysCall(device, parms, result, 0);
    // The first 16 answer bytes are turned into a printable tag behind offset 96, and the check
    // status is passed on without polling.
    if (status == SYSC_ERR_CHECK) {
        AppendText(result, "TAG:8145%08X%08X%08X%08X", TulGet32(result->data), TulGet32(result->data + 4),
                   TulGet32(result->data + 8), TulGet32(result->data + 12));
        return status;
    }
    // Polling starts only for sub-command 2 with a V in the third byte; the length test comes
    // first so that the byte belongs to the answer. Otherwise the first call's status stands.
    if (status != 0 || parms->sys_f6_sub_command != 2 || result->data_length < 3 || result->data[2] != 'V')
        return status;
    u32 tag = TulGet16(result->data);
    auto* state = static_cast<sys_result*>(TulOsMalloc(sizeof(sys_result), 3, 0));
    if (state == nullptr) return SYSC_ERR_TMP_MEMORY;
    // The state is queried before the budget is tested, so at least one query is made. A budget of
    // 12 leads to queries at 0, 5, 10 and 15, and the last gives up if the command still runs.
    for (u32 waited = 0;; waited += kStatusInterval) {
        sys_parms query;
        std::memset(&query, 0, sizeof query);
        query.start_entry = tag;
        query.entry_count = 1;
        std::memset(state, 0, sizeof *state);
        status = PSCd0status(device, &query, state);
        if (status != 0) break;
        if (state->data_length <= 16 || state->data[16] == 0) {
            AppendText(result, "D0 BACKGROUND DONE. TAG: %04X", tag);
            break;
        }
        if (waited >= budget) {
            // Running out of budget puts the tag in the text and returns the check status, so the
            // caller can tell an unfinished command from a finished one.
            AppendText(result, "TAG:0161%04x", tag);
            status = SYSC_ERR_CHECK;
            break;
        }
        TulOsSleep(kStatusInterval);
    }
    TulOsFree(state);
    return status;
}
