// The suspend engine over the real system-call path: Cg's client sends its KTUL commands to the
// real Varx, whose library talks to the simulated arrays. Each array keeps its devices'
// replication state: a device-state query reports it, the range call suspends the devices it
// names, and a write to a grouped volume is refused while its links are active.
#include <algorithm>
#include <set>

#include "../mp_io/mp_io_support.h"
#include "cg_daemon_hold.h"
#include "cg_support.h"

namespace {

using Runs = std::vector<std::pair<u16, u16>>;

constexpr u16 kStateCall = 0x106;
constexpr u16 kRangeCall = 0x8133;
constexpr u64 kBusyRetriesNs = 300ull * 1000000000ull;

class CgArrayTest : public CgMachineTest {
protected:
    CgArrayTest() {
        channel_ = false;
        drivers_ = {"VyreMP", "VyreVarx", "VyreCG"};
    }
    void SetUp() override {
        CgMachineTest::SetUp();
        if (HasFatalFailure())
            return;
        // Every device is replicated with its links active, and refuses writes until suspended.
        for (const char* serial : {kFormat6Serial, kLegacySerial})
            for (u32 devnum : DevNums(serial))
                SetReplication(serial, devnum, SIM_REPL_LINKS_ACTIVE, true);
    }

    static void SetReplication(const char* serial, u32 devnum, u8 state, bool failWrites) {
        SimReplication replication;
        replication.State = state;
        replication.FailWritesWhileActive = failWrites;
        ASSERT_EQ(SimCorvSetReplication(Net(), ArrayOf(serial), devnum, replication), 0);
    }
    static SimReplication ReplicationOf(const char* serial, u32 devnum) {
        SimReplication replication;
        EXPECT_EQ(SimCorvGetReplication(Net(), ArrayOf(serial), devnum, &replication), 0);
        return replication;
    }

