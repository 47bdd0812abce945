/*
 * Decides whether a failed host request is kept for another send. The request must have no
 * synchronous waiter and must lead to an EXECUTE_SCSI request block; the block's status and the
 * arrival device's usage counts then tell whether the failure is worth repeating. The first
 * failure kept starts a clock in the view's pagingSince, and later ones are kept until the timeout
 * has passed.
 */
#include "mp_paging.h"

#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_base_win.h"

namespace MP_NS {

#define MP_TAG_PAGING MP_PROFILE_MEM_TAG('P', 'g')
#define MP_NS_PER_SECOND 1000000000ull

// The SRB of a host request of function EXECUTE_SCSI, else NULL.
static SCSI_REQUEST_BLOCK* MpExecuteScsiSrb(Tirp* request) {
    IRP* irp = static_cast<IRP*>(request->HostRequest);
    IO_STACK_LOCATION* stack = irp != nullptr ? IoGetCurrentIrpStackLocation(irp) : nullptr;
    if (stack == nullptr || stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        return nullptr;
    }
    SCSI_REQUEST_BLOCK* srb = stack->Parameters.Scsi.Srb;
    return srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? srb : nullptr;
}

// The device carries a paging file, a hibernation file or a crash dump.
static int MpDeviceInUse(const TorvDev* device) {
    if (device == nullptr) {
        return 0;
    }
    for (u32 kind = 0; kind < TORV_USAGE_KINDS; kind++) {
        if (__atomic_load_n(&device->Usage[kind], __ATOMIC_RELAXED) != 0) {
            return 1;
        }
    }
    return 0;
}

static int MpKeepsFailure(const SCSI_REQUEST_BLOCK* srb, int inUse) {
    u8 srbStatus = SRB_STATUS(srb->SrbStatus);
    // Another host holds the volume: sending again changes nothing.
    if (srb->ScsiStatus == SCSISTAT_RESERVATION_CONFLICT) {
        return 0;
    }
    // Paging I/O to a device in use is kept whatever the failure, except for the conflict ruled
    // out above.
    if ((srb->SrbFlags & SRB_CLASS_FLAGS_PAGING) != 0 && inUse) {
        return 1;
    }
    if (srbStatus == SRB_STATUS_TIMEOUT) {
        return 1;
    }
    // A check condition, for one, is not kept here, since sending again is left to errors with
    // status GOOD or QUEUE_FULL.
    return srbStatus == SRB_STATUS_ERROR &&
           (srb->ScsiStatus == SCSISTAT_GOOD || srb->ScsiStatus == SCSISTAT_QUEUE_FULL);
}

int MpPagingKeepsRequest(Tirp* request, const MpPagingView* view) {
    if (request->SyncSema != nullptr) {
        return 0;
    }
    SCSI_REQUEST_BLOCK* srb = MpExecuteScsiSrb(request);
    if (srb == nullptr) {
        return 0;
    }
    int srbStatus = SRB_STATUS(srb->SrbStatus);
    if (!MpKeepsFailure(srb, MpDeviceInUse(view->arrivalDevice))) {
        VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, view->traceEvent, view->logObject,
                     "Failed I/O not retried - %d", srbStatus);
        return 0;
    }
    VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, view->traceEvent, view->logObject,
                 "Paging I/O error detected - %d", srbStatus);
    u64 now = UlkPlatformGetTime();
    u64** since = view->pagingSince;
    // Later failures do not move this time, so the window runs from the first one. Without memory
    // for it the request fails, as nothing would bound its retries.
    if (*since == nullptr) {
        *since = static_cast<u64*>(TorvPlatformMalloc(sizeof(u64), TORV_MEM_CLASS_2, MP_TAG_PAGING));
        if (*since == nullptr) {
            return 0;
        }
        **since = now;
        return 1;
    }
    // With a timeout of 60, a first failure at 1000 s keeps the request before 1060 s but not at
    // it.
    return now < **since + static_cast<u64>(view->timeoutSeconds) * MP_NS_PER_SECOND ? 1 : 0;
}

}  // namespace MP_NS
