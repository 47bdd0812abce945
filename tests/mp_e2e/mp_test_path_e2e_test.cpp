// The path test against the simulated array's faults: a dead path and its return with their
// event-log entries, a volume the array holds not ready, a path remapped to another LUN, the
// registration repeated after a reset unit attention, and the paths near a tested path changed
// by its death (proactive death on) or its return.
#include <atomic>
#include <thread>

#include "mp_e2e_support.h"

using namespace mp;

namespace {

// The volume texts of the default network's volumes: the array serial, then the device number.
const char* const kVolText[] = {
    "Corv 000190300184 vol 0120",
    "Corv 000190300184 vol 0121",
    "Corv 000190300184 vol 0122",
    "Corv 000190300184 vol 1123",
};

class MpTestPathTest : public MpMachineTest {
protected:
    void SetUp() override {
        MpMachineTest::SetUp();
        TorvLogClear();
    }

    static void SetLink(size_t path, int up) { ASSERT_EQ(SimSetLink(Net(), PathScope(path), up), 0); }

    static u64 AddRule(size_t path, int opcode, u32 kind, u32 count = 0) {
        SimFaultRule rule;
        rule.Scope = PathScope(path);
        rule.Opcode = opcode;
        rule.Kind = kind;
        rule.Count = count;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }

    static u64 AddRemap(size_t path, u64 toLun) {
        SimFaultRule rule;
        rule.Scope = PathScope(path);
        rule.Kind = SIM_FAULT_REMAP;
        rule.RemapLun = static_cast<u32>(toLun);
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }

    static u32 Dead(size_t path) {
        MpDevice* record = PathOf(path);
        TorvGetLock(&record->vol->MpVolLock);
        u32 dead = record->dead;
        TorvPutLock(&record->vol->MpVolLock);
        return dead;
    }
    static u32 Deferred(size_t path) {
        MpDevice* record = PathOf(path);
        TorvGetLock(&record->vol->MpVolLock);
        u32 deferred = record->deferred;
        TorvPutLock(&record->vol->MpVolLock);
        return deferred;
    }
};

TEST_F(MpTestPathTest, ADeadPathIsMarkedDeadWithItsEventAndAReturningPathAlive) {
    const size_t i = MpE2ePath(0, 1, 1);
    const std::string name = Info(i).Name;
    SetLink(i, 0);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(Dead(i), 1u);
    EXPECT_EQ(PathOf(i)->deadCount, 1u);
    EXPECT_EQ(PathOf(i)->lastTestResult, 0u);
    std::vector<TorvEventEntry> dead = EventsWithId(MP_MSG_PATH_DEAD);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].Tag, "Mp");
    EXPECT_EQ(dead[0].Severity, 3u);
    EXPECT_EQ(dead[0].Strings, (std::vector<std::string>{name, kVolText[1]}));
    EXPECT_EQ(dead[0].Text, "Path " + name + " to " + kVolText[1] + " is dead.\r\n");
    EXPECT_EQ(dead[0].Object, Native(i));
    // Proactive death is off by default: nothing else changed.
    EXPECT_TRUE(EventsWithId(MP_MSG_KILL_BUS).empty());
    for (size_t j = 0; j < TorvMachinePaths().size(); j++) {
        if (j != i && Info(j).LunId < kMpE2eVolumes) {
            EXPECT_EQ(Dead(j), 0u) << Info(j).Name;
            EXPECT_EQ(Deferred(j), 0u) << Info(j).Name;
        }
    }
    // Tested again while dead: no second message.
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(EventsWithId(MP_MSG_PATH_DEAD).size(), 1u);

    SetLink(i, 1);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(Dead(i), 0u);
    std::vector<TorvEventEntry> alive = EventsWithId(MP_MSG_PATH_ALIVE);
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0].Severity, 1u);
    EXPECT_EQ(alive[0].Strings, (std::vector<std::string>{name, kVolText[1]}));
    EXPECT_EQ(alive[0].Text, "Path " + name + " to " + kVolText[1] + " is alive.\r\n");
}

