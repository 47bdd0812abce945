// The KTUL command set's numbers, statuses and buffers (little-endian records of kernel pointers).
#pragma once

#include "ulk_types.h"

#include <cstdint>

enum : u32 {
    KTUL_IOC_DEVLOCK = 0,
    KTUL_IOC_DEVUNLOCK = 1,
    KTUL_IOC_INIT = 100,
    KTUL_IOC_OPEN_DEVICE = 101,
    KTUL_IOC_CLOSE_DEVICE = 102,
    KTUL_IOC_PSCSYSINFO = 104,
    KTUL_IOC_PSCDVSCNFIG = 108,
    KTUL_IOC_PSCDVSSTATE = 109,
    KTUL_IOC_PSCRDXLNSTT = 121,
    KTUL_IOC_PSCDVHOCFIG = 124,
    KTUL_IOC_PSCMMFQUERY = 150,
    KTUL_IOC_PSCMETAINFO = 175,
    KTUL_IOC_PSCSYSXLNTB = 188,
    KTUL_IOC_ASCRASUSRES = 236,
};

enum : u32 {
    KTUL_STATUS_NO_BUFFER = 0x8140,
    KTUL_STATUS_UNSUPPORTED = 0x1011,
    KTUL_STATUS_REMOVING = 0xFFFFFF98,  // -104
};

struct KtulIocInit {
    u64 Traced0;
    u64 Traced8;
    u32 ClientVersion;  // 16
    u32 Unread20;
    const char* Banners[3];  // 24, 32, 40
    i32 Result;              // 48
    u32 Pad52;
};
static_assert(sizeof(KtulIocInit) == 56);
static_assert(offsetof(KtulIocInit, ClientVersion) == 16);
static_assert(offsetof(KtulIocInit, Banners) == 24);
static_assert(offsetof(KtulIocInit, Result) == 48);

struct KtulIocDevice {
    void* Device;   // 0: TulDevice
    void* Options;  // 8: open: TulOpenOptions or NULL; close: a word not read
    i32 Result;     // 16
    u32 Pad20;
};
static_assert(sizeof(KtulIocDevice) == 24);
static_assert(offsetof(KtulIocDevice, Options) == 8);
static_assert(offsetof(KtulIocDevice, Result) == 16);

// Commands 104, 108, 109, 121, 124 and 150.
struct KtulIocPsc {
    void* Device;       // 0: an open TulDevice
    void* Unread;       // 8
    void* Parms;        // 16: sys_parms
    void* Result;       // 24: sys_result
    u32 Debug;          // 32
    i32 Result32;       // 36: the call's return code
};
static_assert(sizeof(KtulIocPsc) == 40);
static_assert(offsetof(KtulIocPsc, Parms) == 16);
static_assert(offsetof(KtulIocPsc, Result) == 24);
static_assert(offsetof(KtulIocPsc, Debug) == 32);
static_assert(offsetof(KtulIocPsc, Result32) == 36);

// Command 175.
struct KtulIocMetaInfo {
    void* Device;   // 0
    void* Parms;    // 8
    void* Result;   // 16
    u64 Unread;     // 24
    i32 Result32;   // 32
    u32 Pad36;
};
static_assert(sizeof(KtulIocMetaInfo) == 40);
static_assert(offsetof(KtulIocMetaInfo, Unread) == 24);
static_assert(offsetof(KtulIocMetaInfo, Result32) == 32);

// Command 188.
struct KtulIocSysXlnTb {
    void* Device;   // 0
    void* Parms;    // 8
    u16* Table;     // 16
    void* Result;   // 24
    u64 Unread;     // 32
    i32 Result32;   // 40
    u32 Pad44;
};
static_assert(sizeof(KtulIocSysXlnTb) == 48);
static_assert(offsetof(KtulIocSysXlnTb, Table) == 16);
static_assert(offsetof(KtulIocSysXlnTb, Result) == 24);
static_assert(offsetof(KtulIocSysXlnTb, Result32) == 40);

// Command 236.
struct KtulIocAscRasUsRes {
    void* Device;     // 0
    void* Unread8;    // 8
    void* Parms;      // 16
    u8* RunBlock;     // 24: 8,200 bytes
    u32 Unread32;     // 32
    u32 Pad36;
    void* Result;     // 40
    u32 Debug;        // 48
    i32 Result32;     // 52
};
static_assert(sizeof(KtulIocAscRasUsRes) == 56);
static_assert(offsetof(KtulIocAscRasUsRes, RunBlock) == 24);
static_assert(offsetof(KtulIocAscRasUsRes, Unread32) == 32);
static_assert(offsetof(KtulIocAscRasUsRes, Result) == 40);
static_assert(offsetof(KtulIocAscRasUsRes, Debug) == 48);
static_assert(offsetof(KtulIocAscRasUsRes, Result32) == 52);

// Runs a system-call command on an open device: its status (0, or 0x1011 for a command not of
// this set); the call's return code goes to the buffer's result word.
u32 KtulIocmd(u32 command, void* data, u32 length);
// The size of a command's buffer, 0 for a command not of this set.
u32 KtulBufferSize(u32 command);
// The low 32 bits of a pointer, as the command traces print it after a zero high half.
inline u32 KtulLow32(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }
