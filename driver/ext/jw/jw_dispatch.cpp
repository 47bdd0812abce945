// Requests on a JW device: the base's own kinds pass untouched, control requests go down with
// JwDone, and host requests are judged against the disk's protection before they go down.
#include "jw.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "torv_event.h"
#include "torv_ext_shared.h"

namespace {

// The minor function the base marks its own requests with; they always pass.
#define JW_BASE_MINOR_FUNCTION 0xED

const u32 kStorageAllowed[] = {
    IOCTL_STORAGE_GET_MEDIA_TYPES,
    IOCTL_STORAGE_GET_MEDIA_TYPES_EX,
    IOCTL_STORAGE_GET_DEVICE_NUMBER,
    IOCTL_STORAGE_QUERY_PROPERTY,
};
const u32 kDiskAllowed[] = {
    IOCTL_DISK_GET_DRIVE_GEOMETRY,
    IOCTL_DISK_PERFORMANCE,
    IOCTL_DISK_GET_PARTITION_INFO,
    IOCTL_DISK_GET_DRIVE_LAYOUT,
    IOCTL_DISK_GET_CACHE_INFORMATION,
};

template <size_t N>
bool Listed(const u32 (&codes)[N], u32 code) {
    for (u32 allowed : codes) {
        if (allowed == code)
            return true;
    }
    return false;
}

// The device-control allow list: storage and disk queries, and every SCSI-port control.
u32 JwCheckDeviceControl(u32 code) {
    switch (DEVICE_TYPE_FROM_CTL_CODE(code)) {
    case FILE_DEVICE_MASS_STORAGE:
        return Listed(kStorageAllowed, code) ? 0 : 1;
    case FILE_DEVICE_DISK:
        return Listed(kDiskAllowed, code) ? 0 : 1;
    case FILE_DEVICE_CONTROLLER:
        return 0;
    default:
        return 1;
    }
}

u32 JwCheckSrb(const JwDevice* jwd, const SCSI_REQUEST_BLOCK* srb) {
    if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->CdbLength == 0)
        return 0;
    switch (srb->Cdb[0]) {
    case 0x0A:  // WRITE(6), (10), (16)
    case 0x2A:
    case 0x8A:
        return jwd->DenyWrite;
    case 0x08:  // READ(6), (10), (16)
    case 0x28:
    case 0x88:
        return jwd->DenyRead;
    default:
        return 0;
    }
}

// The top-most stack location: the first driver's, StackCount - CurrentLocation entries above
// the current one. NULL for an IRP that has no current location.
IO_STACK_LOCATION* TopLocation(IRP* irp) {
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return nullptr;
    return IoGetCurrentIrpStackLocation(irp) + (irp->StackCount - irp->CurrentLocation);
}

}  // namespace

u32 JwCheckRequest(const JwDevice* jwd, IRP* irp) {
    if (!jwd->Protected || !JwProtectionOn())
        return 0;
    IO_STACK_LOCATION* top = TopLocation(irp);
    if (top == nullptr)
        return 0;
    // A piece of a split transfer is judged as the transfer it belongs to.
    if ((top->MajorFunction == IRP_MJ_READ || top->MajorFunction == IRP_MJ_WRITE) &&
        (irp->Flags & IRP_ASSOCIATED_IRP) != 0 && irp->AssociatedIrp.MasterIrp != nullptr) {
        IO_STACK_LOCATION* master = TopLocation(irp->AssociatedIrp.MasterIrp);
        if (master != nullptr)
            top = master;
    }
    if (top->MinorFunction == JW_BASE_MINOR_FUNCTION)
        return 0;
    switch (top->MajorFunction) {
    case IRP_MJ_CREATE:
        return jwd->DenyCreate;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
        u32 verdict = top->MajorFunction == IRP_MJ_READ ? jwd->DenyRead : jwd->DenyWrite;
        IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
        if (verdict != 0 && current->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            current->Parameters.Scsi.Srb != nullptr) {
            // Not a paging failure to the class driver: an internal error of this request.
            current->Parameters.Scsi.Srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            current->Parameters.Scsi.Srb->SrbFlags &= ~static_cast<ULONG>(SRB_CLASS_FLAGS_PAGING);
        }
        return verdict;
    }
    case IRP_MJ_DEVICE_CONTROL:
        return jwd->DeviceControlFilter ? JwCheckDeviceControl(top->Parameters.DeviceIoControl.IoControlCode) : 0;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return JwCheckSrb(jwd, top->Parameters.Scsi.Srb);
    default:
        return 0;
    }
}

void JwDispatch(TorvDev* device, Tirp* t) {
    auto* jwd = static_cast<JwDevice*>(device->CreatorObject);
    // Read before the pass: a control request sent down may be finished by the time it returns.
    bool baseKind = t->Kind != TIRP_KIND_CONTROL;
    if (TorvExtensionPassBaseKinds(t, jwd->BaseDevice, JwDone)) {
        if (baseKind)
            TorvLogMessage(VYRE_LOG_TRACE, "vyrejw: TorvSucceedTirp.\n");
        return;
    }
    auto* request = static_cast<JwTirpPrivate*>(TorvTirpPrivate(t));
    request->Verdict = 0;
    request->Device = jwd;
    request->Verdict = JwCheckRequest(jwd, static_cast<IRP*>(t->HostRequest));
    if (request->Verdict != 0) {
        if (JwLogMask & JW_LOG_REFUSED)
            TorvLogMessage(VYRE_LOG_TRACE, "JwDispatch failing Tirp 0x%x JwD 0x%x bErr %d\n",
                           static_cast<u32>(reinterpret_cast<uintptr_t>(t)),
                           static_cast<u32>(reinterpret_cast<uintptr_t>(jwd)), request->Verdict);
        TorvFailTirp(t);
        if (t->SyncSema == nullptr)
            TorvIodone(t);
        return;
    }
    TorvLogMessage(VYRE_LOG_TRACE, "vyrejw: JwDispatch succeeded.\n");
    TorvDispatch(jwd->BaseDevice, t);
}

int JwDone(Tirp* t) {
    if (t->SyncSema == nullptr)
        TorvIodone(t);
    return 0;
}
