// Path costs of the load-balancing policies: a table of cost functions over a small view of
// one candidate path, clipped to the 32-bit cost range, with the standby and deferred penalties;
// and the bus load counters the costs read, which each send raises and its completion lowers.
//
// Costs are computed in 64 bits: under heavy load the weighted bus counters pass 2^31, and a
// wrapped sum would make the busiest bus look cheapest.
#pragma once

#include "mp_fork_profile.h"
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

// The cost of the path under a policy (one outside the table is costed as policy 4).
i64 MpPolicyPathCost(u32 policy, const MpCostView* view);
// 1 when only the arrival path is eligible under the policy.
int MpPolicyArrivalOnly(u32 policy);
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
