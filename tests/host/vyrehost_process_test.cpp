// vyrehost as a program: started on a fresh root it lists its devices, writes its logs under the
// root, and stops cleanly on SIGTERM and SIGINT, leaving no thread or allocation behind (it
// checks that itself and exits 1 otherwise), also while a client waits in a driver's command.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_process.h"

#include "libvyre_core.h"
#include "mp_iocmd.h"
#include "platfinc.h"

namespace {

class Vyrehost : public ::testing::TestWithParam<int> {};

TEST_P(Vyrehost, StartsOnAFreshRootAndStopsCleanlyOnTheSignal) {
    std::string root = FreshRoot();
    Running host = Start(root);
    ASSERT_GT(host.Pid, 0);
    std::string seen;
    ASSERT_TRUE(ReadUntil(host.Out, "running", &seen)) << seen;
    EXPECT_NE(seen.find("volume device of Varx"), std::string::npos) << seen;
    kill(host.Pid, GetParam());
    EXPECT_TRUE(ReadUntil(host.Out, "stopped", &seen)) << seen;
    EXPECT_EQ(WaitExit(host.Pid, 10), 0) << seen;
    std::fclose(host.Out);
    EXPECT_TRUE(Exists(root + "/log/event.log"));
    EXPECT_TRUE(Exists(root + "/log/trace.log"));
    EXPECT_TRUE(Exists(root + "/registry.db"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, Vyrehost, ::testing::Values(SIGTERM, SIGINT));

// A management client whose configuration-change wait (Mp's command 41) goes through the core's
// overlapped handle or through the platform layer's second channel.
struct WaitClient {
    const char* Name;
    bool (*Open)(void);
    bool (*Wait)(void);  // true when the wait was answered 0
    void (*Close)(void);
};

VyreCoreHandle gCore;

const WaitClient kWaitClients[] = {
    {"core", [] { return VyreCoreOpen(&gCore, nullptr) == 0; },
     [] {
         u32 status = 0;
         return VyreCoreIocmd(&gCore, "Mp", MP_IOCMD_WAIT_CONFIG_CHANGE, nullptr, 0, &status) == 0;
     },
     [] { VyreCoreClose(&gCore, nullptr); }},
    {"platf", [] { return PlatfInit(nullptr, 0) == 1; },
     [] {
         u32 status = 0;
         return PlatfIocmd("Mp", MP_IOCMD_WAIT_CONFIG_CHANGE, nullptr, 0, &status) == 1 && status == 0;
     },
     [] { PlatfClose(); }},
};

class VyrehostWait : public ::testing::TestWithParam<WaitClient> {};

// The stop wakes the wait, refuses the next command and only then waits for the channel's
// threads: the host ends at once with 0, and the client's loop of waits ends.
TEST_P(VyrehostWait, StopsAtOnceWhileAClientWaitsForAConfigurationChange) {
    std::string root = FreshRoot();
    Running host = Start(root);
    ASSERT_GT(host.Pid, 0);
    std::string seen;
    ASSERT_TRUE(ReadUntil(host.Out, "running", &seen)) << seen;
    setenv("TORV_ROOT", root.c_str(), 1);
    ASSERT_TRUE(GetParam().Open());
    std::atomic<u32> waits{0};
    std::atomic<bool> ended{false};
    std::thread client([&] {
        while (GetParam().Wait()) waits++;
        ended = true;
    });
    // Once a signal has ended one wait, the client is on its way into the next one. Nothing
    // outside the host shows when it has got there, so the stop signal goes a while later. The
    // signaller stays open meanwhile: closing a core record closes the process's wait handle.
    VyreCoreHandle signaller;
    ASSERT_EQ(VyreCoreOpen(&signaller, nullptr), 0);
    while (waits.load() == 0) {
        u32 status = 0;
        ASSERT_EQ(VyreCoreIocmd(&signaller, "Mp", MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0, &status), 0);
    }
    usleep(300000);
    EXPECT_FALSE(ended.load()) << "the client no longer waits";
    kill(host.Pid, SIGTERM);
    // A host that hangs is killed, so the client and the output both end.
    EXPECT_EQ(WaitExit(host.Pid, 10), 0);
    EXPECT_TRUE(ReadUntil(host.Out, "stopped", &seen)) << seen;
    client.join();
    EXPECT_TRUE(ended.load());
    VyreCoreClose(&signaller, nullptr);
    GetParam().Close();
    std::fclose(host.Out);
    unsetenv("TORV_ROOT");
}

INSTANTIATE_TEST_SUITE_P(Clients, VyrehostWait, ::testing::ValuesIn(kWaitClients),
                         [](const ::testing::TestParamInfo<WaitClient>& info) { return std::string(info.param.Name); });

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
