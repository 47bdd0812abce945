// The consistency-group extension's client of "Varx": each array operation it needs is one KTUL
// management command, sent in kernel mode through the base's command forwarding. The records
// below are the ones Varx reads and fills through the pointers the commands carry; the client
// allocates every one of them and Varx fills them within the call.
#pragma once

#include "ulk_types.h"

namespace VarxClnt {

enum : u32 {
    KTUL_IOC_INIT = 100,
    KTUL_IOC_OPEN_DEVICE = 101,
    KTUL_IOC_CLOSE_DEVICE = 102,
    KTUL_IOC_PSCDVSSTATE = 109,
    KTUL_IOC_ASCRASUSRES = 236,
};

#define VARXCLNT_EXTENSION "Varx"
#define VARXCLNT_LIBRARY_VERSION 0x040114FFu
#define VARXCLNT_DEVICE_NAME_LEN 101
#define VARXCLNT_INQUIRY_VALID 1u
#define VARXCLNT_RUN_BLOCK_SIZE 8200u
#define VARXCLNT_MAX_RUNS 32u

// The library's device record (1,280 bytes); only the fields the client sets or reads are named.
struct KtulDeviceRecord {
    u64 FileId;                            // 0
    char Name[VARXCLNT_DEVICE_NAME_LEN];   // 8: the path's user-visible device name
    u8 IsOpen;                             // 109
    u8 Library110[430];                    // 110
    u32 InquiryState;                      // 540: 1 valid
    void* Inquiry;                         // 544: the library's INQUIRY copy; the client frees it
    u8 Library552[456];                    // 552
    u32 Word1008;                          // 1008: 0x100 before a state query
    u8 Library1012[268];                   // 1012
};
static_assert(sizeof(KtulDeviceRecord) == 1280);
static_assert(offsetof(KtulDeviceRecord, Name) == 8);
static_assert(offsetof(KtulDeviceRecord, IsOpen) == 109);
static_assert(offsetof(KtulDeviceRecord, InquiryState) == 540);
static_assert(offsetof(KtulDeviceRecord, Inquiry) == 544);
static_assert(offsetof(KtulDeviceRecord, Word1008) == 1008);

// The open options (144 bytes).
struct KtulOpenOptionsRecord {
    u8 Zero0[4];          // 0
    u8 SkipInquiry;       // 4
    u8 SkipReadCapacity;  // 5: the client sets 1
    u8 Zero6[138];        // 6
};
static_assert(sizeof(KtulOpenOptionsRecord) == 144);
static_assert(offsetof(KtulOpenOptionsRecord, SkipReadCapacity) == 5);

// The system-call request block (184 bytes), host order.
struct KtulSysParms {
    u16 Syscall;       // 0
    u8 Reserved2[2];   // 2
    u32 StartEntry;    // 4
    u32 EntryCount;    // 8
    u8 Fields12[18];   // 12
    u8 UseExtData;     // 30
    u8 Fields31[153];  // 31
};
static_assert(sizeof(KtulSysParms) == 184);
static_assert(offsetof(KtulSysParms, StartEntry) == 4);
static_assert(offsetof(KtulSysParms, EntryCount) == 8);
static_assert(offsetof(KtulSysParms, UseExtData) == 30);

// The system-call result block (32,864 bytes).
#define VARXCLNT_SYSCALL_MAX_XFER_LEN 0x8024
struct KtulSysResult {
    u16 Format;                             // 0
    u16 DataLength;                         // 2
    u8 Reserved4[4];                        // 4
    u32 NumRecs;                            // 8
    u32 BytesPerRec;                        // 12
    u32 FirstRecordNumber;                  // 16
    u32 MaxRecordNumber;                    // 20
    u8 Data[VARXCLNT_SYSCALL_MAX_XFER_LEN]; // 24
    u8 Order17Rc;                           // 32828: the array's return code
    u8 Order17SubRc;                        // 32829
    u8 Reserved32830[2];                    // 32830
    u32 ExtDataFilled;                      // 32832
    u32 ExtDataLength;                      // 32836
    void* ExtDataBuffer;                    // 32840
    u32 F6ExtraWords[4];                    // 32848
};
static_assert(sizeof(KtulSysResult) == 32864);
static_assert(offsetof(KtulSysResult, Data) == 24);
static_assert(offsetof(KtulSysResult, Order17Rc) == 32828);
static_assert(offsetof(KtulSysResult, ExtDataLength) == 32836);
static_assert(offsetof(KtulSysResult, ExtDataBuffer) == 32840);

// The run block of a suspend call (8,200 bytes, host order).
struct KtulRun {
    u16 First;
    u16 Last;
};
struct KtulRunBlock {
    u8 Byte0;      // 0: 1
    u8 Byte1;      // 1: 1
    u16 RunCount;  // 2
    u16 Zero4;     // 4
    u16 Action;    // 6: 2 OfflinePending, 3 Offline
    KtulRun Runs[(VARXCLNT_RUN_BLOCK_SIZE - 8) / sizeof(KtulRun)];  // 8
};
static_assert(sizeof(KtulRunBlock) == VARXCLNT_RUN_BLOCK_SIZE);
static_assert(offsetof(KtulRunBlock, RunCount) == 2);
static_assert(offsetof(KtulRunBlock, Action) == 6);
static_assert(offsetof(KtulRunBlock, Runs) == 8);

// ---- The command buffers --------------------------------------------------------------------
struct KtulInitBuffer {
    u64 Traced0;             // 0
    u64 Traced8;             // 8
    u32 ClientVersion;       // 16
    u32 Unread20;            // 20
    const char* Banners[3];  // 24, 32, 40
    i32 Result;              // 48
    u32 Pad52;               // 52
};
static_assert(sizeof(KtulInitBuffer) == 56);
static_assert(offsetof(KtulInitBuffer, ClientVersion) == 16);
static_assert(offsetof(KtulInitBuffer, Banners) == 24);
static_assert(offsetof(KtulInitBuffer, Result) == 48);

struct KtulDeviceBuffer {
    KtulDeviceRecord* Device;  // 0
    void* Options;             // 8: open: the options; close: 0
    i32 Result;                // 16
    u32 Pad20;                 // 20
};
static_assert(sizeof(KtulDeviceBuffer) == 24);
static_assert(offsetof(KtulDeviceBuffer, Options) == 8);
static_assert(offsetof(KtulDeviceBuffer, Result) == 16);

struct KtulPscBuffer {
    KtulDeviceRecord* Device;  // 0
    const char* Name;          // 8: the device's name field
    KtulSysParms* Parms;       // 16
    KtulSysResult* Result;     // 24
    u32 DebugFlag;             // 32
    i32 ReturnCode;            // 36
};
static_assert(sizeof(KtulPscBuffer) == 40);
static_assert(offsetof(KtulPscBuffer, Parms) == 16);
static_assert(offsetof(KtulPscBuffer, Result) == 24);
static_assert(offsetof(KtulPscBuffer, DebugFlag) == 32);
static_assert(offsetof(KtulPscBuffer, ReturnCode) == 36);

struct KtulAscRasUsResBuffer {
    KtulDeviceRecord* Device;  // 0
    const char* Name;          // 8
    KtulSysParms* Parms;       // 16
    KtulRunBlock* Runs;        // 24
    u32 Word;                  // 32
    u32 Pad36;                 // 36
    KtulSysResult* Result;     // 40
    u32 DebugFlag;             // 48
    i32 ReturnCode;            // 52
};
static_assert(sizeof(KtulAscRasUsResBuffer) == 56);
static_assert(offsetof(KtulAscRasUsResBuffer, Runs) == 24);
static_assert(offsetof(KtulAscRasUsResBuffer, Word) == 32);
static_assert(offsetof(KtulAscRasUsResBuffer, Result) == 40);
static_assert(offsetof(KtulAscRasUsResBuffer, DebugFlag) == 48);
static_assert(offsetof(KtulAscRasUsResBuffer, ReturnCode) == 52);

// One command as the client hands it to the channel.
struct KtulCall {
    char Extension[32];
    u32 Command;
    void* Buffer;
    u32 Length;
};

// The channel: opens the base's control device once, then forwards the command to "Varx".
// 0 when the command ran, nonzero when it could not be carried or Varx refused it.
int lyrd_drv_ioc(KtulCall* call);

// The stubs: -1 when the command failed, otherwise the handler's result word.
int KtulInit(void);
int KtulOpenDevice(KtulDeviceRecord* device, KtulOpenOptionsRecord* options);
int KtulCloseDevice(KtulDeviceRecord* device);
int KtulPscDvsState(KtulDeviceRecord* device, const char* name, KtulSysParms* parms, KtulSysResult* result, u32 flag);
int KtulAscRasUsRes(KtulDeviceRecord* device, const char* name, KtulSysParms* parms, KtulRunBlock* runs, u32 word,
                    KtulSysResult* result, u32 flag);

}  // namespace VarxClnt
