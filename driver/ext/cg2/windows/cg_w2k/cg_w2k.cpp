// Which host requests are writes: IRP_MJ_WRITE, or a SCSI request whose CDB is WRITE(6),
// WRITE(10) or WRITE(16).
#include "cg.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

namespace {

#define CG_SCSI_WRITE6 0x0A
#define CG_SCSI_WRITE10 0x2A
#define CG_SCSI_WRITE16 0x8A

}  // namespace

int CgIsWriteRequest(void* hostRequest) {
    auto* irp = static_cast<IRP*>(hostRequest);
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return 0;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_WRITE)
        return 1;
    if (location->MajorFunction != IRP_MJ_SCSI)
        return 0;
    const SCSI_REQUEST_BLOCK* srb = location->Parameters.Scsi.Srb;
    if (srb == nullptr || srb->CdbLength == 0)
        return 0;
    u8 opcode = srb->Cdb[0];
    return opcode == CG_SCSI_WRITE6 || opcode == CG_SCSI_WRITE10 || opcode == CG_SCSI_WRITE16;
}
