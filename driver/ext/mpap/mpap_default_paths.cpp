// The default path of each controller and what the volume's policy makes of it: under policy 7
// only the default paths carry requests, under policy 6 a request keeps to the path it arrived on
// (or, arriving on the volume's device, to the newest path while it is its controller's default).
// Whether a failed request may still be retried follows the same paths.
#include "mp_iocmd.h"
#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_NS_PER_S 1000000000ull
#define MPAP_RECENT_DEATH_S 60ull

static int MpapCtlrValid(i32 ctlr) { return ctlr == MPAP_CTLR_A || ctlr == MPAP_CTLR_B; }

void MpapSetDefaultPaths(MpVol* vol) {
    MpDevice** defaults = vol->fork.defaultPath;
    defaults[0] = defaults[1] = nullptr;
    int second = 0;
    // The newest path of each controller is its default, dead or alive.
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->killed || path->native == nullptr) {
            continue;
        }
        path->fork.chosenDefault = 0;
        if (!MpapCtlrValid(path->groupMember)) {
            continue;
        }
        if (defaults[path->groupMember] == nullptr) {
            defaults[path->groupMember] = path;
        } else {
            second = 1;
        }
    }
    if (second && vol->policy == MP_POLICY_ACTIVE_PAIR && !vol->fork.basicFailoverWarned) {
        vol->fork.basicFailoverWarned = 1;
        VyreLogEvent(VYRE_LOG_WARNING, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr,
                     "Illegal configuration for Basic Failover mode");
    }
    for (i32 ctlr = MPAP_CTLR_A; ctlr <= MPAP_CTLR_B; ctlr++) {
        if (defaults[ctlr] != nullptr && (!vol->ownerKnown || vol->activeGroup == ctlr)) {
            defaults[ctlr]->fork.chosenDefault = 1;
            break;
        }
    }
}

// Policy 7 of this fork is carried by the default paths; no path is left out of the volume.
void MpSetBasicFailoverPaths(MpVol* vol) { MpapSetDefaultPaths(vol); }
void MpRestorePathSps(MpVol* vol) { MpapSetDefaultPaths(vol); }

void MpForkPathsChanged(MpVol* vol) {
    if (vol->paths == nullptr) {
        vol->defaultOwner = -1;
    }
    MpapSetDefaultPaths(vol);
}

int MpapArrivedOnVolume(const MpTirp* r) { return r->arrival == r->vol->pseudoPath; }

static int MpapIsDefaultPath(const MpDevice* path) {
    return MpapCtlrValid(path->groupMember) && path->vol->fork.defaultPath[path->groupMember] == path;
}

int MpForkPolicyAllows(const MpDevice* path, const MpTirp* r) {
    const MpVol* vol = r->vol;
    if (r->everyPath) {
        return 1;
    }
    switch (vol->policy) {
    case MP_POLICY_ARRIVAL_ONLY:
        if (MpapArrivedOnVolume(r)) {
            return path == vol->paths && MpapIsDefaultPath(path);
        }
        return path == r->arrival;
    case MP_POLICY_ACTIVE_PAIR:
        return MpapIsDefaultPath(path);
    default:
        return 1;
    }
}

// Alive, or dead for less than the recent-death window since the test that found it so.
static int MpapMayServe(const MpDevice* path, u64 now) {
    if (path == nullptr || path->killed || path->native == nullptr) {
        return 0;
    }
    return !path->dead || (path->deathTime != 0 && now - path->deathTime < MPAP_RECENT_DEATH_S * MP_NS_PER_S);
}

int MpCanRetry(MpTirp* r) {
    MpVol* vol = r->vol;
    u64 now = UlkPlatformGetTime();
    TorvGetLock(&vol->MpVolLock);
    int retry = 0;
    int onVolume = MpapArrivedOnVolume(r);
    if (vol->policy == MP_POLICY_ARRIVAL_ONLY && !onVolume) {
        retry = MpapMayServe(r->arrival, now);
    } else if (vol->policy == MP_POLICY_ACTIVE_PAIR || vol->policy == MP_POLICY_ARRIVAL_ONLY) {
        // Either default path: a volume that lost its chosen one moves to the other's.
        for (MpDevice* path : vol->fork.defaultPath) {
            retry = retry || MpapMayServe(path, now);
        }
    } else if (!vol->allDeadLogged) {
        for (MpDevice* path = vol->paths; path != nullptr && !retry; path = path->volNext) {
            retry = MpapMayServe(path, now);
        }
    }
    TorvPutLock(&vol->MpVolLock);
    return retry;
}

}  // namespace MP_NS
