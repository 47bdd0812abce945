// The management commands of Mpap: the array-module and excluded-device commands of the shared
// layer, the log mask, the trace dump, the port limit, and Mpap's own array view of a volume (263)
// and the switch of deferred export (264).
#pragma once

#include <cstddef>

#include "mp_fork_profile.h"
#include "ulk_types.h"

namespace MP_NS {

enum : u32 {
    MPAP_IOCMD_TRACE_DUMP = 17,
    MPAP_IOCMD_GET_PORT_LIMIT = 50,
    MPAP_IOCMD_SET_PORT_LIMIT = 51,
    MPAP_IOCMD_GET_LOG_MASK = 72,
    MPAP_IOCMD_SET_LOG_MASK = 73,
    MPAP_IOCMD_GET_PATH_CTLR = 260,
    MPAP_IOCMD_MPM_ARRAY_NAMES = 262,  // Mpm's; answered unrecognised without a trace
    MPAP_IOCMD_GET_MPAP_VOL_INFO = 263,
    MPAP_IOCMD_ENABLE_DEFER_EXPORT = 264,
};

#define MPAP_TRACE_DUMP_SIZE 4120u
#define MPAP_PORT_LIMIT_SIZE 48u
#define MPAP_PORT_LIMIT 256u
// The trace dump is not kept by this driver.
#define MPAP_TRACE_DUMP_NOT_AVAILABLE 0x8131u

// Command 260: the controller of a path, input and output in place.
struct MpMeridanePathInfo {
    u32 userDev;          // 0 in: the user device number of the path's device
    u32 status;           // 4 out: the command's status
    u64 reserved;         // 8 in: must be 0
    u32 deviceUserDev;    // 16 out: the user device number of the path's device
    u32 ctlr;             // 20 out: 0 A, 1 B
    u32 zero;             // 24 out: 0
    u8 unused28[4];       // 28
};
static_assert(sizeof(MpMeridanePathInfo) == 32);
static_assert(offsetof(MpMeridanePathInfo, status) == 4);
static_assert(offsetof(MpMeridanePathInfo, reserved) == 8);
static_assert(offsetof(MpMeridanePathInfo, deviceUserDev) == 16);
static_assert(offsetof(MpMeridanePathInfo, ctlr) == 20);
static_assert(offsetof(MpMeridanePathInfo, zero) == 24);

// Command 263, input and output in place.
struct MpapArrayVolInfo {
    UlkDeviceId volume;        // 0 in: bytes 24-63 (the module volume id) name the volume
    u8 unused64[24];           // 64
    UlkDeviceId deviceId;      // 88 out: the volume's own device id
    i32 defaultCtlr;           // 152 out: 0 A, 1 B, -1 not known
    i32 activeCtlr;            // 156 out: the owner, or -1
    u8 unused160[16];          // 160
};
static_assert(sizeof(MpapArrayVolInfo) == 176);
static_assert(offsetof(MpapArrayVolInfo, unused64) == 64);
static_assert(offsetof(MpapArrayVolInfo, deviceId) == 88);
static_assert(offsetof(MpapArrayVolInfo, defaultCtlr) == 152);
static_assert(offsetof(MpapArrayVolInfo, activeCtlr) == 156);
static_assert(offsetof(MpapArrayVolInfo, unused160) == 160);

// The registration's command entry.
u32 MpapIocmd(u32 cmd, void* data, u32 length);

}  // namespace MP_NS
