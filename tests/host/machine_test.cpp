// The in-process machine: a network's paths come up as native devices, and a machine can be
// booted on the built-in default network and stopped again in one process without leaving
// memory behind.
#include <gtest/gtest.h>

#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"

namespace {

TorvMachineOptions VirtualMachine() {
    TorvMachineOptions options{};
    options.VirtualClock = 1;
    return options;
}

TEST(Machine, EveryPathOfTheNetworkAttachesAsANativeDevice) {
    SimNetworkDesc network;
    SimCorvaniteNasNetwork(&network);
    TorvMachineOptions options = VirtualMachine();
    options.Network = &network;
    std::string error;
    ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    const std::vector<SimPathInfo>& paths = TorvMachinePaths();
    ASSERT_EQ(paths.size(), 36u);
    ASSERT_EQ(TorvMachineNatives().size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        TorvDev* native = TorvMachineNatives()[i];
        ASSERT_NE(native, nullptr);
        EXPECT_EQ(TorvBaseFindNative(paths[i].Bus, paths[i].TargetId, paths[i].LunId), native);
        EXPECT_STREQ(TorvDevToTorvUserDev(native)->Name, paths[i].Name.c_str());
    }
    TorvMachineShutdown();
}

TEST(Machine, BootsAndStopsRepeatedlyLeavingNothingAllocated) {
    for (int round = 0; round < 3; ++round) {
        TorvMachineOptions options = VirtualMachine();
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        EXPECT_NE(TorvMachineBoot(&options, &error), 0) << "a second machine in one process";
        TorvMachineShutdown();
        EXPECT_EQ(TorvMemTotalCount(), 0u) << "round " << round;
        EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
    }
}

TEST(Machine, ABadNetworkIsRefusedWithItsReason) {
    SimNetworkDesc network;
    SimCorvaniteNasNetwork(&network);
    network.Buses[0].Sees[0].Array = "no-such-array";
    TorvMachineOptions options = VirtualMachine();
    options.Network = &network;
    std::string error;
    EXPECT_NE(TorvMachineBoot(&options, &error), 0);
    EXPECT_NE(error.find("no-such-array"), std::string::npos) << error;
    TorvMachineShutdown();
}

}  // namespace
