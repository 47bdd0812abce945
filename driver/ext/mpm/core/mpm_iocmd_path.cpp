// The path and volume control commands as the active-passive core answers them: a path's
// standby flag (6), test a path at once and restore its volume to the default SP (8), declare a
// volume alive again (11) and forward a device removal to the base (22).
#include <cstring>

#include "mpm_commands.h"
#include "mpm_io.h"
#include "mpm_log.h"
#include "torv_iocmd.h"

namespace MP_NS {

u32 MpIocmdSetPathMode(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdSetPathMode."));
    u64 dev = 0;
    u32 checked = MpIocmdDeviceArgument(data, length, MpPathModeForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    const MpPathMode* buffer = static_cast<const MpPathMode*>(data);
    MpRWSemaTakeWriter(&MpExt.gate);
    MpDevice* path = MpIocmdFindPath(dev);
    MpVol* vol = path != nullptr ? path->vol : nullptr;
    if (vol != nullptr) {
        TorvGetLock(&vol->MpVolLock);
        path->standby = buffer->standby != 0;
        TorvPutLock(&vol->MpVolLock);
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
    return path == nullptr ? VYRE_NO_SUCH_PATH : vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
}

// Finds the path and holds it, the global gate released once the hold is taken: 0 held.
static u32 MpHoldPathForTest(u64 dev, MpDevice** held) {
    MpRWSemaTakeReader(&MpExt.gate);
    MpDevice* path = MpIocmdFindPath(dev);
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : VYRE_PATH_NOT_IN_VOLUME;
    if (path != nullptr && path->vol != nullptr && path->native != nullptr) {
        MpVol* vol = path->vol;
        TorvGetLock(&vol->MpVolLock);
        if (path->closing == 0) {
            MpHoldPathLocked(path);
            *held = path;
            status = VYRE_OK;
        }
        TorvPutLock(&vol->MpVolLock);
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return status;
}

u32 MpIocmdRestorePath(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdRestorePath."));
    u64 dev = 0;
    u32 checked = MpIocmdDeviceArgument(data, length, MpRestorePathForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    MpDevice* path = nullptr;
    u32 status = MpHoldPathForTest(dev, &path);
    if (status != VYRE_OK) {
        return status;
    }
    MpVol* vol = path->vol;
    MpRWSemaTakeReader(vol->gate);
    MpmTestPath(path, vol, 0, nullptr);
    TorvGetLock(&vol->MpVolLock);
    int dead = path->dead;
    TorvPutLock(&vol->MpVolLock);
    if (dead) {
        status = VYRE_PATH_DEAD;
    } else {
        TorvGetSema(&vol->swapSema);
        MpRestoreToDefault(path);
        TorvPutSema(&vol->swapSema);
    }
    MpRWSemaReleaseReader(vol->gate);
    MpReleasePathHold(path);
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdRestorePath returning %d."), static_cast<int>(status));
    return status;
}

// 1 when every path of the volume is dead; volume lock held.
static int MpAllPathsDeadLocked(const MpVol* vol) {
    for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (!path->dead) {
            return 0;
        }
    }
    return 1;
}

u32 MpIocmdResurrectVol(void* data, u32 length) {
    if (length != sizeof(MpResurrectVol)) {
        return VYRE_BAD_SIZE;
    }
    const MpResurrectVol* buffer = static_cast<const MpResurrectVol*>(data);
    if (buffer->reserved64 != 0 || buffer->reserved72 != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    MpRWSemaTakeWriter(&MpExt.gate);
    MpVol* vol = MpIocmdFindVol(buffer->volId.Id);
    if (vol != nullptr) {
        TorvGetLock(&vol->MpVolLock);
        if (vol->dead && vol->everAlive && !MpAllPathsDeadLocked(vol)) {
            MpVolTurnsAlive(vol, VYRE_LOG_WARNING);
        }
        TorvPutLock(&vol->MpVolLock);
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
    return vol != nullptr ? VYRE_OK : VYRE_NO_SUCH_VOLUME;
}

u32 MpIocmdForward(void* data, u32 length) {
    if (length != sizeof(UlkDeviceId)) {
        return VYRE_BAD_SIZE;
    }
    const UlkDeviceId* id = static_cast<const UlkDeviceId*>(data);
    // Only a device id of this extension is forwarded: the name with its terminating zero.
    if (std::memcmp(id->Owner, MP_PROFILE_NAME, sizeof(MP_PROFILE_NAME)) != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    return VyreIocmd("vyre", VYRE_IOC_REMOVE_DEVICE, data, length);
}

}  // namespace MP_NS