// Without log-mask bit 0x40 a path that dies says why.
TEST_F(MpTestPathTest, WithoutThePlainDeadBitTheDeathGivesItsReason) {
    struct Case {
        const char* what;
        bool remap;  // else the link goes down
        const char* reason;
    };
    const Case cases[] = {
        {"no answer", false, "inq failed"},
        {"another volume", true, "wrong vol"},
    };
    MpLogMask = MP_LOG_PATH_ALIVE;
    for (const Case& c : cases) {
        const size_t i = c.remap ? MpE2ePath(1, 0, 2) : MpE2ePath(1, 1, 0);
        const u64 lun = Info(i).LunId;
        TorvLogClear();
        u64 rule = 0;
        if (c.remap) {
            rule = AddRemap(i, 0);
        } else {
            SetLink(i, 0);
        }
        EXPECT_EQ(TestPath(i), 0) << c.what;
        EXPECT_EQ(Dead(i), 1u) << c.what;
        std::vector<TorvEventEntry> dead = EventsWithId(MP_MSG_PATH_DEAD);
        ASSERT_EQ(dead.size(), 1u) << c.what;
        EXPECT_EQ(dead[0].Strings, (std::vector<std::string>{Info(i).Name, kVolText[lun]})) << c.what;
        bool found = false;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
            found |= line.Text == "Path " + Info(i).Name + " to " + kVolText[lun] + " is dead (" + c.reason + ").";
        }
        EXPECT_TRUE(found) << c.what;
        if (c.remap) {
            SimRemoveFault(Net(), rule);
        } else {
            SetLink(i, 1);
        }
        EXPECT_EQ(TestPath(i), 0);
        EXPECT_EQ(Dead(i), 0u) << c.what;
    }
}

TEST_F(MpTestPathTest, ARemappedLunDiesAsTheWrongVolumeAndBringsNoReadinessOfItsOwn) {
    const size_t i = MpE2ePath(0, 0, 1);
    MpVol* vol = VolOf(i);
    MpVol* other = VolOf(MpE2ePath(0, 0, 2));
    // The LUN the path now reaches is held not ready: that is not this volume's state.
    ASSERT_EQ(SimSetLunReady(Net(), Info(i).Array, Info(MpE2ePath(0, 0, 2)).Lun, 0), 0);
    u64 rule = AddRemap(i, 2);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(Dead(i), 1u);
    EXPECT_EQ(PathOf(i)->bCurrentInfoValid, 1u) << "it read a volume id, only not this one";
    EXPECT_EQ(PathOf(i)->lastTestResult, 1u);
    EXPECT_EQ(vol->notReady, 0u);
    EXPECT_EQ(other->notReady, 0u);
    std::vector<TorvEventEntry> dead = EventsWithId(MP_MSG_PATH_DEAD);
    ASSERT_EQ(dead.size(), 1u) << "the default mask raises the plain message for a path that was alive";
    EXPECT_EQ(dead[0].Strings[1], kVolText[1]);

    SimRemoveFault(Net(), rule);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(Dead(i), 0u);
    EXPECT_EQ(vol->notReady, 0u);
}

TEST_F(MpTestPathTest, AVolumeTheArrayHoldsNotReadyIsMarkedNotReadyUntilARestoreFindsItReady) {
    const size_t i = MpE2ePath(1, 0, 3);
    MpVol* vol = VolOf(i);
    u64 before = vol->readyTime;
    TorvClockAdvance(1000000000ull);
    ASSERT_EQ(SimSetLunReady(Net(), Info(i).Array, Info(i).Lun, 0), 0);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(vol->notReady, 1u);
    EXPECT_GT(vol->readyTime, before);
    EXPECT_EQ(Dead(i), 0u) << "the path itself answers";

    ASSERT_EQ(SimSetLunReady(Net(), Info(i).Array, Info(i).Lun, 1), 0);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(vol->notReady, 1u) << "an ordinary test does not register a not-ready volume again";
    EXPECT_EQ(TestPath(i, 1), 0);
    EXPECT_EQ(vol->notReady, 0u) << "the restore's test registers and finds it ready";

    // NOT READY in answer to the registration marks it too.
    SimFaultRule rule;
    rule.Scope = PathScope(i);
    rule.Opcode = 0x5F;
    rule.Kind = SIM_FAULT_CHECK_CONDITION;
    rule.SenseKey = 0x02;
    rule.Asc = 0x04;
    rule.Ascq = 0x03;
    rule.Count = 1;
    ASSERT_NE(SimAddFault(Net(), rule), 0u);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(vol->notReady, 1u);
}

