// The end of the parked requests at the stop, for every multipath core. A core's extension state
// holds MpLock and notDone, the queue of parked requests linked through Tirp.QueueLink under that
// lock; each request record its vol, whose MpVolLock its finish expects held, and its tirp. The
// template works on those fields alone; the core gives its request of a Tirp and its finish.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// Finishes every parked request with the outcome of its last send, a failure: only senders
// without a synchronous wait are ever parked. Each is taken off the queue under the queue's
// lock and finished without it; IodoneUp(r) runs with the volume lock held and releases it.
template <auto RequestOf, auto IodoneUp, typename Ext>
void MpFailParkedOf(Ext& ext) {
    TorvGetLock(&ext.MpLock);
    while (TorvQueueLink* head = TorvDequeue(&ext.notDone)) {
        TorvPutLock(&ext.MpLock);
        auto* r = RequestOf(TORV_CONTAINING_RECORD(head, Tirp, QueueLink));
        TorvGetLock(&r->vol->MpVolLock);
        IodoneUp(r);
        TorvIodone(r->tirp);
        TorvGetLock(&ext.MpLock);
    }
    TorvPutLock(&ext.MpLock);
}

}  // namespace MP_NS
