// The command entry of the active-passive core and the lookups of paths and volumes that the
// handlers share.
#include <cstdint>
#include <cstring>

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

static u32 MpIocmdTraceDump(u32 length) {
    return length == MPM_IOCMD_TRACE_DUMP_SIZE ? MP_IOCMD_NO_TRACE_HISTORY : VYRE_BAD_SIZE;
}

// Command 50: the array ports have no records of their own; every port reports the same limit.
static u32 MpIocmdGetPortLimit(void* data, u32 length) {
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

u32 MpmIocmd(u32 cmd, void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("Iocmd cmd %d pData %x size %d."), cmd,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), length);
    switch (cmd) {
    case MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE:
        return MpIocmdGetVolInfoFromVolInstance(data, length);
    case MP_IOCMD_GET_VOL_INFO_FROM_PATH:
        return MpIocmdGetVolInfoFromPath(data, length);
    case MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID:
        return MpIocmdGetVolInfoFromVolId(data, length);
    case MP_IOCMD_GET_PATH_INFO:
        return MpIocmdGetPathInfo(data, length);
    case MP_IOCMD_GET_VOL_INFO:
        return MpIocmdGetVolInfo(data, length);
    case MP_IOCMD_SET_VOL_MODE:
        return MpIocmdSetVolMode(data, length);
    case MP_IOCMD_SET_PATH_MODE:
        return MpIocmdSetPathMode(data, length);
    case MP_IOCMD_RESTORE_PATH:
        return MpIocmdRestorePath(data, length);
    case MP_IOCMD_RESURRECT_VOL:
        return MpIocmdResurrectVol(data, length);
    case MP_IOCMD_FORWARD:
        return MpIocmdForward(data, length);
    case MP_IOCMD_DIRECTED_IO:
        return MpIocmdDirectedIo(data, length);
    case MP_IOCMD_TRACE_DUMP:
        return MpIocmdTraceDump(length);
    case MP_IOCMD_GET_PORT_LIMIT:
        return MpIocmdGetPortLimit(data, length);
    case MP_IOCMD_SET_PORT_LIMIT:
        return VYRE_OK;
    case MP_IOCMD_GET_LOG_MASK:
        return MpIocmdGetLogMask(data, length);
    case MP_IOCMD_SET_LOG_MASK:
        return MpIocmdSetLogMask(data, length);
    case MPM_IOCMD_GET_ARRAY_VOL_INFO:
        return MpIocmdGetArrayVolInfo(data, length);
    case MPM_IOCMD_GET_MERIDANE_PATH_INFO:
        return MpIocmdGetMeridanePathInfo(data, length);
    case MPM_IOCMD_ENABLE_DEFER_EXPORT:
        return MpIocmdEnableDeferExport();
    case MPM_IOCMD_REFRESH_ARRAY_NAMES:
        return MpIocmdRefreshArrayNames();
    default:
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("Iocmd cmd %is Unrecognized"), cmd);
        return VYRE_CMD_NOT_RECOGNIZED;
    }
}

}  // namespace MP_NS
