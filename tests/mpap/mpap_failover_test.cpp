// Moves of a volume between the controllers on the machine: the move through the other
// controller when the owner's ports are gone, the restore to the default controller when they
// come back, and a verifying writer across the move.
#include <thread>

#include "mp_events.h"
#include "mp_host_request.h"
#include "mpap_machine.h"
#include "mpm_log.h"

namespace {

using namespace mpap;

constexpr u32 kBlock = 512;

class MpapFailoverTest : public MpapMachineTest {
protected:
    void SetUp() override { Boot(); }

    static std::vector<u8> Stamp(u32 lba, u32 generation) {
        std::vector<u8> block(kBlock);
        for (u32 i = 0; i < kBlock; i++) block[i] = static_cast<u8>(lba * 7 + generation * 13 + i);
        return block;
    }
    static TorvDev* VolumeDevice(const char* array, u32 lun) { return Vol(array, lun)->pseudoPath->device; }
    static NTSTATUS Write(TorvDev* device, u32 lba, u32 generation) {
        MpIoRequest write;
        return write.ReadWrite(false, lba, 1).Fill(Stamp(lba, generation)).SubmitSync(device);
    }
    static std::vector<u8> Read(TorvDev* device, u32 lba) {
        MpIoRequest read;
        EXPECT_EQ(read.ReadWrite(true, lba, 1).SubmitSync(device), STATUS_SUCCESS);
        return read.Data();
    }
    // Rules that count the commands of one opcode reaching a controller's paths of a LUN
    // without changing them (a delay of nothing).
    struct Counter {
        std::vector<u64> rules;
        u32 Seen() const {
            u32 seen = 0;
            for (u64 id : rules) seen += static_cast<u32>(kCountFrom - SimFaultRemaining(TorvMachineNetwork(), id));
            return seen;
        }
    };
    static constexpr i64 kCountFrom = 1000000;
    static Counter Count(const char* array, const char* ports[2], u32 lun, int opcode) {
        Counter counter;
        SimNetwork* net = TorvMachineNetwork();
        for (u32 bus = 0; bus < 2; bus++) {
            for (int port = 0; port < 2; port++) {
                SimFaultRule rule;
                rule.Scope = {SIM_SCOPE_PATH, SimFindBus(net, bus), SimArray(array),
                              SimFindPort(net, SimArray(array), ports[port]), lun};
                rule.Opcode = opcode;
                rule.Count = static_cast<u32>(kCountFrom);
                rule.Kind = SIM_FAULT_DELAY;
                u64 id = SimAddFault(net, rule);
                EXPECT_NE(id, 0u);
                counter.rules.push_back(id);
            }
        }
        return counter;
    }
};

// With both ports of the owner down, a write moves the LUN to the other controller by START STOP
// UNIT and succeeds there; the other LUN stays where it was.
TEST_F(MpapFailoverTest, AVolumeWhoseOwnerIsGoneMovesToTheOtherController) {
    for (const char* array : {"hsg0", "hsv0"}) {
        SCOPED_TRACE(array);
        MpVol* vol = Vol(array, 0);
        SetCtlrLinks(array, 'A', false);
        ASSERT_EQ(Write(VolumeDevice(array, 0), 40, 1), STATUS_SUCCESS);
        EXPECT_EQ(SimOwner(array, 0), 1u);
        EXPECT_EQ(SimOwner(array, 1), 1u);
        EXPECT_EQ(Owner(vol), 1);
        EXPECT_EQ(Read(VolumeDevice(array, 0), 40), Stamp(40, 1));
        // The event names the new owner by the array's own name of controller B.
        const std::string ctlrB = MpapCtlrName(PathOf(std::string("bus0:") + array + ":B-0:lun0"), 1);
        ASSERT_FALSE(ctlrB.empty());
        bool trespassed = false;
        for (const std::vector<std::string>& entry : Events(MP_MSG_TRESPASSED)) {
            trespassed = trespassed || entry == std::vector<std::string>{vol->name, ctlrB};
        }
        EXPECT_TRUE(trespassed);
        SetCtlrLinks(array, 'A', true);
    }
}

// Once controller A answers again, the periodic retest revives its paths and the volume goes
// back to its default controller.
TEST_F(MpapFailoverTest, TheVolumeIsRestoredToItsDefaultControllerWhenItReturns) {
    MpLogMask |= MP_LOG_SUSPEND;
    MpVol* vol = Vol("hsg0", 0);
    SetCtlrLinks("hsg0", 'A', false);
    ASSERT_EQ(Write(VolumeDevice("hsg0", 0), 41, 1), STATUS_SUCCESS);
    ASSERT_EQ(SimOwner("hsg0", 0), 1u);
    EXPECT_TRUE(Events(MP_MSG_RESTORED_DEFAULT_SP).empty());
    SetCtlrLinks("hsg0", 'A', true);
    TorvClockAdvance(400 * kMpapSecond);
    TorvBaseWaitIdle();
    EXPECT_EQ(SimOwner("hsg0", 0), 0u);
    EXPECT_EQ(Owner(vol), 0);
    EXPECT_EQ(Events(MP_MSG_RESTORED_DEFAULT_SP).size(), 1u);
    const std::string ctlrA = MpapCtlrName(vol->paths, 0);
    ASSERT_FALSE(ctlrA.empty());
    EXPECT_TRUE(Traced("Resumed Vol " + std::string(vol->name) + " on " + ctlrA))
        << "the resume names the controller by the array's name";
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        EXPECT_EQ(path->dead, 0) << "every path tests alive again";
    }
    EXPECT_EQ(Read(VolumeDevice("hsg0", 0), 41), Stamp(41, 1));
}

