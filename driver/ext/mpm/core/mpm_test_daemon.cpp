// The test daemon's retry of a failed request: the failed path is retested once, then another
// path is chosen; when none is left the volume is suspended while the paths of the owner and
// then of both SPs are tested, an unknown owner is forced, the LUN is moved to the other SP, and
// an upgrade of the array is waited out; a request that still has no path is failed (or parked)
// and the volume's all-paths-dead state is decided.
#include "mp_iocmd.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_NS_PER_S 1000000000ull
#define MP_DEATH_WINDOW_S 60ull

// Test flags of the guts loop.
#define MP_TEST_OWNER_SP (MP_RESTORE_SAME_SP | MP_RESTORE_RETEST | MP_RESTORE_FIRST_ALIVE)
#define MP_TEST_BOTH_SPS (MP_RESTORE_OTHER_SP | MP_RESTORE_SAME_SP | MP_RESTORE_RETEST)

#if MP_PROFILE_ARRAY_MODULES
// A module's array: every pass tests the paths of both controllers, which are named by number.
#define MP_TESTS_BOTH_SPS_ALWAYS 1
#define MP_TEXT_SUSPENDED "Suspended Vol %s (activeGroup=%d)"
#define MP_TEXT_RESUMED "Resumed Vol %s (activeGroup=%d)"
#define MP_TEXT_ALL_TRIED "All paths tried, Resumed Vol %s (activeGroup=%d)"
#define MP_TEXT_FORCING "TestDaemonCalloutGuts() - Forcing intial Controller ownership - looking for a path"
#define MP_TEXT_FORCED "TestDaemonCalloutGuts() - Forcing intial Controller owner (activeGroup=%d)"
#define MP_SP_ARG(sp) (sp)
#else
#define MP_TESTS_BOTH_SPS_ALWAYS 0
#define MP_TEXT_SUSPENDED "Suspended Vol %s (activeGroup=SP%s)"
#define MP_TEXT_RESUMED "Resumed Vol %s (activeGroup=SP%s)"
#define MP_TEXT_ALL_TRIED "All paths tried, Resumed Vol %s (activeGroup=SP%s)"
#define MP_TEXT_FORCING "Forcing intial SP owner - looking for a path"
#define MP_TEXT_FORCED "Forcing intial SP owner - using SP %d"
#define MP_SP_ARG(sp) MpSpText(sp)
#endif

static int MpWithin(u64 since, u64 seconds) { return UlkPlatformGetTime() - since < seconds * MP_NS_PER_S; }

// A path that may yet serve: live, or dead for less than the death window. Volume lock held.
static int MpPathMayServe(const MpDevice* path) {
    if (path->killed || path->native == nullptr) {
        return 0;
    }
    return !path->dead || (path->deathTime != 0 && MpWithin(path->deathTime, MP_DEATH_WINDOW_S));
}

static int MpAnyPath(MpVol* vol, int (*test)(const MpDevice*)) {
    TorvGetLock(&vol->MpVolLock);
    int any = 0;
    for (MpDevice* path = vol->paths; path != nullptr && !any; path = path->volNext) {
        any = test(path);
    }
    TorvPutLock(&vol->MpVolLock);
    return any;
}

static int MpPathLive(const MpDevice* path) { return !path->dead && !path->killed && path->native != nullptr; }

MpDevice* MpFindGroupPath(MpTirp* r, i32 sp) {
    for (MpDevice* path = r->vol->paths; path != nullptr; path = path->volNext) {
        if (MpPathLive(path) && path->groupMember == sp && MpForkPolicyAllows(path, r)) {
            MpHoldPathLocked(path);
            return path;
        }
    }
    return nullptr;
}

static void MpSuspendVol(MpVol* vol, const char* line) {
    TorvGetLock(&vol->MpVolLock);
    vol->suspend |= MP_SUSPEND_OWNER_CHANGE;
    MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, line, vol->name, MP_SP_ARG(vol->activeGroup));
    TorvPutLock(&vol->MpVolLock);
}

static void MpResumeVol(MpVol* vol, const char* line) {
    TorvGetLock(&vol->MpVolLock);
    vol->suspend &= ~MP_SUSPEND_OWNER_CHANGE;
    MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, line, vol->name, MP_SP_ARG(vol->activeGroup));
    TorvPutLock(&vol->MpVolLock);
    MpQueueResume(vol);
}

