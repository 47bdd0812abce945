// Completion and retry: the Done of every request sent down a path, the one place where a
// request is finished, the quick retry, and the parking of failed paging requests until the
// periodic re-send.
#include "mp_core.h"
#include "mp_parked.h"

namespace MP_NS {

static i32 MpBlocks(const MpTirp* r) {
    return r->xferBytes >> 9;
}

// The bus's share of a completion: its load comes down by what the send raised. The bus
// counters are atomics read one by one by every choice, as at the send: neither the bus lock
// nor the volume lock is needed.
[[gnu::always_inline]] static inline void MpLowerBusLoad(MpTirp* r) {
    MpBus* bus = r->sentBus;
    if (bus == nullptr) {
        return;
    }
    // Cleared so that a retry on a path without a bus lowers nothing twice.
    r->sentBus = nullptr;
    if (r->weight != 0) {
        __atomic_sub_fetch(&r->vol->busPending[bus->busInstance & (MP_MAX_BUSPORTS - 1)], static_cast<i32>(r->weight),
                           __ATOMIC_RELAXED);
        __atomic_sub_fetch(&bus->pendingWeight, r->weight, __ATOMIC_RELAXED);
    }
    __atomic_sub_fetch(&bus->outstanding, 1u, __ATOMIC_RELAXED);
    __atomic_sub_fetch(r->isRead ? &bus->readBlocks : &bus->writeBlocks, static_cast<u32>(MpBlocks(r)),
                       __ATOMIC_RELAXED);
}

// Without the volume lock the wake-up takes it, so that it cannot fall between a drainer's look
// and its sleep.
static void MpWakeDrainers(MpVol* vol, int locked) {
    if (locked) {
        TorvWakeup(&vol->cv);
        return;
    }
    TorvGetLock(&vol->MpVolLock);
    TorvWakeup(&vol->cv);
    TorvPutLock(&vol->MpVolLock);
}

// The drain raises the volume's waiters before it reads its counts, and this reads them after the
// change: one of the two sees the other.
void MpDrainCountDown(MpVol* vol, MpAtomicCount* count, int locked) {
    if (--*count != 0 || vol->waiters == 0) {
        return;
    }
    MpWakeDrainers(vol, locked);
}

// The path's share of a completion; the path's success counts change before its outstanding
// count, the last thing of the path this touches (its drain may end on that change).
static void MpLowerPathLoad(MpTirp* r, int succeeded, int locked) {
    MpDevice* path = r->path;
    if (succeeded) {
        path->pathDone++;
        path->pathBlocks += static_cast<u32>(MpBlocks(r));
    }
    MpDrainCountDown(r->vol, &path->outstanding, locked);
}

// The counter step of a completion: the path's and the bus's load come down by what the send
// raised. Volume lock held.
void MpLowerLoad(MpTirp* r, int succeeded) {
    MpLowerBusLoad(r);
    MpLowerPathLoad(r, succeeded, 1);
}

// What classification of a host request left to free, with no lock held.
static void MpFreeExtras(MpTirp* r) {
    if (r->tirp->Kind == TIRP_KIND_HOST) {
        MpPlatformHooks.pMpPlatformFreeExtras(r);
    }
}

// The arrival record's share of a finished request; its arrivals count last, as for a path.
static void MpCountArrivalDone(MpTirp* r, int locked) {
    MpDevice* arrival = r->arrival;
    arrival->arrivalsDone++;
    arrival->arrivalBlocks += static_cast<u32>(MpBlocks(r));
    // Removal of the arrival device waits for its arrivals as well.
    MpDrainCountDown(r->vol, &arrival->arrivals, locked);
}

// A success that changes nothing but counters: sent, no saved outcome to restore, no weight
// (the volume's slot and the bus's weight come down together under the lock), no chain.
static int MpSucceedsWithoutLock(const MpTirp* r) {
#if MP_PROFILE_CHAIN_TAGS
    if (r->tag != nullptr) {
        return 0;
    }
#endif
    return r->everyPath == 0 && r->restoreResult == 0 && r->nAttempts != 0 && r->weight == 0;
}

// The finish of such a success with no lock: every count it changes is atomic, and the arrival
// device, open in the base until this Done returns, keeps the arrival record and the volume.
static void MpFinishSuccessUnlocked(MpTirp* r) {
    MpLowerBusLoad(r);
    MpLowerPathLoad(r, 1, 0);
    MpCountArrivalDone(r, 0);
    MpFreeExtras(r);
}

static void MpFinishUp(MpTirp* r, int succeeded);

// Hands a failed request to the daemon that retries it. Volume lock held; released.
static void MpQueueRetry(MpTirp* r) {
    MpVol* vol = r->vol;
    Tirp* request = r->tirp;
    if (r->nAttempts < MP_QUICK_RETRIES && r->path != nullptr && r->inTestDaemon == 0) {
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_ASYNC_IO], &request->DaemonEntry, MpAsyncIoCallout, r);
    } else {
        if (r->notPaging == 0) {
            MP_TRACE(MP_LOG_IODONE_RETRY, VYRE_LOG_WARNING, nullptr, "Deadlock potential!");
        }
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_TEST], &request->DaemonEntry, MpTestDaemonThunk, r);
    }
    // The daemon may already be waiting for this lock; r is its own from here on.
    TorvPutLock(&vol->MpVolLock);
}

