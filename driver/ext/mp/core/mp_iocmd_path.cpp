// The path commands: test a path at once (8), make a path configured or not (20, 21), and forward
// a device removal to the base (22).
//
// Command 8 runs its test with no lock and without MpSema, so that it may block: a hold keeps the
// path from being torn down meanwhile (removal waits until the holds are 0).
#include <cstring>

#include "mp_core.h"
#include "mp_iocmd_record.h"
#include "torv_iocmd.h"

namespace MP_NS {

u32 MpIocmdRestorePath(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdRestorePath."));
    u64 dev = 0;
    u32 checked = MpIocmdDeviceArgument(data, length, MpRestorePathForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    const MpRestorePath* buffer = static_cast<const MpRestorePath*>(data);
    MpDevice* path = nullptr;
    MpVol* vol = nullptr;
    u32 status = MpIocmdHoldPath(dev, &path, &vol);
    if (status != VYRE_OK) {
        return status;
    }
    MpTestPath(path, vol, 0);
    TorvGetLock(&vol->MpVolLock);
    if (path->dead != 0) {
        status = VYRE_PATH_DEAD;
    } else if (buffer->keepDeadCount == 0) {
        path->deadCount = 0;
    }
    MpDrainCountDownLocked(vol, &path->holds);
    TorvPutLock(&vol->MpVolLock);
    return status;
}

// A configured path's id and INQUIRY data as command 20 accepts them; 0 and the volume key.
static int MpPathConfigKey(const MpPathConfig* buffer, MpVolKey* key) {
    static_assert(MP_PROFILE_IDENTITY_SIZE <= MP_IOCMD_INQUIRY_SIZE);
    return MpForkHooks.pMpIdentityVolKey(buffer->inquiry, key);
}

static void MpSetConfigured(MpDevice* path, u32 configured) {
    TorvGetLock(&path->MpDeviceLock);
    path->configured = configured;
    TorvPutLock(&path->MpDeviceLock);
}

u32 MpIocmdAddPath(void* data, u32 length) {
    if (length != sizeof(MpPathConfig)) {
        return VYRE_BAD_SIZE;
    }
    const MpPathConfig* buffer = static_cast<const MpPathConfig*>(data);
    MpVolKey key;
    if (!MpPathConfigNamesNativePath(buffer) || buffer->inquiry[4] > MP_IOCMD_MAX_INQUIRY_ADDITIONAL_LENGTH ||
        MpPathConfigKey(buffer, &key) != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    u32 status = VYRE_OK;
    TorvGetSema(&MpExt.MpSema);
    MpDevice* path = MpFindPath(&buffer->pathId);
    if (path != nullptr && path->configured != 0) {
        status = VYRE_PATH_ALREADY_IN_VOLUME;
    } else {
        if (path == nullptr) {
            // Added as recognition adds a path; it stays without a device until one appears.
            path = MpAddPath(&buffer->pathId, buffer->inquiry, &key);
        }
        if (path == nullptr) {
            status = MP_IOCMD_ADD_PATH_FAILED;
        } else {
            MpSetConfigured(path, 1);
        }
    }
    TorvPutSema(&MpExt.MpSema);
    return status;
}

u32 MpIocmdRemovePath(void* data, u32 length) {
    if (length != sizeof(MpPathConfig)) {
        return VYRE_BAD_SIZE;
    }
    const MpPathConfig* buffer = static_cast<const MpPathConfig*>(data);
    MpVolKey key;
    int keyRead = MpPathConfigKey(buffer, &key) == 0;
    u32 status = VYRE_OK;
    TorvGetSema(&MpExt.MpSema);
    MpDevice* path = MpFindPath(&buffer->pathId);
    if (path == nullptr) {
        status = VYRE_NO_SUCH_PATH;
    } else if (!keyRead || std::memcmp(&key, &path->addVolId, sizeof key) != 0) {
        status = VYRE_BAD_ARGUMENT;
    } else if (path->configured == 0) {
        status = VYRE_PATH_NOT_IN_VOLUME;
    } else if (path->native != nullptr) {
        // The device is here: the path simply stops outliving it.
        MpSetConfigured(path, 0);
    } else {
        // No device, so no request, test or command holds the path.
        MpSetConfigured(path, 0);
        status = MpDeletePath(path) == 0 ? VYRE_OK : VYRE_DELETE_REFUSED;
    }
    TorvPutSema(&MpExt.MpSema);
    return status;
}

u32 MpIocmdForward(void* data, u32 length) {
    u32 checked = MpIocmdForwardArgument(data, length);
    if (checked != VYRE_OK) {
        return checked;
    }
    TorvGetLock(&MpExt.MpLock);
    MpExt.forwardsInProgress++;
    TorvPutLock(&MpExt.MpLock);
    u32 status = VyreIocmd("vyre", VYRE_IOC_REMOVE_DEVICE, data, length);
    TorvGetLock(&MpExt.MpLock);
    MpExt.forwardsInProgress--;
    TorvPutLock(&MpExt.MpLock);
    return status;
}

}  // namespace MP_NS
