// Owner-aware dispatch on the machine: requests only to the owning SP's paths (any SP for
// INQUIRY), requests that are never sent finished by their class, the queue-full suspend with
// its one timer, the bounded resend of busy internal commands.
#include <algorithm>

#include "mp_events.h"
#include "mpm_log.h"
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmDispatchTest : public MpmMachineTest {
protected:
    static u32 TraceCount(const std::string& text) {
        u32 count = 0;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
            if (line.Text.find(text) != std::string::npos) count++;
        }
        return count;
    }
};

TEST_F(MpmDispatchTest, ReadsAndWritesGoOnlyToTheOwnersPaths) {
    for (u32 lun = 0; lun < 2; lun++) {
        u32 owner = lun, other = 1 - lun;  // LUN 0 is SP A's, LUN 1 SP B's
        u32 onOwner = ArrivedOn(owner, lun), onOther = ArrivedOn(other, lun);
        for (u32 n = 0; n < 6; n++) {
            MpmRequest write;
            EXPECT_EQ(write.Block(false, 100 + n, std::vector<u8>(kMpmBlock, static_cast<u8>(n))).SubmitSync(VolumeDevice(lun)),
                      STATUS_SUCCESS);
        }
        // At least the six: the first command of a nexus may meet its unit attention and go again.
        EXPECT_GE(ArrivedOn(owner, lun), onOwner + 6) << "LUN " << lun;
        EXPECT_EQ(ArrivedOn(other, lun), onOther) << "LUN " << lun;
    }
}

// The candidate rule itself: with the owner's paths dead a READ(10) has no path, an INQUIRY
// (either SP may serve it) takes one of the other SP.
TEST_F(MpmDispatchTest, AnInquiryMayUseTheOtherSpWhenTheOwnersPathsAreDead) {
    MpVol* vol = Vol(0);
    struct Case {
        const char* what;
        u8 opcode;
        u32 anySp;
        bool ownerDead;
        i32 sp;  // the chosen path's SP, -1 none
    } cases[] = {
        {"READ(10), owner alive", 0x28, 0, false, 0},
        {"READ(10), owner dead", 0x28, 0, true, -1},
        {"INQUIRY, owner dead", 0x12, 1, true, 1},
    };
    for (const Case& c : cases) {
        TorvSCSIRequest scsi{};
        scsi.CdbLength = 10;
        scsi.Cdb[0] = c.opcode;
        Tirp* tirp = TorvCreateSCSITirp(TorvMachineNatives()[PathIndex(0, 0, 0, 0)], &scsi);
        ASSERT_NE(tirp, nullptr);
        alignas(MpTirp) u8 area[sizeof(MpTirp)] = {};
        MpTirp* r = reinterpret_cast<MpTirp*>(area);
        r->tirp = tirp;
        r->vol = vol;
        r->cdb = scsi.Cdb;
        r->anySp = c.anySp;
        TorvGetLock(&vol->MpVolLock);
        std::vector<MpDevice*> owners;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if (path->groupMember == 0 && c.ownerDead) {
                path->dead = 1;
                owners.push_back(path);
            }
        }
        MpDevice* chosen = MpChoosePath(r, 0);
        for (MpDevice* path : owners) path->dead = 0;
        TorvPutLock(&vol->MpVolLock);
        EXPECT_EQ(chosen != nullptr ? chosen->groupMember : -1, c.sp) << c.what;
        TorvDestroySCSITirp(tirp);
    }
}

// A request that needs no path ends by its class (success or failure), whatever status the
// host request carried when it arrived.
TEST_F(MpmDispatchTest, ARequestNeverSentEndsByItsClass) {
    struct Case {
        const char* what;
        UCHAR function;
        NTSTATUS preset;
        bool succeeds;
    } cases[] = {
        {"release queue", SRB_FUNCTION_RELEASE_QUEUE, STATUS_UNSUCCESSFUL, true},
        {"SRB I/O control", SRB_FUNCTION_IO_CONTROL, STATUS_SUCCESS, false},
    };
    for (const Case& c : cases) {
        u32 before = ArrivedOn(0, 0) + ArrivedOn(1, 0);
        MpmRequest request;
        NTSTATUS status = request.Srb(c.function).Preset(c.preset).SubmitSync(VolumeDevice(0));
        EXPECT_EQ(NT_SUCCESS(status), c.succeeds) << c.what << ": 0x" << std::hex << status;
        EXPECT_EQ(ArrivedOn(0, 0) + ArrivedOn(1, 0), before) << c.what << " reached a path";
    }
}

