// Completion and retry: the Done of every request sent down a path, the one place where a
// request is finished, the queue-full suspend of a volume whose array is busy, and the retry of
// a failed request, which retests the path and moves the LUN to the other SP when no path to
// the owner is left.
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_QFULL_US 1000000ull
#define MP_UNIT_ATTENTION_RESENDS 4
#define MP_QUICK_RETRIES 2u

static void MpQfullTimeout(void* arg);

// The counters the send raised come down. Volume lock held.
static void MpLowerLoad(MpTirp* r) {
    MpVol* vol = r->vol;
    MpDevice* path = r->path;
    path->outstanding--;
    vol->outstanding--;
    path->completed++;
    if (path->outstanding == 0 && vol->waiters != 0) {
        TorvWakeup(&vol->cv);
    }
    MpBus* bus = r->sentBus;
    if (bus == nullptr) {
        return;
    }
    MpChangeBusLoad(r, -1);
    r->sentBus = nullptr;
}

static int MpIsBusyStatus(u32 scsiStatus) {
    return scsiStatus == MP_SCSI_TASK_SET_FULL || scsiStatus == MP_SCSI_BUSY;
}

static int MpIsUnitAttention(const TorvSCSIStatus* status) {
    return status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == MP_SCSI_CHECK_CONDITION &&
           status->SenseLength > 2 && (status->Sense[2] & 0x0F) == MP_SENSE_UNIT_ATTENTION;
}

// The queue-full wait of a volume runs from a busy answer until its timer finds the volume
// drained; it is one of the volume's callouts. When the timer cannot be armed the volume resumes
// at once rather than staying suspended for ever.
static void MpArmQfull(MpVol* vol) {
    if (MpTimerArm(&vol->qfullTimer, MP_QFULL_US, MpQfullTimeout, vol) == 1) {
        return;
    }
    TorvGetLock(&vol->MpVolLock);
    vol->suspend &= ~MP_SUSPEND_QUEUE_FULL;
    vol->qfullWait = 0;
    TorvPutLock(&vol->MpVolLock);
    MpQueueResume(vol);
    MpVolCalloutDone(vol);
}

static void MpQfullTimeout(void* arg) {
    MpVol* vol = static_cast<MpVol*>(arg);
    MpTimerUnlink(&vol->qfullTimer);
    TorvGetLock(&vol->MpVolLock);
    // Suspended by a later busy answer too, when the volume was opened again meanwhile.
    int suspended = (vol->suspend & MP_SUSPEND_QUEUE_FULL) != 0;
    int waitMore = suspended && vol->outstanding != 0;
    if (!waitMore) {
        vol->suspend &= ~MP_SUSPEND_QUEUE_FULL;
        vol->qfullWait = 0;
    }
    i32 owner = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    if (waitMore) {
        MpArmQfull(vol);
        return;
    }
    if (suspended) {
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "QFULL: Resumed Vol %s on SP%s", vol->name, MpSpText(owner));
        MpQueueResume(vol);
    }
    MpVolCalloutDone(vol);
}

// An attempt that the array answered busy does not count; the volume holds its requests until
// the array has drained them. Volume lock held, released; 0 (the request is kept).
static int MpQueueFull(MpTirp* r) {
    MpVol* vol = r->vol;
    r->nAttempts--;
    // It holds no path while it waits: a path that goes meanwhile is not kept from going.
    r->path = nullptr;
    int suspending = (vol->suspend & MP_SUSPEND_QUEUE_FULL) == 0;
    vol->suspend |= MP_SUSPEND_QUEUE_FULL;
    // One wait at a time: a wait still on resumes the volume when its timer runs.
    int arm = !vol->qfullWait;
    vol->qfullWait = 1;
    vol->callouts += arm;
    if (MpIsSync(r)) {
        r->queueFull = 1;  // its sender waits, then sends again itself
    } else {
        TorvEnqueue(&vol->suspended, &r->tirp->QueueLink);
    }
    i32 owner = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    if (suspending) {
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "QFULL: Suspended Vol %s on SP%s", vol->name, MpSpText(owner));
    }
    if (arm) {
        MpArmQfull(vol);
    }
    return 0;
}

// Whether the request's own command was refused (a snapshot deactivated or a clone
// synchronizing: 05/25/01), or another host holds the LUN: another path would answer the same.
static int MpIsNotPathError(MpTirp* r, const TorvSCSIStatus* status) {
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        return 0;
    }
    if (status->ScsiStatus == MP_SCSI_RESERVATION_CONFLICT) {
        return 1;
    }
    if (status->ScsiStatus != MP_SCSI_CHECK_CONDITION || status->SenseLength <= 7) {
        return 0;
    }
    u32 present = ULK_MIN(status->SenseLength, static_cast<u32>(status->Sense[7]) + 7u + 1u);
    if ((status->Sense[2] & 0x0F) != 0x05 || present <= 13 || status->Sense[12] != 0x25 || status->Sense[13] != 0x01) {
        return 0;
    }
    MP_TRACE(MP_LOG_IODONE_ON_FAILURE, VYRE_LOG_WARNING, nullptr,
             "I/O failed, 05/25/xx sense data, snap deactivated or clone synchronizing. Clear the FS cache on %s",
             r->vol->name);
    return 1;
}

