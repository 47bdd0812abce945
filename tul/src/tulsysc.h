// Array system calls: the caller's request block and result block, the two wire formats, the
// driver that runs an exchange (legacy order 17, format 6, or carried in an inline command), the
// inline commands themselves and the named pass-through calls built on them. Each layer has its
// own status codes: the same number means different things in the exchange and inline layers.
#pragma once

#include <cstddef>

#include "tul.h"

#define SYSCALL_MAX_XFER_LEN 0x8024u
#define SYSC_SUPPORTED_FORMAT_LEVEL 5u
#define TUL_FORMAT6_LEVEL 0x67u        // low byte of the microcode level from which format 6 is used
#define TUL_FORMAT6_REPLY 0x8100u      // format-6 READ BUFFER allocation and reply buffer
#define TUL_FORMAT6_HEADER 104u
#define TUL_QEL_HEADER 8u
#define TUL_LEGACY_HEADER 24u
#define TUL_RECORD_HEADER 16u          // legacy multi-record answers
#define TUL_AUX_AREA 1024u
#define TUL_INLINES_ANSWER 32836u      // the answer area of a call carried in an inline command
#define TUL_SYNC_ANSWER_HEADER 88u
#define TUL_SYNC_ANSWER (88u + 512u * 1024u)
#define TUL_RASUSRES_BLOCK 8200u

// Statuses of the exchange layer (formats and driver).
enum : int {
    SYSC_OK = 0,
    SYSC_POLL = 1,              // format 6: poll again
    SYSC_ERR_CHAIN = -1,        // chain code, lock or header build; auxiliary parameters on old microcode
    SYSC_ERR_SEND = -2,         // WRITE BUFFER failed twice
    SYSC_ERR_RECV = -3,         // READ BUFFER failed twice
    SYSC_ERR_HEADER = -4,       // bad legacy reply header
    SYSC_ERR_CHECK = -7,        // checksum or CRC error; format-6 wait budget exhausted
    SYSC_ERR_TOO_BIG = -8,      // the answer is larger than the buffer
    SYSC_ERR_MEMORY = -9,
    SYSC_ERR_EXTRA_LENGTH = -10,
    SYSC_ERR_NO_RESULT = -12,
    SYSC_ERR_RC = -16,          // non-zero order-17 return code
    SYSC_ERR_LOCAL_LENGTH = -17,
    SYSC_ERR_FORMAT = -19,      // unsupported format, or lengths past the reply
    SYSC_ERR_DIRECTOR = -22,
    SYSC_ERR_CUT = -23,         // answer cut by the host transfer limit
    SYSC_ERR_INLINE_FAILED = -25,
    SYSC_ERR_INLINE_CORRUPT = -26,
    SYSC_ERR_CONFLICT = -27,
    SYSC_ERR_TRANSPORT = -30,
    SYSC_ERR_BLOCKED = -32,
    SYSCALL_BAD_BUFF_PARAM_HEADER = -33,
    SYSC_ERR_TMP_MEMORY = -101,
    SYSC_ERR_NO_BUFFER = -105,
    SYSC_ERR_POLLS = -111,
    SYSC_ERR_NDU_POLLS = -118,
    SYSC_ERR_OLD_MICROCODE = -134,
};

// Statuses of the named calls beyond the driver's.
enum : int {
    PSC_ERR_NO_MEMORY = -9,
    PSC_ERR_NULL = -12,
    PSC_ERR_BAD_BLOCK = -22,    // ASCrasusres: ext data asked for, or a count beyond its block
};

// Statuses of the inline layer.
enum : int {
    NO_INLINES_ERROR = 0,
    TERMINATE_REQUEST = -1,
    INLINE_TIMEOUT_ERROR = -7,
    BAD_HDR_FROM_CORV_ERROR = -14,
    CALLOC_ERROR = -15,
    ERROR_PARSING_INLINES_CMD = -17,
    SYNC_INLINES_NOT_SUPPORTED_YET = -18,
    CHAIN_CODE_GEN_ERROR = -19,
    NONZERO_ORDER17_HDR_RC = -20,
    TXCDB_IOCTL_ERROR = -21,
    INLINES_UTIL_FAILED = -24,
    SYNCIERR_INVALID_PARMS = -31,
    SYNCIERR_NOT_DONE = -32,
    SYNCIERR_EXEC_ERROR = -33,
    SYNCIERR_PARTIAL_RESPONSE = -35,
    SYNCIERR_CMD_COUNT_TOO_SHORT = -36,
    SYNCIERR_UNKNOWN_RC = -37,
    SYNCIERR_TXCDB_ERR = -38,
    SYNCIERR_BAD_TAG = -39,
    SYNCIERR_BAD_DIR_MASK = -40,
    SYNCIERR_NOT_SUPPORTED = -41,
    SYNCIERR_UTIL_NOT_DONE = -42,
    SYNCIERR_SYMPTOM_CODE = -43,
    SYNCIERR_LONG_GOT_BAD_PARMS = -46,
};

