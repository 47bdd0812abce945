// Start and stop: a start that cannot create a daemon or arm its timer fails and leaves nothing
// behind; a stop that meets a periodic callout waits for it and leaves no timer armed; a stop
// fails the parked requests upward and frees every idle volume; the host boots and stops ten
// times in one process with I/O in between and leaves nothing.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "mp_io_support.h"
#include "mp_timer_watch.h"
#include "torv_iocmd.h"
#include "vyre_mp.h"

using namespace mp;

namespace {

const TorvDriverImage kMpImage[] = {{"VyreMP", MpDriverEntry}};

// Every tag the Mp fork allocates with.
const u32 kMpTags[] = {
    MP_PROFILE_MEM_TAG('V', 'l'), MP_PROFILE_MEM_TAG('D', 'v'), MP_PROFILE_MEM_TAG('B', 's'),
    MP_PROFILE_MEM_TAG('P', 't'), MP_PROFILE_MEM_TAG('I', 'd'), MP_PROFILE_MEM_TAG('V', 'd'),
    MP_PROFILE_MEM_TAG('G', 'r'), MP_PROFILE_MEM_TAG('C', 't'), MP_PROFILE_MEM_TAG('U', 's'),
    MP_PROFILE_MEM_TAG('P', 'g'), MP_PROFILE_MEM_TAG('P', 'r'), MP_PROFILE_MEM_TAG('B', 'z'),
};

int CountThreads() {
    DIR* dir = opendir("/proc/self/task");
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// The threads of the process once those already joined have left its task list (the kernel
// lists a joined thread a moment longer).
int SettledThreads(int expected) {
    int count = CountThreads();
    for (int wait = 0; wait < 1000 && count > expected; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = CountThreads();
    }
    return count;
}

bool TraceHas(const std::string& text) {
    for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
        if (line.Text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What a stopped base reports when an extension left a daemon or a timer behind.
void ExpectCleanStop() {
    EXPECT_FALSE(TraceHas("was never destroyed")) << "a daemon outlived its extension";
    EXPECT_FALSE(TraceHas("armed timers")) << "a timer outlived its extension";
}

// The base alone, with the Mp driver loaded (no storage network).
class MpLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        TorvLogClear();
        MpTimerWatchBegin();
        TorvBaseLoadDrivers(kMpImage, 1);
        // The timer thread starts with the first arm: it is there before the counts are taken.
        TorvTimeoutCancel(TorvTimeout(1000000, [](void*) {}, nullptr));
        threads_ = CountThreads();
        blocks_ = TorvMemTotalCount();
    }
    void TearDown() override {
        TorvBaseFiniExtensions();
        MpTimerWatchEnd();
        TorvBaseStop();
        ExpectCleanStop();
    }

    // A failed start: the extension is gone from the base and left nothing of its own.
    void ExpectNothingLeft() {
        EXPECT_EQ(TorvBaseFindExtension("Mp"), nullptr);
        EXPECT_EQ(MpExt.initialized, 0u);
        EXPECT_EQ(MpExt.periodicTimer, 0u);
        for (const TorvDaemon& daemon : MpExt.daemons) {
            EXPECT_EQ(daemon.Impl, nullptr);
        }
        for (u32 tag : kMpTags) {
            EXPECT_EQ(TorvMemTagCount(tag), 0u) << std::hex << tag;
        }
        EXPECT_EQ(TorvMemTotalCount(), blocks_);
        EXPECT_EQ(SettledThreads(threads_), threads_) << "every daemon thread was joined";
    }

    int threads_ = 0;
    u64 blocks_ = 0;
};

class MpDaemonFailureTest : public MpLifecycleTest, public ::testing::WithParamInterface<u32> {};

TEST_P(MpDaemonFailureTest, ADaemonThatCannotBeCreatedMakesInitFailAndLeaveNothing) {
    static const char* const kNames[] = {"MpAsyncIoDaemon", "MpTestDaemon",     "MpTirpNotDoneDaemon",
                                         "MpPeriodicDaemon", "MpDeferredDaemon", "MpGeneralRequestDaemon"};
    u32 failing = GetParam();
    TorvInjectDaemonCreateFailure(failing);
    EXPECT_EQ(TorvBaseInitExtensions(), 1u);
    EXPECT_TRUE(TraceHas(std::string("TorvCreateDaemon ") + kNames[failing] + ": creation failure injected."));
    EXPECT_EQ(MpTimerWatchNow().arms, 0u);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(EachDaemon, MpDaemonFailureTest, ::testing::Range(0u, static_cast<u32>(MP_DAEMON_COUNT)));

TEST_F(MpLifecycleTest, ATimerThatCannotBeArmedMakesInitFailAndLeaveNothing) {
    TorvInjectTimeoutFailure(1);
    EXPECT_EQ(TorvBaseInitExtensions(), 1u);
    EXPECT_TRUE(TraceHas("the periodic timer cannot be armed"));
    ExpectNothingLeft();
}

TEST_F(MpLifecycleTest, TheStartArmsThePeriodicTimerAndTheStopCancelsIt) {
    ASSERT_EQ(TorvBaseInitExtensions(), 0u);
    EXPECT_EQ(MpTimerWatchNow().arms, 1u) << "the first callout ran at start";
    TorvClockAdvance(35 * 1000000000ull);
    EXPECT_EQ(MpTimerWatchNow().fired, 3u);
    EXPECT_EQ(MpTimerWatchNow().arms, 4u);
    TorvBaseFiniExtensions();
    EXPECT_EQ(MpTimerWatchNow().failedCancels, 0u);
    TorvClockAdvance(100 * 1000000000ull);
    EXPECT_EQ(MpTimerWatchNow().fired, 3u) << "nothing fires after the stop";
}

// The callout arms its next timer under MpLock: a stop that comes meanwhile waits for the lock
// and then cancels the timer the callout armed.
TEST_F(MpLifecycleTest, AStopThatFindsTheCalloutArmingWaitsAndCancelsTheNewTimer) {
    ASSERT_EQ(TorvBaseInitExtensions(), 0u);
    MpTimerWatchHoldNextArm();
    TorvClockAdvance(10 * 1000000000ull);  // the callout runs and waits in its arming
    ASSERT_TRUE(MpTimerWatchArmHeld());
    auto stop = std::async(std::launch::async, [] { TorvBaseFiniExtensions(); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the stop waits for the callout";
    MpTimerWatchReleaseArm();
    stop.get();
    MpTimerWatchCounts counts = MpTimerWatchNow();
    EXPECT_EQ(counts.arms, 2u);
    EXPECT_EQ(counts.failedCancels, 0u) << "the new timer was cancelled in time";
    TorvClockAdvance(100 * 1000000000ull);
    EXPECT_EQ(MpTimerWatchNow().fired, 1u);
}

// Work still queued on a daemon when the stop begins may queue work onto another (the test daemon
// onto the general-request daemon): that one is still there to run it.
TEST_F(MpLifecycleTest, AStopDrainsEachDaemonBeforeTheDaemonsItQueuesTo) {
    ASSERT_EQ(TorvBaseInitExtensions(), 0u);
    struct Relay {
        TorvDaemonEntry first{}, second{};
        std::atomic<bool> ran{false};
        static void Second(void* arg) { static_cast<Relay*>(arg)->ran = true; }
        static void First(void* arg) {
            auto* self = static_cast<Relay*>(arg);
            TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_GENERAL_REQUEST], &self->second, Second, self);
        }
    } relay;
    {
        MpDaemonHold blocker(MP_DAEMON_TEST);
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_TEST], &relay.first, Relay::First, &relay);
        auto stop = std::async(std::launch::async, [] { TorvBaseFiniExtensions(); });
        EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        blocker.Release();
        stop.get();
    }
    EXPECT_TRUE(relay.ran) << "the general-request daemon ran what the test daemon queued";
}

// The timer has fired and its callout waits behind other work: the stop cannot cancel it, sleeps
// until the callout has ended, and the callout arms no further timer.
TEST_F(MpLifecycleTest, AStopAfterTheTimerFiredSleepsUntilTheCalloutEndsAndNothingIsArmedAgain) {
    ASSERT_EQ(TorvBaseInitExtensions(), 0u);
    {
        MpDaemonHold blocker(MP_DAEMON_PERIODIC);
        // The clock moves on another thread: with the callout queued the host is not idle.
        auto clock = std::async(std::launch::async, [] { TorvClockAdvance(10 * 1000000000ull); });
        MpTimerWatchWait([](const MpTimerWatchCounts& c) { return c.fired == 1; });
        auto stop = std::async(std::launch::async, [] { TorvBaseFiniExtensions(); });
        MpTimerWatchWait([](const MpTimerWatchCounts& c) { return c.failedCancels == 1; });
        EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        blocker.Release();
        stop.get();
        clock.get();
    }
    MpTimerWatchCounts counts = MpTimerWatchNow();
    EXPECT_EQ(counts.arms, 1u) << "the callout that ended the stop's wait armed nothing";
    EXPECT_EQ(counts.failedCancels, 1u);
    EXPECT_EQ(MpExt.initialized, 0u);
}

// ---- On the machine ------------------------------------------------------------------------------
class MpStopTest : public MpIoTest {
protected:
    void Shutdown() {
        TorvMachineShutdown();
        booted_ = false;
        ExpectCleanStop();
        EXPECT_EQ(TorvMemTotalCount(), 0u);
    }
};

TEST_F(MpStopTest, TheStopFailsParkedRequestsUpwardOnce) {
    constexpr u64 kLun = 3;
    ASSERT_EQ(TorvHostRaiseUsageNotification(VolumeDevice(kLun), DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
    SetLinks(false);
    MpIoRequest write;
    write.ReadWrite(false, 256, 8, SRB_CLASS_FLAGS_PAGING);
    write.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_NE(TorvQueueHead(&MpExt.notDone), nullptr);
    ASSERT_EQ(write.Completions(), 0u);
    Shutdown();
    EXPECT_EQ(write.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write.Status()));
}

// Work still queued on a daemon when the stop begins runs with the global lock and semaphore
// still there: here the test daemon parks a paging write to a volume without paths (taking
// MpLock), and the stop then fails that request upward as well.
TEST_F(MpStopTest, DaemonWorkQueuedAtStopRunsBeforeTheLocksGoAndWhatItParksIsFailed) {
    constexpr u64 kLun = 3;
    MpLogMask |= MP_LOG_ALL_PATHS_TRIED;
    TorvDev* device = VolumeDevice(kLun);
    ASSERT_EQ(TorvHostRaiseUsageNotification(device, DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
    for (size_t path = 0; path < TorvMachinePaths().size(); path++) {
        ASSERT_TRUE(TorvMachineRemovePath(path) == 0);
    }
    MpIoRequest write;
    {
        MpDaemonHold blocker(MP_DAEMON_TEST);
        write.ReadWrite(false, 512, 8, SRB_CLASS_FLAGS_PAGING);
        write.SubmitAsync(device);  // no path: queued for the test daemon, behind the blocker
        auto stop = std::async(std::launch::async, [] { TorvBaseFiniExtensions(); });
        EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "the stop drains the daemons first";
        blocker.Release();
        stop.get();
    }
    TorvBaseWaitIdle();
    EXPECT_EQ(write.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write.Status()));
    EXPECT_TRUE(TraceHas("TestDaemonCallout: TirpIsNotDone.")) << "the test daemon parked it";
    Shutdown();
}

// A client that waits for configuration changes over and over (command 41) does not hold up the
// stop: the wait it is in answers, and the next one is refused because the extension is stopping.
TEST_F(MpStopTest, AConfigurationChangeWaitAnswersAtTheStopAndTheNextIsRefused) {
    std::atomic<u32> waits{0};
    std::atomic<u32> last{VYRE_OK};
    std::thread client([&] {
        u32 status;
        while ((status = VyreIocmd("Mp", MP_IOCMD_WAIT_CONFIG_CHANGE, nullptr, 0)) == VYRE_OK) {
            waits++;
        }
        last = status;
    });
    // Once a signal has ended one wait, the client is in its next one or on its way there.
    while (waits.load() == 0) {
        ASSERT_EQ(VyreIocmd("Mp", MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0), (u32)VYRE_OK);
        std::this_thread::yield();
    }
    Shutdown();
    client.join();
    EXPECT_EQ(last.load(), (u32)VYRE_NO_SUCH_EXTENSION);
}

// A volume kept listed after its last path went, while the setting said to keep it, is freed at
// stop after the setting changed.
TEST_F(MpStopTest, IdleVolumesAreFreedAtStopAfterTheFreeIdleSettingChanged) {
    constexpr u64 kLun = 2;
    MpVol* vol = Vol(kLun);
    MpVolKey key = vol->volId;
    ASSERT_EQ(TorvBaseUnconfigDeviceId(&vol->deviceId), nullptr);
    for (size_t path : PathsOf(kLun)) {
        ASSERT_TRUE(Remove(path));
    }
    TorvGetSema(&MpExt.MpSema);
    EXPECT_EQ(MpFindVol(&key), vol) << "kept for its return";
    EXPECT_EQ(vol->refs, 0u);
    TorvPutSema(&MpExt.MpSema);
    TorvGetSema(&MpExt.MpSema);
    MpExt.mode.freeIdleVolumes = 1;  // as command 13 stores it
    TorvPutSema(&MpExt.MpSema);
    EXPECT_EQ(TorvMemTagCount(MP_PROFILE_MEM_TAG('V', 'l')), kMpE2eVolumes);
    Shutdown();
}

TEST(MpHostLifecycle, BootsAndStopsTenTimesWithIoInBetweenLeavingNothing) {
    // Counted after the first stop (a sanitizer may have started a thread of its own by then):
    // no later stop leaves more.
    int threads = 0;
    for (u32 boot = 0; boot < 10; boot++) {
        SimNetworkDesc network;
        SimCorvaniteVolumeNetwork(&network);
        const std::vector<std::string> drivers{"VyreMP"};
        TorvMachineOptions options{};
        options.Network = &network;
        options.VirtualClock = 1;
        options.Drivers = &drivers;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        for (u64 lun = 0; lun < kMpE2eVolumes; lun++) {
            MpVol* vol = static_cast<MpDevice*>(TorvMachineNatives()[MpE2ePath(0, 0, lun)]->ClaimerObject)->vol;
            ASSERT_NE(vol->volumeDevice, nullptr);
            TorvDev* device = vol->volumeDevice->pathDevice;
            std::vector<u8> stamp(SIM_BLOCK_SIZE, static_cast<u8>(boot * 16 + lun + 1));
            MpIoRequest write;
            write.ReadWrite(false, 100, 1).Fill(stamp);
            ASSERT_EQ(write.SubmitSync(device), STATUS_SUCCESS);
            MpIoRequest read;
            read.ReadWrite(true, 100, 1);
            ASSERT_EQ(read.SubmitSync(device), STATUS_SUCCESS);
            EXPECT_EQ(read.Data(), stamp);
        }
        TorvClockAdvance(40 * 1000000000ull);  // periodic sweeps test paths meanwhile
        TorvMachineShutdown();
        ExpectCleanStop();
        ASSERT_EQ(TorvMemTotalCount(), 0u) << "boot " << boot;
        if (boot == 0) {
            threads = CountThreads();
        }
        EXPECT_LE(SettledThreads(threads), threads) << "boot " << boot;
    }
}

}  // namespace
