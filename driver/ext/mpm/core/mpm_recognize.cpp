// Recognition and removal of native path devices: the claim through the INQUIRY data and the
// owner page, the path's owner read, the devices exported over the path and for its volume, and
// the drain of a path that goes.
//
// Recognition holds the global gate as writer only while it finds or adds the path: it reads a
// new device's pages without it, and it exports the volume device without it because the base
// calls the volume-device entry (which takes the gate) from inside UlkConfigDeviceId.
#include <cstring>

#include "mpm_claim.h"
#include "mpm_core.h"
#include "mp_iocmd.h"
#include "mp_path_device.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_INQUIRY MP_PROFILE_MEM_TAG('I', 'q')

#if !MP_PROFILE_ARRAY_MODULES
static int MpReadVpdOf(void* native, u8 page, u8 buffer[MP_VPD_SIZE]) {
    return MpInquiryVpd(static_cast<TorvDev*>(native), page, buffer);
}
#endif

static void MpRecognizeTraces(TorvDev* native, const UlkDeviceId* id) {
    MP_TRACE(MP_LOG_RECOGNIZE, VYRE_LOG_TRACE, nullptr, MP_NAME("Recognize(pDevice 0x%lx)"),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(native)));
    if ((MpLogMask & MP_LOG_RECOGNIZE_PATH) != 0) {
        UlkNativeId path;
        std::memcpy(&path, id->Id, sizeof path);
        char target[24], lun[24];
        VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, MP_NAME("Recognize bus %d tgt %s lun %s."),
                     static_cast<int>(path.Bus), VyreGetTgtIdStr(path.Target, target), VyreGetLunIdStr(path.Lun, lun));
    }
}

#if !MP_PROFILE_ARRAY_MODULES
// The claim of a device not known yet: its INQUIRY copy completed and its volume id; 0 claimed.
static int MpClaimNew(TorvDev* native, u8* copy, u8 volId[MP_VOL_ID_SIZE]) {
    if (UlkInquiry(native, copy, nullptr) != 0 || MpClaimDevice(copy, MpReadVpdOf, native, volId) != 0) {
        return 1;
    }
    MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr,
             MP_NAME("Recognize(pDevice 0x%lx) vLUNmsb=%d vLUNlsb=%d meridanePSN=%.16s default_owner=%d port=%d sp=%d "
                     "lun_state=%s"),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(native)), copy[MP_COPY_LUN_HIGH],
             copy[MP_COPY_LUN_LOW], reinterpret_cast<const char*>(copy + MP_COPY_SERIAL), copy[MP_COPY_DEFAULT_OWNER],
             copy[MP_COPY_PORT], copy[MP_COPY_SP], MpLunStateName(copy[MP_COPY_LUN_STATE]));
    return 0;
}

// The path of the native device: the known record, or a new one when the claim takes the
// device. Answers with the global gate held as writer, or NULL with it released.
static MpDevice* MpClaimPath(TorvDev* native, const UlkDeviceId* id) {
    MpRWSemaTakeWriter(&MpExt.gate);
    MpDevice* path = MpFindPath(id);
    if (path == nullptr) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        // Zero-filled: bytes the device does not send must not reach the path's copy.
        u8* copy = static_cast<u8*>(TorvPlatformMalloc(MP_INQUIRY_SIZE, TORV_MEM_CLASS_ZERO, MP_TAG_INQUIRY));
        u8 volId[MP_VOL_ID_SIZE];
        if (copy != nullptr && MpClaimNew(native, copy, volId) == 0) {
            MpRWSemaTakeWriter(&MpExt.gate);
            path = MpFindPath(id);
            if (path == nullptr) {
                path = MpmAddPath(id, copy, volId);
            }
            if (path == nullptr) {
                MpRWSemaReleaseWriter(&MpExt.gate);
            }
        }
        TorvPlatformFree(copy);
    }
    // A record that still has a device belongs to another device of the same nexus.
    if (path != nullptr && path->native != nullptr) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        path = nullptr;
    }
    return path;
}
#endif

// The first test of the path, which also finds the volume's owner.
static void MpFirstTest(MpVol* vol, MpDevice* path) {
    MpRWSemaTakeReader(vol->gate);
    MpmTestPath(path, vol, 0, nullptr);
    MpRWSemaReleaseReader(vol->gate);
}

