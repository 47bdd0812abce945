// Completion and retry: the Done of every request sent down a path, the one place where a
// request is finished, the queue-full suspend of a volume whose array is busy, and the retry of
// a failed request, which retests the path and moves the LUN to the other SP when no path to
// the owner is left.
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_QFULL_US 1000000ull
#define MP_UNIT_ATTENTION_RESENDS 4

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

// A failure that is the request's own, not the path's: another path would answer the same.
static int MpIsNotPathError(const TorvSCSIStatus* status) {
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        return 0;
    }
    if (status->ScsiStatus == MP_SCSI_RESERVATION_CONFLICT) {
        return 1;
    }
    if (status->ScsiStatus != MP_SCSI_CHECK_CONDITION || status->SenseLength <= 2) {
        return 0;
    }
    u8 key = status->Sense[2] & 0x0F;
    return key != MP_SENSE_NOT_READY && key != MP_SENSE_UNIT_ATTENTION && key != MP_SENSE_ABORTED_COMMAND;
}

// The volume's queue-full timer; when it cannot be armed the volume resumes at once rather than
// staying suspended for ever.
static void MpArmQfull(MpVol* vol) {
    if (MpTimerArm(&vol->qfullTimer, MP_QFULL_US, MpQfullTimeout, vol) == 1) {
        return;
    }
    TorvGetLock(&vol->MpVolLock);
    vol->suspend &= ~MP_SUSPEND_QUEUE_FULL;
    TorvPutLock(&vol->MpVolLock);
    MpQueueResume(vol);
}

static void MpQfullTimeout(void* arg) {
    MpVol* vol = static_cast<MpVol*>(arg);
    MpTimerUnlink(&vol->qfullTimer);
    TorvGetLock(&vol->MpVolLock);
    int suspended = (vol->suspend & MP_SUSPEND_QUEUE_FULL) != 0;
    int drained = vol->outstanding == 0;
    if (suspended && drained) {
        vol->suspend &= ~MP_SUSPEND_QUEUE_FULL;
    }
    i32 owner = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    if (suspended && drained) {
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "QFULL: Resumed Vol %s on SP%s", vol->name, MpSpText(owner));
        MpQueueResume(vol);
    } else if (suspended) {
        MpArmQfull(vol);
    }
}

// An attempt that the array answered busy does not count; the volume holds its requests until
// the array has drained them. Volume lock held, released; 0 (the request is kept).
static int MpQueueFull(MpTirp* r) {
    MpVol* vol = r->vol;
    r->nAttempts--;
    MpHoldPathLocked(r->path);
    r->heldPath = 1;
    int arm = (vol->suspend & MP_SUSPEND_QUEUE_FULL) == 0;
    vol->suspend |= MP_SUSPEND_QUEUE_FULL;
    if (MpIsSync(r)) {
        r->queueFull = 1;  // its sender waits, then sends again itself
    } else {
        TorvEnqueue(&vol->suspended, &r->tirp->QueueLink);
    }
    i32 owner = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    if (arm) {
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "QFULL: Suspended Vol %s on SP%s", vol->name, MpSpText(owner));
        MpArmQfull(vol);
    }
    return 0;
}

static void MpRetryThunk(void* arg) { MpRetryRequest(static_cast<MpTirp*>(arg)); }

// Hands the request to its array's test daemon for the retry. Volume lock held, released.
static int MpQueueRetry(MpTirp* r) {
    TorvDaemon* daemon = &MpExt.daemons[MP_DAEMON_TEST];
    if (r->path != nullptr && r->path->array != nullptr) {
        daemon = &r->path->array->testDaemon;
    }
    TorvEnqueueForDaemon(daemon, &r->tirp->DaemonEntry, MpRetryThunk, r);
    TorvPutLock(&r->vol->MpVolLock);
    return 0;
}

