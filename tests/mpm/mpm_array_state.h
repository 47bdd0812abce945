// The midrange sim's array-wide record as the tests set it: the array's generation and the name
// its administrator gave it, and the SPs that upgrade.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "sim_meridane.h"
#include "torv_machine.h"

inline void SetMeridaneArray(u32 generation, const char* name) {
    SimMeridaneState state{};
    ASSERT_EQ(SimGetFamilyState(TorvMachineNetwork(), 0, &state, sizeof state), 0);
    state.Generation = generation;
    std::snprintf(state.ArrayName, sizeof state.ArrayName, "%s", name);
    ASSERT_EQ(SimSetFamilyState(TorvMachineNetwork(), 0, &state, sizeof state), 0);
}

inline SimMeridaneState MeridaneState() {
    SimMeridaneState state{};
    EXPECT_EQ(SimGetFamilyState(TorvMachineNetwork(), 0, &state, sizeof state), 0);
    return state;
}

inline void SetMeridaneUpgrade(u32 sp, bool upgrading) {
    SimMeridaneState state = MeridaneState();
    state.UpgradeMask = upgrading ? state.UpgradeMask | (1u << sp) : state.UpgradeMask & ~(1u << sp);
    ASSERT_EQ(SimSetFamilyState(TorvMachineNetwork(), 0, &state, sizeof state), 0);
}