// The failed path, held by the request, goes back. Volume lock held.
static void MpDropHeldPath(MpTirp* r) {
    if (r->heldPath) {
        r->heldPath = 0;
        MpReleasePathLocked(r->path);
    }
}

// Finishes the request, unless a paging request is to be kept: then it is parked. Volume lock
// held, released; 1 finished.
static int MpFinishOrPark(MpTirp* r) {
    MpDropHeldPath(r);
    if (MpTirpIsNotDone(r)) {
        TorvPutLock(&r->vol->MpVolLock);
        MpParkRequest(r);
        return 0;
    }
    MpmIodoneUp(r);
    return 1;
}

// An attempt succeeded, or failed for the request itself, on a request sent on every path: the
// next path, or the end. Volume lock held, released.
static int MpEveryPathNext(MpTirp* r) {
    MpDevice* failed = r->path;
    MpDevice* next = MpChoosePath(r, 0);
    r->path = failed;
    if (next == nullptr) {
        MpDropHeldPath(r);
        MpmIodoneUp(r);
        return 1;
    }
    if (MpIsSync(r)) {
        TorvPutLock(&r->vol->MpVolLock);
        return 0;
    }
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_ASYNC_IO], &r->tirp->DaemonEntry, MpAsyncIoCallout, r);
    TorvPutLock(&r->vol->MpVolLock);
    return 0;
}

static void MpTestDaemonThunk(void* arg) {
    MpTirp* r = static_cast<MpTirp*>(arg);
    int sync = MpIsSync(r);
    if (MpmTestDaemonCallout(r) == 1 && !sync) {
        TorvIodone(r->tirp);
    }
}

void MpQueueTestDaemon(MpTirp* r) {
    TorvDaemon* daemon = &MpExt.daemons[MP_DAEMON_TEST];
    if (r->path != nullptr && r->path->array != nullptr) {
        daemon = &r->path->array->testDaemon;
    }
    TorvEnqueueForDaemon(daemon, &r->tirp->DaemonEntry, MpTestDaemonThunk, r);
    TorvPutLock(&r->vol->MpVolLock);
}

// A request that has never been sent gets a path to hold, so that its retry runs on that path's
// array daemon: one to the owner when it must reach the owner. Volume lock held.
static void MpHoldSomePath(MpTirp* r) {
    MpVol* vol = r->vol;
    MpDevice* any = nullptr;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->killed || path->native == nullptr) {
            continue;
        }
        if (!vol->ownerKnown || r->anySp || path->groupMember == vol->activeGroup) {
            any = path;
            break;
        }
        any = any != nullptr ? any : path;
    }
    if (any != nullptr) {
        MpHoldPathLocked(any);
        r->path = any;
        r->heldPath = 1;
        r->pathOnlyHeld = 1;
    }
}

// The attempt failed: where the request goes next. Volume lock held, released.
static int MpNextTry(MpTirp* r) {
    if (MpIsSync(r)) {
        TorvPutLock(&r->vol->MpVolLock);
        return 0;  // its sender runs the test daemon's retry itself
    }
    if (r->nAttempts < MP_QUICK_RETRIES && r->path != nullptr && !r->firstPassDone) {
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_ASYNC_IO], &r->tirp->DaemonEntry, MpAsyncIoCallout, r);
        TorvPutLock(&r->vol->MpVolLock);
        return 0;
    }
    if (!r->notPaging) {
        MP_TRACE(MP_LOG_IODONE_ON_FAILURE, VYRE_LOG_WARNING, nullptr, "Deadlock potential!");
    }
    if (r->path == nullptr) {
        MpHoldSomePath(r);
    }
    MpQueueTestDaemon(r);
    return 0;
}

