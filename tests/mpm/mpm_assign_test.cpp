// Moves of a LUN between the SPs on the machine: the trespass when every path to the owner is
// gone, the restore to the default SP when it comes back, following another host's move (and
// the report when the move cannot be followed), the path test's owner and id checks, and a
// verifying writer across a trespass.
#include <thread>

#include "mp_events.h"
#include "mpm_log.h"
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmAssignTest : public MpmMachineTest {
protected:
    static std::vector<u8> Stamp(u32 lba, u32 generation) {
        std::vector<u8> block(kMpmBlock);
        for (u32 i = 0; i < kMpmBlock; i++) block[i] = static_cast<u8>(lba * 7 + generation * 13 + i);
        return block;
    }
    static std::vector<std::string> Moved(const MpVol* vol, const char* sp) { return {vol->name, sp}; }
    static bool HasEvent(u32 messageId, const std::vector<std::string>& strings) {
        for (const std::vector<std::string>& entry : Events(messageId)) {
            if (entry == strings) return true;
        }
        return false;
    }
    static i32 ActiveGroup(MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        i32 sp = vol->ownerKnown ? vol->activeGroup : -1;
        TorvPutLock(&vol->MpVolLock);
        return sp;
    }
};

// With both ports of the owner down, a write moves the LUN to the other SP (only that LUN: the
// assignment names its LUN byte) and succeeds there.
TEST_F(MpmAssignTest, AVolumeWhoseOwnerIsGoneIsTrespassedToTheOtherSp) {
    for (u32 lun = 0; lun < 2; lun++) {
        u32 owner = lun, other = 1 - lun;
        u32 otherLunOwner = SimOwner(1 - lun);
        SetSpLinks(owner, false);
        MpmRequest write;
        ASSERT_EQ(write.Block(false, 40, Stamp(40, lun)).SubmitSync(VolumeDevice(lun)), STATUS_SUCCESS) << "LUN " << lun;
        EXPECT_EQ(SimOwner(lun), other) << "LUN " << lun;
        EXPECT_EQ(SimOwner(1 - lun), otherLunOwner) << "the other LUN stays where it was";
        EXPECT_EQ(ActiveGroup(Vol(lun)), static_cast<i32>(other));
        EXPECT_TRUE(HasEvent(MP_MSG_TRESPASSED, Moved(Vol(lun), other == 0 ? "A" : "B"))) << "LUN " << lun;
        MpmRequest read;
        ASSERT_EQ(read.Block(true, 40).SubmitSync(VolumeDevice(lun)), STATUS_SUCCESS);
        EXPECT_EQ(read.Data(), Stamp(40, lun));
        SetSpLinks(owner, true);
    }
}

// Once the default SP's paths answer again, the periodic retest revives them and the volume goes
// back to its default SP.
TEST_F(MpmAssignTest, TheVolumeIsRestoredToItsDefaultSpWhenItReturns) {
    SetSpLinks(kSpA, false);
    MpmRequest write;
    ASSERT_EQ(write.Block(false, 41, Stamp(41, 1)).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
    ASSERT_EQ(SimOwner(0), kSpB);
    EXPECT_TRUE(Events(MP_MSG_RESTORED_DEFAULT_SP).empty());
    SetSpLinks(kSpA, true);
    TorvClockAdvance(45 * kMpmSecond);
    EXPECT_EQ(SimOwner(0), kSpA);
    EXPECT_EQ(ActiveGroup(Vol(0)), static_cast<i32>(kSpA));
    std::vector<std::vector<std::string>> restored = Events(MP_MSG_RESTORED_DEFAULT_SP);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], Moved(Vol(0), "A"));
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext) {
        EXPECT_EQ(path->dead, 0) << "every path tests alive again";
    }
    MpmRequest read;
    ASSERT_EQ(read.Block(true, 41).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
    EXPECT_EQ(read.Data(), Stamp(41, 1));
}

