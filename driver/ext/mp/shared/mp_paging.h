// The paging-retry decision of the multipath cores: whether a failed host request is kept
// (parked and sent again later) rather than failed upward. It reads the host request's SCSI
// request block and the usage counts of the device the request arrived on.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// What the core knows of the request beside the request itself.
struct MpPagingView {
    const TorvDev* arrivalDevice;  // the exported device it arrived on; NULL when none
    u64** pagingSince;             // the request's first paging failure (nanoseconds), allocated here
    u32 timeoutSeconds;            // how long a paging failure keeps being retried
    void* logObject;               // the object the traces name
    u64 traceEvent;                // the core's trace event bit
};

// 1 keeps the failed request, 0 fails it.
int MpPagingKeepsRequest(Tirp* request, const MpPagingView* view);

}  // namespace MP_NS