int MpmIodone(Tirp* request) {
    MpTirp* r = MpTirpOf(request);
    MpVol* vol = r->vol;
    MpDevice* path = r->path;
    TorvGetLock(&vol->MpVolLock);
    int succeeded = 0;
    int unitAttention = 0;
    TorvSCSIStatus status = {};
    if (path != nullptr && !r->heldPath) {
        succeeded = TorvTirpSucceeded(request);
        MP_TRACE(MP_LOG_IODONE, VYRE_LOG_TRACE, nullptr, MP_NAME("Iodone pTirp %x pMpTirp %x bSuccess %d."),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(request)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(r)), succeeded);
        MpLowerLoad(r);
        if (!succeeded) {
            TorvGetSCSIStatus(request, &status);
#if MP_PROFILE_ARRAY_MODULES
            if (r->everyPath && r->gateWriter) {  // one send of a host registration
                MP_TRACE(MP_LOG_SCSI_ERROR, VYRE_LOG_INFO, nullptr,
                         "MpapDispatchDown: Register/Unregister failed\n"
                         "                                             pStatus->cmdStatus is 0x%x\n"
                         "                                             pStatus->scsiStatus is 0x%x\n",
                         static_cast<unsigned>(status.CmdStatus), static_cast<unsigned>(status.ScsiStatus));
            }
#endif
            if ((status.CmdStatus == TORV_CMD_COMPLETED && MpIsBusyStatus(status.ScsiStatus)) ||
                (vol->suspend & MP_SUSPEND_QUEUE_FULL) != 0) {
                return MpQueueFull(r);
            }
        }
        if (succeeded && !r->everyPath) {
            if (r->keepResult) {
                MpSaveHostResult(request, &r->savedResult);
                r->restoreResult = 1;
            }
            MpmIodoneUp(r);
            return 1;
        }
        MpHoldPathLocked(path);
        r->heldPath = 1;
        r->pathOnlyHeld = 0;
    }
    if (r->firstFailure == 0) {
        r->firstFailure = UlkPlatformGetTime();
    }
    if (path != nullptr && !r->pathOnlyHeld) {
        // A unit attention (a reset, a changed mode) is reported once per nexus: the path is
        // not at fault, and the request is sent again as if it had not been tried.
        unitAttention = !succeeded && MpIsUnitAttention(&status) && r->unitAttentions++ < MP_UNIT_ATTENTION_RESENDS;
        if (!unitAttention) {
            MpMaskSet(&r->tried, path->index);
        }
        r->bNotPathError = request->Kind == TIRP_KIND_HOST && !succeeded && MpIsNotPathError(r, &status);
        if (succeeded || r->bNotPathError) {
            MpMaskSet(&r->done, path->index);
        }
        r->lastFailed = !succeeded && !unitAttention;
    }
    if (succeeded || (r->bNotPathError && r->everyPath)) {
        if (succeeded && r->keepResult) {
            MpSaveHostResult(request, &r->savedResult);
            r->restoreResult = 1;
        }
        return MpEveryPathNext(r);
    }
    if (path != nullptr && r->lastFailed) {
        MP_TRACE(MP_LOG_IODONE, VYRE_LOG_TRACE, nullptr, MP_NAME("Iodone error path instance %x."), path->index);
        if (r->bNotPathError) {
            MP_TRACE(MP_LOG_IODONE_ON_FAILURE, VYRE_LOG_TRACE, nullptr, "bNotPathError, TorvTirpSucceeded(pTirp)==FALSE");
            MpDropHeldPath(r);
            MpmIodoneUp(r);
            return 1;
        }
        if (!r->pathRetried && !path->dead) {
            MpSetPathDeferred(path, 1);
        }
        if (r->pathRetried || (r->noRetest && r->firstPassDone)) {
            // It failed again on the path that had just passed its retest.
            MP_TRACE(MP_LOG_IODONE_ON_FAILURE, VYRE_LOG_TRACE, nullptr, "IodoneOnFailure.");
            return MpFinishOrPark(r);
        }
    }
    return MpNextTry(r);
}

void MpmIodoneNoRetry(MpTirp* r) {
    TorvGetLock(&r->vol->MpVolLock);
    if (r->path != nullptr && !r->heldPath) {
        MpLowerLoad(r);
    }
    MpmIodoneUp(r);
}

// ---- The quick retry ----------------------------------------------------------------------------
void MpAsyncIoCallout(void* arg) {
    MpTirp* r = static_cast<MpTirp*>(arg);
    MpVol* vol = r->vol;
    MpForkSetAssignment(r);
    TorvGetLock(&vol->MpVolLock);
    if (vol->suspend != 0) {
        MpDropHeldPath(r);
        TorvEnqueue(&vol->suspended, &r->tirp->QueueLink);
        TorvPutLock(&vol->MpVolLock);
        return;
    }
    MpDevice* failed = r->heldPath ? r->path : nullptr;
    if (MpRechoosePath(r) == nullptr) {
        r->path = failed;  // the test daemon starts from the failed path
        MpQueueTestDaemon(r);
        return;
    }
    if (failed != nullptr) {
        r->heldPath = 0;
        MpReleasePathLocked(failed);
    }
    MpDispatchDown(r);
}

void MpmIodoneUp(MpTirp* r) {
    Tirp* request = r->tirp;
    MpVol* vol = r->vol;
    MpDevice* arrival = r->arrival;
    MpSetFinalOutcome(request, &r->restoreResult, r->savedResult, r->nAttempts, r);
    if (!TorvTirpSucceeded(request)) {
        vol->errors++;
    }
    if (r->heldPath) {
        r->heldPath = 0;
        MpReleasePathLocked(r->path);
    }
    if (--arrival->arrivals == 0 && vol->waiters != 0) {
        TorvWakeup(&vol->cv);
    }
    TorvPutLock(&vol->MpVolLock);
    MpLeaveGate(r);
    MpFreeRequestExtras(&r->pagingSince, &r->prOutList);
}

void MpLeaveGate(MpTirp* r) {
    if (r->gateHeld) {
        r->gateHeld = 0;
        if (r->gateWriter) {
            MpRWSemaReleaseWriter(r->vol->gate);
        } else {
            MpRWSemaReleaseReader(r->vol->gate);
        }
    }
}

}  // namespace MP_NS
