// Write interception and the suspend engine on the machine booted without the real Varx: the
// stand-in answers the state query and the suspend calls for the two arrays, and a write to a
// grouped volume fails (a fault rule on its array) while the array's links are active.
#include <atomic>
#include <thread>

#include "../mp_io/mp_io_support.h"
#include "cg_daemon_hold.h"
#include "cg_support.h"
#include "varxclnt.h"

namespace {

using VarxClnt::KTUL_IOC_ASCRASUSRES;
using VarxClnt::KTUL_IOC_PSCDVSSTATE;

class CgSuspendTest : public CgMachineTest {
protected:
    CgSuspendTest() {
        fakeVarx_ = true;
        channel_ = false;
    }
    void SetUp() override {
        CgMachineTest::SetUp();
        if (HasFatalFailure())
            return;
        FakeVarx& f = FakeVarx::Get();
        std::lock_guard<std::mutex> guard(f.Mutex);
        for (CgVolume* vol : Volumes())
            f.PathSerial[CgUserRecord(vol->storageDev)->Name] = std::string(vol->volId, CG_SERIAL_LEN);
        f.StateBits[kFormat6Serial] = FAKE_VARX_LINKS_ACTIVE;
        f.StateBits[kLegacySerial] = FAKE_VARX_LINKS_ACTIVE;
        // Once an array's links are Offline its writes go through again.
        f.OnAction = [this](const std::string& serial, u32 action) {
            if (action == 3 && offlineHeals_)
                HealWrites(serial);
        };
    }

    void TearDown() override {
        EXPECT_EQ(FakeVarx::Get().Misfilled, std::vector<std::string>{}) << "the client's buffers";
        CgMachineTest::TearDown();
    }

    // Every WRITE(10) (or the command given) to the volume fails with CHECK CONDITION until its
    // array heals.
    void FailWrites(const std::string& volId, int opcode = 0x2A) {
        CgVolume* vol = VolumeOf(volId);
        ASSERT_NE(vol, nullptr);
        std::string serial(vol->volId, CG_SERIAL_LEN);
        u64 id = FailCommand(serial, LunOf(serial, CgDeviceNumber(vol)), opcode);
        ASSERT_NE(id, 0u);
        std::lock_guard<std::mutex> guard(faultsMutex_);
        faults_[serial].push_back(id);
    }
    void HealWrites(const std::string& serial) {
        std::lock_guard<std::mutex> guard(faultsMutex_);
        for (u64 id : faults_[serial])
            SimRemoveFault(Net(), id);
        faults_[serial].clear();
    }
    // Writes that reached the array: the LUN's WRITE(10) count through the fault rules is not
    // kept, so the data tells: the block written holds the request's pattern.
    static u32 Calls(u32 command) { return static_cast<u32>(FakeVarx::Get().Calls(command).size()); }

    // Sends a one-block READ(10) or WRITE(10) to the volume and waits until the host is idle.
    static void Send(MpIoRequest* request, const std::string& volId, bool read, u32 lba) {
        request->ReadWrite(read, lba, 1);
        request->SubmitAsync(StorageDevice(volId));
        TorvBaseWaitIdle();
    }
    static void SetState(const char* serial, u8 bits) {
        std::lock_guard<std::mutex> guard(FakeVarx::Get().Mutex);
        FakeVarx::Get().StateBits[serial] = bits;
    }
    void HealOnQuery() {
        std::lock_guard<std::mutex> guard(FakeVarx::Get().Mutex);
        FakeVarx::Get().OnQuery = [this](const std::string& serial) { HealWrites(serial); };
    }

