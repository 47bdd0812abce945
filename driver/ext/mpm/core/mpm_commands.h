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

u32 MpIocmdGetVolInfoFromVolInstance(void* data, u32 length);
u32 MpIocmdGetVolInfoFromPath(void* data, u32 length);
u32 MpIocmdGetVolInfoFromVolId(void* data, u32 length);
u32 MpIocmdGetPathInfo(void* data, u32 length);
u32 MpIocmdGetVolInfo(void* data, u32 length);
u32 MpIocmdSetVolMode(void* data, u32 length);
u32 MpIocmdSetPathMode(void* data, u32 length);
u32 MpIocmdRestorePath(void* data, u32 length);
u32 MpIocmdResurrectVol(void* data, u32 length);
u32 MpIocmdForward(void* data, u32 length);
u32 MpIocmdDirectedIo(void* data, u32 length);
u32 MpIocmdGetArrayVolInfo(void* data, u32 length);
u32 MpIocmdGetMeridanePathInfo(void* data, u32 length);
u32 MpIocmdRefreshArrayNames(void);

}  // namespace MP_NS
