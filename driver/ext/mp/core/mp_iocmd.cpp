// The management-command entry of the extension: the command switch, and the lookups of paths
// and volumes that the handlers share.
//
// Every handler checks in one order: the buffer length (0x8140 on any difference), then the
// arguments that need no lock (reserved fields zero, user device numbers the base knows: 0x8150),
// then takes MpSema for the lookup and the work. A failed check leaves the buffer and the
// configuration as they were.
#include <cstdint>
#include <cstring>

#include "mp_core.h"
#include "mp_iocmd_record.h"

namespace MP_NS {

// The device a path is known by: its native device, or the device made over it while the native
// one is absent. Both share one user-visible record.
static TorvDev* MpPathUserDevice(const MpDevice* path) {
    return path->native != nullptr ? path->native : path->pathDevice;
}

MpDevice* MpIocmdFindPath(u64 dev) {
    MpDevice* found = nullptr;
    // The periodic walk reorders the path list under MpLock alone.
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* path = MpExt.pathHead; path != nullptr; path = path->next) {
        TorvDev* device = MpPathUserDevice(path);
        TorvUserDevInfo* user = device != nullptr ? TorvDevToTorvUserDev(device) : nullptr;
        if (user != nullptr && user->Dev == dev) {
            found = path;
            break;
        }
    }
    TorvPutLock(&MpExt.MpLock);
    return found;
}

MpVol* MpIocmdFindVol(const UlkDeviceId* id) {
    MpVolKey key;
    MpForkHooks.pMpVolKeyFromCommandId(id, &key);
    MpVol* vol = MpFindVol(&key);
    // A volume that lost its last path stays listed but is not one the commands see.
    return vol != nullptr && vol->refs != 0 ? vol : nullptr;
}

// Finds the path of dev and takes a hold on it: 0 with the path and its volume, 0x8170 no such
// path, 0x930 a path being removed or in no volume.
u32 MpIocmdHoldPath(u64 dev, MpDevice** heldPath, MpVol** heldVol) {
    TorvGetSema(&MpExt.MpSema);
    MpDevice* path = MpIocmdFindPath(dev);
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : VYRE_OK;
    if (path != nullptr) {
        TorvGetLock(&path->MpDeviceLock);
        MpVol* vol = path->vol;
        if (path->closing != 0 || vol == nullptr) {
            status = VYRE_PATH_NOT_IN_VOLUME;
        } else {
            TorvGetLock(&vol->MpVolLock);
            MpTakeHoldLocked(path);
            TorvPutLock(&vol->MpVolLock);
            *heldPath = path;
            *heldVol = vol;
        }
        TorvPutLock(&path->MpDeviceLock);
    }
    TorvPutSema(&MpExt.MpSema);
    return status;
}

void MpSignalConfigChange(void) {
    TorvGetLock(&MpExt.configChangeLock);
    MpExt.configChanges++;
    TorvWakeup(&MpExt.configChangeCv);
    TorvPutLock(&MpExt.configChangeLock);
}

u64 MpConfigChangeCount(void) {
    TorvGetLock(&MpExt.configChangeLock);
    u64 count = MpExt.configChanges;
    TorvPutLock(&MpExt.configChangeLock);
    return count;
}

void MpWaitConfigChange(u64 seen) {
    TorvGetLock(&MpExt.configChangeLock);
    while (MpExt.configChanges == seen && MpExt.configChangeStopping == 0) {
        TorvSleep(&MpExt.configChangeCv, &MpExt.configChangeLock);
    }
    TorvPutLock(&MpExt.configChangeLock);
}

void MpEndConfigChangeWaits(void) {
    TorvGetLock(&MpExt.configChangeLock);
    MpExt.configChangeStopping = 1;
    TorvWakeup(&MpExt.configChangeCv);
    TorvPutLock(&MpExt.configChangeLock);
}

// Command 41: blocks until the next configuration change (or command 42), or until the stop.
static u32 MpIocmdWaitConfigChange(u32 length) {
    if (length != 0) {
        return VYRE_BAD_SIZE;
    }
    MpWaitConfigChange(MpConfigChangeCount());
    return VYRE_OK;
}

// Command 42: wakes every waiter of command 41.
static u32 MpIocmdSignalConfigChange(u32 length) {
    if (length != 0) {
        return VYRE_BAD_SIZE;
    }
    MpSignalConfigChange();
    return VYRE_OK;
}

u32 MpIocmd(u32 cmd, void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("Iocmd cmd %d pData %x size %d."), cmd,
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
    case MP_IOCMD_SET_VOL_MODE:
        return MpIocmdSetVolMode(data, length);
    case MP_IOCMD_SET_PATH_MODE:
        return MpIocmdSetPathMode(data, length);
    case MP_IOCMD_GET_VOL_INFO:
        return MpIocmdGetVolInfo(data, length);
    case MP_IOCMD_RESTORE_PATH:
        return MpIocmdRestorePath(data, length);
    case MP_IOCMD_RESURRECT_VOL:
        return MpIocmdResurrectVol(data, length);
    case MP_IOCMD_GET_EXT_MODE:
        return MpIocmdGetExtMode(data, length);
    case MP_IOCMD_SET_EXT_MODE:
        return MpIocmdSetExtMode(data, length);
    case MP_IOCMD_DIRECTED_IO:
        return MpIocmdDirectedIo(data, length);
    case MP_IOCMD_ADD_PATH:
        return MpIocmdAddPath(data, length);
    case MP_IOCMD_REMOVE_PATH:
        return MpIocmdRemovePath(data, length);
    case MP_IOCMD_FORWARD:
        return MpIocmdForward(data, length);
    case MP_IOCMD_WAIT_CONFIG_CHANGE:
        return MpIocmdWaitConfigChange(length);
    case MP_IOCMD_SIGNAL_CONFIG_CHANGE:
        return MpIocmdSignalConfigChange(length);
    case MP_IOCMD_GET_PORT_LIMIT:
        return MpIocmdGetPortLimit(data, length);
    case MP_IOCMD_SET_PORT_LIMIT:
        return MpIocmdSetPortLimit(data, length);
    case MP_IOCMD_GET_LOG_MASK:
        return MpIocmdGetLogMask(data, length);
    case MP_IOCMD_SET_LOG_MASK:
        return MpIocmdSetLogMask(data, length);
    default:
        return MpForkHooks.pMpIocmd != nullptr ? MpForkHooks.pMpIocmd(cmd, data, length) : VYRE_CMD_NOT_RECOGNIZED;
    }
}

}  // namespace MP_NS