    bool offlineHeals_ = true;
    std::mutex faultsMutex_;
    std::map<std::string, std::vector<u64>> faults_;
};

TEST_F(CgSuspendTest, AFailedWriteIsHeldTheGroupSuspendedArrayByArrayAndTheWriteResentOnce) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    ids.push_back(VolIdOf(kLegacySerial, 0x100));
    ids.push_back(VolIdOf(kLegacySerial, 0x101));
    Group(ids);
    FailWrites(ids[1]);
    MpIoRequest write;
    write.ReadWrite(false, 8, 1).Fill({0xC6, 0x01});
    write.SubmitAsync(StorageDevice(ids[1]));
    TorvBaseWaitIdle();
    ASSERT_EQ(write.Completions(), 1u);
    EXPECT_TRUE(NT_SUCCESS(write.Status())) << std::hex << write.Status();
    EXPECT_EQ(Outstanding(ids[1]), 0u);
    // One state query of the failing volume's device number, on its own array.
    std::vector<FakeVarxCall> states = FakeVarx::Get().Calls(KTUL_IOC_PSCDVSSTATE);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].StartEntry, 0x11u);
    EXPECT_EQ(FakeVarx::Get().PathSerial[states[0].Path], kFormat6Serial);
    // OfflinePending and then Offline, each over the runs of every member, array by array in
    // member order (the legacy array's ids sort first).
    std::vector<FakeVarxCall> suspends = FakeVarx::Get().Calls(KTUL_IOC_ASCRASUSRES);
    ASSERT_EQ(suspends.size(), 4u);
    const std::vector<std::pair<u16, u16>> legacyRuns{{0x100, 0x101}}, format6Runs{{0x10, 0x12}, {0x20, 0x20}};
    const std::tuple<u32, const char*, std::vector<std::pair<u16, u16>>> expected[] = {
        {2, kLegacySerial, legacyRuns}, {2, kFormat6Serial, format6Runs},
        {3, kLegacySerial, legacyRuns}, {3, kFormat6Serial, format6Runs}};
    for (size_t i = 0; i < suspends.size(); i++) {
        EXPECT_EQ(suspends[i].Action, std::get<0>(expected[i])) << i;
        EXPECT_EQ(FakeVarx::Get().PathSerial[suspends[i].Path], std::get<1>(expected[i])) << i;
        EXPECT_EQ(suspends[i].Runs, std::get<2>(expected[i])) << i;
    }
    EXPECT_TRUE(EventRaised(0x400800CC));
    EXPECT_EQ(FakeVarx::Get().OpenCount, 0u) << "every opened device was closed";

    // Reads are never counted, and a later write just goes through.
    MpIoRequest read;
    read.ReadWrite(true, 8, 1);
    ASSERT_TRUE(NT_SUCCESS(read.SubmitSync(StorageDevice(ids[1]))));
    EXPECT_EQ(read.Data()[0], 0xC6) << "the re-sent write reached the array";
    EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 1u);
}

TEST_F(CgSuspendTest, AFailedReadOfAGroupedVolumeCompletesAtOnce) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    FailWrites(ids[0], 0x28);
    MpIoRequest read;
    Send(&read, ids[0], true, 8);
    EXPECT_EQ(read.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(read.Status()));
    EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 0u) << "a read is never held";
    EXPECT_EQ(Held(), 0u);
}

TEST_F(CgSuspendTest, ABurstOfFailedWritesIsOneSuspendAndALaterFailureStartsAnother) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    for (const std::string& id : ids)
        FailWrites(id);
    MpIoRequest writes[3];
    NTSTATUS syncStatus = SendHeldBurst(ids, 16, writes);
    for (const MpIoRequest& w : writes)
        EXPECT_TRUE(w.Succeeded());
    EXPECT_TRUE(NT_SUCCESS(syncStatus)) << "the synchronous sender was woken and its write re-sent";
    EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 1u) << "one decision";
    EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), 2u);
    for (const std::string& id : ids)
        EXPECT_EQ(Outstanding(id), 0u) << id;

    // A failure after the queue was taken is a suspend of its own.
    SetState(kFormat6Serial, FAKE_VARX_LINKS_ACTIVE);
    FailWrites(ids[2]);
    MpIoRequest later;
    Send(&later, ids[2], false, 24);
    EXPECT_TRUE(later.Succeeded());
    EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 2u);
    EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), 4u);
}

// What the group's state decides for a held write whose failure goes away once the state was
// asked: re-sent (and so succeeding) or completed as it failed.
struct StateCase {
    u8 bits;
    bool succeeds;
    u32 suspendCalls;
};

TEST_F(CgSuspendTest, TheReplicationStateDecidesWhetherHeldWritesAreResent) {
    const StateCase cases[] = {
        {FAKE_VARX_SUSPENDED, true, 0},     // already suspended: re-sent once, no suspend
        {0, false, 0},                      // not replicated: completed as failed
        {FAKE_VARX_LINKS_ACTIVE, true, 2},  // links active: suspended, then re-sent
        {FAKE_VARX_LINKS_ACTIVE | FAKE_VARX_SUSPENDED, true, 2},  // active wins
    };
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    offlineHeals_ = false;
    HealOnQuery();
    for (const StateCase& c : cases) {
        FakeVarx::Get().Log.clear();
        SetState(kFormat6Serial, c.bits);
        FailWrites(ids[0]);
        MpIoRequest write;
        Send(&write, ids[0], false, 32);
        EXPECT_EQ(write.Completions(), 1u);
        EXPECT_EQ(NT_SUCCESS(write.Status()), c.succeeds) << "state bits " << std::hex << int(c.bits);
        EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 1u);
        EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), c.suspendCalls) << std::hex << int(c.bits);
        EXPECT_EQ(Outstanding(ids[0]), 0u);
        HealWrites(kFormat6Serial);
    }
}