// The owner is not known but a path has tested alive: the first live path's SP owns it.
static void MpForceOwner(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    if (!vol->ownerKnown) {
        MP_TRACE(MP_LOG_ALL_PATHS_TRIED, VYRE_LOG_TRACE, nullptr, MP_TEXT_FORCING);
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if (MpPathLive(path) && path->groupMember != -1) {
                vol->ownerKnown = 1;
                vol->activeGroup = path->groupMember;
                MP_TRACE(MP_LOG_ALL_PATHS_TRIED, VYRE_LOG_TRACE, nullptr, MP_TEXT_FORCED, path->groupMember);
                break;
            }
        }
    }
    TorvPutLock(&vol->MpVolLock);
}

// The next live path of another SP than owner's that the walk has not tried, in list order,
// held and marked tried; NULL when none is left.
static MpDevice* MpHoldUntriedOtherSpPath(MpVol* vol, i32 owner, MpPathMask* walked) {
    TorvGetLock(&vol->MpVolLock);
    MpDevice* path = vol->paths;
    while (path != nullptr && (!MpPathLive(path) || path->groupMember == -1 || path->groupMember == owner ||
                               MpMaskTest(walked, path->index))) {
        path = path->volNext;
    }
    if (path != nullptr) {
        MpMaskSet(walked, path->index);
        MpHoldPathLocked(path);
    }
    TorvPutLock(&vol->MpVolLock);
    return path;
}

#if MP_PROFILE_ARRAY_MODULES
#define MP_LOG_ASSIGN_WALK (MP_LOG_TEST_PATH_2 | MP_LOG_ALL_PATHS_TRIED)

static void MpReportWalkStep(MpVol* vol, const MpDevice* path, int result, i32 now) {
    if (result == MP_ASSIGN_DONE) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRESPASSED, nullptr, "Assigned volume %s to %s", vol->name,
                     MpapCtlrName(path, now));
    } else if (result == MP_ASSIGN_RETRY) {
        MP_TRACE(MP_LOG_ASSIGN_WALK, VYRE_LOG_INFO, nullptr,
                 "TestDaemonCalloutGuts() - Assign of vol %s to %s failed... continue", vol->name,
                 MpapCtlrName(path, path->groupMember));
    } else {
        MP_TRACE(MP_LOG_ASSIGN_WALK, VYRE_LOG_INFO, nullptr,
                 "TestDaemonCalloutGuts() - Assign of vol %s to %s failed NoRetry/CantAssign", vol->name,
                 MpapCtlrName(path, path->groupMember));
    }
}
#else
static void MpReportWalkStep(MpVol* vol, const MpDevice*, int result, i32 now) {
    if (result == MP_ASSIGN_DONE) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRESPASSED, nullptr, "Trespassed volume %s to SP%s",
                     vol->name, MpSpText(now));
    }
}
#endif

// Moves the LUN to the other SP: every live path of another SP than the owner's is tried in list
// order until one takes the LUN; a path error or a refusal ends the walk, a retry answer goes on
// with the next path. The last outcome; MP_ASSIGN_RETRY when no path was there to try. Swap
// semaphore held.
static int MpSwapToOtherSp(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    i32 owner = vol->activeGroup;
    int eligible = !vol->unbound && !vol->dead;
    TorvPutLock(&vol->MpVolLock);
    MpPathMask walked = {};
    int result = MP_ASSIGN_RETRY;
    MpDevice* path = nullptr;
    while (eligible && result == MP_ASSIGN_RETRY && (path = MpHoldUntriedOtherSpPath(vol, owner, &walked)) != nullptr) {
        result = MpSwap(path);
        // A swap that fell back to another path answers the outcome of the try before even when
        // it moved the LUN: the owner tells.
        i32 now = MpOwnerNow(vol);
        if (now != owner) {
            result = MP_ASSIGN_DONE;
        }
        MpReportWalkStep(vol, path, result, now);
        MpReleasePathHold(path);
    }
    return result;
}

