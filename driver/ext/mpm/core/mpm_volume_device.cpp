// The exported volume device: its record (an MpDevice with no native device) on the
// exported-device list, made when the base configures the volume's kind-5 id and freed when it
// unconfigures it. Both run under the global gate as writer.
#include <cstring>

#include "mpm_core.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_VOLUME_DEVICE MP_PROFILE_MEM_TAG('V', 'd')

// The volume id of a kind-5 id of this extension; NULL for any other id.
static const u8* MpVolIdOf(const UlkDeviceInfo* info) {
    if (info == nullptr || std::strncmp(info->Id.Owner, MP_PROFILE_NAME, sizeof info->Id.Owner) != 0) {
        return nullptr;
    }
#if MP_PROFILE_ARRAY_MODULES
    // A module's volume id (kinds 6 to 9) from +24 on.
    if (info->Id.Kind < 6 || info->Id.Kind > 9) {
        return nullptr;
    }
    return reinterpret_cast<const u8*>(&info->Id.Kind);
#else
    if (info->Id.Kind != ULK_DEVID_MERIDANE_LUN) {
        return nullptr;
    }
    return info->Id.Id;
#endif
}

static MpDevice* MpVolumeDeviceCreate(MpVol* vol, UlkDeviceInfo* info) {
    MpDevice* record =
        static_cast<MpDevice*>(TorvPlatformMalloc(sizeof(MpDevice), TORV_MEM_CLASS_ZERO, MP_TAG_VOLUME_DEVICE));
    TorvDev* device = record != nullptr ? TorvCreateDevice(info, &TorvExtension) : nullptr;
    if (device == nullptr) {
        TorvPlatformFree(record);
        return nullptr;
    }
    TorvInitializeLock(&record->MpDeviceLock, MP_NAME("DeviceLock"), MP_RANK_DEVICE);
    record->vol = vol;
    record->index = MP_NO_PATH_INDEX;
    record->device = device;
    device->CreatorObject = record;
    TorvGetLock(&MpExt.MpLock);
    record->next = MpExt.exported;
    MpExt.exported = record;
    TorvPutLock(&MpExt.MpLock);
    TorvGetLock(&vol->MpVolLock);
    vol->pseudoPath = record;
    vol->volumeIdInfo = info;
    TorvPutLock(&vol->MpVolLock);
    UlkAddDeviceToGroup(vol->group, device);
    return record;
}

// Undoes MpVolumeDeviceCreate once the device is not exported; the caller drops the volume
// reference.
static void MpVolumeDeviceDestroy(MpDevice* record) {
    MpVol* vol = record->vol;
    TorvDev* device = record->device;
    UlkRemoveDeviceFromGroup(vol->group, device);
    device->CreatorObject = nullptr;
    record->device = nullptr;
    TorvDestroyDevice(device);
    TorvGetLock(&vol->MpVolLock);
    vol->pseudoPath = nullptr;
    vol->volumeIdInfo = nullptr;
    TorvPutLock(&vol->MpVolLock);
    TorvGetLock(&MpExt.MpLock);
    MpUnlink(&MpExt.exported, record);
    TorvPutLock(&MpExt.MpLock);
    MpDeviceFree(record);
}

TorvDev* MpConfigDeviceId(UlkDeviceInfo* info) {
    const u8* volId = MpVolIdOf(info);
    if (volId == nullptr) {
        return nullptr;
    }
    MpRWSemaTakeWriter(&MpExt.gate);
    // Recognition and the later configuration requests may both configure a volume; the one
    // that comes second answers the device of the first.
    MpVol* vol = MpFindVol(volId);
    if (vol != nullptr && vol->pseudoPath != nullptr) {
        TorvDev* existing = vol->pseudoPath->device;
        MpRWSemaReleaseWriter(&MpExt.gate);
        return existing;
    }
    vol = MpVolOpen(volId);
    MpDevice* record = vol != nullptr ? MpVolumeDeviceCreate(vol, info) : nullptr;
    TorvDev* exported = nullptr;
    if (record != nullptr) {
        MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr, MP_NAME("ConfigDeviceId() Exporting pseudo device"));
        exported = TorvExportDevice(record->device);
        if (exported == nullptr) {
            MpVolumeDeviceDestroy(record);
        }
    }
    if (exported == nullptr && vol != nullptr) {
        MpVolClose(vol);
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
    return exported;
}

TorvDev* MpReleaseVolumeDevice(MpDevice* record) {
    MpVol* vol = record->vol;
    if (TorvDev* busy = TorvUnexportDevice(record->device)) {
        return busy;
    }
    MpVolumeDeviceDestroy(record);
    MpVolClose(vol);
    return nullptr;
}

TorvDev* MpUnconfigDeviceId(UlkDeviceInfo* info) {
    const u8* volId = MpVolIdOf(info);
    if (volId == nullptr) {
        return nullptr;
    }
    MpRWSemaTakeWriter(&MpExt.gate);
    MpVol* vol = MpFindVol(volId);
    MpDevice* record = vol != nullptr ? vol->pseudoPath : nullptr;
    TorvDev* busy = record != nullptr ? MpReleaseVolumeDevice(record) : nullptr;
    MpRWSemaReleaseWriter(&MpExt.gate);
    return busy;
}

}  // namespace MP_NS
