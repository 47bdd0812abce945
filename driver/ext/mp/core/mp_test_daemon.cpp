// The test daemon: a request that failed more than the quick retries allow retests the path
// it failed on, restores the volume's other paths when none is left, and is sent again, parked
// or failed upward.
#include "mp_core.h"

namespace MP_NS {

void MpTestDaemonThunk(void* arg) {
    MpTestDaemonCallout(static_cast<MpTirp*>(arg));
}

static int MpAnyPathAlive(const MpVol* vol) {
    for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->dead == 0) {
            return 1;
        }
    }
    return 0;
}

// Sends the request again, down the path just chosen; the hold taken on the failed path at its
// completion goes. Volume lock held; released.
static int MpResend(MpTirp* r, MpDevice* failed) {
    if (failed != nullptr) {
        MpDrainCountDownLocked(r->vol, &failed->holds);
    }
    return MpDispatchDown(r);
}

// The failed path passed a retest: the request goes down it once more. 1 when it did.
static int MpRetrySamePath(MpTirp* r, MpDevice* failed) {
    MpVol* vol = r->vol;
    TorvGetLock(&vol->MpVolLock);
    int retest = r->noRetest == 0 && MpPathUsable(failed, r);
    TorvPutLock(&vol->MpVolLock);
    if (!retest || TorvTirpSucceeded(r->tirp)) {
        return 0;
    }
    if (MpTestPath(failed, vol, 0) != 0) {
        return 0;
    }
    TorvGetLock(&vol->MpVolLock);
    if (!MpPathUsable(failed, r)) {
        TorvPutLock(&vol->MpVolLock);
        return 0;
    }
    r->retrySamePath = 1;
    r->path = failed;
    return 1;
}

#if MP_PROFILE_ALL_DEAD_NEEDS_ALIVE
static int MpAnyPathSeenAlive(const MpVol* vol) {
    for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->seenAlive != 0) {
            return 1;
        }
    }
    return 0;
}
#endif

// No live path is left to the volume: say so once, until a path comes back. Volume lock held.
static void MpNoteAllPathsDead(MpTirp* r) {
    MpVol* vol = r->vol;
    if (MpAnyPathAlive(vol) || vol->allPathsDead) {
        return;
    }
    int raise = (vol->mode.logFlags & MP_VOL_LOG_ERROR) != 0;
#if MP_PROFILE_ALL_DEAD_NEEDS_ALIVE
    raise = raise && MpAnyPathSeenAlive(vol);
#endif
    if (raise) {
        char text[MP_VOL_TEXT_SIZE];
        MpForkHooks.pMpVolText(vol, text);
        VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_ALL_PATHS_DEAD, r->tirp, "All paths to %s are dead.", text);
    }
    vol->allPathsDead = 1;
}

// No path took the request: park it, or finish it. 1 when finished.
static int MpNoPathLeft(MpTirp* r, MpDevice* failed) {
    MpVol* vol = r->vol;
    int sync = r->tirp->SyncSema != nullptr;
    MP_TRACE(MP_LOG_ALL_PATHS_TRIED, VYRE_LOG_TRACE, nullptr, "all-paths-tried.");
    if (failed != nullptr) {
        MpDropHold(vol, failed);
    }
    // MpLock ranks below the volume lock: the decision and the parking run without it.
    if (!sync && MpPagingRetry != 0 && MpTirpIsNotDone(r) != 0) {
        MP_TRACE(MP_LOG_ALL_PATHS_TRIED, VYRE_LOG_WARNING, nullptr, "TestDaemonCallout: TirpIsNotDone.");
        if (MpParkRequest(r) != 0) {
            return 0;
        }
    }
    TorvGetLock(&vol->MpVolLock);
    MpIodoneUp(r);
    if (!sync) {
        TorvIodone(r->tirp);
    }
    return 1;
}

int MpTestDaemonCallout(MpTirp* r) {
    MpVol* vol = r->vol;
    MpDevice* failed = r->path;
    MP_TRACE(MP_LOG_TEST_DAEMON, VYRE_LOG_TRACE, nullptr, MP_NAME("TestDaemonCallout pMpTirp %x."), static_cast<unsigned>(reinterpret_cast<uintptr_t>(r)));
    if (r->inTestDaemon == 0) {
        // From here on only the path it failed on last is out; the others may be tried again.
        r->tried = failed != nullptr ? 1ull << failed->index : 0;
        r->inTestDaemon = 1;
    }
    if (failed != nullptr) {
        if (r->retrySamePath) {
            r->retrySamePath = 0;
        } else if (MpRetrySamePath(r, failed)) {
            return MpResend(r, failed);
        }
    }
    TorvGetLock(&vol->MpVolLock);
    if (MpChoosePath(r) != nullptr) {
        return MpResend(r, failed);
    }
    TorvPutLock(&vol->MpVolLock);
    if (r->control || (vol->mode.NAIAPD && vol->allPathsDead)) {
        return MpNoPathLeft(r, failed);
    }
    MpReactiveAutoRestore(r);
    TorvGetLock(&vol->MpVolLock);
    MpNoteAllPathsDead(r);
    if (MpChoosePath(r) != nullptr) {
        return MpResend(r, failed);
    }
    TorvPutLock(&vol->MpVolLock);
    return MpNoPathLeft(r, failed);
}

void MpReactiveAutoRestore(MpTirp* r) {
    MpVol* vol = r->vol;
    MP_TRACE(MP_LOG_REACTIVE_RESTORE, VYRE_LOG_INFO, nullptr, "Attempt Reactive Auto Restore for pMpTirp %x.",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(r)));
    // The volume's path list holds still under its semaphore.
    TorvGetSema(&vol->MpVolSema);
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        TorvGetLock(&vol->MpVolLock);
        // A path tested after the request first failed already tells how it stands.
        int fresh = path->testsRunning == 0 && path->lastTest > r->firstFailure;
        TorvPutLock(&vol->MpVolLock);
        if (fresh) {
            continue;
        }
        if ((MpLogMask & MP_LOG_REACTIVE_RESTORE) != 0) {
            MpPathIdText text;
            MpPathIdTextOf(&path->deviceId, &text);
            VyreLogEvent(VYRE_LOG_INFO, MP_TAG, MP_EVT_TRACE, nullptr,
                         "Attempt Reactive Auto Restore of bus %d tgt %s lun %s.", text.bus, text.target, text.lun);
        }
        MpTestPath(path, vol, 1);
    }
    TorvPutSema(&vol->MpVolSema);
}

}  // namespace MP_NS
