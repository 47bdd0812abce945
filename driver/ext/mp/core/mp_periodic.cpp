// Periodic work: every periodic interval the callout tests the paths that are due (deferred
// ones, and dead and live ones by their own and their bus's retest intervals), moves each
// tested path to the tail of the path list so that the paths of a bus take turns, re-sends the
// parked requests that have waited long enough, and arms its timer again.
//
// The callout runs on the periodic daemon only (the timer merely queues it), so two callouts
// never overlap. It arms the next timer and wakes the periodic condition variable under MpLock,
// the lock under which MpFini marks the extension stopping and cancels the timer: a stop either
// cancels a timer that has not fired, or sleeps until the callout it fired has ended without
// arming another.
#include "mp_core.h"

namespace MP_NS {

int MpPeriodicDue(const MpPeriodicView* view, const MpExtMode* mode) {
    if (view->deferred != 0 && view->age >= mode->deferredRetestInterval) {
        return 1;
    }
    if (view->dead != 0) {
        return mode->noDeadPathTests == 0 &&
               (view->busAge >= MpExt.deadBusInterval || view->age >= mode->deadRetestInterval);
    }
    return mode->noLivePathTests == 0 &&
           (view->busAge >= MpExt.liveBusInterval || view->age >= mode->liveRetestInterval);
}

static u64 MpSecondsSince(u64 now, u64 lastTest, u64 created) {
    u64 since = lastTest != 0 ? lastTest : created;
    return now > since ? now - since : 0;
}

// Whether a path of the walk is due. MpLock and the path's lock held.
static int MpPathDueLocked(MpDevice* path, MpVol* vol, const MpExtMode* mode) {
    u64 now = MpNowSeconds();
    MpPeriodicView view;
    TorvGetLock(&vol->MpVolLock);
    view.deferred = path->deferred;
    view.dead = path->dead;
    view.age = MpSecondsSince(now, path->lastTest, path->created);
    TorvPutLock(&vol->MpVolLock);
    view.busAge = 0;
    if (MpBus* bus = path->bus) {
        TorvGetLock(&bus->MpBusLock);
        view.busAge = MpSecondsSince(now, bus->lastTest, bus->created);
        TorvPutLock(&bus->MpBusLock);
    }
    if (view.dead != 0 && MpForkHooks.pMpVolDeadPathTests != nullptr) {
        // A dead path follows the settings of its volume's array module.
        MpExtMode volumeMode = *mode;
        MpForkHooks.pMpVolDeadPathTests(vol, &volumeMode.noDeadPathTests, &volumeMode.deadRetestInterval);
        return MpPeriodicDue(&view, &volumeMode);
    }
    return MpPeriodicDue(&view, mode);
}

// Unlinks the path and appends it at the tail of the path list. MpLock held.
static void MpMovePathToTail(MpDevice* path) {
    if (MpExt.pathTail == path) {
        return;
    }
    MpListUnlink(&MpExt.pathHead, path, &MpDevice::next, &MpExt.pathTail);
    path->next = nullptr;
    MpExt.pathTail->next = path;
    MpExt.pathTail = path;
}

static void MpTracePeriodicChange(const MpDevice* path, u32 wasDead, u32 dead) {
    if ((MpLogMask & MP_LOG_PERIODIC) == 0 || wasDead == dead) {
        return;
    }
    MpPathIdText text;
    MpPathIdTextOf(&path->deviceId, &text);
    VyreLogEvent(VYRE_LOG_INFO, MP_TAG, MP_EVT_TRACE, nullptr, "Periodic test changed bus %d tgt %s lun %s from %s to %s.",
                 text.bus, text.target, text.lun, wasDead != 0 ? "dead" : "alive", dead != 0 ? "dead" : "alive");
}

MpDevice* MpPeriodicTestPath(MpDevice* path, MpVol* vol) {
    // The hold keeps the path in its volume and on the path list while no lock is held.
    TorvGetLock(&vol->MpVolLock);
    MpTakeHoldLocked(path);
    u32 wasDead = path->dead;
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    TorvPutLock(&MpExt.MpLock);

    MpTestPath(path, vol, 0);
    TorvGetLock(&vol->MpVolLock);
    u32 dead = path->dead;
    TorvPutLock(&vol->MpVolLock);
    MpTracePeriodicChange(path, wasDead, dead);

    TorvGetLock(&MpExt.MpLock);
    MpDevice* next = path->next;
    MpMovePathToTail(path);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    MpDrainCountDownLocked(vol, &path->holds);
    TorvPutLock(&vol->MpVolLock);
    return next;
}

// One sweep of the path list from its head to the tail noted at the start. Tested paths move
// behind that tail; when the noted tail itself goes during the sweep, the first path this sweep
// moved marks the end instead. MpLock held, except while a path is tested.
static void MpPeriodicSweep(const MpExtMode* mode) {
    MpDevice* tail = MpExt.pathTail;
    MpDevice* firstMoved = nullptr;
    MpDevice* path = MpExt.pathHead;
    while (path != nullptr) {
        TorvGetLock(&path->MpDeviceLock);
        MpDevice* next = path->next;
        MpVol* vol = path->vol;
        if (vol != nullptr && path->native != nullptr && path->closing == 0 && MpPathDueLocked(path, vol, mode)) {
            next = MpPeriodicTestPath(path, vol);
            if (firstMoved == nullptr) {
                firstMoved = path;
            }
        }
        TorvPutLock(&path->MpDeviceLock);
        if (path == tail || (firstMoved != nullptr && next == firstMoved)) {
            break;
        }
        path = next;
    }
}

void MpPeriodicTimeout(void*) {
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_PERIODIC], &MpExt.periodicEntry, MpPeriodicCallout, nullptr);
}

int MpArmPeriodicLocked(u32 seconds) {
    if (MpExt.periodicStopping != 0 || MpExt.periodicTimer != 0) {
        return 0;
    }
    MpExt.periodicTimer = TorvTimeout(static_cast<u64>(seconds) * 1000000ull, MpPeriodicTimeout, nullptr);
    return MpExt.periodicTimer == 0 ? 1 : 0;
}

void MpPeriodicCallout(void*) {
    // The settings change under MpSema (command 13); the sweep and the next arming use them as
    // they stand now.
    TorvGetSema(&MpExt.MpSema);
    MpExtMode mode = MpExt.mode;
    TorvPutSema(&MpExt.MpSema);

    TorvGetLock(&MpExt.MpLock);
    MpPeriodicSweep(&mode);
    TorvPutLock(&MpExt.MpLock);
    MpResendParkedRequests();

    TorvGetLock(&MpExt.MpLock);
    MpExt.periodicTimer = 0;
    MpExt.periodicArmInterval = mode.periodicInterval;
    int unarmed = MpArmPeriodicLocked(mode.periodicInterval);
    if (unarmed != 0) {
        TorvWinLogMessage(VYRE_LOG_ERROR,
                          "%s: the periodic timer cannot be armed; periodic path tests wait for the next parked "
                          "request.",
                          MP_NAME("PeriodicCallout"));
    }
    TorvWakeup(&MpExt.periodicCv);
    TorvPutLock(&MpExt.MpLock);
    // Without the timer nothing would send the parked requests again.
    if (unarmed != 0) {
        MpFailParkedRequests();
    }
}

}  // namespace MP_NS
