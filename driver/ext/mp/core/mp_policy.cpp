// Path choice: the load-balancing policies as a table of cost functions, the eligibility of a
// path for a request, the loop that picks the cheapest path, and the active pair of policy 7.
//
// Costs are computed in 64 bits and clipped to the 32-bit cost range: under heavy load the
// weighted bus counters pass 2^31, and a wrapped sum would make the busiest bus look cheapest.
#include <climits>
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

// Adaptive-policy weights.
#define MP_ADAPTIVE_OTHER_VOLUMES_WEIGHT 2000
#define MP_ADAPTIVE_WRITE_BLOCK_WEIGHT 32
#define MP_ADAPTIVE_READ_BLOCK_WEIGHT 25
#define MP_ADAPTIVE_OUTSTANDING_WEIGHT 200

typedef i64 (*MpPathCostFunc)(const MpDevice* path, const MpTirp* r);

struct MpPolicy {
    MpPathCostFunc cost;
    u32 arrivalOnly;  // only the arrival path is eligible (unless the request goes to every path)
};

// Bus counters change under the bus lock on behalf of other volumes while a choice runs under
// the volume lock only; a choice uses the values it reads.
static i64 MpReadCounter(const u32* counter) {
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

static i64 MpReadCounter(const i32* counter) {
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

// Distance from the last path used, 0-63.
static i64 MpIndexDistance(u32 index, u32 lastIndex, u32 bias) {
    return static_cast<i64>((index - lastIndex + bias) % MP_MAX_PATHS);
}

static i64 MpCostAdaptive(const MpDevice* path, const MpTirp* r) {
    const MpVol* vol = r->vol;
    i64 cost = 0;
    if (const MpBus* bus = path->bus) {
        // Only the load other volumes put on the bus counts against it.
        i64 others = MpReadCounter(&bus->pendingWeight) -
                     MpReadCounter(&vol->busPending[bus->busInstance & (MP_MAX_BUSPORTS - 1)]);
        cost += MP_ADAPTIVE_OTHER_VOLUMES_WEIGHT * others;
        cost += MP_ADAPTIVE_WRITE_BLOCK_WEIGHT * MpReadCounter(&bus->writeBlocks);
        cost += MP_ADAPTIVE_READ_BLOCK_WEIGHT * MpReadCounter(&bus->readBlocks);
        cost += MP_ADAPTIVE_OUTSTANDING_WEIGHT * MpReadCounter(&bus->outstanding);
    }
    cost += static_cast<i64>(MpExt.mode.stickyCoefficient) * MpIndexDistance(path->index, vol->lastIndex, 64);
    return cost;
}

static i64 MpCostLeastRequests(const MpDevice* path, const MpTirp*) {
    return path->bus == nullptr ? 0 : MpReadCounter(&path->bus->outstanding);
}

static i64 MpCostLeastBlocks(const MpDevice* path, const MpTirp*) {
    if (path->bus == nullptr) {
        return 0;
    }
    return MpReadCounter(&path->bus->readBlocks) + MpReadCounter(&path->bus->writeBlocks);
}

static i64 MpCostRoundRobin(const MpDevice* path, const MpTirp* r) {
    return MpIndexDistance(path->index, r->vol->lastIndex, 63);
}

static i64 MpCostArrivalFirst(const MpDevice* path, const MpTirp* r) {
    return path == r->arrival ? 0 : static_cast<i64>(path->index) + 1;
}

static i64 MpCostLastPathFirst(const MpDevice* path, const MpTirp* r) {
    if (path == r->vol->lastPath) {
        return 0;
    }
    return path == r->arrival ? 1 : static_cast<i64>(path->index) + 2;
}

// Indexed by MpVolMode.policy. Policy 7's pair is kept by the paths' active flags; policy 8 has
// no cost of its own.
static const MpPolicy MpPolicies[MP_POLICY_COUNT] = {
    {MpCostAdaptive, 0},       // 0 adaptive
    {MpCostLeastRequests, 0},  // 1 least requests
    {MpCostLeastBlocks, 0},    // 2 least blocks
    {MpCostRoundRobin, 0},     // 3 round robin
    {MpCostArrivalFirst, 0},   // 4 arrival path first
    {MpCostLastPathFirst, 0},  // 5 last path first
    {MpCostArrivalFirst, 1},   // 6 arrival path only
    {MpCostArrivalFirst, 0},   // 7 active pair
    {MpCostArrivalFirst, 0},   // 8
};

// Any policy outside the table is costed as policy 4.
static const MpPolicy* MpPolicyOf(u32 policy) {
    return &MpPolicies[policy < MP_POLICY_COUNT ? policy : MP_POLICY_ARRIVAL_FIRST];
}

static int MpCdbIsReadWrite(const u8* cdb) {
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0x88:  // READ(6, 10, 16)
    case 0x0A: case 0x2A: case 0x8A:  // WRITE(6, 10, 16)
        return 1;
    default:
        return 0;
    }
}

#if MP_PROFILE_CHAIN_TAGS
// A WRITE BUFFER / READ BUFFER that opens a chain (any path may take it).
static int MpCdbIsChainStart(const u8* cdb) {
    return (cdb[2] & 0x13) == 0x11;
}
#endif

u32 MpCostPolicy(const MpTirp* r, int isRw) {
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

// A penalised cost stays between 0 and the largest cost; one that leaves that range is the
// largest cost.
static i64 MpAddPenalty(i64 cost, i64 penalty) {
    cost += penalty;
    return cost < 0 || cost > MP_COST_MAX ? MP_COST_MAX : cost;
}

i64 MpPathCost(u32 policy, const MpDevice* path, const MpTirp* r) {
    i64 cost = MpPolicyOf(policy)->cost(path, r);
    if (cost > MP_COST_MAX) {
        cost = MP_COST_MAX;
    } else if (cost < INT_MIN) {
        cost = INT_MIN;
    }
    if (path->standby) {
        cost = MpAddPenalty(cost, MP_PENALTY_STANDBY);
    }
    if (path->deferred) {
        cost = MpAddPenalty(cost, MP_PENALTY_DEFERRED);
    }
    return cost;
}

int MpPathUsable(const MpDevice* path, const MpTirp* r) {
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
    const MpVol* vol = r->vol;
    if (MpPolicyOf(vol->mode.policy)->arrivalOnly && r->everyPath == 0) {
        const MpDevice* only = r->arrival == vol->volumeDevice ? vol->paths : r->arrival;
        if (path != only) {
            return 0;
        }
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

MpDevice* MpSelectPath(MpTirp* r, int isRw) {
    MpVol* vol = r->vol;
    u32 policy = MpCostPolicy(r, isRw);
    MpDevice* best = nullptr;
    if (!(isRw && (vol->dead || vol->notReady))) {
        i64 bestCost = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if (!MpPathUsable(path, r) || (r->tried & (1ull << path->index)) != 0) {
                continue;
            }
            // Equal costs keep the earlier path: the newest is at the head.
            i64 cost = MpPathCost(policy, path, r);
            if (best == nullptr || cost < bestCost) {
                best = path;
                bestCost = cost;
            }
        }
    }
    r->path = best;
    return best;
}

MpDevice* MpChoosePath(MpTirp* r) {
    return MpSelectPath(r, TorvTirpIsRw(r->tirp));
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