    // One system call as an array took it, with the array it went to.
    struct Exchange {
        std::string Serial;
        u32 Lun;
        SimSyscallExchange Call;
    };
    // The state queries and range calls every LUN of both arrays took, in the order taken.
    std::vector<Exchange> Exchanges() const {
        std::vector<Exchange> all;
        for (const char* serial : {kFormat6Serial, kLegacySerial})
            for (u32 lun = 0; lun < DevNums(serial).size(); lun++) {
                std::vector<SimSyscallExchange> log;
                EXPECT_EQ(SimCorvSyscallLog(Net(), ArrayOf(serial), lun, &log), 0);
                for (const SimSyscallExchange& e : log)
                    if (e.Syscall == kStateCall || e.Syscall == kRangeCall)
                        all.push_back({serial, lun, e});
            }
        std::sort(all.begin(), all.end(),
                  [](const Exchange& a, const Exchange& b) { return a.Call.Sequence < b.Call.Sequence; });
        return all;
    }
    u32 Count(u16 syscall) const {
        u32 n = 0;
        for (const Exchange& e : Exchanges())
            n += e.Call.Syscall == syscall ? 1 : 0;
        return n;
    }
    // The calls made after the exchange numbered since: each volume and action once, however
    // often the library asked again.
    u32 Asked(u16 syscall, u64 since) const {
        std::set<std::tuple<std::string, u32, u32>> asked;
        for (const Exchange& e : Exchanges())
            if (e.Call.Syscall == syscall && e.Call.Sequence > since)
                asked.emplace(e.Serial, e.Lun, e.Call.Action);
        return static_cast<u32>(asked.size());
    }
    u64 LastSequence() const {
        std::vector<Exchange> all = Exchanges();
        return all.empty() ? 0 : all.back().Call.Sequence;
    }
    // The LUN of the array's first volume on Cg's list: the first one an array call is tried on.
    u32 FirstTried(const char* serial) const {
        for (CgVolume* vol : Volumes())
            if (std::strncmp(vol->volId, serial, CG_SERIAL_LEN) == 0)
                return LunOf(serial, CgDeviceNumber(vol));
        return SIM_NONE;
    }
    // Every WRITE(10) to the LUN fails, whatever its replication state, until the rule is removed.
    static u64 FailWrites(const char* serial, u32 lun) {
        u64 id = FailCommand(serial, lun, 0x2A);
        EXPECT_NE(id, 0u);
        return id;
    }
    // A one-block WRITE(10) of the pattern, and the host idle again.
    static void Write(MpIoRequest* request, const std::string& volId, u32 lba, u8 pattern) {
        request->ReadWrite(false, lba, 1).Fill({pattern});
        request->SubmitAsync(StorageDevice(volId));
        TorvBaseWaitIdle();
    }
    static u8 FirstByte(const std::string& volId, u32 lba) {
        MpIoRequest read;
        read.ReadWrite(true, lba, 1);
        EXPECT_TRUE(NT_SUCCESS(read.SubmitSync(StorageDevice(volId))));
        return read.Data()[0];
    }
};

TEST_F(CgArrayTest, AWriteRefusedWhileLinksAreActiveIsHeldUntilTheGroupIsSuspendedArrayByArray) {
    // Four members: two of each array, the format-6 ones apart (two runs).
    const std::string ids[] = {VolIdOf(kFormat6Serial, 0x10), VolIdOf(kFormat6Serial, 0x12),
                               VolIdOf(kLegacySerial, 0x100), VolIdOf(kLegacySerial, 0x101)};
    Group({ids, ids + 4});
    MpIoRequest refused;
    refused.ReadWrite(false, 8, 1).Fill({0x5A});
    u32 status = static_cast<u32>(refused.SubmitSync(StorageDevice(VolIdOf(kFormat6Serial, 0x11))));
    ASSERT_EQ(status & 0xC0000000u, 0xC0000000u) << "a volume outside the group: the array's error, as it is";

    MpIoRequest write;
    Write(&write, ids[1], 8, 0xC6);
    ASSERT_EQ(write.Completions(), 1u);
    EXPECT_TRUE(NT_SUCCESS(write.Status())) << std::hex << write.Status();
    EXPECT_EQ(Outstanding(ids[1]), 0u);
    EXPECT_EQ(FirstByte(ids[1], 8), 0xC6) << "the held write was sent again and reached the array";

    // One state query of the failing device, then OfflinePending and Offline, each over the
    // runs of every member, array by array in member order (the legacy serial sorts first).
    std::vector<Exchange> calls = Exchanges();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].Call.Syscall, kStateCall);
    EXPECT_EQ(calls[0].Serial, kFormat6Serial);
    EXPECT_EQ(calls[0].Call.StartEntry, 0x12u);
    EXPECT_EQ(calls[0].Call.EntryCount, 1u);
    const Runs legacyRuns{{0x100, 0x101}}, format6Runs{{0x10, 0x10}, {0x12, 0x12}};
    const std::tuple<u32, const char*, Runs> expected[] = {{2, kLegacySerial, legacyRuns},
                                                           {2, kFormat6Serial, format6Runs},
                                                           {3, kLegacySerial, legacyRuns},
                                                           {3, kFormat6Serial, format6Runs}};
    for (size_t i = 0; i < 4; i++) {
        const Exchange& e = calls[i + 1];
        EXPECT_EQ(e.Call.Syscall, kRangeCall) << i;
        EXPECT_EQ(e.Call.Rc, 0u) << i;
        EXPECT_EQ(e.Call.Action, std::get<0>(expected[i])) << i;
        EXPECT_EQ(e.Serial, std::get<1>(expected[i])) << i;
        EXPECT_EQ(e.Call.Runs, std::get<2>(expected[i])) << i;
        EXPECT_EQ(e.Call.Format, e.Serial == kFormat6Serial ? 6u : 4u) << i;
    }
    for (const Exchange& e : calls)
        EXPECT_EQ(std::pair(e.Call.Initiator, e.Call.Port), std::pair(0u, 0u)) << "host bus 0, the one array port";
    EXPECT_TRUE(EventRaised(0x400800CC));
    // The members are suspended; the rest of the array is not.
    for (const auto& [serial, devnum] : {std::pair{kFormat6Serial, 0x10u}, {kFormat6Serial, 0x12u},
                                         {kLegacySerial, 0x100u}, {kLegacySerial, 0x101u}}) {
        SimReplication r = ReplicationOf(serial, devnum);
        EXPECT_EQ(r.State, SIM_REPL_SUSPENDED) << std::hex << devnum;
        EXPECT_FALSE(r.OfflinePending) << std::hex << devnum;
    }
    EXPECT_EQ(ReplicationOf(kFormat6Serial, 0x11).State, SIM_REPL_LINKS_ACTIVE);

    // Reads are never counted, and a later write goes straight through.
    MpIoRequest later;
    Write(&later, ids[3], 16, 0x77);
    EXPECT_TRUE(later.Succeeded());
    EXPECT_EQ(Exchanges().size(), 5u);
}

