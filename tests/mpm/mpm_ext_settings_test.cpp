// The extension-mode settings of commands 12 and 13 act: the periodic interval, the deferred
// retest, turning the dead and live path tests off, a new path's deferred state and whether a
// new path of an exported volume is tested when it arrives.
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmExtSettingsTest : public MpmMachineTest {
protected:
    static void Advance(u64 seconds) {
        for (u64 s = 0; s < seconds; s++) TorvClockAdvance(kMpmSecond);
    }
    // SP B's path of LUN 1 through host bus 1 and port 1.
    const size_t kPath = PathIndex(1, kSpB, 1, 1);
};

TEST_F(MpmExtSettingsTest, ThePeriodicIntervalSetsHowOftenTheCalloutRuns) {
    for (u32 interval : {10u, 30u}) {
        SCOPED_TRACE(interval);
        ChangeExtMode([&](MpExtMode& m) { m.periodicInterval = interval; });
        Advance(interval);  // the timer armed with the old interval has run out
        u32 before = MpExt.periodicRound;
        Advance(120);
        EXPECT_EQ(MpExt.periodicRound - before, 120 / interval);
    }
}

// A dead path whose link is back revives through the periodic tests only while dead-path
// tests are on.
TEST_F(MpmExtSettingsTest, DeadPathTestsOffLeaveADeadPathDead) {
    for (u32 off : {1u, 0u}) {
        SCOPED_TRACE(off);
        ChangeExtMode([&](MpExtMode& m) { m.noDeadPathTests = off; });
        SetDead(PathOf(kPath));
        Advance(120);
        EXPECT_EQ(Dead(PathOf(kPath)), off ? 1 : 0);
    }
}

// A live path that lost its link is found dead by the periodic tests only while live-path
// tests are on.
TEST_F(MpmExtSettingsTest, LivePathTestsOffLeaveALivePathAlive) {
    SetPathLink(kPath, false);
    for (u32 off : {1u, 0u}) {
        SCOPED_TRACE(off);
        ChangeExtMode([&](MpExtMode& m) { m.noLivePathTests = off; });
        Advance(180);
        EXPECT_EQ(Dead(PathOf(kPath)), off ? 0 : 1);
    }
}

// A deferred path is tested when the deferred retest interval has passed since its last test.
TEST_F(MpmExtSettingsTest, TheDeferredRetestIntervalSetsWhenADeferredPathIsTested) {
    ChangeExtMode([&](MpExtMode& m) {
        m.noDeadPathTests = 1;  // only the deferral brings the test
        m.deferredRetestInterval = 300;
    });
    MpDevice* path = PathOf(kPath);
    SetDead(path);
    SetDeferred(path);
    Advance(200);
    EXPECT_EQ(Dead(path), 1) << "not yet due";
    EXPECT_EQ(Deferred(path), 1);
    Advance(120);
    EXPECT_EQ(Dead(path), 0) << "tested after 300 s";
    EXPECT_EQ(Deferred(path), 0);
}

// A new path of an exported volume: tested on arrival unless skip-first-test is set; it starts
// deferred unless new-paths-not-deferred is set.
TEST_F(MpmExtSettingsTest, ANewPathsFirstTestAndDeferralFollowTheSettings) {
    struct Case {
        u32 skipFirstTest, newPathsNotDeferred;
        int dead, deferred;
    } cases[] = {
        {0, 0, 0, 0},  // tested at once: alive, and the test ends the deferral
        {1, 0, 1, 1},  // waits for the periodic callout, deferred
        {1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.skipFirstTest << c.newPathsNotDeferred);
        ASSERT_EQ(TorvMachineRemovePath(kPath), 0);
        ChangeExtMode([&](MpExtMode& m) {
            m.skipFirstTest = c.skipFirstTest;
            m.newPathsNotDeferred = c.newPathsNotDeferred;
        });
        ASSERT_NE(TorvMachineReattachPath(kPath), nullptr);
        MpDevice* path = PathOf(kPath);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(Dead(path), c.dead);
        EXPECT_EQ(Deferred(path), c.deferred);
        ChangeExtMode([&](MpExtMode& m) { m.skipFirstTest = 0; });
        // The periodic callout tests the deferred one at once (retest 0 s), the other after the
        // bus-dead retest.
        Advance(40);
        EXPECT_EQ(Dead(path), 0);
    }
}

}  // namespace
