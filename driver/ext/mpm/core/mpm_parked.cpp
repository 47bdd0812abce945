// Parked paging requests: a failed paging request of a device that carries a paging file is not
// failed while its paging time-out runs; it waits on the not-done queue and the periodic
// callout sends it again once it has waited the not-done wait. A parked request holds no volume
// gate: a path removal or a registration of its volume is not held up for the whole wait.
#include "mp_paging.h"
#include "mp_parked.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

extern u32 MpPagingIoTimeout;
extern u32 MpNotDoneWait;
extern u32 MpPagingRetry;

#define MP_NS_PER_S 1000000000ull

int MpTirpIsNotDone(MpTirp* r) {
    if (MpIsSync(r) || MpPagingRetry == 0 || MpStopping()) {
        return 0;
    }
    if (r->vol->unbound) {
        VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "Lun Unbound, I/O not retried");
        return 0;
    }
    const TorvDev* arrival = r->arrival->pathDevice != nullptr ? r->arrival->pathDevice : r->arrival->device;
    MpPagingView view = {arrival, &r->pagingSince, MpPagingIoTimeout, r, MP_EVT_TRACE};
    return MpPagingKeepsRequest(r->tirp, &view);
}

void MpParkRequest(MpTirp* r) {
    TorvGetLock(&r->vol->MpVolLock);
    for (u32 i = 0; i < MP_PATH_BITMAP_BYTES; i++) {
        r->tried.bytes[i] &= r->done.bytes[i];
    }
    r->firstFailure = UlkPlatformGetTime();
    r->path = nullptr;
    TorvPutLock(&r->vol->MpVolLock);
    MpLeaveGate(r);
    TorvGetLock(&MpExt.MpLock);
    TorvEnqueue(&MpExt.notDone, &r->tirp->QueueLink);
    TorvPutLock(&MpExt.MpLock);
}

static MpTirp* MpParkedOf(TorvQueueLink* link) { return MpTirpOf(TORV_CONTAINING_RECORD(link, Tirp, QueueLink)); }

void MpResendParkedRequests(void) {
    u64 now = UlkPlatformGetTime();
    TorvGetLock(&MpExt.MpLock);
    // Parked in time order: the head has waited longest.
    while (TorvQueueLink* head = TorvQueueHead(&MpExt.notDone)) {
        MpTirp* r = MpParkedOf(head);
        if (now - r->firstFailure <= static_cast<u64>(MpNotDoneWait) * MP_NS_PER_S) {
            break;
        }
        TorvDequeueLe(&MpExt.notDone, head);
        TorvPutLock(&MpExt.MpLock);
        MpQueueDispatch(r);  // takes the gate again, then a path
        TorvGetLock(&MpExt.MpLock);
    }
    TorvPutLock(&MpExt.MpLock);
}

void MpFailSuspendedRequests(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    while (TorvQueueLink* link = TorvDequeue(&vol->suspended)) {
        MpTirp* r = MpParkedOf(link);
        r->path = nullptr;
        MpmIodoneUp(r);
        TorvIodone(r->tirp);
        TorvGetLock(&vol->MpVolLock);
    }
    TorvPutLock(&vol->MpVolLock);
}

void MpFailParkedRequests(void) { MpFailParkedOf<MpTirpOf, MpmIodoneUp>(MpExt); }

// ---- Requests that stepped out for path removals -------------------------------------------
// They wait here rather than on the gate or a daemon: a removal that drains a path of its
// attempts holds no gate yet, so they would only run round again.
int MpPathsGoing(void) { return __atomic_load_n(&MpExt.pathsGoing, __ATOMIC_SEQ_CST) != 0; }

void MpPathGoingBegin(void) {
    __atomic_add_fetch(&MpExt.pathsGoing, 1, __ATOMIC_SEQ_CST);
    MpWakeDelays();
}

void MpPathGoingEnd(void) {
    TorvQueue waiting;
    TorvInitializeQueue(&waiting);
    TorvGetLock(&MpExt.MpLock);
    if (__atomic_sub_fetch(&MpExt.pathsGoing, 1, __ATOMIC_SEQ_CST) == 0) {
        while (TorvQueueLink* link = TorvDequeue(&MpExt.goingWaiters)) {
            TorvEnqueue(&waiting, link);
        }
    }
    TorvPutLock(&MpExt.MpLock);
    while (TorvQueueLink* link = TorvDequeue(&waiting)) {
        MpQueueDispatch(MpParkedOf(link));
    }
}

int MpWaitPathsGone(MpTirp* r) {
    TorvGetLock(&MpExt.MpLock);
    int going = MpPathsGoing();
    if (going) {
        TorvEnqueue(&MpExt.goingWaiters, &r->tirp->QueueLink);
    }
    TorvPutLock(&MpExt.MpLock);
    return going;
}

}  // namespace MP_NS
