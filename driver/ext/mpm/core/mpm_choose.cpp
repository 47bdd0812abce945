// Owner-aware path choice: a request goes only to paths of the SP that owns its volume, unless
// either SP may serve it; the policy's cost picks among them. Everything here runs under the
// volume lock.
#include "mp_path_cost.h"
#include "mpm_io.h"

namespace MP_NS {

#define MP_POLICY_ARRIVAL_FIRST 4

static int MpIsReadWrite(MpTirp* r) {
    return TorvTirpIsRw(r->tirp) || (r->cdb != nullptr && MpCdbIsReadWrite(r->cdb));
}

// Requests other than reads and writes ignore the volume's policy and favour the path they arrived
// on.
static u32 MpPolicyFor(MpTirp* r) {
    return MpIsReadWrite(r) ? r->vol->policy : MP_POLICY_ARRIVAL_FIRST;
}

int MpPathUsable(const MpDevice* path, const MpTirp* r) {
    const MpVol* vol = r->vol;
    if (path->native == nullptr || path->killed) {
        return 0;
    }
    // This is the owner rule: a path of the SP that does not own the volume is skipped unless the
    // request may go to either SP.
    if (path->groupMember != vol->activeGroup && !r->anySp) {
        return 0;
    }
    // Dead and live paths answer to different flags: a dead one needs deadOk, a live one is barred
    // by localOnly.
    int allowed = path->dead ? r->deadOk != 0 : r->localOnly == 0;
    if (!allowed) {
        return 0;
    }
#if MP_PROFILE_ARRAY_MODULES
    return MpForkPolicyAllows(path, r);
#else
    u32 policy = MpPolicyFor(const_cast<MpTirp*>(r));
    return !MpPolicyArrivalOnly(policy) || r->everyPath || path == r->arrival;
#endif
}

// For one call to cancel another, sentBus, isRead, xferBytes and weight must be the same in both.
// Bytes are counted in 512-byte blocks, so 8192 bytes add 16. sentBus must be set.
void MpChangeBusLoad(MpTirp* r, i32 sign) {
    MpBus* bus = r->sentBus;
    const MpBusLoadRefs refs = {&bus->MpBusLock,     &bus->outstanding,   &bus->readBlocks,
                                &bus->writeBlocks,   &bus->pendingWeight,
                                &r->vol->busPending[bus->busInstance & (MP_MAX_BUSPORTS - 1)]};
    MpBusLoadChange(&refs, sign, r->isRead, static_cast<u32>(r->xferBytes >> 9), r->weight);
}

// The bus lock is not taken here, so the counters are read atomically one by one and may not match
// each other exactly. That can skew a cost but not break the choice. A path without a bus keeps
// zeros there.
static i64 MpCostOf(const MpDevice* path, const MpVol* vol, const MpTirp* r, u32 policy) {
    MpCostView view = {};
    if (const MpBus* bus = path->bus) {
        view.hasBus = 1;
        view.busPendingWeight = __atomic_load_n(&bus->pendingWeight, __ATOMIC_RELAXED);
        view.volBusPending = __atomic_load_n(&vol->busPending[bus->busInstance & (MP_MAX_BUSPORTS - 1)], __ATOMIC_RELAXED);
        view.busWriteBlocks = __atomic_load_n(&bus->writeBlocks, __ATOMIC_RELAXED);
        view.busReadBlocks = __atomic_load_n(&bus->readBlocks, __ATOMIC_RELAXED);
        view.busOutstanding = __atomic_load_n(&bus->outstanding, __ATOMIC_RELAXED);
    }
    view.index = path->index;
    view.lastIndex = vol->lastIndex;
    view.isArrival = path == r->arrival;
    view.isLastPath = path->index == vol->lastIndex;
    view.standby = path->standby != 0;
    view.deferred = path->deferred != 0;
    return MpPolicyPathCost(policy, &view);
}

// Paths in done are always skipped, those in tried unless keepTried is set. Reads and writes get
// no path while the volume is dead or not ready; other requests still do. r->path is overwritten
// even when the result is null.
MpDevice* MpChoosePath(MpTirp* r, int keepTried) {
    MpVol* vol = r->vol;
    u32 policy = MpPolicyFor(r);
    MpDevice* best = nullptr;
    if (!(MpIsReadWrite(r) && (vol->dead || vol->notReady))) {
        i64 bestCost = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if (MpMaskTest(&r->done, path->index) || (!keepTried && MpMaskTest(&r->tried, path->index)) ||
                !MpPathUsable(path, r)) {
                continue;
            }
            i64 cost = MpCostOf(path, vol, r, policy);
            // The strict comparison lets the earlier path in the list win a tie: costs 5, 3, 3
            // pick the second.
            if (best == nullptr || cost < bestCost) {
                best = path;
                bestCost = cost;
            }
        }
    }
    r->path = best;
    return best;
}

MpDevice* MpRechoosePath(MpTirp* r) {
    // Saved first, because MpChoosePath replaces r->path.
    MpDevice* previous = r->path;
    if (previous == nullptr || r->anySp) {
        return MpChoosePath(r, 0);
    }
    // This first choice ignores tried in order to learn which SP is usable now. If that is still
    // the old SP, the choice is repeated without the paths that already failed.
    MpDevice* path = MpChoosePath(r, 1);
    if (path == nullptr) {
        return nullptr;
    }
    if (path->groupMember == previous->groupMember) {
        return MpChoosePath(r, 0);
    }
    // The owner changed since the last attempt: failures on the old SP's paths are forgotten.
    for (u32 i = 0; i < MP_PATH_BITMAP_BYTES; i++) {
        // Bits also set in done survive: tried 0111 with done 0001 becomes 0001.
        r->tried.bytes[i] &= r->done.bytes[i];
    }
    return path;
}

}  // namespace MP_NS