TEST_F(CgArrayTest, ABurstOfRefusedWritesIsOneSuspendAndALaterFailureStartsAnother) {
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    MpIoRequest writes[3];
    NTSTATUS syncStatus = SendHeldBurst(ids, 16, writes);
    for (const MpIoRequest& w : writes)
        EXPECT_TRUE(w.Succeeded());
    EXPECT_TRUE(NT_SUCCESS(syncStatus)) << "the synchronous sender was woken and its write re-sent";
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(FirstByte(ids[i], 16), 0xA0 + i) << ids[i];
        EXPECT_EQ(Outstanding(ids[i]), 0u) << ids[i];
    }
    EXPECT_EQ(Count(kStateCall), 1u) << "one decision";
    EXPECT_EQ(Count(kRangeCall), 2u);

    // The links come back: a fresh refusal is a suspend of its own.
    for (u32 n : format6_)
        SetReplication(kFormat6Serial, n, SIM_REPL_LINKS_ACTIVE, true);
    MpIoRequest later;
    Write(&later, ids[2], 24, 0xB2);
    EXPECT_TRUE(later.Succeeded());
    EXPECT_EQ(Count(kStateCall), 2u);
    EXPECT_EQ(Count(kRangeCall), 4u);
}

// What the replication state decides for a held write whose failure has gone away: re-sent or
// completed as failed, with or without a suspend.
struct StateCase {
    u8 state;
    bool succeeds;
    u32 rangeCalls;
};

TEST_F(CgArrayTest, TheArraysReplicationStateDecidesWhetherAFailedWriteIsResent) {
    const StateCase cases[] = {
        {SIM_REPL_SUSPENDED, true, 0},     // already suspended: re-sent once, no suspend
        {0, false, 0},                     // not replicated: completed as failed
        {SIM_REPL_LINKS_ACTIVE, true, 2},  // links active: suspended, then re-sent
    };
    const std::string id = VolIdOf(kLegacySerial, 0x101);
    Group({VolIdOf(kLegacySerial, 0x100), id});
    u32 lba = 32;
    for (const StateCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        for (u32 n : legacy_)
            SetReplication(kLegacySerial, n, c.state, false);
        u32 queries = Count(kStateCall), ranges = Count(kRangeCall);
        MpIoRequest write;
        {
            // The write fails and is held; the failure is gone by the time it is decided.
            CgDaemonHold hold;
            u64 rule = FailWrites(kLegacySerial, 1);
            write.ReadWrite(false, lba, 1).Fill({0x3C});
            write.SubmitAsync(StorageDevice(id));
            WaitHeld(1);
            ASSERT_EQ(SimRemoveFault(Net(), rule), 1);
        }
        TorvBaseWaitIdle();
        EXPECT_EQ(write.Completions(), 1u);
        EXPECT_EQ(NT_SUCCESS(write.Status()), c.succeeds);
        EXPECT_EQ(FirstByte(id, lba), c.succeeds ? 0x3C : 0) << "sent again at most once";
        EXPECT_EQ(Count(kStateCall) - queries, 1u);
        EXPECT_EQ(Count(kRangeCall) - ranges, c.rangeCalls);
        EXPECT_EQ(Outstanding(id), 0u);
        lba += 8;
    }
}

// An array return code from the first volume of the array that a call is tried on.
struct CodeCase {
    u16 syscall;
    u8 rc;
    u32 queries;  // volumes asked for the state
    u32 ranges;   // range calls (by action) made
    bool succeeds;
};