TEST_F(MpTestPathTest, AResetUnitAttentionMakesTheRegistrationRunOnceMore) {
    const size_t i = MpE2ePath(0, 1, 0);
    // The read of block 0 fails on its way, so that the unit attention reaches the registration.
    AddRule(i, 0x28, SIM_FAULT_TRANSPORT);
    // Counts the registrations: two rules that see every one; the first goes after two.
    u64 two = AddRule(i, 0x5F, SIM_FAULT_DELAY, 2);
    u64 three = AddRule(i, 0x5F, SIM_FAULT_DELAY, 3);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(SimRemoveFault(Net(), two), 1) << "one registration without a unit attention";
    SimRemoveFault(Net(), three);

    two = AddRule(i, 0x5F, SIM_FAULT_DELAY, 2);
    three = AddRule(i, 0x5F, SIM_FAULT_DELAY, 3);
    ASSERT_EQ(SimRaiseUnitAttention(Net(), Info(i).Array, Info(i).Lun, 0x29, 0x00), 0);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(SimRemoveFault(Net(), two), 0) << "the registration ran twice";
    EXPECT_EQ(SimRemoveFault(Net(), three), 1) << "and not a third time";
    EXPECT_EQ(Dead(i), 0u);
    EXPECT_EQ(VolOf(i)->notReady, 0u);

    // The same unit attention with a flag bit above the sense key (06 with ILI set reads 0x26).
    two = AddRule(i, 0x5F, SIM_FAULT_DELAY, 2);
    three = AddRule(i, 0x5F, SIM_FAULT_DELAY, 3);
    SimFaultRule attention;
    attention.Scope = PathScope(i);
    attention.Opcode = 0x5F;
    attention.Kind = SIM_FAULT_CHECK_CONDITION;
    attention.Count = 1;
    attention.SenseKey = 0x26;
    attention.Asc = 0x29;
    ASSERT_NE(SimAddFault(Net(), attention), 0u);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(SimRemoveFault(Net(), two), 0) << "a flagged unit attention makes the registration run twice";
    EXPECT_EQ(SimRemoveFault(Net(), three), 1);
}

