// The command entry of the active-passive core and the lookups of paths and volumes that the
// handlers share.
#include <cstdint>
#include <cstring>

#include "mp_config_change.h"
#include "mpm_commands.h"
#include "mpm_log.h"

namespace MP_NS {

// The buffer of command 50 and the limit it reports for every port.
#define MP_PORT_LIMIT_SIZE 48u
#define MP_PORT_LIMIT_OFFSET 44u
#define MP_PORT_LIMIT_VALUE 256u

static u32 MpUserDevOf(TorvDev* device) {
    TorvUserDevInfo* user = device != nullptr ? TorvDevToTorvUserDev(device) : nullptr;
    return user != nullptr ? user->UserDev : MP_IOCMD_NO_USER_DEV;
}

static int MpDeviceIs(TorvDev* device, u64 dev) {
    TorvUserDevInfo* user = device != nullptr ? TorvDevToTorvUserDev(device) : nullptr;
    return user != nullptr && user->Dev == dev;
}

u32 MpPathUserDev(const MpDevice* path) {
    return MpUserDevOf(path->native != nullptr ? path->native : path->pathDevice);
}

MpDevice* MpIocmdFindPath(u64 dev) {
    TorvGetLock(&MpExt.MpLock);
    MpDevice* path = MpExt.paths;
    while (path != nullptr && !MpDeviceIs(path->native, dev) && !MpDeviceIs(path->pathDevice, dev)) {
        path = path->next;
    }
    TorvPutLock(&MpExt.MpLock);
    return path;
}

MpVol* MpIocmdFindVol(const u8 volId[MP_VOL_ID_SIZE]) {
    MpVol* vol = MpFindVol(volId);
    // A volume that lost its last path stays listed but is not one the commands see.
    return vol != nullptr && vol->refs != 0 ? vol : nullptr;
}

// Where a command's device id carries the volume key: the 16-byte id, or a module's 40-byte id
// from the kind word on.
#if MP_PROFILE_ARRAY_MODULES
#define MP_COMMAND_VOL_KEY_OFFSET offsetof(UlkDeviceId, Kind)
#else
#define MP_COMMAND_VOL_KEY_OFFSET offsetof(UlkDeviceId, Id)
#endif
static_assert(MP_COMMAND_VOL_KEY_OFFSET + MP_VOL_ID_SIZE <= sizeof(UlkDeviceId));

const u8* MpCommandVolKey(const UlkDeviceId* id) { return reinterpret_cast<const u8*>(id) + MP_COMMAND_VOL_KEY_OFFSET; }

MpVol* MpIocmdFindVolOf(const UlkDeviceId* id) { return MpIocmdFindVol(MpCommandVolKey(id)); }

static u32 MpIocmdTraceDump(u32 length) {
    return length == MPM_IOCMD_TRACE_DUMP_SIZE ? MP_IOCMD_NO_TRACE_HISTORY : VYRE_BAD_SIZE;
}

// Command 50: the array ports have no records of their own; every port reports the same limit.
u32 MpIocmdGetPortLimit(void* data, u32 length) {
    if (data != nullptr && length == MP_PORT_LIMIT_SIZE) {
        const u32 limit = MP_PORT_LIMIT_VALUE;
        std::memcpy(static_cast<u8*>(data) + MP_PORT_LIMIT_OFFSET, &limit, sizeof limit);
    }
    return VYRE_OK;
}

static u32 MpIocmdEnableDeferExport(void) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdEnableDeferExport."));
    MpExt.deferExport = 1;
    return VYRE_OK;
}

// The number of the command that turns deferred export on: each fork has its own.
#if MP_PROFILE_ARRAY_MODULES
#define MP_IOCMD_ENABLE_DEFER_EXPORT 264u
#else
#define MP_IOCMD_ENABLE_DEFER_EXPORT MPM_IOCMD_ENABLE_DEFER_EXPORT
#endif

u32 MpIocmdWaitConfigChange(void*, u32 length) { return MpIocmdWaitConfigChangeOf(MpExt, length); }

u32 MpIocmdSignalConfigChange(void*, u32 length) { return MpIocmdSignalConfigChangeOf(MpExt, length); }

// Command 51: the ports have no records; a limit sent is not kept.
u32 MpIocmdSetPortLimit(void*, u32) { return VYRE_OK; }

u32 MpIocmdCommon(u32 cmd, void* data, u32 length) {
    switch (cmd) {
    case MP_IOCMD_TRACE_DUMP:
        return MpIocmdTraceDump(length);
    case MPM_IOCMD_GET_MERIDANE_PATH_INFO:
        return MpIocmdGetMeridanePathInfo(data, length);
    case MP_IOCMD_ENABLE_DEFER_EXPORT:
        return MpIocmdEnableDeferExport();
    default:
        return MpIocmdMultipathSet(cmd, data, length);
    }
}

void MpSignalConfigChange(void) { MpConfigChangeSignal(MpExt); }

void MpEndConfigChangeWaits(void) { MpConfigChangeEnd(MpExt); }

#if !MP_PROFILE_ARRAY_MODULES
u32 MpmIocmd(u32 cmd, void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("Iocmd cmd %d pData %x size %d."), cmd,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), length);
    switch (cmd) {
    case MPM_IOCMD_GET_ARRAY_VOL_INFO:
        return MpIocmdGetArrayVolInfo(data, length);
    case MPM_IOCMD_REFRESH_ARRAY_NAMES:
        return MpIocmdRefreshArrayNames();
    default:
        break;
    }
    u32 status = MpIocmdCommon(cmd, data, length);
    if (status == VYRE_CMD_NOT_RECOGNIZED) {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("Iocmd cmd %is Unrecognized"), cmd);
    }
    return status;
}
#endif

}  // namespace MP_NS
