// Claiming the paths of high-end volumes (not the configuration-database LUN) and letting them go
// once every KTUL opening of the path is closed.
#include "varx.h"

namespace {

// The volume id text of a high-end volume's path, false for any other device.
bool VarxVolumeOf(TorvDev* native, char volId[VARX_VOLID_TEXT]) {
    u8 inquiry[VARX_INQUIRY_LENGTH];
    u64 packed = 0;
    if (UlkInquiry(native, inquiry, nullptr) != 0 || VyreGetCorvVolId(inquiry, &packed) != 0 ||
        UlkIsVcmDbDevice(inquiry) != 0)
        return false;
    VarxVolIdText(packed, volId);
    return true;
}

}  // namespace

TorvDev* VarxRecognize(TorvDev* native) {
    VarxTraceEnter("VarxRecognize");
    UlkDeviceInfo* info = native->DeviceInfo;
    if (info == nullptr || info->Id.Format != 1 || UlkStartDevice(native) != 0)
        return nullptr;
    char volId[VARX_VOLID_TEXT];
    DevState* ds = nullptr;
    if (!VarxVolumeOf(native, volId) || (ds = DevStateAlloc()) == nullptr) {
        UlkStopDevice(native);
        return nullptr;
    }
    ds->Volume = FindVolState(volId, 1, native);
    TorvDev* device = ds->Volume != nullptr ? TorvCreateDevice(info, &VarxExtension) : nullptr;
    if (device == nullptr) {
        if (ds->Volume != nullptr)
            VolStateDelete(ds->Volume);
        DevStateFree(ds);
        UlkStopDevice(native);
        return nullptr;
    }
    device->CreatorObject = ds;
    native->ClaimerObject = ds;
    ds->Device = device;
    ds->Native = native;
    ds->IdKind = info->Id.Kind;
    TorvDev* exported = TorvExportDevice(device);
    if (exported == nullptr) {
        // Not exported, so not claimed: nothing is left half taken.
        native->ClaimerObject = nullptr;
        TorvDestroyDevice(device);
        VolStateDelete(ds->Volume);
        DevStateFree(ds);
        UlkStopDevice(native);
        return nullptr;
    }
    DevStateInsert(ds);
    return exported;
}

TorvDev* VarxUnrecognize(TorvDev* native) {
    VarxTraceEnter("VarxUnrecognize");
    auto* ds = static_cast<DevState*>(native->ClaimerObject);
    if (ds == nullptr)
        return nullptr;
    if (ds->Device != nullptr) {
        TorvDev* busy = TorvUnexportDevice(ds->Device);
        if (busy != nullptr)
            return busy;
        TorvDestroyDevice(ds->Device);
        ds->Device = nullptr;
    }
    TorvGetLock(&ds->Lock);
    ds->Removing = 1;
    while (ds->OpenCount != 0) {
        ds->Waiters++;
        TorvSleep(&ds->Closed, &ds->Lock);
        ds->Waiters--;
    }
    TorvPutLock(&ds->Lock);
    DevStateDelete(ds);
    VolStateDelete(ds->Volume);
    native->ClaimerObject = nullptr;
    DevStateFree(ds);
    UlkStopDevice(native);
    return nullptr;
}
