// The periodic callout on the machine's virtual clock: which paths a sweep tests (deferred ones
// at once, dead and live ones by their own and their bus's intervals), the turns the paths of a
// bus take, a new periodic interval taking effect at the next arming, the end of a sweep whose
// noted tail went away, and the re-send of parked requests.
#include <map>

#include "mp_io_support.h"

using namespace mp;

namespace {

class MpPeriodicTest : public MpIoTest {
protected:
    // Changes a setting as command 13 does, under the configuration semaphore.
    static void SetMode(void (*change)(MpExtMode& mode)) {
        TorvGetSema(&MpExt.MpSema);
        change(MpExt.mode);
        TorvPutSema(&MpExt.MpSema);
    }
    static void NoLiveTests(MpExtMode& mode) { mode.noLivePathTests = 1; }
    static void SetDeferred(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        MpSetPathDeferred(path, 1);
        TorvPutLock(&path->vol->MpVolLock);
    }
    // Kills a path by a test over a link that is down, then brings the link back.
    static void KillPath(size_t path) {
        ASSERT_EQ(SimSetLink(Net(), PathScope(path), 0), 0);
        ASSERT_EQ(TestPath(path), 0);
        ASSERT_EQ(PathOf(path)->dead, 1u);
        ASSERT_EQ(SimSetLink(Net(), PathScope(path), 1), 0);
    }
    static u32 TestsRunning(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        u32 running = path->testsRunning;
        TorvPutLock(&path->vol->MpVolLock);
        return running;
    }
    // The claimed paths: four volumes over two host buses and two array ports.
    static std::vector<size_t> AllPaths() {
        std::vector<size_t> paths;
        for (u64 lun = 0; lun < kMpE2eVolumes; lun++) {
            for (size_t path : PathsOf(lun)) {
                paths.push_back(path);
            }
        }
        return paths;
    }
};

// With the settings after start-up: a dead path whose bus was tested within the last 30 seconds
// and which was itself tested within the last 600 seconds is not tested.
TEST_F(MpPeriodicTest, ADeadPathWaitsForItsBusIntervalAndThenThePeriodicTestRevivesIt) {
    SetMode(NoLiveTests);  // the dead path is the only one its bus's interval makes due
    const size_t i = MpE2ePath(0, 1, 2);
    MpDevice* path = PathOf(i);
    u64 start = MpNowSeconds();
    KillPath(i);
    ASSERT_EQ(path->lastTest, start);
    for (u32 callout = 1; callout <= 2; callout++) {
        TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
        EXPECT_EQ(path->dead, 1u) << "callout " << callout;
        EXPECT_EQ(path->lastTest, start) << "callout " << callout;
    }
    TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
    EXPECT_EQ(path->lastTest, start + MpExt.deadBusInterval);
    EXPECT_EQ(path->dead, 0u);
    EXPECT_EQ(MpExt.pathTail, path) << "the tested path moves to the tail";
    auto alive = EventsWithId(MP_MSG_PATH_ALIVE);
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0].Strings[0], MpPathName(path));
}

TEST_F(MpPeriodicTest, ADeferredPathIsTestedAtTheNextCallout) {
    MpDevice* path = PathOf(MpE2ePath(1, 0, 1));
    TorvClockAdvance(3 * kSecond);
    SetDeferred(path);
    u64 tested = path->lastTest;
    TorvClockAdvance(6 * kSecond);
    EXPECT_EQ(path->lastTest, tested) << "no callout yet";
    EXPECT_EQ(path->deferred, 1u);
    TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
    EXPECT_GT(path->lastTest, tested);
    EXPECT_EQ(path->deferred, 0u);
    EXPECT_EQ(path->dead, 0u);
}

// A test stamps its bus first, so a sweep tests one live path per bus for the bus's reason;
// the tested paths move to the tail and the next sweep that finds the bus due tests another.
TEST_F(MpPeriodicTest, LivePathsOfABusTakeTurns) {
    std::vector<size_t> paths = AllPaths();
    std::map<MpDevice*, u64> tested;
    u64 start = MpNowSeconds();
    for (size_t i : paths) {
        tested[PathOf(i)] = PathOf(i)->lastTest;
    }
    for (u32 turn = 1; turn <= kMpE2eVolumes; turn++) {
        // The bus interval runs from the turn before; the callouts in between find nothing due.
        while (MpNowSeconds() < start + turn * MpExt.liveBusInterval) {
            TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
        }
        std::map<MpBus*, u32> perBus;
        for (size_t i : paths) {
            MpDevice* path = PathOf(i);
            if (path->lastTest != tested[path]) {
                EXPECT_EQ(path->lastTest, MpNowSeconds()) << "turn " << turn;
                EXPECT_EQ(tested[path], start) << "tested twice by turn " << turn;
                perBus[path->bus]++;
                tested[path] = path->lastTest;
            }
        }
        EXPECT_EQ(perBus.size(), 4u) << "turn " << turn;
        for (const auto& [bus, count] : perBus) {
            EXPECT_EQ(count, 1u) << "turn " << turn << " bus " << bus->busInstance;
        }
    }
    for (size_t i : paths) {
        EXPECT_GT(PathOf(i)->lastTest, start) << "every path had its turn";
        EXPECT_EQ(PathOf(i)->dead, 0u);
    }
}

