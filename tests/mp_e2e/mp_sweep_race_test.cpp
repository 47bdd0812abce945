// Recognition and removal against the periodic sweep on the real clock: the sweep (a daemon)
// reorders the path list while recognition (the base's PnP thread) looks a returning configured
// path up in it. On the virtual clock each step waits for the other to be idle, so they never
// run at once; here a one-second interval with every path due at every sweep overlaps them.
// Under ThreadSanitizer a lookup that walks the list without its lock is reported.
#include <chrono>
#include <cstring>

#include "mp_e2e_support.h"
#include "torv_iocmd.h"

using namespace mp;

namespace {

class MpSweepRaceTest : public MpMachineTest {
protected:
    MpSweepRaceTest() { virtualClock_ = 0; }
};

TEST_F(MpSweepRaceTest, ConfiguredPathsComeAndGoWhileTheSweepTestsEveryPath) {
    MpExtMode mode{};
    ASSERT_EQ(VyreIocmd("Mp", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), (u32)VYRE_OK);
    mode.periodicInterval = 1;
    mode.deferredRetestInterval = 0;
    mode.deadRetestInterval = 0;
    mode.liveRetestInterval = 0;
    ASSERT_EQ(VyreIocmd("Mp", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode), (u32)VYRE_OK);
    const size_t paths[] = {MpE2ePath(0, 0, 1), MpE2ePath(1, 1, 2)};
    for (size_t i : paths) {
        MpPathConfig config{};
        config.pathId = PathOf(i)->deviceId;
        std::memcpy(config.inquiry, PathOf(i)->addInquiry, sizeof PathOf(i)->addInquiry);
        ASSERT_EQ(VyreIocmd("Mp", MP_IOCMD_ADD_PATH, &config, sizeof config), (u32)VYRE_OK);
    }
    // The new interval takes effect when the timer armed at start (10 seconds) fires; the paths
    // come and go from now until three seconds of one-second sweeps have passed.
    MpDevice* bystander = PathOf(MpE2ePath(0, 1, 0));
    auto tested = [bystander] {
        TorvGetLock(&bystander->vol->MpVolLock);
        u64 lastTest = bystander->lastTest;
        TorvPutLock(&bystander->vol->MpVolLock);
        return lastTest;
    };
    const u64 testedAtStart = tested();
    const auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::seconds(20);
    bool swept = false;
    u32 rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (size_t i : paths) {
            MpDevice* path = PathOf(i);
            ASSERT_TRUE(Remove(i));
            ASSERT_NE(Reattach(i), nullptr);
            EXPECT_EQ(PathOf(i), path) << "the configured record is taken back";
        }
        rounds++;
        if (!swept && tested() != testedAtStart) {
            swept = true;
            until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        }
    }
    EXPECT_TRUE(swept) << "the sweep ran meanwhile";
    EXPECT_GT(rounds, 1u);
}

}  // namespace