// A restore lifts only the suspension it made: one that stood before it stays, and the volume
// still moves home.
TEST_F(MpapFailoverTest, ARestoreLeavesASuspensionItDidNotMake) {
    MpVol* vol = Vol("hsg0", 0);
    SetCtlrLinks("hsg0", 'A', false);
    ASSERT_EQ(Write(VolumeDevice("hsg0", 0), 42, 1), STATUS_SUCCESS);
    ASSERT_EQ(Owner(vol), 1);
    SetCtlrLinks("hsg0", 'A', true);
    MpDevice* home = PathOf("bus0:hsg0:A-0:lun0");
    struct Case {
        bool suspendedBefore;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suspendedBefore ? "suspended before" : "not suspended");
        ASSERT_EQ(SimSetLunOwner(TorvMachineNetwork(), SimArray("hsg0"), 0, 1), 0);
        TorvGetLock(&vol->MpVolLock);
        vol->activeGroup = 1;
        if (c.suspendedBefore) vol->suspend |= MP_SUSPEND_OWNER_CHANGE;
        TorvPutLock(&vol->MpVolLock);
        TorvGetSema(&vol->swapSema);
        EXPECT_EQ(MpRestoreToDefault(home), 1);
        TorvPutSema(&vol->swapSema);
        EXPECT_EQ(SimOwner("hsg0", 0), 0u);
        EXPECT_EQ(Owner(vol), 0);
        TorvGetLock(&vol->MpVolLock);
        EXPECT_EQ((vol->suspend & MP_SUSPEND_OWNER_CHANGE) != 0, c.suspendedBefore);
        vol->suspend &= ~MP_SUSPEND_OWNER_CHANGE;
        TorvPutLock(&vol->MpVolLock);
    }
}

// Writers keep writing stamped blocks while every path to the owner goes: each acknowledged
// write reads back as written, no request fails, and no write reached controller B before the
// volume was moved there.
TEST_F(MpapFailoverTest, NothingIsLostWhileTheOwnersPortsDie) {
    // Each writer goes on until it has written kAfter blocks after the owner's ports went down, so
    // writes are in flight across the failover however fast the first ones were.
    constexpr u32 kWriters = 4, kBefore = 8, kAfter = 16, kFirst = 2000;
    TorvDev* device = VolumeDevice("hsv0", 0);
    const char* portsB[2] = {"B-0", "B-1"};
    Counter writesOnB = Count("hsv0", portsB, 0, 0x2A);
    Counter movesOnB = Count("hsv0", portsB, 0, 0x1B);
    std::atomic<u32> done{0};
    std::atomic<u32> failures{0};
    std::atomic<bool> down{false};
    std::vector<std::vector<u32>> last(kWriters, std::vector<u32>(4, 0));
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            u32 after = 0;
            for (u32 op = 1; after < kAfter; op++) {
                if (down) after++;
                u32 slot = op % 4, lba = kFirst + w * 4 + slot;
                MpIoRequest write;
                write.ReadWrite(false, lba, 1).Fill(Stamp(lba, op)).SubmitAsync(device);
                write.WaitCompleted();
                if (write.Succeeded()) {
                    last[w][slot] = op;
                } else {
                    failures++;
                }
                done++;
            }
        });
    }
    while (done < kWriters * kBefore) std::this_thread::yield();
    EXPECT_EQ(writesOnB.Seen(), 0u);
    SetCtlrLinks("hsv0", 'A', false);
    down = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(SimOwner("hsv0", 0), 1u);
    EXPECT_GE(movesOnB.Seen(), 1u);
    EXPECT_GT(writesOnB.Seen(), 0u);
    for (u32 w = 0; w < kWriters; w++) {
        for (u32 slot = 0; slot < 4; slot++) {
            u32 lba = kFirst + w * 4 + slot;
            EXPECT_EQ(Read(device, lba), Stamp(lba, last[w][slot])) << "block " << lba;
        }
    }
}

}  // namespace