// The caller's request block (184 bytes, host order).
struct sys_parms {
    u16 syscall;                // 0
    u8 reserved2[2];
    u32 start_entry;            // 4
    u32 entry_count;            // 8
    u16 parm_b;                 // 12
    u16 extra_data_length;      // 14
    void* extra_data;           // 16
    u8 aux_byte_valid;          // 24
    u8 aux_byte;                // 25
    u8 hdr_flag_20;             // 26
    u8 local_syscall;           // 27
    u8 parm_a;                  // 28
    u8 no_device_lock;          // 29
    u8 use_ext_data;            // 30
    u8 skip_checksum;           // 31
    u8 via_inlines;             // 32
    u8 reserved33;
    u16 director;               // 34
    u8 aux_value_valid;         // 36
    u8 raw_aux_length;          // 37
    u8 reserved38[2];
    void* raw_aux;              // 40
    u8 parm_c;                  // 48
    u8 parm_d;                  // 49
    u16 conflict_timeout;       // 50
    u16 busy_delay;             // 52
    u8 busy_retries;            // 54
    u8 reserved55;
    u32 parm_a32, parm_b32, parm_c32, parm_d32;  // 56
    u32 parm_e32;               // 72
    u32 parm_f32;               // 76
    u8 sys_f6_sub_command;      // 80
    u8 syscall_subformat;       // 81
    u8 reserved82[2];
    u32 poll_budget;            // 84
    u16 aux_parms_length;       // 88
    u8 reserved90[6];
    void* aux_parms;            // 96
    u8 reserved104[4];
    u32 trace_flag;             // 108
    u8 f6_flag_bits;            // 112
    u8 reserved113[3];
    u8 f6_byte_13;              // 116
    u8 reserved117[3];
    u64 f6_q28;                 // 120
    u32 f6_d30;                 // 128
    u32 f6_d34;                 // 132
    u8 force_legacy;            // 136
    u8 reserved137[3];
    u32 f6_d18;                 // 140
    u32 f6_d1c;                 // 144
    u32 resume;                 // 148
    u8 meta_words;              // 152
    u8 reserved153[2];
    u8 rec_modifier;            // 155
    u8 rec_modifier_byte;       // 156
    u8 reserved157[27];
};
static_assert(sizeof(sys_parms) == 184);
static_assert(offsetof(sys_parms, start_entry) == 4);
static_assert(offsetof(sys_parms, parm_b) == 12);
static_assert(offsetof(sys_parms, extra_data) == 16);
static_assert(offsetof(sys_parms, aux_byte_valid) == 24);
static_assert(offsetof(sys_parms, no_device_lock) == 29);
static_assert(offsetof(sys_parms, via_inlines) == 32);
static_assert(offsetof(sys_parms, director) == 34);
static_assert(offsetof(sys_parms, raw_aux_length) == 37);
static_assert(offsetof(sys_parms, raw_aux) == 40);
static_assert(offsetof(sys_parms, parm_c) == 48);
static_assert(offsetof(sys_parms, conflict_timeout) == 50);
static_assert(offsetof(sys_parms, busy_delay) == 52);
static_assert(offsetof(sys_parms, busy_retries) == 54);
static_assert(offsetof(sys_parms, parm_a32) == 56);
static_assert(offsetof(sys_parms, parm_e32) == 72);
static_assert(offsetof(sys_parms, parm_f32) == 76);
static_assert(offsetof(sys_parms, sys_f6_sub_command) == 80);
static_assert(offsetof(sys_parms, poll_budget) == 84);
static_assert(offsetof(sys_parms, aux_parms_length) == 88);
static_assert(offsetof(sys_parms, aux_parms) == 96);
static_assert(offsetof(sys_parms, trace_flag) == 108);
static_assert(offsetof(sys_parms, f6_flag_bits) == 112);
static_assert(offsetof(sys_parms, f6_byte_13) == 116);
static_assert(offsetof(sys_parms, f6_q28) == 120);
static_assert(offsetof(sys_parms, f6_d30) == 128);
static_assert(offsetof(sys_parms, f6_d34) == 132);
static_assert(offsetof(sys_parms, force_legacy) == 136);
static_assert(offsetof(sys_parms, f6_d18) == 140);
static_assert(offsetof(sys_parms, f6_d1c) == 144);
static_assert(offsetof(sys_parms, resume) == 148);
static_assert(offsetof(sys_parms, meta_words) == 152);
static_assert(offsetof(sys_parms, rec_modifier) == 155);
static_assert(offsetof(sys_parms, rec_modifier_byte) == 156);