// Another host moved the LUN: the first request that meets the old owner's refusal follows the
// LUN to the other SP; when that SP refuses the assignment, the LUN is taken back and the
// failure reported.
TEST_F(MpmAssignTest, AMoveByAnotherHostIsFollowedOrReportedWhenItCannotBe) {
    struct Case {
        const char* what;
        bool otherRefuses;
        u32 message;
        u32 endsOn;
    } cases[] = {
        {"followed", false, MP_MSG_FOLLOWED, kSpB},
        {"cannot follow", true, MP_MSG_FOLLOW_FAILED, kSpA},
    };
    for (const Case& c : cases) {
        SimClearFaults(Net());
        ASSERT_EQ(SimSetLunOwner(Net(), 0, 0, kSpA), 0);
        MpmRequest settle;
        ASSERT_EQ(settle.Block(true, 0).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
        ASSERT_EQ(ActiveGroup(Vol(0)), static_cast<i32>(kSpA)) << c.what;
        size_t before = Events(c.message).size();
        if (c.otherRefuses) {
            FaultSp(kSpB, 0, 0x15, SIM_FAULT_CHECK_CONDITION, 0x02, 0x04, 0x03);
        }
        ASSERT_EQ(SimSetLunOwner(Net(), 0, 0, kSpB), 0);  // as another host's assignment would
        MpmRequest write;
        ASSERT_EQ(write.Block(false, 42, Stamp(42, before)).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS) << c.what;
        std::vector<std::vector<std::string>> events = Events(c.message);
        ASSERT_EQ(events.size(), before + 1) << c.what;
        EXPECT_EQ(events.back(), Moved(Vol(0), "B")) << c.what;
        EXPECT_EQ(SimOwner(0), c.endsOn) << c.what;
        EXPECT_EQ(ActiveGroup(Vol(0)), static_cast<i32>(c.endsOn)) << c.what;
        MpmRequest read;
        ASSERT_EQ(read.Block(true, 42).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
        EXPECT_EQ(read.Data(), Stamp(42, before)) << c.what;
    }
}

// A path test that finds no owner yet moves the LUN to its SP; when that SP refuses and the
// other SP takes the LUN instead, the owner is known and the volume stays bound and alive.
TEST_F(MpmAssignTest, AnOwnerFoundThroughTheOtherSpIsAccepted) {
    MpVol* vol = Vol(0);
    ASSERT_EQ(SimSetLunOwner(Net(), 0, 0, kSpB), 0);
    FaultSp(kSpA, 0, 0x15, SIM_FAULT_CHECK_CONDITION, 0x02, 0x04, 0x03);
    TorvGetLock(&vol->MpVolLock);
    vol->ownerKnown = 0;
    TorvPutLock(&vol->MpVolLock);
    MpDevice* path = PathOf(PathIndex(0, kSpA, 0, 0));
    MpRWSemaTakeReader(vol->gate);
    EXPECT_EQ(MpmTestPath(path, vol, 0, nullptr), 0);
    MpRWSemaReleaseReader(vol->gate);
    TorvBaseWaitIdle();
    TorvGetLock(&vol->MpVolLock);
    EXPECT_EQ(vol->ownerKnown, 1);
    EXPECT_EQ(vol->activeGroup, static_cast<i32>(kSpB));
    EXPECT_EQ(vol->unbound, 0);
    EXPECT_EQ(vol->dead, 0);
    EXPECT_EQ(path->dead, 0);
    TorvPutLock(&vol->MpVolLock);
    EXPECT_TRUE(Events(MP_MSG_VOL_UNBOUND).empty());
    EXPECT_EQ(SimOwner(0), kSpB);
}

// A path whose owner page names another LUN turns dead and shows both ids.
TEST_F(MpmAssignTest, APathWhosePageNamesAnotherLunTurnsDead) {
    MpLogMask |= MP_LOG_TEST_DIAG;
    size_t index = PathIndex(1, kSpA, 1, 0);
    const SimPathInfo& info = TorvMachinePaths()[index];
    SimFaultRule remap;
    remap.Scope = SimScope{SIM_SCOPE_PATH, info.Initiator, info.Array, info.Port, info.Lun};
    remap.Opcode = 0x12;
    remap.Kind = SIM_FAULT_REMAP;
    remap.RemapLun = 1;
    ASSERT_NE(SimAddFault(Net(), remap), 0u);
    MpDevice* path = PathOf(index);
    MpVol* vol = path->vol;
    MpRWSemaTakeReader(vol->gate);
    EXPECT_EQ(MpmTestPath(path, vol, 0, nullptr), 0);
    MpRWSemaReleaseReader(vol->gate);
    EXPECT_EQ(path->dead, 1);
    EXPECT_EQ(vol->dead, 0) << "the volume's other paths still serve it";
    u32 dumps = 0;
    for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
        if (line.Text.find("MpmTestPath volId") != std::string::npos ||
            line.Text.find("MpmTestPath pVol->volId") != std::string::npos) {
            dumps++;
        }
    }
    EXPECT_EQ(dumps, 2u);
}

// Writers keep writing stamped blocks while every path to the owner goes: each acknowledged
// write reads back as written, and no request fails or completes twice.
TEST_F(MpmAssignTest, NothingIsLostAcrossATrespass) {
    constexpr u32 kWriters = 4, kOps = 24, kFirst = 2000;
    TorvDev* device = VolumeDevice(0);
    std::atomic<u32> done{0};
    std::atomic<u32> failures{0};
    std::atomic<bool> cut{false};  // no writer goes past two thirds before the owner's links go
    std::vector<std::vector<u32>> last(kWriters, std::vector<u32>(4, 0));
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (u32 op = 1; op <= kOps; op++) {
                while (op > 2 * kOps / 3 && !cut) std::this_thread::yield();
                u32 slot = op % 4, lba = kFirst + w * 4 + slot;
                MpmRequest write;
                write.Block(false, lba, Stamp(lba, op)).SubmitAsync(device);
                while (write.Completions() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (write.Succeeded()) {
                    last[w][slot] = op;
                } else {
                    failures++;
                }
                done++;
            }
        });
    }
    while (done < kWriters * kOps / 3) std::this_thread::yield();
    SetSpLinks(kSpA, false);
    cut = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(SimOwner(0), kSpB);
    for (u32 w = 0; w < kWriters; w++) {
        for (u32 slot = 0; slot < 4; slot++) {
            u32 lba = kFirst + w * 4 + slot;
            MpmRequest read;
            ASSERT_EQ(read.Block(true, lba).SubmitSync(device), STATUS_SUCCESS);
            EXPECT_EQ(read.Data(), Stamp(lba, last[w][slot])) << "block " << lba;
        }
    }
}

}  // namespace
