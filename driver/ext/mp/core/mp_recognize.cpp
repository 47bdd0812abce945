// Recognition and removal of path devices, the exported volume device, and the addition and
// deletion of paths.
//
// Configuration runs under MpSema. Recognition releases it while it reads a new device's
// identity and before it tests the path and configures the volume id, because the base calls
// MpConfigDeviceId (which takes MpSema) from inside UlkConfigDeviceId. Removal drains a path
// without MpSema for the same reason: a hold it waits for may belong to a general request that
// is about to take MpSema to configure the volume id.
#include <cstring>

#include "mp_core.h"
#include "mp_path_device.h"

namespace MP_NS {

#define MP_TAG_IDENTITY MP_PROFILE_MEM_TAG('I', 'd')
#define MP_TAG_VOLUME_DEVICE MP_PROFILE_MEM_TAG('V', 'd')

void MpPathIdTextOf(const UlkDeviceId* id, MpPathIdText* text) {
    UlkNativeId native;
    std::memcpy(&native, id->Id, sizeof native);
    text->bus = native.Bus;
    VyreGetTgtIdStr(native.Target, text->target);
    VyreGetLunIdStr(native.Lun, text->lun);
}

// ---- Holds and drains ------------------------------------------------------------------------
void MpTakeHoldLocked(MpDevice* path) {
    path->holds++;
}

void MpDrainCountDownLocked(MpVol* vol, u32* count) {
    if (--*count == 0 && vol->waiters != 0) {
        TorvWakeup(&vol->cv);
    }
}

void MpDropHold(MpVol* vol, MpDevice* path) {
    TorvGetLock(&vol->MpVolLock);
    MpDrainCountDownLocked(vol, &path->holds);
    TorvPutLock(&vol->MpVolLock);
}

static int MpPathBusyLocked(const MpDevice* path) {
    return path->outstanding != 0 || path->holds != 0 || path->arrivals != 0;
}

// ---- Adding and deleting paths -----------------------------------------------------------------
static void MpPathChangeTrace(const char* format, const UlkDeviceId* id, const MpVolKey* key) {
    if ((MpLogMask & MP_LOG_ADD_DELETE_PATH) == 0) {
        return;
    }
    MpPathIdText path;
    MpPathIdTextOf(id, &path);
    char volume[MP_PROFILE_VOL_KEY_TEXT_SIZE];
    MpForkHooks.pMpVolKeyText(key, volume);
    VyreLogEvent(VYRE_LOG_INFO, MP_TAG, MP_EVT_TRACE, nullptr, format, path.bus, path.target, path.lun, volume);
}

MpDevice* MpAddPath(const UlkDeviceId* id, const u8* identity, const MpVolKey* key) {
    MpPathChangeTrace("Add bus %d tgt %s lun %s to vol %s.", id, key);
    MpVol* vol = MpVolOpen(key);
    if (vol == nullptr) {
        return nullptr;
    }
    if (MpForkHooks.pMpAdmitPath != nullptr && MpForkHooks.pMpAdmitPath(vol, identity) != 0) {
        MpVolClose(vol);
        return nullptr;
    }
    MpArrayPortId arrayPortId;
    if (MpForkHooks.pMpArrayPortId(identity, &arrayPortId) != 0) {
        std::memset(&arrayPortId, 0, sizeof arrayPortId);
    }
    UlkNativeId native;
    std::memcpy(&native, id->Id, sizeof native);

    MpDevice* path = MpDeviceOpen(id);
    if (path != nullptr && path->vol != nullptr) {
        // Linking it again would make the volume's path list a cycle.
        MpDeviceClose(path);
        MpVolClose(vol);
        return nullptr;
    }
    MpBus* bus = path != nullptr ? MpBusOpen(native.Bus, &arrayPortId) : nullptr;
#if MP_PROFILE_ARRAY_PORTS
    u8 portKey[MP_PORT_KEY_SIZE];
    MpPortKeyFromInquiry(identity, portKey);
    MpPort* port = bus != nullptr ? MpPortOpen(portKey) : nullptr;
    int opened = port != nullptr;
#else
    int opened = bus != nullptr;
#endif
    if (!opened) {
        if (bus != nullptr) {
            MpBusClose(bus);
        }
        if (path != nullptr) {
            MpDeviceClose(path);
        }
        MpVolClose(vol);
        return nullptr;
    }

    MpDeviceInit(path);
    path->bus = bus;
#if MP_PROFILE_ARRAY_PORTS
    path->port = port;
#endif
    path->addVolId = *key;
#if MP_PROFILE_CORV_IDENTITY
    path->model = identity[108];
    path->director = identity[122];
    path->portByte = identity[123];
#endif
    std::memcpy(path->addInquiry, identity, sizeof path->addInquiry);

    TorvGetSema(&vol->MpVolSema);
    MpPathIndexAlloc(vol, path);
    TorvGetLock(&path->MpDeviceLock);
    path->vol = vol;
    TorvPutLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->volNext = vol->paths;
    vol->paths = path;
    TorvPutLock(&vol->MpVolLock);
    TorvPutSema(&vol->MpVolSema);
    return path;
}

int MpDeletePath(MpDevice* path) {
    MpVol* vol = path->vol;
    MpPathChangeTrace("Delete bus %d tgt %s lun %s from vol %s.", &path->deviceId, &vol->volId);
    TorvGetSema(&vol->MpVolSema);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    MpListUnlink(&vol->paths, path, &MpDevice::volNext);
    path->volNext = nullptr;
    path->vol = nullptr;
    // Path choice must not start from a freed path.
    if (vol->lastPath == path) {
        vol->lastPath = nullptr;
    }
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    MpPathIndexFree(vol, path);
#if MP_PROFILE_CHAIN_TAGS
    MpClearChainPins(vol, path);
    MpFreeChainTags(path);
#endif
    TorvPutSema(&vol->MpVolSema);

#if MP_PROFILE_ARRAY_PORTS
    MpPortClose(path->port);
#endif
    MpBusClose(path->bus);
    MpDeviceClose(path);
    MpVolClose(vol);
    return 0;
}

// ---- Recognition ---------------------------------------------------------------------------------
// The path of a native id: the known record, or a new one when the fork claims the device.
// Answers with MpSema held, or NULL with MpSema released and the device stopped.
static MpDevice* MpClaimPath(TorvDev* native, const UlkDeviceId* id) {
    TorvGetSema(&MpExt.MpSema);
    MpDevice* path = MpFindPath(id);
    if (path == nullptr) {
        TorvPutSema(&MpExt.MpSema);
        // Zero-filled: bytes the device does not send must not carry heap contents into the port
        // key, the path's copy of the data or the commands that report it.
        u8* identity =
            static_cast<u8*>(TorvPlatformMalloc(MP_PROFILE_IDENTITY_SIZE, TORV_MEM_CLASS_ZERO, MP_TAG_IDENTITY));
        MpVolKey key;
        if (identity != nullptr && MpForkHooks.pMpClaimPath(native, identity, &key) == 0) {
            TorvGetSema(&MpExt.MpSema);
            path = MpFindPath(id);
            if (path == nullptr) {
                path = MpAddPath(id, identity, &key);
            }
            if (path == nullptr) {
                TorvPutSema(&MpExt.MpSema);
            }
        }
        if (identity != nullptr) {
            TorvPlatformFree(identity);
        }
    }
    // A record that still has a device belongs to another device of the same nexus.
    if (path != nullptr && path->native != nullptr) {
        TorvPutSema(&MpExt.MpSema);
        path = nullptr;
    }
    if (path == nullptr) {
        UlkStopDevice(native);
    }
    return path;
}

void MpExportVolume(MpVol* vol, MpDevice* path) {
    TorvGetLock(&vol->MpVolLock);
    int wanted = vol->volumeDevice == nullptr && path->dead == 0;
    TorvPutLock(&vol->MpVolLock);
    if (!wanted) {
        return;
    }
    UlkDeviceInfo* info = UlkDeviceIdOpen(&vol->deviceId);
    UlkConfigDeviceId(info);
    UlkDeviceIdClose(info);
}

static int MpVolLogsErrors(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    int logs = (vol->mode.logFlags & MP_VOL_LOG_ERROR) != 0;
    TorvPutLock(&vol->MpVolLock);
    return logs;
}

// Removal of a path's device: the path device goes, the path drains, and the record goes
// unless the path is configured. The path device, when there is one, is no longer exported.
static void MpReleasePath(MpDevice* path, TorvDev* native) {
    MpVol* vol = path->vol;
    TorvGetSema(&MpExt.MpSema);
    MpRemovePathDevice(&path->pathDevice, vol->group, native);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->closing = 1;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    TorvPutSema(&MpExt.MpSema);

    // Closing keeps new tests, exports and commands off the path, and the path's references keep
    // the record and its volume: the wait needs no MpSema.
    // Completions lower their counts without the lock: the waiter is counted before the look.
    TorvGetLock(&vol->MpVolLock);
    vol->waiters++;
    while (MpPathBusyLocked(path)) {
        TorvSleep(&vol->cv, &vol->MpVolLock);
    }
    vol->waiters--;
    TorvPutLock(&vol->MpVolLock);

    TorvGetSema(&MpExt.MpSema);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->native = nullptr;
    native->ClaimerObject = nullptr;
    path->closing = 0;
    int wake = (vol->mode.logFlags & MP_VOL_LOG_ERROR) != 0;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    if (path->configured == 0) {
        MpDeletePath(path);
    }
    TorvPutSema(&MpExt.MpSema);
    UlkStopDevice(native);
    if (wake) {
        MpSignalConfigChange();
    }
}

TorvDev* MpRecognize(TorvDev* native) {
    MP_TRACE(MP_LOG_RECOGNIZE, VYRE_LOG_TRACE, nullptr, MP_NAME("Recognize pDevice %x.\n"),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(native)));
    UlkDeviceInfo* info = native->DeviceInfo;
    // A device another extension made over a native one shares its id: only the native device
    // itself (no owner) is a path.
    if (native->Owner != nullptr || info == nullptr || info->Id.Format != 1 || info->Id.Kind != ULK_DEVID_NATIVE) {
        return nullptr;
    }
    if ((MpLogMask & MP_LOG_RECOGNIZE_PATH) != 0) {
        MpPathIdText text;
        MpPathIdTextOf(&info->Id, &text);
        VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, nullptr, MP_NAME("Recognize bus %d tgt %s lun %s."),
                     text.bus, text.target, text.lun);
    }
    if (UlkStartDevice(native) != 0) {
        return nullptr;
    }
    MpDevice* path = MpClaimPath(native, &info->Id);
    if (path == nullptr) {
        return nullptr;
    }
    MpVol* vol = path->vol;
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->native = native;
    native->ClaimerObject = path;