// Sleeps without the volume gate (unless the request holds it as writer): a path that goes or
// a reservation change is not held up for the sleep. The gate is taken again only when no
// writer waits for it: the requests queued behind this retry's suspension hold it as readers,
// so a writer that waits would wait for them while this retry waited for the writer. 0 when
// the request no longer holds the gate and must step out.
static int MpDelayOutsideGate(MpTirp* r, u32 seconds) {
    if (r->gateWriter) {
        MpDelay(seconds);
        return 1;
    }
    MpLeaveGate(r);
    MpDelayUnless(seconds, &MpExt.pathsGoing);
    r->gateHeld = MpRWSemaTryReader(r->vol->gate);
    return r->gateHeld;
}

// An upgrade moves the LUNs between SPs, and an array behind a module may not answer for a while:
// while the request's first failure is recent, wait for the array to answer again (the owner page
// without the upgrade mark, or a module's report). 0 when the request lost its gate meanwhile.
static int MpWaitOutUpgrade(MpTirp* r) {
    MpVol* vol = r->vol;
    while (MpWithin(r->firstFailure, MP_DEATH_WINDOW_S) && !MpStopping() && !MpPathsGoing() &&
           MpAnyPath(vol, MpPathMayServe)) {
        if (!MpDelayOutsideGate(r, 1)) {
            return 0;
        }
        if (MpProbeArray(vol)) {
            return MpDelayOutsideGate(r, 2);
        }
    }
    return 1;
}

#define MP_RESTORE_STEP_OUT 2

// The owner's paths, then both SPs' paths, are tested; an unknown owner is forced and the LUN
// moved when only the other SP answers; an upgrade is waited out. 1 when a path may take the
// request now, MP_RESTORE_STEP_OUT when a path is going or a writer waits for the gate (the
// request may hold the gate no more), 0 when none will.
static int MpRestorePaths(MpTirp* r) {
    MpVol* vol = r->vol;
    u32 flags = r->pathSwitched || MP_TESTS_BOTH_SPS_ALWAYS ? MP_TEST_BOTH_SPS : MP_TEST_OWNER_SP;
    for (int pass = 0;; pass++) {
        TorvGetSema(&vol->swapSema);
        TorvGetLock(&vol->MpVolLock);
        i32 owner = vol->activeGroup;
        MpDevice* found = vol->ownerKnown && !r->pathSwitched ? MpFindGroupPath(r, owner) : nullptr;
        TorvPutLock(&vol->MpVolLock);
        if (found == nullptr) {
            TorvPutSema(&vol->swapSema);
            MpReactiveAutoRestore(r, flags, owner, vol);
            if (pass == 0 && !MP_TESTS_BOTH_SPS_ALWAYS) {
                MpReactiveAutoRestore(r, flags | MP_RESTORE_OTHER_SP, owner, vol);
            }
            TorvGetSema(&vol->swapSema);
            TorvGetLock(&vol->MpVolLock);
            found = vol->ownerKnown ? MpFindGroupPath(r, vol->activeGroup) : nullptr;
            TorvPutLock(&vol->MpVolLock);
        }
        flags = MP_TEST_BOTH_SPS;
        int refused = 0;
        if (found == nullptr && MpAnyPath(vol, MpPathLive)) {
            MpForceOwner(vol);
            TorvGetLock(&vol->MpVolLock);
            found = vol->ownerKnown ? MpFindGroupPath(r, vol->activeGroup) : nullptr;
            TorvPutLock(&vol->MpVolLock);
            // Only a request that may still be retried moves the volume: for any other the move
            // would be for nothing.
            if (found == nullptr && MpCanRetry(r)) {
                int result = MpSwapToOtherSp(vol);
                refused = result == MP_ASSIGN_REFUSED || result == MP_ASSIGN_PATH_ERROR;
                if (result == MP_ASSIGN_DONE) {
                    r->pathSwitched = 1;
                    TorvPutSema(&vol->swapSema);
                    return 1;
                }
            }
        }
        TorvPutSema(&vol->swapSema);
        if (found != nullptr) {
            MpReleasePathHold(found);
            return 1;
        }
        if (!refused) {
            TorvGetLock(&vol->MpVolLock);
            for (u32 i = 0; i < MP_PATH_BITMAP_BYTES; i++) {
                r->tried.bytes[i] &= r->done.bytes[i];
            }
            TorvPutLock(&vol->MpVolLock);
            if (!MpWaitOutUpgrade(r)) {
                return MP_RESTORE_STEP_OUT;
            }
        }
        if (MpPathsGoing() && !r->gateWriter) {
            return MP_RESTORE_STEP_OUT;
        }
        TorvGetLock(&vol->MpVolLock);
        int give = refused || vol->unbound || !MpWithin(r->firstFailure, MP_DEATH_WINDOW_S) || MpStopping();
        TorvPutLock(&vol->MpVolLock);
        if (give || !MpAnyPath(vol, MpPathMayServe) || !MpCanRetry(r)) {
            return 0;
        }
    }
}

