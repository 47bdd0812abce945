// A storage processor that hangs while its peer still answers: its paths turn dead, every LUN it
// owns moves to the peer with one command while the volumes are suspended, and host I/O
// completes on the peer.
#include <atomic>
#include <chrono>
#include <thread>

#include "mp_events.h"
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmSpCheckTest : public MpmMachineTest {
protected:
    static i32 ActiveGroup(MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        i32 sp = vol->ownerKnown ? vol->activeGroup : -1;
        TorvPutLock(&vol->MpVolLock);
        return sp;
    }
    static u32 Suspend(MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        u32 bits = vol->suspend;
        TorvPutLock(&vol->MpVolLock);
        return bits;
    }
    static u32 LiveOnSp(u32 sp, u32 lun) {
        u32 alive = 0;
        for (u32 bus = 0; bus < 2; bus++) {
            for (u32 port = 0; port < 2; port++) {
                MpDevice* path = PathOf(PathIndex(bus, sp, port, lun));
                TorvGetLock(&path->vol->MpVolLock);
                alive += path->dead == 0;
                TorvPutLock(&path->vol->MpVolLock);
            }
        }
        return alive;
    }
    // LUN 1 moves to SP A too, and the driver learns it from a path test.
    void BothLunsOnSpA() {
        ASSERT_EQ(SimSetLunOwner(Net(), 0, 1, kSpA), 0);
        MpDevice* path = PathOf(PathIndex(0, kSpA, 0, 1));
        MpRWSemaTakeReader(path->vol->gate);
        ASSERT_EQ(MpmTestPath(path, path->vol, 1, nullptr), 0);
        MpRWSemaReleaseReader(path->vol->gate);
        ASSERT_EQ(ActiveGroup(Vol(1)), static_cast<i32>(kSpA));
    }
    static MpDevice* SpAPath() { return PathOf(PathIndex(0, kSpA, 0, 0)); }
};

TEST_F(MpmSpCheckTest, AHungSpIsFoundThroughItsPeer) {
    EXPECT_EQ(MpProbeSp(SpAPath(), kSpA), MP_SP_NOT_HUNG);
    ASSERT_EQ(SimSetPortGroupHung(Net(), 0, kSpA, 1), 0);
    EXPECT_EQ(MpProbeSp(SpAPath(), kSpA), MP_SP_HUNG);
    SetSpLinks(kSpB, false);
    for (u32 bus = 0; bus < 2; bus++) {
        for (u32 port = 0; port < 2; port++) {
            MpDevice* path = PathOf(PathIndex(bus, kSpB, port, 0));
            MpRWSemaTakeReader(path->vol->gate);
            MpmTestPath(path, path->vol, 1, nullptr);
            MpRWSemaReleaseReader(path->vol->gate);
        }
    }
    EXPECT_EQ(MpProbeSp(SpAPath(), kSpA), MP_SP_NO_PROBE) << "no live path of the peer is left to ask";
}

