// The path and volume control commands as the active-passive core answers them: a path's
// standby flag (6), test a path at once and restore its volume to the default SP (8), declare a
// volume alive again (11), make a path configured (persistent) or not (20, 21) and forward a
// device removal to the base (22).
#include <cstring>

#include "mpm_claim.h"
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
    MpVol* vol = MpIocmdFindVolOf(&buffer->volId);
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
    u32 checked = MpIocmdForwardArgument(data, length);
    return checked != VYRE_OK ? checked : VyreIocmd("vyre", VYRE_IOC_REMOVE_DEVICE, data, length);
}

// ---- 20 and 21: configured paths ---------------------------------------------------------------
#if !MP_PROFILE_ARRAY_MODULES
// The owner page's volume id as the claim leaves it in the copy: its bytes 10 to 25.
#define MP_COPY_VOL_ID (MP_COPY_OWNER_PAGE + 10)
static_assert(MP_COPY_VOL_ID + MP_VOL_ID_SIZE <= MP_INQUIRY_SIZE);

int MpConfigPathClaim(const MpPathConfig* buffer, MpConfigClaim* claim) {
    if (buffer->inquiry[4] > MP_IOCMD_MAX_INQUIRY_ADDITIONAL_LENGTH || !MpClaimsInquiry(buffer->inquiry)) {
        return 1;
    }
    std::memcpy(claim->copy, buffer->inquiry, sizeof claim->copy);
    std::memcpy(claim->volId, claim->copy + MP_COPY_VOL_ID, sizeof claim->volId);
    return 0;
}

MpDevice* MpConfigPathAdd(const UlkDeviceId* id, MpConfigClaim* claim) {
    return MpmAddPath(id, claim->copy, claim->volId);
}
#endif

static void MpSetPersistent(MpDevice* path, i32 persistent) {
    TorvGetLock(&path->MpDeviceLock);
    path->persistent = persistent;
    TorvPutLock(&path->MpDeviceLock);
}

u32 MpIocmdAddPath(void* data, u32 length) {
    if (length != sizeof(MpPathConfig)) {
        return VYRE_BAD_SIZE;
    }
    const MpPathConfig* buffer = static_cast<const MpPathConfig*>(data);
    MpConfigClaim* claim = static_cast<MpConfigClaim*>(
        TorvPlatformMalloc(sizeof(MpConfigClaim), TORV_MEM_CLASS_ZERO, MP_PROFILE_MEM_TAG('C', 'p')));
    if (claim == nullptr) {
        return MP_IOCMD_ADD_PATH_FAILED;
    }
    u32 status = VYRE_BAD_ARGUMENT;
    if (MpPathConfigNamesNativePath(buffer) && MpConfigPathClaim(buffer, claim) == 0) {
        MpRWSemaTakeWriter(&MpExt.gate);
        MpDevice* path = MpFindPath(&buffer->pathId);
        if (path != nullptr && path->persistent) {
            status = VYRE_PATH_ALREADY_IN_VOLUME;
        } else {
            // Added as recognition adds a path; it stays without a device until one appears.
            path = path != nullptr ? path : MpConfigPathAdd(&buffer->pathId, claim);
            status = path != nullptr ? VYRE_OK : MP_IOCMD_ADD_PATH_FAILED;
            if (path != nullptr) {
                MpSetPersistent(path, 1);
            }
        }
        MpRWSemaReleaseWriter(&MpExt.gate);
    }
    TorvPlatformFree(claim);
    return status;
}

u32 MpIocmdRemovePath(void* data, u32 length) {
    if (length != sizeof(MpPathConfig)) {
        return VYRE_BAD_SIZE;
    }
    const MpPathConfig* buffer = static_cast<const MpPathConfig*>(data);
    u32 status = VYRE_OK;
    MpRWSemaTakeWriter(&MpExt.gate);
    MpDevice* path = MpFindPath(&buffer->pathId);
    if (path == nullptr) {
        status = VYRE_NO_SUCH_PATH;
    } else if (!path->persistent) {
        status = VYRE_PATH_NOT_IN_VOLUME;
    } else if (path->native != nullptr) {
        // The device is here: the path simply stops outliving it.
        MpSetPersistent(path, 0);
    } else {
        // No device, so no request, test or command holds the path.
        MpDeletePath(path);
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
    return status;
}

}  // namespace MP_NS