// Two writes in flight both answered TASK SET FULL: one suspend and one timer; the volume
// resumes only once a read still in flight has ended, a second or more later, and both succeed.
TEST_F(MpmDispatchTest, QueueFullSuspendsTheVolumeOnceAndResumesAfterTheDrain) {
    MpLogMask |= MP_LOG_SUSPEND;
    SimFaultRule delay;
    delay.Scope = SimScope{SIM_SCOPE_LUN, 0, 0, 0, 0};
    delay.Opcode = 0x2A;
    delay.Kind = SIM_FAULT_DELAY;
    delay.DelayNs = kMpmSecond / 10;
    delay.Count = 2;
    ASSERT_NE(SimAddFault(Net(), delay), 0u);
    SimFaultRule full = delay;
    full.Kind = SIM_FAULT_TASK_SET_FULL;
    ASSERT_NE(SimAddFault(Net(), full), 0u);
    SimFaultRule slowRead = delay;
    slowRead.Opcode = 0x28;
    slowRead.Count = 1;
    slowRead.DelayNs = 3 * kMpmSecond / 2;
    ASSERT_NE(SimAddFault(Net(), slowRead), 0u);

    MpmRequest read, first, second;
    read.Block(true, 299).SubmitAsync(VolumeDevice(0));
    first.Block(false, 300, std::vector<u8>(kMpmBlock, 0x31)).SubmitAsync(VolumeDevice(0));
    second.Block(false, 301, std::vector<u8>(kMpmBlock, 0x32)).SubmitAsync(VolumeDevice(0));
    TorvBaseWaitIdle();
    TorvClockAdvance(kMpmSecond / 5);
    EXPECT_EQ(first.Completions() + second.Completions(), 0u) << "held while the array is full";
    EXPECT_EQ(TraceCount("QFULL: Suspended Vol"), 1u);
    EXPECT_EQ(TraceCount("QFULL: Resumed Vol"), 0u);
    TorvClockAdvance(kMpmSecond);
    EXPECT_EQ(TraceCount("QFULL: Resumed Vol"), 0u) << "resumed with the read still in flight";
    EXPECT_EQ(first.Completions() + second.Completions(), 0u);
    TorvClockAdvance(kMpmSecond);
    TorvBaseWaitIdle();
    EXPECT_TRUE(read.Succeeded());
    EXPECT_TRUE(first.Succeeded());
    EXPECT_TRUE(second.Succeeded());
    EXPECT_EQ(TraceCount("QFULL: Suspended Vol"), 1u);
    EXPECT_EQ(TraceCount("QFULL: Resumed Vol"), 1u);
    MpmRequest check;
    ASSERT_EQ(check.Block(true, 301).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
    EXPECT_EQ(check.Data(), std::vector<u8>(kMpmBlock, 0x32));
}

// When the resume timer cannot be armed the volume is not left suspended for ever.
TEST_F(MpmDispatchTest, AQueueFullWhoseTimerCannotBeArmedResumesAtOnce) {
    SimFaultRule full;
    full.Scope = SimScope{SIM_SCOPE_LUN, 0, 0, 0, 0};
    full.Opcode = 0x2A;
    full.Kind = SIM_FAULT_BUSY;
    full.Count = 1;
    ASSERT_NE(SimAddFault(Net(), full), 0u);
    TorvInjectTimeoutFailure(1);
    MpmRequest write;
    write.Block(false, 310, std::vector<u8>(kMpmBlock, 0x41)).SubmitAsync(VolumeDevice(0));
    TorvBaseWaitIdle();
    EXPECT_TRUE(write.Succeeded()) << "the write waits on a suspend nothing will end";
    TorvGetLock(&Vol(0)->MpVolLock);
    EXPECT_EQ(Vol(0)->suspend, 0u);
    TorvPutLock(&Vol(0)->MpVolLock);
}

// Internal commands answered BUSY are sent again every 2 s, for about a minute at most.
class MpmBusyResendTest : public MpmDispatchTest {
protected:
    struct Run {
        TorvDaemonEntry entry{};
        TorvDev* device = nullptr;
        std::atomic<int> finished{0};
        int succeeded = 0;
        u64 elapsed = 0;
    };
    static void Work(void* arg) {
        Run* run = static_cast<Run*>(arg);
        u8 page[MP_OWNER_PAGE_SIZE];
        u64 start = UlkPlatformGetTime();
        run->succeeded = MpInquiryOwnerPage(run->device, page);
        run->elapsed = UlkPlatformGetTime() - start;
        run->finished = 1;
    }
};

TEST_F(MpmBusyResendTest, ABusyArrayIsAskedAgainEveryTwoSecondsForAboutAMinute) {
    MpLogMask |= MP_LOG_SUSPEND;
    struct Case {
        const char* what;
        u32 busyAnswers;  // 0: for ever
        int succeeds;
        u64 minSeconds, maxSeconds;
    } cases[] = {
        {"busy twice", 2, 1, 4, 5},
        {"busy for ever", 0, 0, 58, 62},
    };
    for (const Case& c : cases) {
        size_t index = PathIndex(1, 1, 0, 1);
        SimClearFaults(Net());
        SimFaultRule busy;
        const SimPathInfo& info = TorvMachinePaths()[index];
        busy.Scope = SimScope{SIM_SCOPE_PATH, info.Initiator, info.Array, info.Port, info.Lun};
        busy.Opcode = 0x12;
        busy.Kind = SIM_FAULT_BUSY;
        busy.Count = c.busyAnswers;
        ASSERT_NE(SimAddFault(Net(), busy), 0u);
        Run run;
        run.device = TorvMachineNatives()[index];
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_GENERAL_REQUEST], &run.entry, Work, &run);
        TorvBaseWaitIdle();
        for (u32 step = 0; step < 100 && !run.finished; step++) TorvClockAdvance(kMpmSecond);
        ASSERT_TRUE(run.finished) << c.what;
        EXPECT_EQ(run.succeeded, c.succeeds) << c.what;
        EXPECT_GE(run.elapsed, c.minSeconds * kMpmSecond) << c.what;
        EXPECT_LE(run.elapsed, c.maxSeconds * kMpmSecond) << c.what;
    }
    // A periodic test may be waiting out the busy path as well.
    SimClearFaults(Net());
    TorvClockAdvance(3 * kMpmSecond);
}

}  // namespace