#if MP_PROFILE_ACTIVE_PAIR
    if (vol->mode.policy == MP_POLICY_ACTIVE_PAIR) {
        MpPlatformHooks.pMpPlatformBasicFailover(vol);
    }
#endif
    int exported = vol->volumeDevice != nullptr;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    TorvPutSema(&MpExt.MpSema);

    if (MpExt.mode.skipFirstTest == 0 || !exported) {
        TorvGetLock(&vol->MpVolLock);
        MpTakeHoldLocked(path);
        TorvPutLock(&vol->MpVolLock);
        MpTestPath(path, vol, 0);
        MpDropHold(vol, path);
    }
    if (MpVolLogsErrors(vol)) {
        MpSignalConfigChange();
    }
    MpExportVolume(vol, path);
    UlkAddDeviceToGroup(vol->group, native);

    if (TorvDev* device = MpExportPathDevice(info, &TorvExtension, path, &path->pathDevice)) {
        return device;
    }
    // Not claimed after all: the path goes as on removal.
    MpReleasePath(path, native);
    return nullptr;
}

TorvDev* MpUnrecognize(TorvDev* native) {
    MpDevice* path = static_cast<MpDevice*>(native->ClaimerObject);
    if (path == nullptr) {
        return nullptr;
    }
    MpVol* vol = path->vol;
    // Requests that arrived on the path may still run on other paths and come back to its
    // record; the record stays until they are finished.
    TorvGetLock(&vol->MpVolLock);
    int arrivalsOpen = path->arrivals != 0;
    TorvPutLock(&vol->MpVolLock);
    if (arrivalsOpen) {
        return path->pathDevice != nullptr ? path->pathDevice : native;
    }
    if (path->pathDevice != nullptr) {
        if (TorvDev* busy = TorvUnexportDevice(path->pathDevice)) {
            return busy;
        }
    }
    MpReleasePath(path, native);
    return nullptr;
}

