// Periodic work on the machine: live paths are retested only once they have been idle for a
// minute, dead ones come back by the periodic retest, a path's own retest interval decides
// while its bus is kept tested, and a periodic timer that cannot be armed does not end the
// periodic work.
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmPeriodicTest : public MpmMachineTest {
protected:
    static u64 LastTest(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        u64 at = path->lastTest;
        TorvPutLock(&path->vol->MpVolLock);
        return at;
    }
    static int Dead(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        int dead = path->dead;
        TorvPutLock(&path->vol->MpVolLock);
        return dead;
    }
    // A test of the path now, with its link down: it stays dead.
    static void TestDead(size_t index) {
        SetPathLink(index, false);
        MpDevice* path = PathOf(index);
        MpRWSemaTakeReader(path->vol->gate);
        ASSERT_EQ(MpmTestPath(path, path->vol, 0, nullptr), 0);
        MpRWSemaReleaseReader(path->vol->gate);
        ASSERT_EQ(Dead(path), 1);
    }
};

// The bus intervals (30 s) would always come first; with a sibling on the same bus tested every
// round, the bus's last test stays fresh and the path's own interval alone decides.
TEST_F(MpmPeriodicTest, APathsOwnRetestIntervalDecidesWhileItsBusIsKeptTested) {
    struct Case {
        const char* name;
        bool watchedDead;        // the watched path is dead (else alive and idle)
        u32 deadRetest, liveRetest;
        u32 watchedInterval;     // the one of the two that should decide
    } cases[] = {
        // A live idle sibling retested every round keeps the bus fresh for the dead path.
        {"dead path, dead retest 120 s", true, 120, 10, 120},
        {"dead path, dead retest 200 s", true, 200, 10, 200},
        // A dead sibling retested every round keeps the bus fresh for the live path.
        {"live path, live retest 120 s", false, 10, 120, 120},
        {"live path, live retest 250 s", false, 10, 250, 250},
    };
    constexpr u64 kPeriod = 10;  // the default periodic interval
    const size_t watchedIndex = PathIndex(0, kSpA, 0, 0);
    const size_t siblingIndex = PathIndex(0, kSpA, 0, 1);
    MpDevice* watched = PathOf(watchedIndex);
    MpDevice* sibling = PathOf(siblingIndex);
    ASSERT_EQ(watched->bus, sibling->bus);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPathLink(watchedIndex, true);
        SetPathLink(siblingIndex, true);
        ChangeExtMode([&](MpExtMode& m) {
            m.deadRetestInterval = c.deadRetest;
            m.liveRetestInterval = c.liveRetest;
        });
        TestDead(c.watchedDead ? watchedIndex : siblingIndex);
        // A minute and more without I/O: the live one of the two counts as idle from now on.
        TorvClockAdvance(70 * kMpmSecond);
        ASSERT_EQ(Dead(watched), c.watchedDead ? 1 : 0);
        ASSERT_EQ(Dead(sibling), c.watchedDead ? 0 : 1);
        u64 from = LastTest(watched);
        u64 retested = from;
        u64 bus = 0;
        u64 busStalest = 0;  // the longest the bus went untested at a round
        for (u64 s = 0; s < c.watchedInterval + 2 * kPeriod && retested == from; s++) {
            TorvClockAdvance(kMpmSecond);
            u64 now = UlkPlatformGetTime();
            TorvGetLock(&watched->bus->MpBusLock);
            bus = watched->bus->lastTest;
            TorvPutLock(&watched->bus->MpBusLock);
            busStalest = std::max(busStalest, now - bus);
            retested = LastTest(watched);
        }
        EXPECT_LT(busStalest, 30 * kMpmSecond) << "the bus interval never came due";
        ASSERT_NE(retested, from) << "not retested once its own interval had passed";
        EXPECT_GE(retested - from, c.watchedInterval * kMpmSecond) << "retested before its own interval";
        EXPECT_LT(retested - from, (c.watchedInterval + kPeriod) * kMpmSecond) << "not at the first round due";
        EXPECT_EQ(Dead(watched), c.watchedDead ? 1 : 0);
    }
}

// A round takes its time once at its start; a path of the bus tested after that (later in the
// same round) makes the bus's last test later than the round's time: the bus was tested just now,
// not an age ago.
TEST_F(MpmPeriodicTest, ABusTestedAfterTheRoundBeganCountsAsJustTested) {
    const size_t index = PathIndex(0, kSpA, 0, 0);
    MpDevice* path = PathOf(index);
    TestDead(index);
    TorvClockAdvance(40 * kMpmSecond);  // the bus-dead interval has come round: it is tested again
    const u64 tested = LastTest(path);
    ASSERT_GT(tested, 0u);
    TorvGetLock(&path->bus->MpBusLock);
    path->bus->lastTest = UlkPlatformGetTime() + 20 * kMpmSecond;
    TorvPutLock(&path->bus->MpBusLock);
    for (int s = 0; s < 15; s++) TorvClockAdvance(kMpmSecond);
    EXPECT_EQ(LastTest(path), tested) << "the bus's test was taken as long past";
}

TEST_F(MpmPeriodicTest, ALivePathCarryingIoIsNotRetestedUntilItIsIdle) {
    MpVol* vol = Vol(0);
    TorvGetLock(&vol->MpVolLock);
    vol->policy = 6;  // a request goes to the path it arrived on
    TorvPutLock(&vol->MpVolLock);
    MpDevice* busy = PathOf(PathIndex(0, kSpA, 0, 0));
    // Its sibling on the same bus (LUN 1 through the same port) carries nothing.
    MpDevice* idle = PathOf(PathIndex(0, kSpA, 0, 1));
    ASSERT_EQ(idle->bus, busy->bus);
    u64 busyTested = LastTest(busy), idleTested = LastTest(idle);
    for (u32 round = 0; round < 7; round++) {
        MpmRequest write;
        ASSERT_EQ(write.Block(false, 500 + round, std::vector<u8>(kMpmBlock, 1)).SubmitSync(busy->pathDevice),
                  STATUS_SUCCESS);
        TorvClockAdvance(20 * kMpmSecond);
    }
    EXPECT_EQ(LastTest(busy), busyTested) << "tested while it carried I/O";
    EXPECT_GT(LastTest(idle), idleTested) << "the idle path of the bus is tested after a minute";
    TorvClockAdvance(90 * kMpmSecond);
    EXPECT_GT(LastTest(busy), busyTested) << "once idle it is tested too";
}

TEST_F(MpmPeriodicTest, ADeadPathComesBackEvenWhenThePeriodicTimerOnceCannotBeArmed) {
    size_t index = PathIndex(1, kSpB, 0, 1);
    MpDevice* path = PathOf(index);
    const std::string name = TorvMachinePaths()[index].Name;
    ASSERT_EQ(TorvMachineSetLink(name.c_str(), 0), 0);
    MpRWSemaTakeReader(path->vol->gate);
    ASSERT_EQ(MpmTestPath(path, path->vol, 0, nullptr), 0);
    MpRWSemaReleaseReader(path->vol->gate);
    ASSERT_EQ(Dead(path), 1);
    ASSERT_EQ(TorvMachineSetLink(name.c_str(), 1), 0);
    TorvInjectTimeoutFailure(1);  // the next arm of the periodic timer
    TorvClockAdvance(60 * kMpmSecond);
    EXPECT_EQ(Dead(path), 0) << "the periodic retest stopped";
}

}  // namespace
