// Path costs of the load-balancing policies over a small view of one candidate path, clipped to
// the 32-bit cost range, with the standby and deferred penalties; and the bus load counters the
// costs read, which each send raises and its completion lowers. The costs are inline so that a
// choice over many paths makes no call per path.
//
// Costs are computed in 64 bits: under heavy load the weighted bus counters pass 2^31, and a
// wrapped sum would make the busiest bus look cheapest.
#pragma once

#include <climits>

#include "mp_fork_profile.h"
#include "mp_iocmd.h"
#include "torv.h"

namespace MP_NS {

#define MP_COST_MAX 0x7FFFFFFFll
#define MP_PENALTY_STANDBY 0x20000000ll
#define MP_PENALTY_DEFERRED 0x40000000ll

// What the policies read of one candidate: its bus counters (read once by the core), its place
// among the volume's paths, and its flags.
struct MpCostView {
    u32 hasBus;
    i64 busPendingWeight;   // weight of every request outstanding on the bus
    i64 volBusPending;      // the share of it that the volume's own requests make
    i64 busWriteBlocks;
    i64 busReadBlocks;
    i64 busOutstanding;
    u32 index;              // the path's index, 0-63
    u32 lastIndex;          // index of the path the volume's last request went to
    i32 stickyCoefficient;  // adaptive policy: weight of the distance from the last path
    u32 isArrival;          // the path the request arrived on
    u32 isLastPath;         // the path the volume's last request went to
    u32 standby;
    u32 deferred;
};

// Adaptive-policy weights.
#define MP_ADAPTIVE_OTHER_VOLUMES_WEIGHT 2000
#define MP_ADAPTIVE_WRITE_BLOCK_WEIGHT 32
#define MP_ADAPTIVE_READ_BLOCK_WEIGHT 25
#define MP_ADAPTIVE_OUTSTANDING_WEIGHT 200
#define MP_COST_PATHS 64

// Distance from the last path used, 0-63.
inline i64 MpIndexDistance(u32 index, u32 lastIndex, u32 bias) {
    return static_cast<i64>((index - lastIndex + bias) % MP_COST_PATHS);
}

inline i64 MpCostAdaptive(const MpCostView* v) {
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

inline i64 MpCostArrivalFirst(const MpCostView* v) { return v->isArrival ? 0 : static_cast<i64>(v->index) + 1; }

inline i64 MpCostLastPathFirst(const MpCostView* v) {
    if (v->isLastPath) {
        return 0;
    }
    return v->isArrival ? 1 : static_cast<i64>(v->index) + 2;
}

// The policy's own cost. Policy 7's pair is kept by the core; policy 8 has no cost of its own,
// and a policy outside the range is costed as policy 4.
inline i64 MpPolicyBaseCost(u32 policy, const MpCostView* v) {
    switch (policy) {
    case MP_POLICY_ADAPTIVE:
        return MpCostAdaptive(v);
    case MP_POLICY_LEAST_REQUESTS:
        return v->hasBus ? v->busOutstanding : 0;
    case MP_POLICY_LEAST_BLOCKS:
        return v->hasBus ? v->busReadBlocks + v->busWriteBlocks : 0;
    case MP_POLICY_ROUND_ROBIN:
        return MpIndexDistance(v->index, v->lastIndex, 63);
    case MP_POLICY_LAST_PATH_FIRST:
        return MpCostLastPathFirst(v);
    default:  // 4, 6, 7, 8
        return MpCostArrivalFirst(v);
    }
}

// A penalised cost stays between 0 and the largest cost; one that leaves that range is the
// largest cost.
inline i64 MpAddPenalty(i64 cost, i64 penalty) {
    cost += penalty;
    return cost < 0 || cost > MP_COST_MAX ? MP_COST_MAX : cost;
}

// The cost of the path under a policy.
inline i64 MpPolicyPathCost(u32 policy, const MpCostView* v) {
    i64 cost = MpPolicyBaseCost(policy, v);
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
// 1 when only the arrival path is eligible under the policy.
inline int MpPolicyArrivalOnly(u32 policy) { return policy == MP_POLICY_ARRIVAL_ONLY; }
// A bus's load counters, which path choice reads without the bus lock.
struct MpBusLoadRefs {
    TorvLock* busLock;
    u32* outstanding;
    u32* readBlocks;
    u32* writeBlocks;
    u32* pendingWeight;
    i32* volPending;        // the volume's share on the bus
};
// A request sent down the bus adds itself (sign 1); its completion takes itself off (sign -1).
void MpBusLoadChange(const MpBusLoadRefs* refs, i32 sign, u32 isRead, u32 blocks, u32 weight);

// READ or WRITE of 6, 10 or 16 bytes.
int MpCdbIsReadWrite(const u8* cdb);

}  // namespace MP_NS
