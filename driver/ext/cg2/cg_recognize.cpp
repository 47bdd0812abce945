// Claiming the devices of high-end volumes (native paths and the multipath volume device) and
// letting them go once their counted writes have drained.
#include "cg.h"
#include "torv_event.h"

namespace {

// The volume id text of a high-end volume's device; false for the configuration-database LUN
// and any other device.
bool CgVolumeOf(TorvDev* native, char volId[CG_VOLID_LEN]) {
    u8 inquiry[CG_INQUIRY_LENGTH];
    u64 packed = 0;
    // The order matters: the later tests parse the inquiry bytes, which are filled only when the
    // first call succeeds. volId is written only when the result is true.
    if (UlkInquiry(native, inquiry, nullptr) != 0 || VyreGetCorvVolId(inquiry, &packed) != 0 ||
        UlkIsVcmDbDevice(inquiry) != 0)
        return false;
    CgVolIdText(packed, volId);
    return true;
}

// The kind decides the device's role on the volume: a native path joins the inquiry devices, the
// multipath volume becomes the storage device, and other kinds are refused.
u32 CgAttach(CgDevice* dev, u32 kind, const char* volId) {
    switch (kind) {
    case ULK_DEVID_NATIVE:
        return CgAddInquiryDev(dev, volId);
    case ULK_DEVID_CORV_VOLUME:
        return CgAddStorageDev(dev, volId);
    default:
        return VYRE_BAD_ARGUMENT;
    }
}

// Nothing of a declined device is left behind: not on a volume, not claimed, not started.
TorvDev* CgDecline(TorvDev* native, CgDevice* dev, bool attached) {
    if (dev != nullptr) {
        if (dev->cgDev != nullptr)
            TorvDestroyDevice(dev->cgDev);
        // After a failed CgAttach the device is on no volume, so there is nothing to remove.
        if (attached)
            CgRemoveDevice(dev);
        native->ClaimerObject = nullptr;
        TorvPlatformFree(dev);
    }
    UlkStopDevice(native);
    return nullptr;
}

}  // namespace

TorvDev* CgRecognize(TorvDev* native) {
    UlkDeviceInfo* info = native->DeviceInfo;
    // Nothing has been started when one of these tests fails, so the return skips CgDecline and
    // its UlkStopDevice.
    if (info == nullptr || info->Id.Format != 1 || UlkStartDevice(native) != 0)
        return nullptr;
    char volId[CG_VOLID_LEN];
    if (!CgVolumeOf(native, volId))
        return CgDecline(native, nullptr, false);
    auto* dev = static_cast<CgDevice*>(TorvPlatformMalloc(sizeof(CgDevice), TORV_MEM_CLASS_ZERO, CG_TAG));
    if (dev == nullptr)
        return CgDecline(native, nullptr, false);
    dev->native = native;
    native->ClaimerObject = dev;
    if (CgAttach(dev, info->Id.Kind, volId) != VYRE_OK)
        return CgDecline(native, dev, false);
    dev->cgDev = TorvCreateDevice(info, &CgExtension);
    if (dev->cgDev == nullptr)
        return CgDecline(native, dev, true);
    // Set before the export, because CgDispatch takes its CgDevice from here for the first request
    // that arrives.
    dev->cgDev->CreatorObject = dev;
    TorvDev* exported = TorvExportDevice(dev->cgDev);
    if (exported == nullptr)
        return CgDecline(native, dev, true);
    return exported;
}

TorvDev* CgUnrecognize(TorvDev* native) {
    auto* dev = static_cast<CgDevice*>(native->ClaimerObject);
    if (CgLogMask & CG_LOG_DEVICES)
        TorvLogMessage(VYRE_LOG_TRACE, "CgUnrecognize dev: %p\n", static_cast<void*>(dev));
    if (dev == nullptr)
        return nullptr;
    if (dev->cgDev != nullptr) {
        TorvDev* busy = TorvUnexportDevice(dev->cgDev);
        // Still in use: the device is handed back with its claim and volume untouched, so the call
        // can be repeated later.
        if (busy != nullptr)
            return busy;
        TorvDestroyDevice(dev->cgDev);
        dev->cgDev = nullptr;
    }
    CgVolume* vol = dev->volume;
    if (CgLogMask & CG_LOG_DEVICES)
        TorvLogMessage(VYRE_LOG_TRACE, "CgWaitForIoToDrain device: %p\n", static_cast<void*>(dev));
    TorvGetLock(&vol->lock);
    // From here CgCountWrite counts no new write on this device, so the number outstanding can
    // only fall.
    dev->draining = 1;
    // Tested again after each wakeup, because drainCv belongs to the volume and another of its
    // devices may have drained instead.
    while (dev->outstandingWrites > 0) {
        vol->drainWaiters++;
        TorvSleep(&vol->drainCv, &vol->lock);
        vol->drainWaiters--;
    }
    TorvPutLock(&vol->lock);
    // Counted writes reach this record through their CgTirp, so it leaves the volume and is freed
    // only after the drain.
    CgRemoveDevice(dev);
    native->ClaimerObject = nullptr;
    TorvPlatformFree(dev);
    UlkStopDevice(native);
    return nullptr;
}
