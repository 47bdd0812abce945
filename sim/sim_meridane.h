// The midrange array family ("meridane"): two storage processors (port groups 0 = SP A and
// 1 = SP B), each LUN owned by one of them. The family's array-wide record, which tests read and
// change through SimGetFamilyState and SimSetFamilyState, and its named network.
#pragma once

#include <cstddef>

#include "torv_sim.h"

struct SimMeridaneState {
    u32 UpgradeMask;     // bit s: SP s reports a non-disruptive upgrade (owner page byte 48)
    u32 Generation;      // 0: an older array without the configuration page; 2 or 3: its generation
    u32 ShortOwnerPage;  // 1: the owner page leaves out the array serial (page length 45)
    u32 UnboundMask;     // bit i: the LUN of index i is not bound (owner page state 0, I/O refused)
    char ArrayName[80];  // the administrator's name of the array, NUL-padded
};
static_assert(sizeof(SimMeridaneState) == 96 && offsetof(SimMeridaneState, ArrayName) == 16);

// One midrange array "mer0" (vendor "NYX     ", model "KW4-700") with ports "SPA-0", "SPA-1"
// (SP A) and "SPB-0", "SPB-1" (SP B), seen by host buses 0 and 1 through all four ports: LUN 0
// owned by SP A, LUN 1 by SP B, each its own default; 16 paths.
void SimMeridaneNetwork(SimNetworkDesc* desc);
