// Claiming and releasing disks: the disk-type gate, the read of the configuration sector, and the
// device made and exported over a claimed disk.
#include <cstring>

#include "jw.h"
#include "torv_event.h"
#include "torv_ext_shared.h"

const char JwSignature[JW_SIGNATURE_LENGTH] = "QEL Brantor";

namespace {

#define JW_SCSI_TRIES 3
#define JW_INQUIRY_LENGTH 255
#define JW_READ_CAPACITY_LENGTH 8

// One SCSI command of the sector read, tried up to three times. A try succeeds only when the
// command completed (a transport failure, time-out or a command not sent has no SCSI status to
// trust) and the target answered GOOD.
bool JwScsiIn(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 dataLength) {
    for (int attempt = 0; attempt < JW_SCSI_TRIES; ++attempt) {
        TorvSCSIRequest request;
        std::memset(&request, 0, sizeof request);
        request.Flags = TORV_SCSI_DATA_IN;
        request.CdbLength = cdbLength;
        std::memcpy(request.Cdb, cdb, cdbLength);
        request.Data = data;
        request.DataLength = dataLength;
        TorvSCSIStatus status;
        if (!TorvSendSCSIAndWait(device, &request, &status))
            continue;
        if (status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == 0)
            return true;
    }
    return false;
}

u32 BigEndian32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Kind 1 passes when its INQUIRY data carries a high-end volume id; kind 2 is a high-end volume
// device made by the multipath extension.
bool JwIsHighEndDisk(TorvDev* native, const UlkDeviceId* id) {
    switch (id->Kind) {
    case ULK_DEVID_NATIVE: {
        u8 inquiry[JW_INQUIRY_LENGTH];
        u64 volId = 0;
        return UlkInquiry(native, inquiry, nullptr) == 0 && VyreGetCorvVolId(inquiry, &volId) == 0;
    }
    case ULK_DEVID_CORV_VOLUME:
        return true;
    default:
        TorvLogMessage(VYRE_LOG_TRACE, "JwRecognize: Invalid disk type.");
        return false;
    }
}

void JwProtect(JwDevice* jwd) {
    TorvLogMessage(VYRE_LOG_TRACE, "JwPlatformProtectDev: START");
    jwd->DenyCreate = 0;
    jwd->DenyRead = 1;
    jwd->DenyWrite = 1;
    jwd->DeviceControlFilter = 1;
}

// The base takes back every claim before any Fini, so JwLock is there whenever a disk is let go.
void JwCountDevice(int change) {
    TorvGetLock(&JwExt.JwLock);
    JwExt.DeviceCount += change;
    TorvPutLock(&JwExt.JwLock);
}

void JwFreeDevice(JwDevice* jwd) {
    TorvFreeLock(&jwd->jwDeviceLock);
    TorvPlatformFree(jwd);
}

}  // namespace

u32 JwReadConfigSector(TorvDev* device, JwConfigSector* sector) {
    const u8 readCapacity[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    u8 capacity[JW_READ_CAPACITY_LENGTH] = {};
    if (!JwScsiIn(device, readCapacity, sizeof readCapacity, capacity, sizeof capacity))
        return JW_SECTOR_UNREADABLE;
    u64 lastLba = BigEndian32(capacity);
    // A disk smaller than the distance to the sector has no such sector: nothing to read.
    if (lastLba + 1 < BrantorConfigSector)
        return JW_SECTOR_UNREADABLE;
    u64 lba = lastLba - BrantorConfigSector + 1;
    const u8 read10[10] = {0x28, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, 0, 1, 0};
    std::memset(sector, 0, sizeof *sector);
    if (!JwScsiIn(device, read10, sizeof read10, sector, sizeof *sector))
        return JW_SECTOR_UNREADABLE;
    return JW_SECTOR_READ;
}

TorvDev* JwRecognize(TorvDev* native) {
    UlkDeviceInfo* info = native->DeviceInfo;
    if (info == nullptr || info->Id.Format != 1 || UlkStartDevice(native) != 0)
        return nullptr;
    if (!JwIsHighEndDisk(native, &info->Id)) {
        UlkStopDevice(native);
        return nullptr;
    }
    JwConfigSector sector;
    u32 sectorStatus = JwReadConfigSector(native, &sector);
    u32 isProtected = 0;
    if (sectorStatus == JW_SECTOR_READ) {
        isProtected = std::memcmp(sector.Signature, JwSignature, JW_SIGNATURE_LENGTH) == 0;
        if (isProtected)
            TorvLogMessage(VYRE_LOG_TRACE, "Brantor disk recognized. Protecting it.\n");
    }
    // A readable sector without the signature: not a NAS disk.
    if (sectorStatus == JW_SECTOR_READ && !isProtected) {
        UlkStopDevice(native);
        return nullptr;
    }
    auto* jwd = static_cast<JwDevice*>(TorvPlatformMalloc(sizeof(JwDevice), TORV_MEM_CLASS_ZERO, JW_TAG));
    if (jwd == nullptr) {
        UlkStopDevice(native);
        return nullptr;
    }
    jwd->BaseDevice = native;
    TorvInitializeLock(&jwd->jwDeviceLock, "jwDeviceLock", JW_LOCK_RANK);
    TorvGetLock(&JwExt.JwLock);
    jwd->SectorStatus = sectorStatus;
    jwd->Protected = isProtected;
    TorvPutLock(&JwExt.JwLock);
    if (isProtected)
        JwProtect(jwd);
    TorvDev* device = TorvCreateDevice(info, &JwExtension);
    if (device == nullptr) {
        JwFreeDevice(jwd);
        UlkStopDevice(native);
        return nullptr;
    }
    device->CreatorObject = jwd;
    jwd->ExportedDevice = device;
    native->ClaimerObject = jwd;
    JwCountDevice(1);
    TorvDev* exported = TorvExportDevice(device);
    if (exported == nullptr) {
        // Not exported, so not claimed: undo the claim rather than leave a disk half taken.
        native->ClaimerObject = nullptr;
        TorvDestroyDevice(device);
        JwCountDevice(-1);
        JwFreeDevice(jwd);
        UlkStopDevice(native);
    }
    return exported;
}

TorvDev* JwUnrecognize(TorvDev* native) {
    auto* jwd = static_cast<JwDevice*>(native->ClaimerObject);
    if (jwd == nullptr)
        return nullptr;
    if (jwd->ExportedDevice != nullptr) {
        if (JwLogMask & JW_LOG_UNRECOGNIZE)
            TorvLogMessage(VYRE_LOG_TRACE, "JwUnrecognizing destroy %p\n", static_cast<void*>(jwd->ExportedDevice));
        TorvDev* busy = TorvUnexportDevice(jwd->ExportedDevice);
        if (busy != nullptr)
            return busy;  // still in use: the disk stays claimed
        TorvDestroyDevice(jwd->ExportedDevice);
        jwd->ExportedDevice = nullptr;
    }
    native->ClaimerObject = nullptr;
    JwFreeDevice(jwd);
    JwCountDevice(-1);
    UlkStopDevice(native);
    return nullptr;
}
