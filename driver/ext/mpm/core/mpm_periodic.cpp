// Periodic work: every periodic interval the paths that are due are tested again (deferred ones
// after the deferred retest interval, dead ones after the
// bus-dead or dead retest interval, live ones only after a minute without I/O), and the
// general-request daemon exports volume devices and runs the periodic callout when its timer
// cannot be armed.
#include <cstring>

#include "mp_iocmd.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_GENERAL_REQUEST_ITEM MP_PROFILE_MEM_TAG('G', 'i')
#define MP_NS_PER_S 1000000000ull
#define MP_BUS_DEAD_RETEST_S 30ull
#define MP_BUS_ALIVE_RETEST_S 30ull
#define MP_IDLE_BEFORE_TEST_S 60ull
#define MP_DEATH_WINDOW_S 60ull

// A time later than now (a bus tested after the round took its time) has not passed at all.
static int MpPassed(u64 now, u64 since, u64 seconds) { return now >= since && now - since >= seconds * MP_NS_PER_S; }

// The extension-mode settings a round of the periodic callout works with, read once.
struct MpPeriodicSettings {
    u64 deferredRetest;  // seconds
    u64 deadRetest;
    u64 liveRetest;
    u64 interval;
    int deadTests;
    int liveTests;
};

static MpPeriodicSettings MpReadPeriodicSettings(void) {
    MpRWSemaTakeReader(&MpExt.gate);
    const MpExtMode& mode = MpExt.mode;
    MpPeriodicSettings settings = {mode.deferredRetestInterval, mode.deadRetestInterval, mode.liveRetestInterval,
                                   mode.periodicInterval, 1, 1};
#if !MP_PROFILE_ARRAY_MODULES
    // A fork with array modules asks its modules instead (MpForkNoPeriodicTests).
    settings.deadTests = mode.noDeadPathTests == 0;
    settings.liveTests = mode.noLivePathTests == 0;
#endif
    MpRWSemaReleaseReader(&MpExt.gate);
    return settings;
}

// Whether the path is due for its periodic test; volume lock held. Notes its I/O activity.
static int MpPathDue(MpDevice* path, u64 now, const MpPeriodicSettings* settings) {
    if (path->completed != path->completedSeen) {
        path->completedSeen = path->completed;
        path->lastActivity = now;
    }
    u64 tested = path->lastTest != 0 ? path->lastTest : path->created;
    if (path->deferred && MpPassed(now, tested, settings->deferredRetest)) {
        return 1;
    }
    if (MpForkNoPeriodicTests(path->vol)) {
        return 0;
    }
    u64 active = path->lastActivity != 0 ? path->lastActivity : path->created;
    u64 busTested = path->created;
    if (MpBus* bus = path->bus) {
        TorvGetLock(&bus->MpBusLock);
        busTested = bus->lastTest != 0 ? bus->lastTest : path->created;
        TorvPutLock(&bus->MpBusLock);
    }
    if (path->dead) {
        return settings->deadTests &&
               (MpPassed(now, busTested, MP_BUS_DEAD_RETEST_S) || MpPassed(now, tested, settings->deadRetest));
    }
    int idle = path->outstanding == 0 && MpPassed(now, active, MP_IDLE_BEFORE_TEST_S);
    return settings->liveTests && idle &&
           (MpPassed(now, busTested, MP_BUS_ALIVE_RETEST_S) || MpPassed(now, tested, settings->liveRetest));
}

// The next path of this round that is due, held with its volume; NULL when none is left.
static MpDevice* MpNextDuePath(u64 now, u32 round, const MpPeriodicSettings* settings) {
    TorvGetLock(&MpExt.MpLock);
    MpDevice* found = nullptr;
    for (MpDevice* path = MpExt.paths; path != nullptr && found == nullptr; path = path->next) {
        TorvGetLock(&path->MpDeviceLock);
        MpVol* vol = path->vol;
        if (vol != nullptr && path->periodicRound != round) {
            TorvGetLock(&vol->MpVolLock);
            path->periodicRound = round;
            if (!path->killed && path->native != nullptr && path->testsRunning == 0 && MpPathDue(path, now, settings)) {
                MpHoldPathLocked(path);
                found = path;
            }
            TorvPutLock(&vol->MpVolLock);
        }
        TorvPutLock(&path->MpDeviceLock);
    }
    TorvPutLock(&MpExt.MpLock);
    return found;
}

static int MpPathDead(MpDevice* path, MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    int dead = path->dead;
    TorvPutLock(&vol->MpVolLock);
    return dead;
}

static void MpPeriodicTestPath(MpDevice* path) {
    MpVol* vol = path->vol;  // stays while the path is held
    MpRWSemaTakeReader(vol->gate);
    int wasDead = MpPathDead(path, vol);
    MpmTestPath(path, vol, 0, nullptr);
    int isDead = MpPathDead(path, vol);
    if (wasDead != isDead && (MpLogMask & MP_LOG_PERIODIC) != 0) {
        UlkNativeId native;
        std::memcpy(&native, path->deviceId.Id, sizeof native);
        char target[24], lun[24];
        VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr,
                     "Periodic test changed bus %d tgt %s lun %s from %s to %s.", static_cast<int>(native.Bus),
                     VyreGetTgtIdStr(native.Target, target), VyreGetLunIdStr(native.Lun, lun),
                     wasDead ? "dead" : "alive", isDead ? "dead" : "alive");
    }
    // Tested paths go to the end of the list, so that the paths of a bus take turns in the
    // bus's retests.
    TorvGetLock(&MpExt.MpLock);
    if (MpUnlink(&MpExt.paths, path)) {
        MpDevice** tail = &MpExt.paths;
        while (*tail != nullptr) {
            tail = &(*tail)->next;
        }
        path->next = nullptr;
        *tail = path;
    }
    TorvPutLock(&MpExt.MpLock);
    MpRWSemaReleaseReader(vol->gate);
    MpReleasePathHold(path);
}