// The volume device through a live path, unless export waits for a path to the owner.
static void MpExportVolume(MpVol* vol, MpDevice* path) {
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    int toOwner = vol->ownerKnown && path->groupMember != -1 && path->groupMember == vol->activeGroup;
    int wanted = MpExt.pseudoExport && vol->pseudoPath == nullptr && !path->dead && (!MpExt.deferExport || toOwner);
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    if (!wanted) {
        return;
    }
    MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr,
             MP_NAME("Recognize() Exporting pseudo device, DeferExport=%d Dev->groupMember=%d Vol->activeGroup=%d"),
             MpExt.deferExport, path->groupMember, vol->activeGroup);
    UlkDeviceInfo* info = UlkDeviceIdOpen(&vol->deviceId);
    UlkConfigDeviceId(info);
    UlkDeviceIdClose(info);
}

// Removal of a path's device: the path is marked as going and drains of its attempts and holds
// with no gate held (a test or an SP check holding it may need the gates to finish), then the
// path device goes and the record is deleted under the global gate.
static void MpReleasePath(MpDevice* path, TorvDev* native) {
    MpVol* vol = path->vol;
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->killed = 1;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    MpPathGoingBegin();
    TorvGetLock(&vol->MpVolLock);
    while (path->outstanding != 0 || path->holds != 0) {
        vol->waiters++;
        TorvSleep(&vol->cv, &vol->MpVolLock);
        vol->waiters--;
    }
    TorvPutLock(&vol->MpVolLock);
    // The record goes under the volume's gate: retries waiting out time (with the gate of their
    // volume, or on the array's daemon ahead of those holding it) let it in.
    MpRWSemaTakeWriter(&MpExt.gate);
    MpRemovePathDevice(&path->pathDevice, vol->group, native);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->native = nullptr;
    native->ClaimerObject = nullptr;
    path->killed = 0;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    int logs = (vol->logFlags & MP_VOL_LOG_ERROR) != 0;
    // A configured path stays, without its device, until command 21 lets it go.
    if (!path->persistent) {
        MpDeletePath(path);
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
    MpPathGoingEnd();
    UlkStopDevice(native);
    if (logs) {
        MpSignalConfigChange();
    }
}

TorvDev* MpmRecognize(TorvDev* native) {
    UlkDeviceInfo* info = native->DeviceInfo;
    if (info == nullptr) {
        return nullptr;
    }
    MpRecognizeTraces(native, &info->Id);
    // A device another extension made over a native one shares its id: only the native device
    // itself (no owner) is a path.
    if (native->Owner != nullptr || info->Id.Format != 1 || info->Id.Kind != ULK_DEVID_NATIVE) {
        return nullptr;
    }
    if (UlkStartDevice(native) != 0) {
        return nullptr;
    }
    MpDevice* path = MpClaimPath(native, &info->Id);
    if (path == nullptr) {
        UlkStopDevice(native);
        return nullptr;
    }
    MpVol* vol = path->vol;
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    path->native = native;
    native->ClaimerObject = path;
    if (vol->policy == MP_POLICY_ACTIVE_PAIR) {
        MpSetBasicFailoverPaths(vol);
    }
    MpForkPathsChanged(vol);
    // A new path of a volume already exported may wait for the periodic callout's test.
    int firstTest = MpExt.mode.skipFirstTest == 0 || vol->pseudoPath == nullptr;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    MpRWSemaReleaseWriter(&MpExt.gate);

    if (firstTest) {
        MpFirstTest(vol, path);
    }
    TorvGetLock(&vol->MpVolLock);
    int logs = (vol->logFlags & MP_VOL_LOG_ERROR) != 0;
    TorvPutLock(&vol->MpVolLock);
    if (logs) {
        MpSignalConfigChange();
    }
    MpExportVolume(vol, path);
    UlkAddDeviceToGroup(vol->group, native);
    if (!MpExt.nativeExport) {
        return native;
    }
    MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr, MP_NAME("Recognize() Exporting native device"));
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
    if (path->pathDevice != nullptr) {
        if (TorvDev* busy = TorvUnexportDevice(path->pathDevice)) {
            return busy;
        }
    }
    MpReleasePath(path, native);
    return nullptr;
}

}  // namespace MP_NS
