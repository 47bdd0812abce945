// The management-command entry of the extension: the command switch, and the lookups of paths
// and volumes that the handlers share.
//
// Every handler checks in one order: the buffer length (0x8140 on any difference), then the
// arguments that need no lock (reserved fields zero, user device numbers the base knows: 0x8150),
// then takes MpSema for the lookup and the work. A failed check leaves the buffer and the
// configuration as they were.
#include <cstdint>
#include <cstring>

#include "mp_config_change.h"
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

void MpSignalConfigChange(void) { MpConfigChangeSignal(MpExt); }

u64 MpConfigChangeCount(void) { return MpConfigChangesOf(MpExt); }

void MpWaitConfigChange(u64 seen) { MpConfigChangeWait(MpExt, seen); }

void MpEndConfigChangeWaits(void) { MpConfigChangeEnd(MpExt); }

u32 MpIocmdWaitConfigChange(void*, u32 length) { return MpIocmdWaitConfigChangeOf(MpExt, length); }

u32 MpIocmdSignalConfigChange(void*, u32 length) { return MpIocmdSignalConfigChangeOf(MpExt, length); }

u32 MpIocmd(u32 cmd, void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("Iocmd cmd %d pData %x size %d."), cmd,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), length);
    u32 status = MpIocmdMultipathSet(cmd, data, length);
    if (status == VYRE_CMD_NOT_RECOGNIZED && MpForkHooks.pMpIocmd != nullptr) {
        status = MpForkHooks.pMpIocmd(cmd, data, length);
    }
    return status;
}

}  // namespace MP_NS
