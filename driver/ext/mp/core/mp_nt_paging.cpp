// The paging-retry decision: whether a failed request is kept (parked and sent again later)
// rather than failed upward. It reads the host request's SCSI request block.
#include "mp_core.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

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

// The device the request arrived on carries a paging file, a hibernation file or a crash dump.
static int MpArrivalInUse(const MpTirp* r) {
    const TorvDev* device = r->arrival->pathDevice;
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
    if ((srb->SrbFlags & SRB_CLASS_FLAGS_PAGING) != 0 && inUse) {
        return 1;
    }
    if (srbStatus == SRB_STATUS_TIMEOUT) {
        return 1;
    }
    return srbStatus == SRB_STATUS_ERROR &&
           (srb->ScsiStatus == SCSISTAT_GOOD || srb->ScsiStatus == SCSISTAT_QUEUE_FULL);
}

int MpTirpIsNotDone(MpTirp* r) {
    if (r->tirp->SyncSema != nullptr) {
        return 0;
    }
    SCSI_REQUEST_BLOCK* srb = MpExecuteScsiSrb(r->tirp);
    if (srb == nullptr) {
        return 0;
    }
    int srbStatus = SRB_STATUS(srb->SrbStatus);
    if (!MpKeepsFailure(srb, MpArrivalInUse(r))) {
        VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, r, "Failed I/O not retried - %d", srbStatus);
        return 0;
    }
    VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, r, "Paging I/O error detected - %d", srbStatus);
    u64 now = UlkPlatformGetTime();
    if (r->pagingSince == nullptr) {
        r->pagingSince = static_cast<u64*>(TorvPlatformMalloc(sizeof(u64), TORV_MEM_CLASS_2, MP_TAG_PAGING));
        if (r->pagingSince == nullptr) {
            return 0;
        }
        *r->pagingSince = now;
        return 1;
    }
    return now < *r->pagingSince + static_cast<u64>(MpPagingIoTimeout) * MP_NS_PER_SECOND ? 1 : 0;
}

}  // namespace MP_NS