TEST_F(CgSuspendTest, AResentWriteThatFailsAgainWhileSuspendedCompletesAsFailed) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    SetState(kFormat6Serial, FAKE_VARX_SUSPENDED);
    FailWrites(ids[3]);
    MpIoRequest write;
    Send(&write, ids[3], false, 40);
    EXPECT_EQ(write.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write.Status()));
    EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 1u) << "the final re-send is never held again";
    EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), 0u);
}

// An array return code on the state query of the first qualifying volume.
struct QueryCodeCase {
    u8 order17;
    u32 queries;  // state queries made
};

TEST_F(CgSuspendTest, ArrayReturnCodesStopTheSearchForAnotherPath) {
    const QueryCodeCase cases[] = {{0x95, 1}, {0x83, 1}, {0x93, 1}, {0x94, 1}, {0x10, 2}};
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    for (const QueryCodeCase& c : cases) {
        FakeVarx::Get().Log.clear();
        TorvLogClear();
        SetState(kFormat6Serial, FAKE_VARX_LINKS_ACTIVE);
        {
            std::lock_guard<std::mutex> guard(FakeVarx::Get().Mutex);
            FakeVarx::Get().Next109 = {{-16, c.order17}};
        }
        FailWrites(ids[1]);
        MpIoRequest write;
        Send(&write, ids[1], false, 48);
        EXPECT_TRUE(write.Succeeded()) << std::hex << int(c.order17);
        EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), c.queries) << std::hex << int(c.order17);
        // A query that failed everywhere is a state of 2: the group is suspended all the same.
        EXPECT_EQ(EventRaised(0xC00800CA), c.queries == 1) << std::hex << int(c.order17);
        EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), 2u);
    }
}

TEST_F(CgSuspendTest, ASuspendCallThatFailsRaisesItsEventsAndTheWriteIsResentOnce) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    offlineHeals_ = false;
    HealOnQuery();
    {
        std::lock_guard<std::mutex> guard(FakeVarx::Get().Mutex);
        FakeVarx::Get().Next236 = {{-16, 0x83}};
    }
    FailWrites(ids[0]);
    MpIoRequest write;
    Send(&write, ids[0], false, 56);
    EXPECT_TRUE(write.Succeeded());
    EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), 1u) << "0x83 stops the search and the suspend";
    EXPECT_TRUE(EventRaised(0x800800C8));
    EXPECT_TRUE(EventRaised(0xC00800D4));
    EXPECT_FALSE(EventRaised(0x400800CC));
}

// A suspend that starts after its time budget is spent: what the policy does with its writes.
struct BudgetCase {
    i32 timeout;
    i32 policy;
    bool succeeds;
    u32 queries;
    bool outOfTime;  // event 0x200000
};

TEST_F(CgSuspendTest, TheTimeBudgetAndPolicyDecideWritesOfASuspendThatRanOutOfTime) {
    const BudgetCase cases[] = {
        {5, 0, true, 1, true},    // re-sent, held again, and the next suspend succeeds
        {5, 1, false, 0, true},   // completed as failed
        {5, 7, true, 1, true},    // an unknown policy re-sends, as policy 0
        {0, 1, true, 1, false},   // no limit: never out of time
    };
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    for (const BudgetCase& c : cases) {
        FakeVarx::Get().Log.clear();
        TorvLogClear();
        SetState(kFormat6Serial, FAKE_VARX_LINKS_ACTIVE);
        ASSERT_EQ(SetTimeout("g", c.timeout, c.policy), 0u);
        FailWrites(ids[2]);
        MpIoRequest write;
        {
            CgDaemonHold hold;
            write.ReadWrite(false, 64, 1);
            write.SubmitAsync(StorageDevice(ids[2]));
            WaitHeld(1);
            // The clock cannot move while the suspend's work item waits behind the hold: the
            // suspend is made to have begun 20 s ago instead.
            __atomic_store_n(&CgExt.Groups->splitStart, CgNowSeconds() - 20, __ATOMIC_RELAXED);
        }
        TorvBaseWaitIdle();
        EXPECT_EQ(write.Completions(), 1u);
        EXPECT_EQ(NT_SUCCESS(write.Status()), c.succeeds) << c.timeout << "/" << c.policy;
        EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), c.queries) << c.timeout << "/" << c.policy;
        EXPECT_EQ(EventRaised(0xC00800D5), c.outOfTime) << c.timeout << "/" << c.policy;
        HealWrites(kFormat6Serial);
    }
}