// The request failed again on the path that had just passed its retest: 1 when it is finished,
// 0 when the paging rule keeps it.
static int MpFailsAfterRetest(MpTirp* r) {
    MP_TRACE(MP_LOG_IODONE_RETRY, VYRE_LOG_TRACE, nullptr, "IodoneOnFailure.");
    if (r->tirp->SyncSema != nullptr || MpPagingRetry == 0 || MpTirpIsNotDone(r) == 0) {
        return 1;
    }
    MP_TRACE(MP_LOG_IODONE_RETRY, VYRE_LOG_WARNING, nullptr, MP_NAME("Iodone: TirpIsNotDone."));
    return 0;
}

int MpIodone(Tirp* request) {
    MpTirp* r = MpTirpOf(request);
    MpVol* vol = r->vol;
    MpDevice* path = r->path;
    // The request is this call's alone: its outcome and its bus's counters need no volume lock.
    // A weight stays under it: the volume's choices read its slot and the bus's weight together.
    int succeeded = path != nullptr && TorvTirpSucceeded(request);
    if (succeeded && MpSucceedsWithoutLock(r)) {
        MpFinishSuccessUnlocked(r);
        return 1;
    }
    if (r->weight == 0) {
        MpLowerBusLoad(r);
    }
    TorvGetLock(&vol->MpVolLock);
    if (path != nullptr) {
        MpLowerLoad(r, succeeded);
        if (succeeded && r->everyPath == 0) {
            // Sent, and with no saved outcome to restore: the outcome just read is the final one.
            if (r->restoreResult == 0 && r->nAttempts != 0) {
                MpFinishUp(r, 1);
            } else {
                MpIodoneUp(r);
            }
            return 1;
        }
        MpTakeHoldLocked(path);
    }
    if (r->firstFailure == 0) {
        r->firstFailure = MpNowSeconds();
    }
    if (path != nullptr) {
        r->tried |= 1ull << path->index;
        r->bNotPathError = 0;
        if (!succeeded) {
            MP_TRACE(MP_LOG_IODONE_ERROR, VYRE_LOG_INFO, nullptr, MP_NAME("Iodone error."));
            if (r->retrySamePath == 0) {
                if (path->dead == 0) {
                    MpSetPathDeferred(path, 1);
                }
            } else if (MpFailsAfterRetest(r)) {
                MpDrainCountDownLocked(vol, &path->holds);
                MpIodoneUp(r);
                return 1;
            }
        } else if (r->keepResult) {
            // The save hook may look at the host request at length; not under the lock.
            TorvPutLock(&vol->MpVolLock);
            MpPlatformHooks.pMpPlatformUpdateSavedResult(r);
            TorvGetLock(&vol->MpVolLock);
            r->restoreResult = 1;
        }
    }
    if (request->SyncSema != nullptr) {
        TorvPutLock(&vol->MpVolLock);
        return 0;  // the sender's own thread goes on with the retry
    }
    MpQueueRetry(r);
    return 0;
}

