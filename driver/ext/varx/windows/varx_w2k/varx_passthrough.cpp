// Which host requests are array system calls: a SCSI pass-through (buffered or direct, either
// layout) whose CDB is a WRITE BUFFER or READ BUFFER with byte 1 = 0x01, any of the bits 0x1D in
// byte 2 and byte 3 = 0x04.
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "torv_ext_shared.h"
#include "varx.h"

namespace {

// The CDB of the caller's pass-through record, NULL for any other request.
const u8* PassThroughCdb(IRP* irp) {
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return nullptr;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return nullptr;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return nullptr;
    return TorvPassThroughCdb(irp->AssociatedIrp.SystemBuffer, location->Parameters.DeviceIoControl.InputBufferLength);
}

}  // namespace

u32 VarxPassThroughOpcode(void* hostRequest) {
    const u8* cdb = PassThroughCdb(static_cast<IRP*>(hostRequest));
    if (cdb == nullptr || (cdb[0] != 0x3B && cdb[0] != 0x3C))
        return 0;
    return cdb[1] == 0x01 && (cdb[2] & 0x1D) != 0 && cdb[3] == 0x04 ? cdb[0] : 0;
}