TEST_F(CgSuspendTest, AMemberWithAHeldWriteStaysAndAForcedDeleteWaitsForItWithoutSpinning) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    CgLogMask = CG_LOG_GROUPS;
    TorvSetTraceThreshold(VYRE_LOG_TRACE);
    FailWrites(ids[0]);
    MpIoRequest write;
    std::atomic<u32> deleted{~0u};
    std::thread deleter;
    {
        CgDaemonHold hold;
        write.ReadWrite(false, 72, 1);
        write.SubmitAsync(StorageDevice(ids[0]));
        WaitHeld(1);
        EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME, "", ids[0].c_str()), (u32)CG_WRITES_IN_FLIGHT);
        EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME, "", ids[1].c_str()), 0u) << "an idle member goes";
        deleter = std::thread([&] { deleted = Request(CG_IOC_DELETE, "g", "", CG_DELETE_FORCE); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(deleted.load(), ~0u) << "the delete waits for the held write";
    }
    deleter.join();
    TorvBaseWaitIdle();
    EXPECT_EQ(deleted.load(), 0u);
    EXPECT_TRUE(write.Succeeded()) << "the held write was released by its suspend, not by the delete";
    EXPECT_EQ(Request(CG_IOC_FIND, "g"), (u32)CG_NO_SUCH_GROUP);
    // One try of the busy member by the command, one by the delete before it waited, one after.
    u32 tries = 0;
    std::string line = "CgRemoveVolume: Volume " + ids[0];
    for (const TorvTraceLine& trace : TorvLogTraceSnapshot())
        tries += trace.Text.rfind(line, 0) == 0 ? 1 : 0;
    EXPECT_EQ(tries, 3u);
}

class CgLegacyArrayTest : public CgSuspendTest {
protected:
    CgLegacyArrayTest() {
        legacy_ = DevNumsApart(0x100, 33);
    }
};

TEST_F(CgLegacyArrayTest, ThirtyThreeMembersOfOneArrayAreSuspendedInTwoCallsPerAction) {
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    for (u32 n : legacy_)
        ASSERT_EQ(Request(CG_IOC_ADD_VOLUME, "g", VolIdOf(kLegacySerial, n).c_str()), 0u);
    EXPECT_EQ(Request(CG_IOC_SPLIT, "other"), (u32)CG_NO_SUCH_GROUP);
    EXPECT_EQ(Request(CG_IOC_SPLIT, "g"), 0u);
    std::vector<FakeVarxCall> calls = FakeVarx::Get().Calls(KTUL_IOC_ASCRASUSRES);
    ASSERT_EQ(calls.size(), 4u);
    const std::pair<u32, size_t> expected[] = {{2, 32}, {2, 1}, {3, 32}, {3, 1}};
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].Action, expected[i].first) << i;
        ASSERT_EQ(calls[i].Runs.size(), expected[i].second) << i;
        u16 first = static_cast<u16>(0x100 + (i % 2 == 0 ? 0 : 64));
        EXPECT_EQ(calls[i].Runs.front(), (std::pair<u16, u16>{first, first})) << i;
    }
    EXPECT_EQ(calls[0].Runs.back(), (std::pair<u16, u16>{0x13E, 0x13E}));
    EXPECT_EQ(Calls(KTUL_IOC_PSCDVSSTATE), 0u) << "a split asks for no state";

    // A split whose suspend call fails reports it.
    {
        std::lock_guard<std::mutex> guard(FakeVarx::Get().Mutex);
        FakeVarx::Get().Next236 = {{-16, 0x94}};
    }
    EXPECT_EQ(Request(CG_IOC_SPLIT, "g"), (u32)CG_SPLIT_FAILED);
    EXPECT_TRUE(EventRaised(0x800800C8));
    EXPECT_EQ(Calls(KTUL_IOC_ASCRASUSRES), 5u);
}

}  // namespace
