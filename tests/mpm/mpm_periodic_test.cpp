// Periodic work on the machine: live paths are retested only once they have been idle for a
// minute, dead ones come back by the periodic retest, and a periodic timer that cannot be armed
// does not end the periodic work.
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
};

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
