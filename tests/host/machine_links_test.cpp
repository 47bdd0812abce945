// Links taken down and up by name on the in-process machine: a host bus, an array port and one
// path, each reaching exactly the paths through it; names the network does not have are refused.
#include <gtest/gtest.h>

#include <string>

#include "torv_machine.h"

namespace {

// Whether a TEST UNIT READY over the path is sent.
bool Sent(const SimPathInfo& path) {
    const u8 cdb[6] = {0};
    TorvTargetResult result{};
    SimExecute(TorvMachineNetwork(), path.Initiator, path.Array, path.Port, path.Lun, cdb, sizeof(cdb), nullptr, 0,
               TORV_TARGET_NO_DATA, &result);
    return result.CmdStatus != TORV_CMD_NOT_SENT;
}

class MachineLinks : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TorvMachineOptions options{};
        options.VirtualClock = 1;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    }
    void TearDown() override { TorvMachineShutdown(); }
};

// Each name and whether a path lies behind it.
bool Behind(const char* name, const SimPathInfo& path) {
    std::string n = name;
    if (n == path.Name)
        return true;
    if (n == "bus" + std::to_string(path.Bus))
        return true;
    return path.Name.find(":" + n + ":") != std::string::npos;  // "corv0:FA-7A"
}

TEST_P(MachineLinks, DownStopsExactlyThePathsBehindTheNameAndUpBringsThemBack) {
    const char* name = GetParam();
    ASSERT_EQ(TorvMachineSetLink(name, 0), 0);
    size_t down = 0;
    for (const SimPathInfo& path : TorvMachinePaths()) {
        EXPECT_EQ(Sent(path), !Behind(name, path)) << path.Name;
        down += Behind(name, path) ? 1 : 0;
    }
    EXPECT_GT(down, 0u);
    ASSERT_EQ(TorvMachineSetLink(name, 1), 0);
    for (const SimPathInfo& path : TorvMachinePaths())
        EXPECT_TRUE(Sent(path)) << path.Name;
}

INSTANTIATE_TEST_SUITE_P(Names, MachineLinks, ::testing::Values("bus1", "corv0:FA-10B", "bus0:corv0:FA-7A:lun3"));

TEST_F(MachineLinks, NamesTheNetworkDoesNotHaveAreRefused) {
    for (const char* name : {"", "bus", "bus7", "bus0x", "hba0", "corv0", "corv0:FA-9Z", "corv9:FA-7A",
                             "bus0:corv0", "bus0:corv0:FA-7A:lun99", "corv0:FA-7A:"}) {
        EXPECT_EQ(TorvMachineSetLink(name, 0), -1) << name;
    }
    for (const SimPathInfo& path : TorvMachinePaths())
        EXPECT_TRUE(Sent(path)) << path.Name;
}

}  // namespace
