// Recognition of Mpap's paths: the claim of a new device by its array module, the module's volume
// id, the excluded-device list, and the path added with its volume, bus and array from the
// module's LUN path report.
//
// The global gate is dropped while the device is claimed (the claim sends commands) and taken
// again before the path is added: the path is then looked up once more, so that a configured
// path added meanwhile is never linked twice.
#include <cstring>

#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_INQUIRY MP_PROFILE_MEM_TAG('I', 'q')

static void MpapAddPathTraces(const UlkDeviceId* id, const MpLunPathReport* report, const MpVol* vol) {
    if ((MpLogMask & MP_LOG_ADD_DELETE_PATH) != 0) {
        UlkNativeId native;
        std::memcpy(&native, id->Id, sizeof native);
        char target[24], lun[24];
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "Add bus %d tgt %s lun %s to vol %s.",
                     static_cast<int>(native.Bus), VyreGetTgtIdStr(native.Target, target),
                     VyreGetLunIdStr(native.Lun, lun), vol->name);
    }
    MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr,
             "MpapAddPath() lun=%d stsys_sn=[%s] stsys_name=[%s] default_owner=%d port=%d ctlr=%d lun_state=%d",
             static_cast<int>(report->lun), report->stsys_sn, report->stsys_name, report->default_owner, report->port,
             report->ctlr, report->lun_state);
    MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr, "MpapAddPath() ctlr_name[0]=[%s] ctlr_name[1]=[%s]",
             report->ctlr_name[0], report->ctlr_name[1]);
}

// The objects of a new path, linked; NULL with every object as it was.
static MpDevice* MpapLinkPath(const UlkDeviceId* id, const u8* inquiry, const MpLamVolId* volId,
                              MpLamDescriptor* module, const MpLunPathReport* report) {
    MpBusPortKey key;
    std::memset(&key, 0, sizeof key);
    key.sp = report->ctlr;
    key.port = report->port;
    std::memcpy(key.serial, report->stsys_sn, MP_SERIAL_SIZE);
    UlkNativeId native;
    std::memcpy(&native, id->Id, sizeof native);
    MpVol* vol = nullptr;
    MpDevice* path = MpOpenPathObjects(id, reinterpret_cast<const u8*>(volId), &key, &vol);
    if (path == nullptr) {
        return nullptr;
    }
    MpArray* array = path->array;
    path->groupMember = report->ctlr;
    path->lun = static_cast<i32>(native.Lun & 0xFFFF);
    path->fork.module = module;
    std::memcpy(path->inquiry, inquiry, MP_INQUIRY_SIZE);
    if (MpVolAttachPath(vol, path) != 0) {
        MpClosePathObjects(path, vol);
        return nullptr;
    }
    MpapAddPathTraces(id, report, vol);
    TorvGetLock(&vol->MpVolLock);
    if (vol->fork.module == nullptr) {
        vol->fork.module = module;
    }
    vol->fork.model = module->ops.model(inquiry);
    TorvPutLock(&vol->MpVolLock);
    TorvGetLock(&MpExt.MpLock);
    std::memcpy(array->fork.vendor, report->stsys_name, sizeof array->fork.vendor);
    std::memcpy(array->fork.ctlrName, report->ctlr_name, sizeof array->fork.ctlrName);
    path->next = MpExt.paths;
    MpExt.paths = path;
    TorvPutLock(&MpExt.MpLock);
    return path;
}

MpDevice* MpapAddPath(const UlkDeviceId* id, const u8 inquiry[MPAP_INQUIRY_SIZE], const MpLamVolId* volId,
                      MpLamDescriptor* module) {
    TorvGetSema(&MpLams.sema);
    TorvGetSema(&module->sema);
    MpDevice* path = nullptr;
    int refused = module->state == MP_LAM_UNUSABLE || module->state == MP_LAM_DISABLED;
    if (!refused && MpExcludedRefuses(volId, module)) {
        MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_INFO, nullptr, "MpRecognize: Device on Unmanaged/Excluded Device List");
        refused = 1;
    }
    MpLunPathReport report;
    if (!refused && module->ops.fill(inquiry, &report) == 0) {
        path = MpapLinkPath(id, inquiry, volId, module, &report);
    }
    TorvPutSema(&module->sema);
    TorvPutSema(&MpLams.sema);
    return path;
}

// A new device claimed by a module, with its volume id: 0, or 1 when it is not Mpap's.
static int MpapClaimNew(TorvDev* native, u8* inquiry, MpLamVolId* volId, MpLamDescriptor** module) {
    if (MpapClaimDevice(native, inquiry, module) != 0) {
        return 1;
    }
    if ((*module)->ops.volId(inquiry, volId) != 0) {
        MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_INFO, nullptr, "MpRecognize: MpapGetVolIdFromInq failed");
        return 1;
    }
    return 0;
}

MpDevice* MpClaimPath(TorvDev* native, const UlkDeviceId* id) {
    MpRWSemaTakeWriter(&MpExt.gate);
    MpDevice* path = MpFindPath(id);
    if (path == nullptr) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        u8* inquiry = static_cast<u8*>(TorvPlatformMalloc(MPAP_INQUIRY_SIZE, TORV_MEM_CLASS_ZERO, MP_TAG_INQUIRY));
        MpLamDescriptor* module = nullptr;
        MpLamVolId volId;
        if (inquiry != nullptr && MpapClaimNew(native, inquiry, &volId, &module) == 0) {
            MpRWSemaTakeWriter(&MpExt.gate);
            path = MpFindPath(id);
            if (path == nullptr) {
                path = MpapAddPath(id, inquiry, &volId, module);
            }
            if (path == nullptr) {
                MpRWSemaReleaseWriter(&MpExt.gate);
            }
        }
        TorvPlatformFree(inquiry);
    }
    // A record that still has a device belongs to another device of the same nexus.
    if (path != nullptr && path->native != nullptr) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        path = nullptr;
    }
    return path;
}

}  // namespace MP_NS
