// All paths of a volume dead and back: a request fails after one reactive restore, not before it
// and without waiting on the clock; once the paths heal, the periodic test alone revives them
// (no request has to find them) within one dead-path retest interval, and I/O succeeds.
#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u64 kLun = 0;

class MpAllPathsDeadTest : public MpIoTest {
protected:
    static u32 DeadPaths() {
        u32 dead = 0;
        for (size_t i : PathsOf(kLun)) {
            dead += PathOf(i)->dead;
        }
        return dead;
    }
    static size_t RestoreTraces() {
        size_t count = 0;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
            count += line.Text.find("Attempt Reactive Auto Restore for ") != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

TEST_F(MpAllPathsDeadTest, IoFailsAfterOneRestoreAndThePeriodicTestRevivesThePathsOnceTheyHeal) {
    MpLogMask |= MP_LOG_REACTIVE_RESTORE;
    MpVol* vol = Vol(kLun);
    SetLinks(false);
    u64 failedAt = MpNowSeconds();
    MpIoRequest write;
    write.ReadWrite(false, 16, 8);
    write.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();  // no clock time passes: nothing may wait for it
    ASSERT_EQ(write.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write.Status()));
    EXPECT_EQ(RestoreTraces(), 1u) << "failed after one reactive restore";
    for (size_t i : PathsOf(kLun)) {
        EXPECT_EQ(PathOf(i)->lastTest, failedAt) << "the restore tested every path: " << Info(i).Name;
    }
    EXPECT_EQ(DeadPaths(), 4u);
    EXPECT_EQ(EventsWithId(MP_MSG_ALL_PATHS_DEAD).size(), 1u);
    ExpectNoLoad(vol);

    // Healed with no I/O: the periodic callouts retest nothing before the paths' bus interval,
    // then revive them, each within one dead-path retest interval of its last test.
    SetLinks(true);
    u32 errors = vol->errors;
    while (MpNowSeconds() < failedAt + MpExt.deadBusInterval - 1) {
        TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
        ASSERT_EQ(DeadPaths(), 4u) << "at " << MpNowSeconds() - failedAt << " s";
    }
    while (DeadPaths() != 0 && MpNowSeconds() < failedAt + MpExt.mode.deadRetestInterval) {
        TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
    }
    EXPECT_EQ(DeadPaths(), 0u) << "within " << MpExt.mode.deadRetestInterval << " s";
    EXPECT_EQ(vol->allPathsDead, 0u);
    EXPECT_EQ(EventsWithId(MP_MSG_PATH_ALIVE).size(), 4u);
    EXPECT_EQ(EventsWithId(MP_MSG_NOT_ALL_PATHS_DEAD).size(), 1u);

    MpIoRequest healed;
    healed.ReadWrite(false, 16, 8);
    healed.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_TRUE(healed.Succeeded());
    EXPECT_EQ(vol->errors, errors);
    EXPECT_EQ(RestoreTraces(), 1u) << "the request found a live path at once";
    ExpectNoLoad(vol);
}

}  // namespace