// ---- The volume device -------------------------------------------------------------------------
// The volume-device record and its device, exported by the caller. NULL when either cannot be
// made. Called under MpSema with a volume reference that the record keeps.
static MpDevice* MpVolumeDeviceCreate(MpVol* vol, UlkDeviceInfo* info) {
    MpDevice* record =
        static_cast<MpDevice*>(TorvPlatformMalloc(sizeof(MpDevice), TORV_MEM_CLASS_ZERO, MP_TAG_VOLUME_DEVICE));
    if (record == nullptr) {
        return nullptr;
    }
    TorvDev* device = TorvCreateDevice(info, &TorvExtension);
    if (device == nullptr) {
        TorvPlatformFree(record);
        return nullptr;
    }
    TorvInitializeLock(&record->MpDeviceLock, MP_NAME("DeviceLock"), MP_RANK_DEVICE);
    TorvInitializeSema(&record->MpDeviceSema, MP_NAME("DeviceSema"), 1);
#if MP_PROFILE_CHAIN_TAGS
    TorvInitializeQueue(&record->tags);
#endif
    record->vol = vol;
    TorvGetLock(&MpExt.MpLock);
    record->next = MpExt.volDevHead;
    MpExt.volDevHead = record;
    if (MpExt.volDevTail == nullptr) {
        MpExt.volDevTail = record;
    }
    TorvPutLock(&MpExt.MpLock);
    TorvGetLock(&vol->MpVolLock);
    vol->volumeDevice = record;
    vol->volumeIdInfo = info;
    TorvPutLock(&vol->MpVolLock);
    record->pathDevice = device;
    device->CreatorObject = record;
    UlkAddDeviceToGroup(vol->group, device);
    return record;
}