int MpmIodone(Tirp* request) {
    MpTirp* r = MpTirpOf(request);
    MpVol* vol = r->vol;
    MpDevice* path = r->path;
    TorvGetLock(&vol->MpVolLock);
    int succeeded = 0;
    if (path != nullptr) {
        succeeded = TorvTirpSucceeded(request);
        MP_TRACE(MP_LOG_IODONE, VYRE_LOG_TRACE, nullptr, MP_NAME("Iodone pTirp %x pMpTirp %x bSuccess %d."),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(request)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(r)), succeeded);
        MpLowerLoad(r);
        TorvSCSIStatus status = {};
        if (!succeeded) {
            TorvGetSCSIStatus(request, &status);
            if ((status.CmdStatus == TORV_CMD_COMPLETED && MpIsBusyStatus(status.ScsiStatus)) ||
                (vol->suspend & MP_SUSPEND_QUEUE_FULL) != 0) {
                return MpQueueFull(r);
            }
        }
        // A unit attention (a reset, a changed mode) is reported once per nexus: the path is
        // not at fault, and the request is sent again as if it had not been tried.
        int unitAttention = !succeeded && MpIsUnitAttention(&status) && r->unitAttentions++ < MP_UNIT_ATTENTION_RESENDS;
        if (!unitAttention) {
            MpMaskSet(&r->tried, path->index);
        }
        int ownOutcome = succeeded || MpIsNotPathError(&status);
        if (ownOutcome) {
            MpMaskSet(&r->done, path->index);
        }
        if (succeeded && r->keepResult) {
            MpSaveHostResult(request, &r->savedResult);
            r->restoreResult = 1;
        }
        if ((succeeded && !r->everyPath) || (!succeeded && ownOutcome)) {
            MpmIodoneUp(r);
            return 1;
        }
        MpHoldPathLocked(path);
        r->heldPath = 1;
        r->lastFailed = !succeeded && !unitAttention;
    } else if (r->firstPassDone || r->everyPath) {
        MpmIodoneUp(r);  // nothing left to send it to
        return 1;
    }
    if (!succeeded && r->firstFailure == 0) {
        r->firstFailure = UlkPlatformGetTime();
    }
    if (MpIsSync(r)) {
        TorvPutLock(&vol->MpVolLock);
        return 0;
    }
    return MpQueueRetry(r);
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
    if (r->gateHeld) {
        r->gateHeld = 0;
        if (r->gateWriter) {
            MpRWSemaReleaseWriter(vol->gate);
        } else {
            MpRWSemaReleaseReader(vol->gate);
        }
    }
    MpFreeRequestExtras(&r->pagingSince, &r->prOutList);
}

// ---- Retry ------------------------------------------------------------------------------------
// No path to the owner is left for the request: the LUN moves to a live path of the other SP,
// once per request.
static void MpTrespassFor(MpTirp* r) {
    MpVol* vol = r->vol;
    TorvGetLock(&vol->MpVolLock);
    i32 owner = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    MpDevice* other = MpFindOtherGroupPath(vol, owner);
    if (other == nullptr) {
        MpReactiveAutoRestore(r, MP_RESTORE_OTHER_SP | MP_RESTORE_FIRST_ALIVE, owner, vol);
        other = MpFindOtherGroupPath(vol, owner);
    }
    if (other == nullptr) {
        return;
    }
    TorvGetSema(&vol->swapSema);
    TorvGetLock(&vol->MpVolLock);
    int unchanged = vol->activeGroup == owner;
    TorvPutLock(&vol->MpVolLock);
    if (!unchanged) {
        MpReleasePathHold(other);  // another request or test moved it meanwhile
    } else if (MpTrespassVol(other)) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRESPASSED, nullptr, "Trespassed volume %s to SP%s",
                     vol->name, MpSpText(MpOwnerNow(vol)));
    }
    TorvPutSema(&vol->swapSema);
}

void MpRetryRequest(MpTirp* r) {
    MpVol* vol = r->vol;
    if (r->queueFull) {
        r->queueFull = 0;
        MpDelay(1);
    } else if (r->heldPath && r->lastFailed && !r->noRetest) {
        MpmTestPath(r->path, vol, 0, r);
    }
    TorvGetLock(&vol->MpVolLock);
    MpDevice* held = r->heldPath ? r->path : nullptr;
    r->firstPassDone = 1;
    if (MpRechoosePath(r) == nullptr && !r->anySp && !r->pathSwitched && vol->ownerKnown) {
        r->pathSwitched = 1;
        TorvPutLock(&vol->MpVolLock);
        MpTrespassFor(r);
        TorvGetLock(&vol->MpVolLock);
        MpRechoosePath(r);
    }
    if (held != nullptr) {
        r->heldPath = 0;
        MpReleasePathLocked(held);
    }
    MpDispatchDown(r);
}

}  // namespace MP_NS
