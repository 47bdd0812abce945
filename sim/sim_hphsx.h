// The dual-controller arrays of other makers ("hphsx"): controllers A and B (port groups 0 and
// 1), each LUN owned by one of them and moved by START STOP UNIT through the other. The family's
// array-wide record, which tests read and change through SimGetFamilyState and
// SimSetFamilyState, and its networks. Refusals, unit attentions and BUSY answers to a move are
// the core's fault rules on opcode 0x1B; slow and absent moves are the record's.
#pragma once

#include <cstddef>

#include "torv_sim.h"

enum : u32 {
    SIM_HPHSX_MOVE_AT_ONCE = 0,  // the START lands with its answer
    SIM_HPHSX_MOVE_SLOW = 1,     // it is answered GOOD and lands MoveDelayNs later
    SIM_HPHSX_MOVE_ABSENT = 2,   // it is answered GOOD and never lands
};

struct SimHphsxState {
    u32 MoveMode;     // SIM_HPHSX_MOVE_*
    u32 Zero;
    u64 MoveDelayNs;  // SIM_HPHSX_MOVE_SLOW: from the START to the new owner
};
static_assert(sizeof(SimHphsxState) == 16 && offsetof(SimHphsxState, MoveDelayNs) == 8);

// Adds one array "hsg0" (vendor "DEC", product "HSG80") and one "hsv0" (vendor "HP", product
// "HSV110"), each with ports "A-0", "A-1" (controller A) and "B-0", "B-1" (controller B) and
// LUN 0 owned by A, LUN 1 by B (each its own default), every port seen by every host bus of
// desc; makes the family known first.
void SimHphsxJoinNetwork(SimNetworkDesc* desc);
// Host buses 0 and 1 ("hba0", "hba1") and the arrays of SimHphsxJoinNetwork: 32 paths.
void SimHphsxNetwork(SimNetworkDesc* desc);