// The result block (32,864 bytes).
struct sys_result {
    u16 format;                         // 0
    u16 data_length;                    // 2
    u8 reserved4[4];
    u32 num_recs;                       // 8
    u32 bytes_per_rec;                  // 12
    u32 first_record_number;            // 16
    u32 max_record_number;              // 20
    u8 data[SYSCALL_MAX_XFER_LEN];      // 24
    u8 order17_rc;                      // 32828
    u8 order17_sub_rc;                  // 32829
    u8 reserved32830[2];
    u32 ext_data_filled;                // 32832
    u32 ext_data_length;                // 32836
    void* ext_data_buffer;              // 32840
    u32 f6_extra_words[4];              // 32848
};
static_assert(sizeof(sys_result) == 32864);
static_assert(offsetof(sys_result, data) == 24);
static_assert(offsetof(sys_result, order17_rc) == 32828);
static_assert(offsetof(sys_result, order17_sub_rc) == 32829);
static_assert(offsetof(sys_result, ext_data_filled) == 32832);
static_assert(offsetof(sys_result, ext_data_length) == 32836);
static_assert(offsetof(sys_result, ext_data_buffer) == 32840);
static_assert(offsetof(sys_result, f6_extra_words) == 32848);

// ---- Wire helpers and tracing shared by the system-call files -------------------------------
u16 TulGet16(const u8* p);
u32 TulGet32(const u8* p);
void TulPut16(u8* p, u32 value);
void TulPut32(u8* p, u32 value);
// CRC-32, reflected polynomial 0xEDB88320, initial value 0, no final inversion.
u32 TulCrc32(const u8* data, u32 length);
// An error line of the system-call category, formatted, when tracing is on.
void TulSysError(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define TUL_SYS_ERROR(...) TulSysError(__FILE__, __LINE__, __VA_ARGS__)
// The low byte of the device's microcode level.
u32 TulLevelLow(const TulDevice* device);

// ---- Exchange formats -----------------------------------------------------------------------
int format6_PrepareQelHeader(TulDevice* device, u8* buffer, u32 length, u16 chainCode);
// Builds, swaps and seals the format-6 header in `header` (TUL_FORMAT6_HEADER bytes followed by
// room for the data) and copies the data after it; `flags` carries the header flags from pass to
// pass; `crc` receives CRC_request.
int format6_PrepareSyscallHeader(TulDevice* device, sys_parms* parms, u8* header, u32 length, const u8* data,
                                 u32 continuationLength, const u8* continuationData, u32* flags, u32* crc);
// Checks one format-6 reply of `replyLength` bytes (the "QEL" header first) and copies it into
// the result: 0 done, 1 poll again (the continuation data is at reply offset *continuationOffset
// for *continuationLength bytes), negative a failure.
int format6_PostProcess(TulDevice* device, sys_parms* parms, const u8* reply, u32 replyLength, sys_result* result,
                        u32 requestCrc, u32* continuationOffset, u32* continuationLength);
int format6_PostProcessExtData(TulDevice* device, sys_parms* parms, const u8* reply, u32 replyLength,
                               sys_result* result, u32 requestCrc, u32* continuationOffset, u32* continuationLength);
int corvProcessAuxParms(TulDevice* device, const sys_parms* parms, u8* area, u32 capacity);
// The legacy request: 24 bytes, the auxiliary area, the extra data; its length or a status.
int corvBuildLegacyRequest(TulDevice* device, const sys_parms* parms, u16 chainCode, u8* buffer, u32 capacity);
// The READ BUFFER allocation length of a legacy call.
u32 corvLegacyAllocation(const sys_parms* parms, const sys_result* result);
// Checks a legacy reply header: 0 or -4.
int corvLegacyCheckHeader(const sys_parms* parms, u16 chainCode, const u8* reply);
// Copies a legacy answer of `replyLength` bytes into the result (after the busy handling).
int corvLegacyCopyAnswer(const sys_parms* parms, const u8* reply, u32 replyLength, u32 allocation,
                         sys_result* result);

// The WRITE BUFFER that carries a request and the READ BUFFER of its answer (bytes received).
int TulWriteBuffer(TulDevice* device, u16 chainCode, const u8* request, u32 length, TulCdbError* error);
int TulReadBuffer(TulDevice* device, u16 chainCode, u8* reply, u32 allocation, u32* received);

// ---- The driver -----------------------------------------------------------------------------
int corvSysCall(TulDevice* device, sys_parms* parms, sys_result* result, int trace);
int corvComplexSysCall(TulDevice* device, sys_parms* parms, sys_result* result, int trace);
int corvOsSysCall(TulDevice* device, const char* devicePath, sys_parms* parms, sys_result* result, int trace);
int corvOsSysCall_format6(TulDevice* device, sys_parms* parms, sys_result* result);
int corvSysCallViaInlines(TulDevice* device, const char* devicePath, sys_parms* parms, sys_result* result, int trace);
// The records of an answer carried in an inline command, parsed from `answer` (length bytes).
int corvParseInlinesAnswer(TulDevice* device, const sys_parms* parms, const u8* answer, u32 length,
                           sys_result* result);
// The order-17 code of a failed inline-carried call: -16 or -25.
int corvInlinesFailureCode(const u8* answer, u32 length, sys_result* result);

// ---- Inline commands ------------------------------------------------------------------------
struct TulInlineRequest {
    u16 header;
    u16 word3_high;
    u8 target_kind;
    u8 command;
    u16 word3_low;
    u32 words[20];
    u32 director_mask;
    u8 group;
    u32 mode;
    u32 tag;
    i32 timeout;
    i32 extended_directors;
    u8 director;
    u8 raw_words[88];
    u32 plain_d0;
};

// Word n (1 to 21) of a parsed command, word 3 rebuilt from its halves.
u32 tul_inline_word(const TulInlineRequest* request, u32 n);
// The name of an inline status with its line feed (at most 64 bytes).
int tulperrInlines(int code, char* out);
int tul_inline_str_to_struct(const char* text, TulInlineRequest* request, TulDevice* device);
int parse_inline_for_syscall(TulDevice* device, u32* director, char* command, const char* text);
// `answer` holds TUL_INLINES_ANSWER bytes; the answer length or a negative code.
int tul_inlinef(TulDevice* device, const char* text, char* answer, int timeout, u32 flags, int kind,
                TulInlineRequest* request, int trace);
int tul_inlines_using_sync(TulDevice* device, TulInlineRequest* request, char* answer, int trace, int timeout,
                           u32 flags);
// The answer area holds TUL_SYNC_ANSWER bytes; *received the bytes the array sent.
int sync_inlines(TulDevice* device, TulInlineRequest* request, u8* answer, int trace, int timeout, u32 flags,
                 u32* received);
// The inline command carried in system call 0x8145 (microcode 0x67 and later).
int tul_inlinef_syscall(TulDevice* device, const char* text, char* answer, int timeout, TulInlineRequest* request);
int ASCinlines(TulDevice* device, TulInlineRequest* request, u8* answer, u32* answerLength,
               TulInlineRequest* requestCopy, int* inlineRc);
int ASCInlines_syscall(TulDevice* device, sys_parms* parms, sys_result* result, const char* text, int trace);
int D0InlinesPoll(TulDevice* device, sys_parms* parms, sys_result* result, int timeout);

// ---- Inquiry checks -------------------------------------------------------------------------
int inq_check_code_date(void* unused, TulDevice* device, const u8 date[4], u32 unusedWord);
int inq_use_sync_inlines_method(void* unused, TulDevice* device);

// ---- Named pass-through calls ---------------------------------------------------------------
int PSCsysinfo(TulDevice* device, void* unused, sys_parms* parms, sys_result* result, int debug);
int PSCdvscnfig(TulDevice* device, void* unused, sys_parms* parms, sys_result* result, int debug);
int PSCdvsstate(TulDevice* device, void* unused, sys_parms* parms, sys_result* result, int debug);
int PSCrdxlnstt(TulDevice* device, void* unused, sys_parms* parms, sys_result* result, int debug);
int PSCdvhocfig(TulDevice* device, void* unused, sys_parms* parms, sys_result* result, int debug);
int PSCmmfquery(TulDevice* device, void* unused, sys_parms* parms, sys_result* result, int debug);
int PSCd0status(TulDevice* device, sys_parms* parms, sys_result* result);
int PSCmetainfo_2(TulDevice* device, sys_parms* parms, sys_result* result);
int PSCmetainfo(TulDevice* device, sys_parms* parms, sys_result* result, u64 unused);
int PSCsysxlntb(TulDevice* device, sys_parms* parms, const u16* table, sys_result* result);
int ASCrasusres(TulDevice* device, void* unused, sys_parms* parms, const u8* runBlock, u32 unusedWord,
                sys_result* result, int debug);