// Undoes MpVolumeDeviceCreate once the device is not exported; the caller drops the volume
// reference. Called under MpSema.
static void MpVolumeDeviceDestroy(MpDevice* record) {
    MpVol* vol = record->vol;
    TorvDev* device = record->pathDevice;
    UlkRemoveDeviceFromGroup(vol->group, device);
    device->CreatorObject = nullptr;
    record->pathDevice = nullptr;
    TorvDestroyDevice(device);
    TorvGetLock(&vol->MpVolLock);
    vol->volumeDevice = nullptr;
    vol->volumeIdInfo = nullptr;
    TorvPutLock(&vol->MpVolLock);

    TorvGetLock(&MpExt.MpLock);
    MpListUnlink(&MpExt.volDevHead, record, &MpDevice::next, &MpExt.volDevTail);
    TorvPutLock(&MpExt.MpLock);
#if MP_PROFILE_CHAIN_TAGS
    MpFreeChainTags(record);
#endif
    TorvFreeSema(&record->MpDeviceSema);
    TorvFreeLock(&record->MpDeviceLock);
    if (record->usage != nullptr) {
        TorvPlatformFree(record->usage);
    }
    TorvPlatformFree(record);
}

TorvDev* MpConfigDeviceId(UlkDeviceInfo* info) {
    MpVolKey key;
    if (info == nullptr || MpForkHooks.pMpVolKeyFromDeviceId(&info->Id, &key) != 0) {
        return nullptr;
    }
    TorvGetSema(&MpExt.MpSema);
    // Recognition and the general request both configure a volume whose first path came
    // alive; the one that comes second answers the device of the first.
    MpVol* vol = MpFindVol(&key);
    if (vol != nullptr && vol->volumeDevice != nullptr) {
        TorvDev* existing = vol->volumeDevice->pathDevice;
        TorvPutSema(&MpExt.MpSema);
        return existing;
    }
    vol = MpVolOpen(&key);
    if (vol == nullptr) {
        TorvPutSema(&MpExt.MpSema);
        return nullptr;
    }
    MpDevice* record = MpVolumeDeviceCreate(vol, info);
    TorvDev* exported = record != nullptr ? TorvExportDevice(record->pathDevice) : nullptr;
    if (exported == nullptr) {
        if (record != nullptr) {
            MpVolumeDeviceDestroy(record);
        }
        MpVolClose(vol);
    }
    TorvPutSema(&MpExt.MpSema);
    return exported;
}

TorvDev* MpReleaseVolumeDevice(MpDevice* record) {
    MpVol* vol = record->vol;
    TorvDev* device = record->pathDevice;
    // As for a path: the record stays while requests that arrived on it are unfinished.
    TorvGetLock(&vol->MpVolLock);
    int arrivalsOpen = record->arrivals != 0;
    TorvPutLock(&vol->MpVolLock);
    if (arrivalsOpen) {
        return device;
    }
    if (TorvDev* busy = TorvUnexportDevice(device)) {
        return busy;
    }
    MpVolumeDeviceDestroy(record);
    MpVolClose(vol);
    return nullptr;
}

TorvDev* MpUnconfigDeviceId(UlkDeviceInfo* info) {
    MpVolKey key;
    if (info == nullptr || MpForkHooks.pMpVolKeyFromDeviceId(&info->Id, &key) != 0) {
        return nullptr;
    }
    // The record is found through the volume, under MpSema: the info's Device is the base's,
    // written under its own lock.
    TorvGetSema(&MpExt.MpSema);
    MpVol* vol = MpFindVol(&key);
    MpDevice* record = vol != nullptr ? vol->volumeDevice : nullptr;
    TorvDev* refused = record != nullptr ? MpReleaseVolumeDevice(record) : nullptr;
    TorvPutSema(&MpExt.MpSema);
    return refused;
}

}  // namespace MP_NS
