// The management commands of the active-passive core: the command switch and the lookups the
// handlers share. Lookups run under the global gate (reader for information, writer for changes).
#pragma once

#include "../../mp/core/mp_iocmd_record.h"
#include "mpm_core.h"
#include "mpm_iocmd.h"

namespace MP_NS {

// The trace bit of the command lines.
#define MP_LOG_IOCMD 0x200000u
// Command 17 on a buffer of the right length: no trace history is kept.
#define MP_IOCMD_NO_TRACE_HISTORY 0x8131u

u32 MpmIocmd(u32 cmd, void* data, u32 length);
// The user device number of the path's device (its native device, else the device exported over
// it); MP_IOCMD_NO_USER_DEV without one.
u32 MpPathUserDev(const MpDevice* path);
// The path whose native or exported device is the base's device dev; NULL when none. Global
// gate held.
MpDevice* MpIocmdFindPath(u64 dev);
// The volume of the 16 id bytes of a command buffer, with references; NULL when none. Global
// gate held.
MpVol* MpIocmdFindVol(const u8 volId[MP_VOL_ID_SIZE]);
// The fork's volume key bytes of a command's device id.
const u8* MpCommandVolKey(const UlkDeviceId* id);
// The volume a command's device id names (the fork's key bytes of it); as MpIocmdFindVol.
MpVol* MpIocmdFindVolOf(const UlkDeviceId* id);

// The handlers of the multipath command set are declared with its switch (mp_iocmd_record.h).
// The commands every fork of the core answers alike; VYRE_CMD_NOT_RECOGNIZED for any other, with
// no trace (the fork's entry traces what nothing answered).
u32 MpIocmdCommon(u32 cmd, void* data, u32 length);

// Command 20's claim of a path from its INQUIRY data alone (no device is read): what the fork
// adds the path from.
#if MP_PROFILE_ARRAY_MODULES
struct MpConfigClaim {
    u8 inquiry[MP_INQUIRY_SIZE];
    MpLamVolId volId;
    MpLamDescriptor* module;
};
#else
struct MpConfigClaim {
    u8 copy[MP_INQUIRY_SIZE];   // the INQUIRY data taken as the path's copy
    u8 volId[MP_VOL_ID_SIZE];
};
#endif
// The fork's claim: 0 claimed, with the claim filled.
int MpConfigPathClaim(const MpPathConfig* buffer, MpConfigClaim* claim);
// Adds the claimed path as recognition would, without a device; NULL when it cannot be added.
// Global gate held as writer.
MpDevice* MpConfigPathAdd(const UlkDeviceId* id, MpConfigClaim* claim);

#if MP_PROFILE_ARRAY_MODULES
// The fields of commands 12 and 13 that the fork's modules keep; global gate held.
void MpForkGetExtMode(MpExtMode* reply);
void MpForkSetExtMode(const MpExtMode* request);
#endif

// Ends deferred export: every referenced volume without an exported device is offered to its
// configuration once, one at a time under the global gate as writer.
void MpEndDeferredExport(void);

u32 MpIocmdGetArrayVolInfo(void* data, u32 length);
u32 MpIocmdGetMeridanePathInfo(void* data, u32 length);
u32 MpIocmdRefreshArrayNames(void);

}  // namespace MP_NS