TEST_F(CgArrayTest, ArrayReturnCodesStopTheSearchForAnotherVolume) {
    const CodeCase cases[] = {
        // A state query that fails is taken as links active: the group is suspended anyway.
        {kStateCall, 0x95, 1, 2, true},
        {kStateCall, 0x83, 1, 2, true},
        {kStateCall, 0x93, 1, 2, true},
        {kStateCall, 0x94, 1, 2, true},
        // Any other code moves on to the next volume of the array.
        {kStateCall, 0x10, 2, 2, true},
        // A range call that fails ends the suspend: the write is sent once more and refused.
        {kRangeCall, 0x95, 1, 1, false},
        {kRangeCall, 0x83, 1, 1, false},
    };
    std::vector<std::string> ids = VolIdsOf(kFormat6Serial);
    Group(ids);
    ASSERT_EQ(SetTimeout("g", 0, 0), 0u) << "no time limit while the library waits out a busy array";
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.syscall << "/" << int(c.rc));
        TorvLogClear();
        for (u32 n : format6_)
            SetReplication(kFormat6Serial, n, SIM_REPL_LINKS_ACTIVE, true);
        u32 first = FirstTried(kFormat6Serial);
        ASSERT_EQ(SimCorvSyscallAddQuirk(Net(), ArrayOf(kFormat6Serial), first, {SIM_SYSC_RC, c.syscall, SIM_NONE, c.rc}),
                  0);
        u64 since = LastSequence();
        MpIoRequest write;
        Write(&write, ids[1], 48, 0x48);
        // A busy array is asked again a second later until the library gives up.
        TorvClockAdvance(kBusyRetriesNs);
        EXPECT_EQ(write.Completions(), 1u);
        EXPECT_EQ(NT_SUCCESS(write.Status()), c.succeeds) << std::hex << write.Status();
        EXPECT_EQ(Asked(kStateCall, since), c.queries);
        EXPECT_EQ(Asked(kRangeCall, since), c.ranges);
        if (c.syscall == kStateCall) {
            EXPECT_EQ(EventRaised(0xC00800CA), c.queries == 1) << "no state";
        } else {
            EXPECT_TRUE(EventRaised(0x800800C8)) << "OfflinePending failed";
            EXPECT_TRUE(EventRaised(0xC00800D4)) << "the suspend's calls failed";
            EXPECT_FALSE(EventRaised(0x400800CC));
        }
        EXPECT_EQ(Outstanding(ids[1]), 0u);
        ASSERT_EQ(SimCorvSyscallClearQuirks(Net(), ArrayOf(kFormat6Serial), first), 0);
    }
}

class CgArrayLegacyTest : public CgArrayTest {
protected:
    CgArrayLegacyTest() {
        legacy_ = DevNumsApart(0x100, 33);
    }
};

TEST_F(CgArrayLegacyTest, ThirtyThreeMembersOfOneArrayAreSuspendedInTwoCallsPerAction) {
    std::vector<std::string> ids = VolIdsOf(kLegacySerial);
    Group(ids);
    MpIoRequest write;
    Write(&write, ids[32], 8, 0x33);
    EXPECT_TRUE(write.Succeeded());
    std::vector<Exchange> calls = Exchanges();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].Call.Syscall, kStateCall);
    const std::pair<u32, size_t> expected[] = {{2, 32}, {2, 1}, {3, 32}, {3, 1}};
    for (size_t i = 0; i < 4; i++) {
        const SimSyscallExchange& e = calls[i + 1].Call;
        EXPECT_EQ(e.Action, expected[i].first) << i;
        ASSERT_EQ(e.Runs.size(), expected[i].second) << i;
        u16 first = static_cast<u16>(i % 2 == 0 ? 0x100 : 0x140);
        EXPECT_EQ(e.Runs.front(), (std::pair<u16, u16>{first, first})) << i;
    }
    EXPECT_EQ(calls[1].Call.Runs.back(), (std::pair<u16, u16>{0x13E, 0x13E}));
    for (u32 n : legacy_)
        EXPECT_EQ(ReplicationOf(kLegacySerial, n).State, SIM_REPL_SUSPENDED) << std::hex << n;
}

}  // namespace