static void MpQueueGeneralRequest(MpGeneralRequest* item) {
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_GENERAL_REQUEST], &item->entry, MpGeneralRequestThunk, item);
}

static void MpPeriodicCallout(void*) {
    u64 now = UlkPlatformGetTime();
    u32 round = ++MpExt.periodicRound;
    MpPeriodicSettings settings = MpReadPeriodicSettings();
    while (MpDevice* path = MpNextDuePath(now, round, &settings)) {
        MpPeriodicTestPath(path);
    }
    MpResendParkedRequests();
    int armed = MpTimerArm(&MpExt.periodicTimer, settings.interval * 1000000ull, MpPeriodicTimeout, nullptr);
    if (armed == 0) {
        MpQueueGeneralRequest(MpExt.periodicRequest);  // run again at once
    }
}

void MpPeriodicTimeout(void*) {
    MpTimerUnlink(&MpExt.periodicTimer);
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_PERIODIC], &MpExt.periodicEntry, MpPeriodicCallout, nullptr);
}

// ---- General requests ------------------------------------------------------------------------------
void MpQueueConfigVolume(MpVol* vol) {
    MpGeneralRequest* item = static_cast<MpGeneralRequest*>(
        TorvPlatformMalloc(sizeof(MpGeneralRequest), TORV_MEM_CLASS_ZERO, MP_TAG_GENERAL_REQUEST_ITEM));
    if (item == nullptr) {
        return;  // the next test of a live path asks again
    }
    item->code = MP_GR_CONFIG_VOLUME;
    std::memcpy(item->volId, vol->volId, MP_VOL_ID_SIZE);
    MpQueueGeneralRequest(item);
}

// The volume device through a path that may carry it; entered with the global gate held as
// writer, which is released before the base configures the device (it calls back into the
// extension for it).
void MpConfigVolDeviceId(MpVol* vol) {
    int found = 0;
    if (MpExt.pseudoExport) {
        MpRWSemaTakeReader(vol->gate);
        TorvGetLock(&vol->MpVolLock);
        for (MpDevice* path = vol->paths; path != nullptr && !found; path = path->volNext) {
            found = !path->killed && path->native != nullptr &&
                    (!MpExt.deferExport || (vol->ownerKnown && path->groupMember == vol->activeGroup));
        }
        TorvPutLock(&vol->MpVolLock);
        MpRWSemaReleaseReader(vol->gate);
    }
    if (!found) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        return;
    }
    UlkDeviceInfo* info = UlkDeviceIdOpen(&vol->deviceId);
    MpRWSemaReleaseWriter(&MpExt.gate);
    UlkConfigDeviceId(info);
    UlkDeviceIdClose(info);
}

void MpQueueDeadScan(void) {
    MpGeneralRequest* item = static_cast<MpGeneralRequest*>(
        TorvPlatformMalloc(sizeof(MpGeneralRequest), TORV_MEM_CLASS_ZERO, MP_TAG_GENERAL_REQUEST_ITEM));
    if (item == nullptr) {
        return;  // the next all-paths-dead message asks again
    }
    item->code = MP_GR_SCAN_DEAD_VOLUMES;
    MpQueueGeneralRequest(item);
}

// A path that may yet serve the volume: not going, with a native device, in the Basic Failover
// set under that policy, and alive, never tested alive, or dead for less than the death window.
static int MpPathMayServeVolume(const MpDevice* path, const MpVol* vol, u64 now) {
    if (path->killed || path->native == nullptr ||
        (vol->policy == MP_POLICY_ACTIVE_PAIR && path->groupMember == -1)) {
        return 0;
    }
    return !path->dead || !path->seenAlive || !MpPassed(now, path->deathTime, MP_DEATH_WINDOW_S);
}

// Every volume whose paths may no longer serve it is decided all-paths-dead, and dead.
static void MpScanDeadVolumes(void) {
    u64 now = UlkPlatformGetTime();
    MpRWSemaTakeReader(&MpExt.gate);
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        if (vol->refs == 0) {
            continue;
        }
        MpRWSemaTakeReader(vol->gate);
        TorvGetLock(&vol->MpVolLock);
        int serves = vol->allDeadLogged;
        for (MpDevice* path = vol->paths; path != nullptr && !serves; path = path->volNext) {
            serves = MpPathMayServeVolume(path, vol, now);
        }
        if (!serves) {
            MpAllPathsDead(vol);
            if (vol->allDeadLogged) {
                MpMarkVolDead(vol);
            }
        }
        TorvPutLock(&vol->MpVolLock);
        MpRWSemaReleaseReader(vol->gate);
    }
    MpRWSemaReleaseReader(&MpExt.gate);
}

void MpGeneralRequestThunk(void* arg) {
    MpGeneralRequest* item = static_cast<MpGeneralRequest*>(arg);
    if (item->code == MP_GR_PERIODIC) {
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_PERIODIC], &MpExt.periodicEntry, MpPeriodicCallout, nullptr);
        return;  // the item is kept
    }
    if (item->code == MP_GR_SCAN_DEAD_VOLUMES) {
        MpScanDeadVolumes();
    } else if (item->code == MP_GR_CONFIG_VOLUME) {
        MpRWSemaTakeWriter(&MpExt.gate);
        MpVol* vol = MpFindVol(item->volId);
        if (vol != nullptr && vol->refs != 0 && vol->pseudoPath == nullptr) {
            MpConfigVolDeviceId(vol);
        } else {
            MpRWSemaReleaseWriter(&MpExt.gate);
        }
    }
    TorvPlatformFree(item);
}

}  // namespace MP_NS
