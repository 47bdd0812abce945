// The KTUL command set's numbers, statuses and the buffers of the commands served so far.
#pragma once

#include "ulk_types.h"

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