// The host's saved persistent-reservation registration is replayed on every path a good test
// registers, and dropped when the array says another host took it away (05/80/21).
TEST_F(MpTestPathTest, AGoodTestReplaysTheSavedRegistrationUntilAnotherHostTakesItAway) {
    const size_t i = MpE2ePath(1, 0, 2);
    MpVol* vol = VolOf(i);
    const u64 key = 0x1122334455667788ull;
    const u8 cdb[MP_PR_OUT_CDB_SIZE] = {0x5F, 0x46, 0, 0, 0, 0, 0, 0, 24, 0};
    TorvGetLock(&vol->MpVolLock);
    std::memcpy(vol->savedPrOutCdb, cdb, sizeof cdb);
    std::memset(vol->savedPrOutList, 0, sizeof vol->savedPrOutList);
    for (u32 b = 0; b < 8; b++) {
        vol->savedPrOutList[8 + b] = static_cast<u8>(key >> (56 - 8 * b));
    }
    vol->savedPrOut = 1;
    TorvPutLock(&vol->MpVolLock);
    EXPECT_EQ(TestPath(i), 0);

    // Another host sees the key registered, registers its own and clears every registration.
    u32 other = SimAddInitiator(Net(), "other-host");
    const SimPathInfo& p = Info(i);
    auto send = [&](const u8* command, void* data, u32 length, u32 direction) {
        TorvTargetResult result{};
        SimExecute(Net(), other, p.Array, p.Port, p.Lun, command, 10, data, length, direction, &result);
        return result;
    };
    u8 keys[64] = {};
    const u8 readKeys[10] = {0x5E, 0x00, 0, 0, 0, 0, 0, 0, sizeof keys, 0};
    send(readKeys, keys, sizeof keys, TORV_TARGET_DATA_IN);  // the first contact's unit attention
    ASSERT_EQ(send(readKeys, keys, sizeof keys, TORV_TARGET_DATA_IN).ScsiStatus, 0u);
    ASSERT_EQ(keys[7], 8u) << "one registration";
    u64 seen = 0;
    for (u32 b = 0; b < 8; b++) {
        seen = seen << 8 | keys[8 + b];
    }
    EXPECT_EQ(seen, key);
    u8 list[24] = {};
    list[15] = 0x99;  // the other host's key
    const u8 registerCdb[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    ASSERT_EQ(send(registerCdb, list, sizeof list, TORV_TARGET_DATA_OUT).ScsiStatus, 0u);
    std::memset(list, 0, sizeof list);
    list[7] = 0x99;
    const u8 clearCdb[10] = {0x5F, 0x03, 0, 0, 0, 0, 0, 0, 24, 0};
    ASSERT_EQ(send(clearCdb, list, sizeof list, TORV_TARGET_DATA_OUT).ScsiStatus, 0u);

    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(vol->savedPrOut, 0u) << "the refused registration is not replayed again";
    EXPECT_EQ(Dead(i), 0u);
}

// The refusal read with a flag bit above the sense key (05 with ILI set reads 0x25) still drops
// the saved registration.
TEST_F(MpTestPathTest, AFlaggedRefusalOfTheReplayedRegistrationDropsIt) {
    const size_t i = MpE2ePath(1, 0, 2);
    MpVol* vol = VolOf(i);
    const u8 cdb[MP_PR_OUT_CDB_SIZE] = {0x5F, 0x46, 0, 0, 0, 0, 0, 0, 24, 0};
    TorvGetLock(&vol->MpVolLock);
    std::memcpy(vol->savedPrOutCdb, cdb, sizeof cdb);
    std::memset(vol->savedPrOutList, 0, sizeof vol->savedPrOutList);
    vol->savedPrOutList[15] = 0x77;
    vol->savedPrOut = 1;
    TorvPutLock(&vol->MpVolLock);
    // The host's own registration and then the replay are refused.
    SimFaultRule refusal;
    refusal.Scope = PathScope(i);
    refusal.Opcode = 0x5F;
    refusal.Kind = SIM_FAULT_CHECK_CONDITION;
    refusal.Count = 2;
    refusal.SenseKey = 0x25;
    refusal.Asc = 0x80;
    refusal.Ascq = 0x21;
    ASSERT_NE(SimAddFault(Net(), refusal), 0u);
    TestPath(i);
    EXPECT_EQ(vol->savedPrOut, 0u);
}

// A registration fan-out saves a new key while a path test still replays the old one: the array's
// refusal of the old replay leaves the new registration saved.
TEST_F(MpTestPathTest, ARefusedReplayLeavesARegistrationSavedMeanwhileAlone) {
    const size_t i = MpE2ePath(0, 0, 3);
    MpVol* vol = VolOf(i);
    auto save = [vol](u8 keyByte) {
        const u8 cdb[MP_PR_OUT_CDB_SIZE] = {0x5F, 0x46, 0, 0, 0, 0, 0, 0, 24, 0};
        TorvGetLock(&vol->MpVolLock);
        std::memcpy(vol->savedPrOutCdb, cdb, sizeof cdb);
        std::memset(vol->savedPrOutList, 0, sizeof vol->savedPrOutList);
        vol->savedPrOutList[15] = keyByte;
        vol->savedPrOut = 1;
        TorvPutLock(&vol->MpVolLock);
    };
    save(0x11);
    // The host's own registration and the replay each take five seconds and are refused.
    SimFaultRule slow;
    slow.Scope = PathScope(i);
    slow.Opcode = 0x5F;
    slow.Kind = SIM_FAULT_DELAY;
    slow.Count = 2;
    slow.DelayNs = 5 * 1000000000ull;
    u64 delays = SimAddFault(Net(), slow);
    ASSERT_NE(delays, 0u);
    SimFaultRule refusal;
    refusal.Scope = PathScope(i);
    refusal.Opcode = 0x5F;
    refusal.Kind = SIM_FAULT_CHECK_CONDITION;
    refusal.Count = 2;
    refusal.SenseKey = 0x05;
    refusal.Asc = 0x80;
    refusal.Ascq = 0x21;
    ASSERT_NE(SimAddFault(Net(), refusal), 0u);

    std::atomic<bool> tested{false};
    std::thread test([&] {
        mp::MpTestPath(PathOf(i), vol, 0);
        tested = true;
    });
    for (int step = 0; step < 1000 && SimFaultRemaining(Net(), delays) != -1; step++) {
        TorvClockAdvance(1000000000ull);  // until the replay is under way
    }
    save(0x22);  // what a fan-out of a new key saves
    for (int step = 0; step < 1000 && !tested; step++) {
        TorvClockAdvance(1000000000ull);
    }
    test.join();
    TorvBaseWaitIdle();
    EXPECT_EQ(vol->savedPrOut, 1u);
    EXPECT_EQ(vol->savedPrOutList[15], 0x22);
    EXPECT_EQ(vol->savedPrOutCdb[1], 0x46);
}

TEST_F(MpTestPathTest, WithProactiveDeathOffAReturningPathDefersTheDeadPathsNearIt) {
    const size_t tested = MpE2ePath(0, 0, 0);
    const size_t sameBus = MpE2ePath(0, 0, 1);
    const size_t sameHostBus = MpE2ePath(0, 1, 2);
    const size_t samePort = MpE2ePath(1, 0, 3);
    const size_t elsewhere = MpE2ePath(1, 1, 1);
    for (size_t path : {tested, sameBus, sameHostBus, samePort, elsewhere}) {
        SetLink(path, 0);
        EXPECT_EQ(TestPath(path), 0);
        EXPECT_EQ(Dead(path), 1u);
        EXPECT_EQ(Deferred(path), 0u);
    }
    SetLink(tested, 1);
    EXPECT_EQ(TestPath(tested), 0);
    EXPECT_EQ(Dead(tested), 0u);
    EXPECT_EQ(Deferred(sameBus), 1u);
    EXPECT_EQ(Deferred(sameHostBus), 1u);
    EXPECT_EQ(Deferred(samePort), 1u);
    EXPECT_EQ(Deferred(elsewhere), 0u);
    EXPECT_TRUE(EventsWithId(MP_MSG_KILL_BUS).empty());
    for (size_t j = 0; j < TorvMachinePaths().size(); j++) {
        if (Info(j).LunId < kMpE2eVolumes && Dead(j) == 0) {
            EXPECT_EQ(Deferred(j), 0u) << "live paths are left alone: " << Info(j).Name;
        }
    }
}

class MpProactiveDeathTest : public MpTestPathTest {
protected:
    MpProactiveDeathTest() { parameters_ = {{"MpDisableProactiveDeath", 0}}; }
};

TEST_F(MpProactiveDeathTest, ADeathKillsItsBusAndDefersOnePathOnItsHostBusAndOneOnItsPort) {
    EXPECT_EQ(MpExt.mode.proactiveDeathOff, 0u);
    const size_t i = MpE2ePath(0, 0, 0);
    MpBus* bus = PathOf(i)->bus;
    SetLink(i, 0);
    EXPECT_EQ(TestPath(i), 0);

    std::vector<TorvEventEntry> kill = EventsWithId(MP_MSG_KILL_BUS);
    ASSERT_EQ(kill.size(), 1u);
    EXPECT_EQ(kill[0].Severity, 3u);
    EXPECT_EQ(kill[0].Strings, (std::vector<std::string>{"0", "Corv 00019030014d", "7aA"}));
    EXPECT_EQ(kill[0].Text, "Killing bus 0 to Corv 00019030014d port 7aA.\r\n");
    EXPECT_EQ(bus->killed, 1u);

    // Every live path on the bus dies with it.
    EXPECT_EQ(Dead(i), 1u);
    for (u64 lun = 1; lun < kMpE2eVolumes; lun++) {
        EXPECT_EQ(Dead(MpE2ePath(0, 0, lun)), 1u) << lun;
        EXPECT_EQ(PathOf(MpE2ePath(0, 0, lun))->bCurrentInfoValid, 0u) << lun;
        EXPECT_EQ(PathOf(MpE2ePath(0, 0, lun))->lastTestResult, 0u) << lun;
    }
    EXPECT_EQ(EventsWithId(MP_MSG_PATH_DEAD).size(), 4u);
    // One live path on the same host bus and one on the same array port are deferred.
    u32 hostBus = 0, port = 0, other = 0;
    for (u64 lun = 0; lun < kMpE2eVolumes; lun++) {
        hostBus += Deferred(MpE2ePath(0, 1, lun));
        port += Deferred(MpE2ePath(1, 0, lun));
        other += Deferred(MpE2ePath(1, 1, lun));
        EXPECT_EQ(Dead(MpE2ePath(0, 1, lun)) + Dead(MpE2ePath(1, 0, lun)) + Dead(MpE2ePath(1, 1, lun)), 0u);
    }
    EXPECT_EQ(hostBus, 1u);
    EXPECT_EQ(port, 1u);
    EXPECT_EQ(other, 0u);

    // The path comes back: its bus is no longer killed, and the paths that died with it are
    // deferred for their own retest.
    TorvLogClear();
    SetLink(i, 1);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(Dead(i), 0u);
    EXPECT_EQ(bus->killed, 0u);
    EXPECT_EQ(EventsWithId(MP_MSG_PATH_ALIVE).size(), 1u);
    for (u64 lun = 1; lun < kMpE2eVolumes; lun++) {
        EXPECT_EQ(Dead(MpE2ePath(0, 0, lun)), 1u) << lun;
        EXPECT_EQ(Deferred(MpE2ePath(0, 0, lun)), 1u) << lun;
    }
    // Their own tests bring them back.
    EXPECT_EQ(TestPath(MpE2ePath(0, 0, 1)), 0);
    EXPECT_EQ(Dead(MpE2ePath(0, 0, 1)), 0u);
    EXPECT_EQ(Deferred(MpE2ePath(0, 0, 1)), 0u);
}

TEST_F(MpProactiveDeathTest, WithoutTheAliveBitOnlyAPathOfAKilledBusReportsItsReturn) {
    MpLogMask = MP_LOG_PATH_DEAD;
    const size_t i = MpE2ePath(1, 1, 2);
    const size_t plain = MpE2ePath(0, 0, 3);
    SetLink(i, 0);
    EXPECT_EQ(TestPath(i), 0);
    SetLink(i, 1);
    EXPECT_EQ(TestPath(i), 0);
    EXPECT_EQ(EventsWithId(MP_MSG_PATH_ALIVE).size(), 1u) << "the killed bus's path";

    // A path that dies without proactive death leaves its bus unkilled: its return is quiet.
    MpExt.mode.proactiveDeathOff = 1;
    TorvLogClear();
    SetLink(plain, 0);
    EXPECT_EQ(TestPath(plain), 0);
    SetLink(plain, 1);
    EXPECT_EQ(TestPath(plain), 0);
    EXPECT_EQ(Dead(plain), 0u);
    EXPECT_TRUE(EventsWithId(MP_MSG_PATH_ALIVE).empty());
}

}  // namespace
