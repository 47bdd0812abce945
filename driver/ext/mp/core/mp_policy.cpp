// Path choice: the costs of the shared policy table for this core's paths, the eligibility of a
// path for a request, the loop that picks the cheapest path, and the active pair of policy 7.
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

// Bus counters change under the bus lock on behalf of other volumes while a choice runs under
// the volume lock only; a choice uses the values it reads.
static i64 MpReadCounter(const u32* counter) {
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

static i64 MpReadCounter(const i32* counter) {
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

#if MP_PROFILE_CHAIN_TAGS
// A WRITE BUFFER / READ BUFFER that opens a chain (any path may take it).
static int MpCdbIsChainStart(const u8* cdb) {
    return (cdb[2] & 0x13) == 0x11;
}
#endif

// Inline in every choice.
[[gnu::always_inline]] static inline u32 MpCostPolicyOf(const MpTirp* r, int isRw) {
    if (isRw || (r->cdb != nullptr && MpCdbIsReadWrite(r->cdb))) {
        return r->vol->mode.policy;
    }
#if MP_PROFILE_CHAIN_TAGS
    if (r->tag != nullptr) {
        return r->vol->mode.policy;  // a chain keeps the volume's policy
    }
#endif
    return MP_POLICY_ARRIVAL_FIRST;
}

u32 MpCostPolicy(const MpTirp* r, int isRw) { return MpCostPolicyOf(r, isRw); }

// What a choice reads once for all its candidates.
struct MpChoiceContext {
    u32 policy;
    const MpVol* vol;
    const MpDevice* arrival;
    u32 lastIndex;
    const MpDevice* lastPath;
    i32 stickyCoefficient;
};

static MpChoiceContext MpChoiceContextOf(u32 policy, const MpTirp* r) {
    const MpVol* vol = r->vol;
    return MpChoiceContext{policy, vol, r->arrival, vol->lastIndex, vol->lastPath, MpExt.mode.stickyCoefficient};
}

// The bus counters a policy's cost reads. A choice loads only these: the others are written by
// every request on the bus and would cost a cache miss each for nothing.
enum : u32 {
    MP_READS_OUTSTANDING = 0x1,
    MP_READS_BLOCKS = 0x2,
    MP_READS_WEIGHT = 0x4,
    MP_READS_ALL = 0x7,
};

constexpr u32 MpBusCountersReadBy(u32 policy) {
    switch (policy) {
    case MP_POLICY_ADAPTIVE:
        return MP_READS_ALL;
    case MP_POLICY_LEAST_REQUESTS:
        return MP_READS_OUTSTANDING;
    case MP_POLICY_LEAST_BLOCKS:
        return MP_READS_BLOCKS;
    default:
        return 0;
    }
}

// Inline in the choice loop, so that a choice over many paths makes no call per path; with the
// policy known at compile time the cost is the policy's own arithmetic and nothing else.
template <u32 Reads>
[[gnu::always_inline]] static inline i64 MpPathCostIn(const MpChoiceContext* c, u32 policy, const MpDevice* path) {
    MpCostView view = {};
    const MpBus* bus = path->bus;
    if (Reads != 0 && bus != nullptr) {
        view.hasBus = 1;
        if constexpr ((Reads & MP_READS_WEIGHT) != 0) {
            view.busPendingWeight = MpReadCounter(&bus->pendingWeight);
            view.volBusPending = MpReadCounter(&c->vol->busPending[bus->busInstance & (MP_MAX_BUSPORTS - 1)]);
        }
        if constexpr ((Reads & MP_READS_BLOCKS) != 0) {
            view.busWriteBlocks = MpReadCounter(&bus->writeBlocks);
            view.busReadBlocks = MpReadCounter(&bus->readBlocks);
        }
        if constexpr ((Reads & MP_READS_OUTSTANDING) != 0) {
            view.busOutstanding = MpReadCounter(&bus->outstanding);
        }
    }
    view.index = path->index;
    view.lastIndex = c->lastIndex;
    view.stickyCoefficient = c->stickyCoefficient;
    view.isArrival = path == c->arrival;
    view.isLastPath = path == c->lastPath;
    view.standby = path->standby;
    view.deferred = path->deferred;
    return MpPolicyPathCost(policy, &view);
}

i64 MpPathCost(u32 policy, const MpDevice* path, const MpTirp* r) {
    MpChoiceContext context = MpChoiceContextOf(policy, r);
    return MpPathCostIn<MP_READS_ALL>(&context, policy, path);
}

// The one path a request bound to its arrival path may take (policy 6), NULL when any may.
static const MpDevice* MpBoundPath(const MpTirp* r) {
    const MpVol* vol = r->vol;
    if (!MpPolicyArrivalOnly(vol->mode.policy) || r->everyPath != 0) {
        return nullptr;
    }
    return r->arrival == vol->volumeDevice ? vol->paths : r->arrival;
}

// The eligibility of a path, with the request's bound path found once per choice; inline in
// every choice loop.
[[gnu::always_inline]] static inline int MpPathEligible(const MpDevice* path, const MpTirp* r, const MpDevice* bound) {
    if (path->native == nullptr || path->closing) {
        return 0;
    }
    if (path->dead ? r->deadOk == 0 : r->localOnly != 0) {
        return 0;
    }
#if MP_PROFILE_CHAIN_TAGS
    // A chain's continuation goes where its start went.
    if (r->tag != nullptr && !MpCdbIsChainStart(r->cdb) && path != r->tag->pinned) {
        return 0;
    }
#endif
    if (bound != nullptr && path != bound) {
        return 0;
    }
    if (path->index == MP_NO_PATH_INDEX) {
        return 0;
    }
#if MP_PROFILE_ACTIVE_PAIR
    if (!path->active) {
        return 0;
    }
#endif
    return 1;
}

int MpPathUsable(const MpDevice* path, const MpTirp* r) {
    return MpPathEligible(path, r, MpBoundPath(r));
}

// The cheapest eligible path not yet tried under one policy, known at compile time.
template <u32 Policy>
static MpDevice* MpCheapestPath(const MpTirp* r, const MpDevice* bound) {
    MpChoiceContext context = MpChoiceContextOf(Policy, r);
    MpDevice* best = nullptr;
    i64 bestCost = MP_COST_MAX + 1;  // above every cost, so the first candidate is taken
    for (MpDevice* path = r->vol->paths; path != nullptr; path = path->volNext) {
        if (!MpPathEligible(path, r, bound) || (r->tried & (1ull << path->index)) != 0) {
            continue;
        }
        // Equal costs keep the earlier path: the newest is at the head.
        i64 cost = MpPathCostIn<MpBusCountersReadBy(Policy)>(&context, Policy, path);
        if (cost < bestCost) {
            best = path;
            bestCost = cost;
        }
    }
    return best;
}

// The choice loop of each policy 0-5 at its index; policies 4, 6, 7, 8 and those outside the
// range share the arrival-first cost.
using MpCheapestPathFn = MpDevice* (*)(const MpTirp* r, const MpDevice* bound);
static const MpCheapestPathFn MpCheapestPathOf[] = {
    MpCheapestPath<MP_POLICY_ADAPTIVE>,    MpCheapestPath<MP_POLICY_LEAST_REQUESTS>,
    MpCheapestPath<MP_POLICY_LEAST_BLOCKS>, MpCheapestPath<MP_POLICY_ROUND_ROBIN>,
    MpCheapestPath<MP_POLICY_ARRIVAL_FIRST>, MpCheapestPath<MP_POLICY_LAST_PATH_FIRST>,
};
static_assert(MP_POLICY_ADAPTIVE == 0 && MP_POLICY_LEAST_REQUESTS == 1 && MP_POLICY_LEAST_BLOCKS == 2 &&
              MP_POLICY_ROUND_ROBIN == 3 && MP_POLICY_ARRIVAL_FIRST == 4 && MP_POLICY_LAST_PATH_FIRST == 5);

MpDevice* MpSelectPath(MpTirp* r, int isRw) {
    MpVol* vol = r->vol;
    MpDevice* best = nullptr;
    if (!(isRw && (vol->dead || vol->notReady))) {
        u32 policy = MpCostPolicyOf(r, isRw);
        best = MpCheapestPathOf[policy <= MP_POLICY_LAST_PATH_FIRST ? policy : MP_POLICY_ARRIVAL_FIRST](r, MpBoundPath(r));
    }
    r->path = best;
    return best;
}

MpDevice* MpChoosePath(MpTirp* r) {
    // A host request's classification found what the base would answer.
    int isRw = r->tirp->Kind == TIRP_KIND_HOST ? static_cast<int>(r->readWrite) : TorvTirpIsRw(r->tirp);
    return MpSelectPath(r, isRw);
}

// ---- Policy 7: the active pair ---------------------------------------------------------------
#if MP_PROFILE_ACTIVE_PAIR
static i32 MpPathHostBus(const MpDevice* path) {
    UlkNativeId id;
    std::memcpy(&id, path->deviceId.Id, sizeof id);
    return static_cast<i32>(id.Bus);
}

void MpSetBasicFailoverPaths(MpVol* vol) {
    if (MpExt.basicFailoverBus == -1 && vol->paths != nullptr) {
        MpExt.basicFailoverBus = MpPathHostBus(vol->paths);
    }
    i32 bus = MpExt.basicFailoverBus;
    MpDevice* first = nullptr;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (MpPathHostBus(path) == bus) {
            first = path;
            break;
        }
        path->active = 0;
    }
    if (first == nullptr) {
        return;
    }
    first->active = 1;
    // The partner: another director and port if there is one, else another director, else
    // another port, all on the remembered bus.
    MpDevice* choice[3] = {nullptr, nullptr, nullptr};
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path == first) {
            continue;
        }
        path->active = 0;
        if (MpPathHostBus(path) != bus) {
            continue;
        }
        int otherDirector = path->director != first->director;
        int otherPort = path->portByte != first->portByte;
        if (choice[0] == nullptr && otherDirector && otherPort) {
            choice[0] = path;
        } else if (choice[1] == nullptr && otherDirector) {
            choice[1] = path;
        } else if (choice[2] == nullptr && otherPort) {
            choice[2] = path;
        }
    }
    for (MpDevice* partner : choice) {
        if (partner != nullptr) {
            partner->active = 1;
            break;
        }
    }
}

void MpSetAllPathsActive(MpVol* vol) {
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        path->active = 1;
    }
    MpExt.basicFailoverBus = -1;
}
#endif

}  // namespace MP_NS
