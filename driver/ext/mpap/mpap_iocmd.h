// The management commands of Mpap: the multipath command set of the active-passive core, the
// array-module and excluded-device commands of the shared layer, and Mpap's own array view of a
// volume (263) and the switch of deferred export (264). The records of the core's commands are
// those of "mp_iocmd.h" and "mpm_iocmd.h" (command 260's groupMember is the path's controller).
#pragma once

#include <cstddef>

#include "mp_fork_profile.h"
#include "mpm_iocmd.h"
#include "ulk_types.h"

namespace MP_NS {

// Mpap's own command numbers.
enum : u32 {
    MPAP_IOCMD_MPM_ARRAY_NAMES = 262,  // Mpm's; answered unrecognised without a trace
    MPAP_IOCMD_GET_MPAP_VOL_INFO = 263,
    MPAP_IOCMD_ENABLE_DEFER_EXPORT = 264,
};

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
