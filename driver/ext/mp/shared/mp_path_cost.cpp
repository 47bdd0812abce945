#include "mp_path_cost.h"

#include <climits>

#include "mp_iocmd.h"

namespace MP_NS {

// Adaptive-policy weights.
#define MP_ADAPTIVE_OTHER_VOLUMES_WEIGHT 2000
#define MP_ADAPTIVE_WRITE_BLOCK_WEIGHT 32
#define MP_ADAPTIVE_READ_BLOCK_WEIGHT 25
#define MP_ADAPTIVE_OUTSTANDING_WEIGHT 200
#define MP_COST_PATHS 64

typedef i64 (*MpCostFunc)(const MpCostView* v);

struct MpPolicyRow {
    MpCostFunc cost;
    u32 arrivalOnly;  // only the arrival path is eligible (unless the request goes to every path)
};

// Distance from the last path used, 0-63.
static i64 MpIndexDistance(u32 index, u32 lastIndex, u32 bias) {
    return static_cast<i64>((index - lastIndex + bias) % MP_COST_PATHS);
}

static i64 MpCostAdaptive(const MpCostView* v) {
    i64 cost = 0;
    if (v->hasBus) {
        // Only the load other volumes put on the bus counts against it.
        cost += MP_ADAPTIVE_OTHER_VOLUMES_WEIGHT * (v->busPendingWeight - v->volBusPending);
        cost += MP_ADAPTIVE_WRITE_BLOCK_WEIGHT * v->busWriteBlocks;
        cost += MP_ADAPTIVE_READ_BLOCK_WEIGHT * v->busReadBlocks;
        cost += MP_ADAPTIVE_OUTSTANDING_WEIGHT * v->busOutstanding;
    }
    cost += static_cast<i64>(v->stickyCoefficient) * MpIndexDistance(v->index, v->lastIndex, 64);
    return cost;
}

static i64 MpCostLeastRequests(const MpCostView* v) { return v->hasBus ? v->busOutstanding : 0; }

static i64 MpCostLeastBlocks(const MpCostView* v) { return v->hasBus ? v->busReadBlocks + v->busWriteBlocks : 0; }

static i64 MpCostRoundRobin(const MpCostView* v) { return MpIndexDistance(v->index, v->lastIndex, 63); }

static i64 MpCostArrivalFirst(const MpCostView* v) { return v->isArrival ? 0 : static_cast<i64>(v->index) + 1; }

static i64 MpCostLastPathFirst(const MpCostView* v) {
    if (v->isLastPath) {
        return 0;
    }
    return v->isArrival ? 1 : static_cast<i64>(v->index) + 2;
}

// Indexed by the volume's policy. Policy 7's pair is kept by the core; policy 8 has no cost of
// its own.
static const MpPolicyRow MpPolicies[MP_POLICY_COUNT] = {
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

static const MpPolicyRow* MpPolicyOf(u32 policy) {
    return &MpPolicies[policy < MP_POLICY_COUNT ? policy : MP_POLICY_ARRIVAL_FIRST];
}

// A penalised cost stays between 0 and the largest cost; one that leaves that range is the
// largest cost.
static i64 MpAddPenalty(i64 cost, i64 penalty) {
    cost += penalty;
    return cost < 0 || cost > MP_COST_MAX ? MP_COST_MAX : cost;
}

i64 MpPolicyPathCost(u32 policy, const MpCostView* v) {
    i64 cost = MpPolicyOf(policy)->cost(v);
    if (cost > MP_COST_MAX) {
        cost = MP_COST_MAX;
    } else if (cost < INT_MIN) {
        cost = INT_MIN;
    }
    if (v->standby) {
        cost = MpAddPenalty(cost, MP_PENALTY_STANDBY);
    }
    if (v->deferred) {
        cost = MpAddPenalty(cost, MP_PENALTY_DEFERRED);
    }
    return cost;
}

int MpPolicyArrivalOnly(u32 policy) { return static_cast<int>(MpPolicyOf(policy)->arrivalOnly); }

void MpBusLoadChange(const MpBusLoadRefs* refs, i32 sign, u32 isRead, u32 blocks, u32 weight) {
    __atomic_add_fetch(refs->volPending, sign * static_cast<i32>(weight), __ATOMIC_RELAXED);
    TorvGetLock(refs->busLock);
    __atomic_add_fetch(refs->outstanding, static_cast<u32>(sign), __ATOMIC_RELAXED);
    __atomic_add_fetch(isRead ? refs->readBlocks : refs->writeBlocks, static_cast<u32>(sign) * blocks, __ATOMIC_RELAXED);
    __atomic_add_fetch(refs->pendingWeight, static_cast<u32>(sign) * weight, __ATOMIC_RELAXED);
    TorvPutLock(refs->busLock);
}

int MpCdbIsReadWrite(const u8* cdb) {
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0x88:  // READ(6, 10, 16)
    case 0x0A: case 0x2A: case 0x8A:  // WRITE(6, 10, 16)
        return 1;
    default:
        return 0;
    }
}

}  // namespace MP_NS
