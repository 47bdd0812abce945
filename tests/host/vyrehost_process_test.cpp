// vyrehost as a program: started on a fresh root it lists its devices, writes its logs under the
// root, and stops cleanly on SIGTERM and SIGINT, leaving no thread or allocation behind (it
// checks that itself and exits 1 otherwise).
#include <gtest/gtest.h>

#include "host_process.h"

namespace {

class Vyrehost : public ::testing::TestWithParam<int> {};

TEST_P(Vyrehost, StartsOnAFreshRootAndStopsCleanlyOnTheSignal) {
    std::string root = FreshRoot();
    Running host = Start(root);
    ASSERT_GT(host.Pid, 0);
    std::string seen;
    ASSERT_TRUE(ReadUntil(host.Out, "running", &seen)) << seen;
    EXPECT_NE(seen.find("volume device of Mp"), std::string::npos) << seen;
    kill(host.Pid, GetParam());
    EXPECT_TRUE(ReadUntil(host.Out, "stopped", &seen)) << seen;
    EXPECT_EQ(WaitExit(host.Pid, 10), 0) << seen;
    std::fclose(host.Out);
    EXPECT_TRUE(Exists(root + "/log/event.log"));
    EXPECT_TRUE(Exists(root + "/log/trace.log"));
    EXPECT_TRUE(Exists(root + "/registry.db"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, Vyrehost, ::testing::Values(SIGTERM, SIGINT));

TEST(VyrehostArguments, AnUnknownArgumentIsRefused) {
    std::string root = FreshRoot();
    Running host = Start(root, "--bogus");
    ASSERT_GT(host.Pid, 0);
    std::string seen;
    ReadUntil(host.Out, "never", &seen);
    EXPECT_EQ(WaitExit(host.Pid, 10), 2);
    std::fclose(host.Out);
}

}  // namespace
