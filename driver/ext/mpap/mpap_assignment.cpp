// The move of a volume for a request that its policy keeps to one controller: a policy-6 request
// that arrived on a passive controller's path takes the volume there, and a request kept to the
// default paths (policy 7, or policy 6 through the volume's device) takes it to the other
// controller's default path once the active controller's is gone.
#include "mp_iocmd.h"
#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

static int MpapPathReady(const MpDevice* path) {
    return path != nullptr && !path->killed && !path->dead && path->native != nullptr;
}

// A policy-6 request from a native path: its arrival path, when that leads to the passive
// controller and can take the volume. Volume lock held.
static MpDevice* MpapArrivalTarget(const MpTirp* r) {
    MpDevice* arrival = r->arrival;
    return MpapPathReady(arrival) && arrival->groupMember != r->vol->activeGroup ? arrival : nullptr;
}

// A request kept to the default paths: the other controller's default path when the active
// controller's cannot carry it. Volume lock held.
static MpDevice* MpapDefaultTarget(MpVol* vol) {
    MpDevice* const* defaults = vol->fork.defaultPath;
    i32 active = vol->activeGroup;
    if (active < 0 || active > 1 || MpapPathReady(defaults[active])) {
        return nullptr;
    }
    MpDevice* other = defaults[1 - active];
    return MpapPathReady(other) ? other : nullptr;
}

// The path to move the volume through, held; NULL when the request needs no move. Swap
// semaphore held on entry and on return (released around the recomputation of the default paths).
static MpDevice* MpapAssignmentTarget(MpTirp* r) {
    MpVol* vol = r->vol;
    TorvGetLock(&vol->MpVolLock);
    u32 policy = vol->policy;
    int onVolume = MpapArrivedOnVolume(r);
    MpDevice* target = nullptr;
    if (r->everyPath) {
        // A request for every path is not kept to one controller.
    } else if (policy == MP_POLICY_ARRIVAL_ONLY && !onVolume) {
        target = MpapArrivalTarget(r);
    } else if (policy == MP_POLICY_ACTIVE_PAIR || policy == MP_POLICY_ARRIVAL_ONLY) {
        TorvPutLock(&vol->MpVolLock);
        TorvPutSema(&vol->swapSema);
        TorvGetLock(&vol->MpVolLock);
        MpapSetDefaultPaths(vol);
        TorvPutLock(&vol->MpVolLock);
        TorvGetSema(&vol->swapSema);
        TorvGetLock(&vol->MpVolLock);
        target = MpapDefaultTarget(vol);
    }
    if (target != nullptr) {
        MpHoldPathLocked(target);
    }
    TorvPutLock(&vol->MpVolLock);
    return target;
}

void MpapSetAssignment(MpTirp* r) {
    MpVol* vol = r->vol;
    TorvGetLock(&vol->MpVolLock);
    int needed = vol->ownerKnown && !r->anySp;
    TorvPutLock(&vol->MpVolLock);
    if (!needed) {
        return;
    }
    TorvGetSema(&vol->swapSema);
    MpDevice* target = MpapAssignmentTarget(r);
    if (target != nullptr) {
        int result = MpSwap(target);
        if (result == MP_ASSIGN_RETRY) {
            result = MpSwap(target);
        }
        if (result == MP_ASSIGN_DONE) {
            VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRESPASSED, nullptr, "Assigned volume %s to %s",
                         vol->name, MpapCtlrName(target, MpOwnerNow(vol)));
        } else {
            MP_TRACE(MP_LOG_TEST_PATH_2, VYRE_LOG_TRACE, nullptr, "MpapSetAssignment() - failed to reassign vol %s to %s",
                     vol->name, MpapCtlrName(target, target->groupMember));
        }
        MpReleasePathHold(target);
    }
    TorvPutSema(&vol->swapSema);
}

}  // namespace MP_NS
