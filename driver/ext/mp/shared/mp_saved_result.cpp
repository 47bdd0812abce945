/*
 * Copies the host IRP's outcome into a record and later writes it back: IoStatus first, then, for
 * an SRB request, the SRB's status bytes and sense. Each save replaces the one before, so a
 * restore brings back the latest. Both directions stop quietly when there is no host IRP.
 */
#include "mp_saved_result.h"

#include <cstring>

#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_base_win.h"
#include "torv_win.h"

namespace MP_NS {

// The request block of an SRB request, else NULL.
static SCSI_REQUEST_BLOCK* MpRequestSrb(IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // Parameters is a union, so Scsi.Srb is a request block pointer only under this major
    // function.
    if (stack == nullptr || stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        return nullptr;
    }
    return stack->Parameters.Scsi.Srb;
}

void MpSaveHostResult(Tirp* request, MpSavedResult** where) {
    IRP* irp = static_cast<IRP*>(request->HostRequest);
    if (*where == nullptr) {
        *where = reinterpret_cast<MpSavedResult*>(request->SavedResult);
    }
    MpSavedResult* saved = *where;
    // Clearing first means an early return below leaves no SRB status or sense from a previous
    // save.
    std::memset(saved, 0, sizeof *saved);
    if (irp == nullptr) {
        return;
    }
    // Sign extension keeps 0xC0000001 as 0xFFFFFFFFC0000001; the restore's cast takes the low 32
    // bits back.
    saved->status = static_cast<u64>(static_cast<i64>(irp->IoStatus.Status));
    saved->information = irp->IoStatus.Information;
    SCSI_REQUEST_BLOCK* srb = MpRequestSrb(irp);
    if (srb == nullptr) {
        return;
    }
    saved->srbStatus = srb->SrbStatus;
    saved->scsiStatus = srb->ScsiStatus;
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0 &&
        (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0) {
        // The full length is recorded though at most 18 bytes are kept, so the restore must limit
        // its copy again.
        saved->senseLength = srb->SenseInfoBufferLength;
        saved->senseBuffer = srb->SenseInfoBuffer;
        std::memcpy(saved->sense, srb->SenseInfoBuffer, ULK_MIN(saved->senseLength, (u32)MP_SAVED_SENSE_SIZE));
    }
}

void MpRestoreHostResult(Tirp* request, const MpSavedResult* saved) {
    if (saved == nullptr) {
        TorvWinLogMessage(VYRE_LOG_WARNING,
                          " MpaaPlatformUpdateSavedResult must be called at least once befor calling this function");
        return;
    }
    IRP* irp = static_cast<IRP*>(request->HostRequest);
    if (irp == nullptr) {
        return;
    }
    irp->IoStatus.Status = static_cast<NTSTATUS>(saved->status);
    irp->IoStatus.Information = saved->information;
    SCSI_REQUEST_BLOCK* srb = MpRequestSrb(irp);
    if (srb == nullptr) {
        return;
    }
    srb->SrbStatus = saved->srbStatus;
    srb->ScsiStatus = saved->scsiStatus;
    // Sense goes back only into the buffer it came from: a lower driver may have put its own.
    if (saved->senseLength != 0 && saved->senseBuffer != nullptr &&
        (saved->srbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && srb->SenseInfoBuffer == saved->senseBuffer) {
        // A saved length of 32 and a buffer of 16 now give 16 bytes; with a buffer of 32, the 18
        // kept.
        u32 count = ULK_MIN(ULK_MIN(saved->senseLength, (u32)srb->SenseInfoBufferLength), (u32)MP_SAVED_SENSE_SIZE);
        std::memcpy(srb->SenseInfoBuffer, saved->sense, count);
    }
}

}  // namespace MP_NS
