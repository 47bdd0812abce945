// Removal and stop while requests wait everywhere they can: one retry sleeping out an upgrade,
// requests queued behind the volume's suspension, a paging write parked, a read still at the
// array. Nothing hangs, every request completes exactly once, and no timer is left to fire.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "mpm_array_state.h"
#include "mpm_machine.h"

namespace mpm {
extern u32 MpPagingIoTimeout;
extern u32 MpNotDoneWait;
}

namespace {

using namespace mpm;

constexpr u32 kDelayTag = TORV_TAG('M', 'm', 'D', 'l');

class MpmStopTest : public MpmMachineTest {
protected:
    static size_t Suspended(MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        size_t count = 0;
        for (TorvQueueLink* link = vol->suspended.Head; link != nullptr; link = link->Next) count++;
        TorvPutLock(&vol->MpVolLock);
        return count;
    }
    // The stop on a thread of its own: a hang fails the test instead of holding up the run.
    static void StopWithin(std::chrono::seconds limit) {
        auto stop = std::async(std::launch::async, [] { TorvMachineStopDrivers(); });
        if (stop.wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "the stop did not end within %lld s\n", static_cast<long long>(limit.count()));
            std::abort();
        }
        stop.get();
    }
};

TEST_F(MpmStopTest, RemovalAndStopUnderLoadCompleteEveryRequestOnceAndLeaveNoTimer) {
    ASSERT_EQ(TorvHostRaiseUsageNotification(VolumeDevice(1), DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
    // The paging write stays parked for the whole test: a retry sent again would queue on the
    // array's test daemon behind the one that sleeps, and on the virtual clock the host is
    // never idle while work is queued.
    MpPagingIoTimeout = 600;
    MpNotDoneWait = 600;
    TorvDev* volume0 = VolumeDevice(0);
    TorvDev* volume1 = VolumeDevice(1);

    // LUN 1's paths fail everywhere: its paging write is parked once the death window has passed.
    FaultSp(kSpA, 1, SIM_ANY_OPCODE, SIM_FAULT_TRANSPORT);
    FaultSp(kSpB, 1, SIM_ANY_OPCODE, SIM_FAULT_TRANSPORT);
    MpmRequest paging;
    paging.Block(false, 40, std::vector<u8>(kMpmBlock, 1)).AddSrbFlags(SRB_CLASS_FLAGS_PAGING).SubmitAsync(volume1);
    for (int step = 0; step < 90 && Parked() == 0; step++) TorvClockAdvance(kMpmSecond);
    ASSERT_EQ(Parked(), 1u) << "the paging write waits on the not-done queue";
    // A path of the parked request's volume goes meanwhile: the request holds no gate to wait for.
    EXPECT_EQ(TorvMachineRemovePath(PathIndex(1, kSpB, 1, 1)), 0);

    // A read of LUN 0 is still at the array when the stop begins.
    FaultSp(kSpA, 0, 0x28, SIM_FAULT_DELAY, 0, 0, 0, 45 * kMpmSecond);
    MpmRequest read;
    read.Block(true, 60).SubmitAsync(volume0);
    TorvBaseWaitIdle();
    // SP A, LUN 0's owner, is out of reach and SP B upgrades: the first write's retry sleeps out
    // the upgrade with the volume suspended, and the writes after it queue behind.
    SetSpLinks(kSpA, false);
    SetMeridaneUpgrade(kSpB, true);
    std::vector<std::unique_ptr<MpmRequest>> writes;
    writes.push_back(std::make_unique<MpmRequest>());
    writes.back()->Block(false, 50, std::vector<u8>(kMpmBlock, 2)).SubmitAsync(volume0);
    for (int step = 0; step < 5 && (Vol(0)->suspend & MP_SUSPEND_OWNER_CHANGE) == 0; step++) {
        TorvClockAdvance(kMpmSecond);
    }
    ASSERT_NE(Vol(0)->suspend & MP_SUSPEND_OWNER_CHANGE, 0u) << "the retry suspends the volume";
    for (u32 i = 0; i < 3; i++) {
        writes.push_back(std::make_unique<MpmRequest>());
        writes.back()->Block(false, 51 + i, std::vector<u8>(kMpmBlock, 3)).SubmitAsync(volume0);
    }
    TorvBaseWaitIdle();
    EXPECT_EQ(Suspended(Vol(0)), 3u);
    EXPECT_GT(TorvMemTagCount(kDelayTag), 0u) << "the retry sleeps in a delay";
    EXPECT_EQ(Parked(), 1u);
    EXPECT_EQ(read.Completions(), 0u);

    EXPECT_GT(TorvClockArmedTimers(), 0u);

    StopWithin(std::chrono::seconds(30));
    TorvBaseWaitIdle();
    EXPECT_EQ(paging.Completions(), 1u);
    EXPECT_EQ(read.Completions(), 1u);
    for (const auto& write : writes) EXPECT_EQ(write->Completions(), 1u);
    EXPECT_EQ(TorvMemTagCount(kDelayTag), 0u) << "every sleeper woke and went";
    // A timer of the stopped extension that fired now would find its daemons and records gone.
    TorvClockAdvance(3600 * kMpmSecond);
    for (const auto& write : writes) EXPECT_EQ(write->Completions(), 1u);
}

}  // namespace
