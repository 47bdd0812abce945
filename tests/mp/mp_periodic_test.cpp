// The periodic walk's decision whether a path is due for a test, as a table over the path's
// state, its age and its bus's age, with the intervals and flags of the extension mode.
#include <gtest/gtest.h>

#include "mp_test_support.h"
#include "mp_w2k.h"

using namespace mp;

namespace {

struct DueCase {
    const char* name;
    MpPeriodicView view;
    void (*settings)(MpExtMode& mode);
    int due;
};

void Defaults(MpExtMode&) {}
void DeferredAfterAMinute(MpExtMode& mode) { mode.deferredRetestInterval = 60; }
void NoDeadTests(MpExtMode& mode) { mode.noDeadPathTests = 1; }
void NoLiveTests(MpExtMode& mode) { mode.noLivePathTests = 1; }

// The settings after the platform start-up: dead paths every 600 s or when their bus went 30 s
// untested, live paths every 3600 s or 30 s for their bus, deferred ones at once.
const DueCase kDueCases[] = {
    {"DeferredAtOnce", {1, 0, 0, 0}, Defaults, 1},
    {"DeferredDeadAtOnce", {1, 1, 0, 0}, Defaults, 1},
    {"DeferredNotYetFallsBackOnTheAliveRules", {1, 0, 59, 30}, DeferredAfterAMinute, 1},
    {"DeferredNotYetAndNothingElseDue", {1, 0, 59, 29}, DeferredAfterAMinute, 0},
    {"DeferredAfterItsInterval", {1, 0, 60, 0}, DeferredAfterAMinute, 1},
    {"DeferredEvenWithoutDeadOrLiveTests", {1, 1, 0, 0}, NoDeadTests, 1},
    {"DeadWithRecentBusAndRecentTest", {0, 1, 599, 29}, Defaults, 0},
    {"DeadByItsBus", {0, 1, 0, 30}, Defaults, 1},
    {"DeadByItsOwnAge", {0, 1, 600, 0}, Defaults, 1},
    {"DeadNotWhenDeadTestsAreOff", {0, 1, 100000, 100000}, NoDeadTests, 0},
    {"DeadStillWhenLiveTestsAreOff", {0, 1, 600, 0}, NoLiveTests, 1},
    {"LiveWithRecentBusAndRecentTest", {0, 0, 3599, 29}, Defaults, 0},
    {"LiveByItsBus", {0, 0, 0, 30}, Defaults, 1},
    {"LiveByItsOwnAge", {0, 0, 3600, 0}, Defaults, 1},
    {"LiveNotWhenLiveTestsAreOff", {0, 0, 100000, 100000}, NoLiveTests, 0},
    {"LiveStillWhenDeadTestsAreOff", {0, 0, 0, 30}, NoDeadTests, 1},
    {"WithoutABusOnlyTheOwnAgeCounts", {0, 1, 599, 0}, Defaults, 0},
};

class MpPeriodicDueTest : public MpBaseTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(MpPeriodicDueTest, FollowsTheIntervalsAndFlags) {
    MpResetGlobals();
    ASSERT_EQ(MpPlatformInit(), 0);
    ASSERT_EQ(MpExt.mode.deadRetestInterval, 600u);
    ASSERT_EQ(MpExt.deadBusInterval, 30u);
    ASSERT_EQ(MpExt.liveBusInterval, 30u);
    ASSERT_EQ(MpExt.mode.liveRetestInterval, 3600u);
    ASSERT_EQ(MpExt.mode.deferredRetestInterval, 0u);
    const DueCase& c = GetParam();
    c.settings(MpExt.mode);
    EXPECT_EQ(MpPeriodicDue(&c.view, &MpExt.mode), c.due);
}

INSTANTIATE_TEST_SUITE_P(MpPeriodic, MpPeriodicDueTest, ::testing::ValuesIn(kDueCases),
                         [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

// Before the platform start-up a dead path waits 300 s for its bus and 3600 s for itself.
TEST(MpPeriodicDue, TheBuiltInDeadIntervalsAreLongerThanAfterStartUp) {
    MpResetGlobals();
    MpPeriodicView bus299 = {0, 1, 0, 299};
    MpPeriodicView bus300 = {0, 1, 0, 300};
    MpPeriodicView own3599 = {0, 1, 3599, 0};
    EXPECT_EQ(MpPeriodicDue(&bus299, &MpExt.mode), 0);
    EXPECT_EQ(MpPeriodicDue(&bus300, &MpExt.mode), 1);
    EXPECT_EQ(MpPeriodicDue(&own3599, &MpExt.mode), 0);
}

}  // namespace