static int MpErrorLogging(const MpVol* vol) { return (vol->logFlags & MP_VOL_LOG_ERROR) != 0; }

int MpAllPathsDead(MpVol* vol) {
    int live = 0, liveInSet = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (MpPathLive(path)) {
            live = 1;
            liveInSet |= path->groupMember != -1;
        }
    }
    int basicFailover = vol->policy == MP_POLICY_ACTIVE_PAIR;
    if (live) {
        // Only paths left out of the Basic Failover set answer: they carry no I/O, but the
        // volume is not all-paths-dead.
        if (!basicFailover || liveInSet || vol->basicFailoverAllDead) {
            return 0;
        }
        vol->basicFailoverAllDead = 1;
        if (MpErrorLogging(vol)) {
            VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_ALL_PATHS_DEAD, nullptr,
                         "All paths selected for BasicFailover to %s are dead.", vol->name);
        }
        return 1;
    }
    vol->basicFailoverAllDead |= basicFailover;
    if (vol->allDeadLogged) {
        return 0;
    }
    vol->allDeadLogged = 1;
    if (MpErrorLogging(vol)) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_ALL_PATHS_DEAD, nullptr, "All paths to %s are dead.",
                     vol->name);
    }
    return 1;
}

void MpMarkVolDead(MpVol* vol) {
    if (vol->dead) {
        return;
    }
    vol->dead = 1;
    if (MpErrorLogging(vol)) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_VOL_DEAD, nullptr, "%s is dead.", vol->name);
    }
}

// No path is left for the request: the volume's all-paths-dead and dead states; 1 when an
// all-paths-dead message was raised, so that the other volumes are looked at too. Volume lock
// held.
static int MpDecideAllPathsDead(MpTirp* r) {
    MpVol* vol = r->vol;
    int raised = MpAllPathsDead(vol);
    if (vol->allDeadLogged && !MpWithin(r->firstFailure, MP_DEATH_WINDOW_S)) {
        MpMarkVolDead(vol);
    }
    return raised;
}

// Sends the request on its new path; the failed path's hold goes. Volume lock held, released.
static int MpSendAgain(MpTirp* r, MpDevice* failed) {
    if (failed != nullptr) {
        MpReleasePathLocked(failed);
    }
    if (!MpIsSync(r) && r->vol->suspend != 0) {
        TorvEnqueue(&r->vol->suspended, &r->tirp->QueueLink);
        TorvPutLock(&r->vol->MpVolLock);
        return 0;
    }
    MpDispatchDown(r);
    return 0;
}

// The failed path is tested once more; 1 when the request goes there again.
static int MpRetestFailedPath(MpTirp* r, MpDevice* failed) {
    MpVol* vol = r->vol;
    TorvGetLock(&vol->MpVolLock);
    int retest = failed != nullptr && !r->pathRetried && !r->noRetest && MpPathUsable(failed, r) &&
                 (r->lastFailed || r->nAttempts == 0);
    TorvPutLock(&vol->MpVolLock);
    if (!retest || MpmTestPath(failed, vol, 0, r) != 0) {
        return 0;
    }
    TorvGetLock(&vol->MpVolLock);
    if (!vol->unbound && MpPathUsable(failed, r)) {
        r->pathRetried = 1;
        r->path = failed;
        return 1;  // volume lock held
    }
    TorvPutLock(&vol->MpVolLock);
    return 0;
}