// A peer that does not answer the probe gives no answer within the probe's own 10 s, well
// before the default command time-out.
TEST_F(MpmSpCheckTest, AProbeThePeerDoesNotAnswerEndsAfterTenSeconds) {
    FaultSp(kSpB, 0, 0x1A, SIM_FAULT_HANG);
    FaultSp(kSpB, 1, 0x1A, SIM_FAULT_HANG);
    std::atomic<int> probe{-1};
    u32 armed = TorvClockArmedTimers();
    std::thread prober([&] { probe = MpProbeSp(SpAPath(), kSpA); });
    while (TorvClockArmedTimers() == armed) std::this_thread::yield();  // the probe's time-out
    TorvClockAdvance(9 * kMpmSecond);
    EXPECT_EQ(probe.load(), -1) << "still waiting";
    TorvClockAdvance(2 * kMpmSecond);
    for (int spins = 0; probe.load() == -1 && spins < 5000; spins++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(probe.load(), MP_SP_NO_PROBE) << "ended at 10 s";
    TorvClockAdvance(TORV_DEFAULT_CMD_TIMEOUT_SECONDS * kMpmSecond);  // a probe that waits longer ends too
    prober.join();
}

TEST_F(MpmSpCheckTest, BothVolumesOfAHungSpMoveWithOneCommandAndResume) {
    BothLunsOnSpA();
    TorvLogClear();
    ASSERT_EQ(SimSetPortGroupHung(Net(), 0, kSpA, 1), 0);
    EXPECT_NE(MpmSpCheck(SpAPath()), 0);
    EXPECT_EQ(LiveOnSp(kSpA, 0) + LiveOnSp(kSpA, 1), 0u);
    for (u32 lun = 0; lun < 2; lun++) {
        EXPECT_EQ(ActiveGroup(Vol(lun)), static_cast<i32>(kSpB)) << "lun " << lun;
        EXPECT_EQ(SimOwner(lun), kSpB) << "lun " << lun;
        EXPECT_EQ(Suspend(Vol(lun)), 0u) << "lun " << lun;
    }
    std::vector<std::vector<std::string>> moved = Events(MP_MSG_TRESPASSED);
    ASSERT_EQ(moved.size(), 2u);
    for (const std::vector<std::string>& strings : moved) EXPECT_EQ(strings.back(), "B");
    EXPECT_EQ(TraceCount("MpmSpCheck: SPA Hang on MRD00042100317"), 1u);
    EXPECT_EQ(TraceCount("Trespass complete."), 1u);

    // The SP's paths are all dead now: a second check has nothing to do and says nothing.
    TorvLogClear();
    EXPECT_EQ(MpmSpCheck(SpAPath()), 1);
    EXPECT_EQ(TraceCount("MpmSpCheck"), 0u);
    EXPECT_TRUE(Events(MP_MSG_TRESPASSED).empty());
}

TEST_F(MpmSpCheckTest, AFailedMoveLeavesTheOwnerAndResumesTheVolume) {
    ASSERT_EQ(SimSetPortGroupHung(Net(), 0, kSpA, 1), 0);
    FaultSp(kSpB, 0, 0x15, SIM_FAULT_CHECK_CONDITION, 0x05, 0x24, 0x00);
    EXPECT_EQ(MpmSpCheck(SpAPath()), 0);
    EXPECT_EQ(ActiveGroup(Vol(0)), static_cast<i32>(kSpA));
    EXPECT_EQ(Suspend(Vol(0)), 0u);
    EXPECT_EQ(SimOwner(0), kSpA);
    EXPECT_EQ(TraceCount("Trespass failed."), 1u);
    EXPECT_TRUE(Events(MP_MSG_TRESPASSED).empty());
}

// Writers keep writing while SP A hangs: every write completes once, none fails, and every
// acknowledged block reads back as written from SP B.
TEST_F(MpmSpCheckTest, WritesCompleteAcrossAnSpHang) {
    constexpr u32 kWriters = 3, kOps = 12, kFirst = 3000;
    TorvDev* device = VolumeDevice(0);
    std::atomic<u32> done{0}, failures{0}, started{0};
    std::vector<std::vector<u8>> blocks(kWriters * kOps);
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (u32 op = 0; op < kOps; op++) {
                u32 lba = kFirst + w * kOps + op;
                std::vector<u8> block(kMpmBlock, static_cast<u8>(lba * 3 + 1));
                MpmRequest write;
                write.Block(false, lba, block).SubmitAsync(device);
                started++;
                while (write.Completions() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
                if (write.Completions() != 1 || !write.Succeeded()) failures++;
                blocks[w * kOps + op] = block;
                done++;
            }
        });
    }
    while (done < kWriters) std::this_thread::yield();
    ASSERT_EQ(SimSetPortGroupHung(Net(), 0, kSpA, 1), 0);
    for (u32 step = 0; step < 600 && done < kWriters * kOps; step++) {
        TorvClockAdvance(kMpmSecond);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(SimOwner(0), kSpB);
    EXPECT_EQ(ActiveGroup(Vol(0)), static_cast<i32>(kSpB));
    EXPECT_EQ(TraceCount("MpmSpCheck: SPA Hang on"), 1u) << "one check moves the LUNs";
    EXPECT_EQ(LiveOnSp(kSpA, 0), 0u);
    for (u32 i = 0; i < kWriters * kOps; i++) {
        MpmRequest read;
        ASSERT_EQ(read.Block(true, kFirst + i).SubmitSync(device), STATUS_SUCCESS);
        EXPECT_EQ(read.Data(), blocks[i]) << "block " << kFirst + i;
    }
}

}  // namespace