// The error counts of a request that failed, on its arrival record and its volume.
static void MpCountFailure(MpTirp* r, int sync) {
    MpDevice* arrival = r->arrival;
    MpVol* vol = r->vol;
    arrival->errors++;
    vol->errors++;
    if (!sync) {
        arrival->errorsAsync++;
        vol->errorsAsync++;
        if (r->xferBytes >= 512 && r->isRead == 0) {
            arrival->writeErrors++;
            vol->writeErrors++;
        }
    }
    MP_TRACE(MP_LOG_IODONE_UP, VYRE_LOG_TRACE, nullptr, MP_NAME("IodoneUp nAttempts %d."), static_cast<int>(r->nAttempts));
}

// The finish of MpIodoneUp once the request's final outcome is known. Volume lock held; released.
static void MpFinishUp(MpTirp* r, int succeeded) {
    Tirp* request = r->tirp;
    MpVol* vol = r->vol;
    if (!succeeded) {
        MpCountFailure(r, request->SyncSema != nullptr);
    }
#if MP_PROFILE_CHAIN_TAGS
    if (r->tag != nullptr) {
        TorvPutLock(&vol->MpVolLock);
        MpChainTagFinish(r);
        TorvGetLock(&vol->MpVolLock);
    }
#endif
    MpCountArrivalDone(r, 1);
    TorvPutLock(&vol->MpVolLock);
    MpFreeExtras(r);
}

void MpIodoneUp(MpTirp* r) {
    Tirp* request = r->tirp;
    if (r->restoreResult) {
        r->restoreResult = 0;
        MpPlatformHooks.pMpPlatformRestoreSavedResult(r);
    } else if (r->nAttempts == 0) {
        if (r->succeedUnsent) {
            TorvSucceedTirp(request);
        } else {
            TorvFailTirp(request);
        }
    }
    MpFinishUp(r, TorvTirpSucceeded(request));
}

void MpAsyncIoCallout(void* arg) {
    MpTirp* r = static_cast<MpTirp*>(arg);
    TorvGetLock(&r->vol->MpVolLock);
    MpDrainCountDownLocked(r->vol, &r->path->holds);
    MpChoosePath(r);  // the paths already tried stay out
    MpDispatchDown(r);
}

void MpTransferStatus(Tirp* host, Tirp* internal) {
    if (host == internal) {
        return;
    }
    if (MpExt.pTransferStatus != nullptr) {
        MpExt.pTransferStatus(host, internal);
    } else if (TorvTirpSucceeded(internal)) {
        TorvSucceedTirp(host);
    } else {
        TorvFailTirp(host);
    }
}

// ---- Parked requests ---------------------------------------------------------------------------
int MpParkRequest(MpTirp* r) {
    r->tried = 0;
    r->firstFailure = MpNowSeconds();
    TorvGetLock(&MpExt.MpLock);
    int parked = MpArmPeriodicLocked(MpExt.periodicArmInterval) == 0;
    if (parked) {
        TorvEnqueue(&MpExt.notDone, &r->tirp->QueueLink);
    }
    TorvPutLock(&MpExt.MpLock);
    return parked;
}

static MpTirp* MpParkedOf(TorvQueueLink* link) {
    return MpTirpOf(TORV_CONTAINING_RECORD(link, Tirp, QueueLink));
}

void MpResendParkedRequests(void) {
    TorvGetLock(&MpExt.MpLock);
    // Requests are parked in time order, so the head is the one that has waited longest.
    while (TorvQueueLink* head = TorvQueueHead(&MpExt.notDone)) {
        MpTirp* r = MpParkedOf(head);
        if (MpNowSeconds() - r->firstFailure <= MpNotDoneWait) {
            break;
        }
        TorvDequeueLe(&MpExt.notDone, head);
        TorvPutLock(&MpExt.MpLock);
        // No path is chosen here: the request goes through the test daemon once more, which
        // restores the volume's paths before it chooses.
        TorvGetLock(&r->vol->MpVolLock);
        MpDispatchDown(r);
        TorvGetLock(&MpExt.MpLock);
    }
    TorvPutLock(&MpExt.MpLock);
}

void MpFailParkedRequests(void) { MpFailParkedOf<MpTirpOf, MpIodoneUp>(MpExt); }

}  // namespace MP_NS