// A path is going, or a writer waits for the gate: the request lets it in. An asynchronous one
// waits for the removals to end, then for the gate, and is chosen again on the dispatch daemon;
// a synchronous sender waits and takes the gate again itself, and retries.
static int MpStepOut(MpTirp* r) {
    MpVol* vol = r->vol;
    MpLeaveGate(r);
    if (!MpIsSync(r)) {
        if (!MpWaitPathsGone(r)) {
            MpQueueDispatch(r);
        }
        return 0;
    }
    while (MpPathsGoing() && !MpStopping()) {
        MpDelay(1);
    }
    MpRWSemaTakeReader(vol->gate);
    r->gateHeld = 1;
    return MpmTestDaemonCallout(r);
}

int MpmTestDaemonCallout(MpTirp* r) {
    MpVol* vol = r->vol;
    int sync = MpIsSync(r);
    MP_TRACE(MP_LOG_TEST_DAEMON, VYRE_LOG_TRACE, nullptr, MP_NAME("TestDaemonCallout pMpTirp 0x%lx."),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r)));
    TorvGetLock(&vol->MpVolLock);
    MpDevice* failed = r->heldPath ? r->path : nullptr;
    r->heldPath = 0;  // the hold is this callout's now
    if (!r->firstPassDone) {
        for (u32 i = 0; i < MP_PATH_BITMAP_BYTES; i++) {
            r->tried.bytes[i] &= r->done.bytes[i];
        }
        if (failed != nullptr && !r->pathOnlyHeld) {
            MpMaskSet(&r->tried, failed->index);
        }
        r->firstPassDone = 1;
    }
    r->pathOnlyHeld = 0;
    TorvPutLock(&vol->MpVolLock);

    if (MpRetestFailedPath(r, failed)) {
        return MpSendAgain(r, failed);
    }
    MpForkSetAssignment(r);
    TorvGetLock(&vol->MpVolLock);
    int unbound = vol->unbound;
    int stopping = MpStopping();  // a stopping extension fails what it cannot send at once
    if (!unbound && MpRechoosePath(r) != nullptr) {
        return MpSendAgain(r, failed);
    }
    // The restore below may wait a minute: the failed path is not kept from going meanwhile.
    if (failed != nullptr) {
        MpReleasePathLocked(failed);
    }
    r->path = nullptr;
    if (MpForkEndsWithoutPath(r)) {
        MpmIodoneUp(r);
        return 1;
    }
    TorvPutLock(&vol->MpVolLock);

    int suspended = 0;
    if (!unbound && !stopping) {
        TorvGetLock(&vol->MpVolLock);
        suspended = !sync && (vol->suspend & MP_SUSPEND_OWNER_CHANGE) == 0;
        TorvPutLock(&vol->MpVolLock);
        if (suspended) {
            MpSuspendVol(vol, MP_TEXT_SUSPENDED);
        }
        int restored = MpRestorePaths(r);
        MpForkSetAssignment(r);
        if (restored == MP_RESTORE_STEP_OUT) {
            if (suspended) {
                MpResumeVol(vol, MP_TEXT_RESUMED);
            }
            return MpStepOut(r);
        }
        if (restored) {
            if (suspended) {
                MpResumeVol(vol, MP_TEXT_RESUMED);
            }
            TorvGetLock(&vol->MpVolLock);
            if (MpChoosePath(r, 0) != nullptr || MpChoosePath(r, 1) != nullptr) {
                return MpSendAgain(r, nullptr);
            }
            TorvPutLock(&vol->MpVolLock);
            suspended = 0;
        }
    }
    if (suspended) {
        MpResumeVol(vol, MP_TEXT_ALL_TRIED);
    }
    MP_TRACE(MP_LOG_ALL_PATHS_TRIED, VYRE_LOG_TRACE, nullptr, "all-paths-tried.");
    TorvGetLock(&vol->MpVolLock);
    if (MpDecideAllPathsDead(r)) {
        MpQueueDeadScan();
    }
    if (MpTirpIsNotDone(r)) {
        MP_TRACE(MP_LOG_ALL_PATHS_TRIED, VYRE_LOG_WARNING, nullptr, "TestDaemonCallout: TirpIsNotDone.");
        TorvPutLock(&vol->MpVolLock);
        MpParkRequest(r);
        return 0;
    }
    MpmIodoneUp(r);
    return 1;
}

}  // namespace MP_NS