TEST_F(MpPeriodicTest, ANewPeriodicIntervalTakesEffectWhenTheCalloutNextArms) {
    MpDevice* path = PathOf(MpE2ePath(0, 0, 3));
    u64 start = MpNowSeconds();
    TorvClockAdvance(5 * kSecond);
    SetMode([](MpExtMode& mode) { mode.periodicInterval = 2000; });
    TorvClockAdvance(6 * kSecond);      // the timer armed at start fires once more and re-arms
    SetDeferred(path);
    TorvClockAdvance((start + 10 + 2000 - 1 - MpNowSeconds()) * kSecond);
    EXPECT_EQ(path->deferred, 1u) << "no callout for 2000 seconds";
    TorvClockAdvance(kSecond);
    EXPECT_EQ(path->deferred, 0u);
    EXPECT_EQ(path->lastTest, start + 10 + 2000);
}

// The sweep ends after the tail it noted; when that path goes away while another is being
// tested, the first path the sweep moved behind it marks the end. Here the second test of the
// sweep defers the first (a returning path defers the dead ones of its bus): walking on into the
// moved paths would test it once more and clear that deferral.
TEST_F(MpPeriodicTest, WhenTheNotedTailGoesTheSweepStopsAtTheFirstPathItMoved) {
    SetMode(NoLiveTests);
    const size_t first = MpE2ePath(1, 1, 3);
    const size_t second = MpE2ePath(1, 1, 2);
    const size_t tail = MpE2ePath(0, 0, 0);
    ASSERT_EQ(MpExt.pathHead, PathOf(first));
    ASSERT_EQ(PathOf(first)->next, PathOf(second));
    ASSERT_EQ(MpExt.pathTail, PathOf(tail));

    KillPath(second);
    SetDeferred(PathOf(second));
    // The first path is due by its deferral; its test takes 10 seconds (two INQUIRYs) and finds
    // another volume: it dies.
    SetDeferred(PathOf(first));
    SimFaultRule delay;
    delay.Scope = PathScope(first);
    delay.Opcode = 0x12;
    delay.Kind = SIM_FAULT_DELAY;
    delay.DelayNs = 5 * kSecond;
    ASSERT_NE(SimAddFault(Net(), delay), 0u);
    SimFaultRule remap;
    remap.Scope = PathScope(first);
    remap.Opcode = 0x12;
    remap.Kind = SIM_FAULT_REMAP;
    remap.RemapLun = Info(MpE2ePath(1, 1, 0)).Lun;
    ASSERT_NE(SimAddFault(Net(), remap), 0u);

    TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);  // the sweep waits in the first test
    MpDevice* firstPath = PathOf(first);
    ASSERT_EQ(TestsRunning(firstPath), 1u);
    ASSERT_TRUE(Remove(tail));
    TorvClockAdvance(12 * kSecond);  // the sweep ends; the next callout is still to come
    EXPECT_EQ(TestsRunning(firstPath), 0u);
    EXPECT_EQ(firstPath->dead, 1u);
    EXPECT_EQ(PathOf(second)->dead, 0u);
    EXPECT_EQ(PathOf(second)->deferred, 0u);
    EXPECT_EQ(firstPath->deferred, 1u) << "the first path moved was not walked into again";
    EXPECT_EQ(MpExt.pathTail, PathOf(second));
}

TEST_F(MpPeriodicTest, TheCalloutResendsParkedRequestsOnItsOwn) {
    constexpr u64 kLun = 1;
    ASSERT_EQ(TorvHostRaiseUsageNotification(VolumeDevice(kLun), DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
    SetLinks(false);
    MpIoRequest write;
    write.ReadWrite(false, 128, 8, SRB_CLASS_FLAGS_PAGING);
    write.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_NE(TorvQueueHead(&MpExt.notDone), nullptr);
    SetLinks(true);
    // Parked at the second of the boot: the callout 10 seconds on finds it waited long enough.
    TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
    EXPECT_TRUE(write.Succeeded());
    EXPECT_EQ(TorvQueueHead(&MpExt.notDone), nullptr);
    ExpectNoLoad(Vol(kLun));
}

}  // namespace
