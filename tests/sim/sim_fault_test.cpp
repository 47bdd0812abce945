// Fault rules and links: each kind's exact answer, the scopes, counts, windows and opcode
// filters, LUN remap, and links going down and up.
#include "sim_test_support.h"

namespace {

// Runs each test on the base fixture's network with a clock the test controls. Time stands still
// until a test assigns now, so windows can be checked to the nanosecond without waiting.
class SimFaultTest : public SimNetworkTest {
protected:
    void SetUp() override {
        // The base SetUp must run first, as the clock and the draining below both need net.
        SimNetworkTest::SetUp();
        // A lambda without captures can serve as a plain function pointer, so the fixture travels
        // as the context argument and now is read afresh at each call.
        SimSetClock(net, [](void* self) { return static_cast<SimFaultTest*>(self)->now; }, this);
        // A pending unit attention is reported in place of a command's normal answer, and is held
        // for each initiator, port and LUN apart. Left in place, it would look like the effect of
        // a fault rule.
        for (u32 i : {kBus0, kBus1})
            for (u32 p : {kPortA, kPortB})
                for (u32 l = 0; l < kVolumes; l++) DrainUnitAttentions(i, p, l);
    }
    // The fields not set here keep their defaults, which put no limit on count, opcode or time:
    // such a rule goes on hitting until it is removed or cleared.
    SimFaultRule Rule(u32 kind, SimScope scope) {
        SimFaultRule rule;
        rule.Scope = scope;
        rule.Kind = kind;
        return rule;
    }
    // A path scope uses all the fields. The wider scopes written out in the tests put 0 in the
    // fields they don't use.
    static SimScope PathScope(u32 initiator, u32 port, u32 lun) {
        return {SIM_SCOPE_PATH, initiator, kCorv, port, lun};
    }
    bool ReadWorks(u32 initiator, u32 port, u32 lun) {
        TorvTargetResult r;
        ReadBlock(initiator, port, lun, 0, &r);
        return IsGood(r);
    }
    // Starts before the window of 2000 to 3000 used below.
    u64 now = 1000;
};

// One fault kind and the whole result expected from it, field by field.
struct KindCase {
    const char* Name;
    u32 Kind;
    u32 CmdStatus;
    u32 ScsiStatus;
    u32 SenseLength;
    // The one field that tells a hang from a time-out, as both end with TORV_CMD_TIMEOUT.
    u32 Hang;
    u64 DelayNs;
};

TEST_F(SimFaultTest, EachFaultKindGivesItsExactAnswer) {
    const KindCase cases[] = {
        {"transport", SIM_FAULT_TRANSPORT, TORV_CMD_TRANSPORT_FAILED, 0, 0, 0, 0},
        {"time-out", SIM_FAULT_TIMEOUT, TORV_CMD_TIMEOUT, 0, 0, 0, 0},
        {"hang", SIM_FAULT_HANG, TORV_CMD_TIMEOUT, 0, 0, 1, 0},
        {"busy", SIM_FAULT_BUSY, TORV_CMD_COMPLETED, 0x08, 0, 0, 0},
        {"task set full", SIM_FAULT_TASK_SET_FULL, TORV_CMD_COMPLETED, 0x28, 0, 0, 0},
        {"reservation conflict", SIM_FAULT_RESERVATION_CONFLICT, TORV_CMD_COMPLETED, 0x18, 0, 0, 0},
        {"check condition", SIM_FAULT_CHECK_CONDITION, TORV_CMD_COMPLETED, 0x02, 18, 0, 0},
        {"check condition without sense", SIM_FAULT_CHECK_CONDITION_NO_SENSE, TORV_CMD_COMPLETED, 0x02, 0, 0, 0},
        {"delay", SIM_FAULT_DELAY, TORV_CMD_COMPLETED, 0x00, 0, 0, 2500000000ull},
    };
    for (const KindCase& c : cases) {
        SimFaultRule rule = Rule(c.Kind, PathScope(kBus0, kPortA, 0));
        // With a count of one the rule is spent by the first read, so the second read of each row
        // succeeds and no rule is left over to disturb the next row.
        rule.Count = 1;
        // Sense and delay values are set for every kind, which also shows that the other kinds
        // ignore them: the busy row expects no sense and a delay of 0 although its rule carries
        // 2.5 seconds.
        rule.SenseKey = 0x04;
        rule.Asc = 0x44;
        rule.Ascq = 0x01;
        rule.DelayNs = 2500000000ull;
        ASSERT_NE(SimAddFault(net, rule), 0u) << c.Name;
        TorvTargetResult r;
        std::vector<u8> data = ReadBlock(kBus0, kPortA, 0, 0, &r);
        EXPECT_EQ(r.CmdStatus, c.CmdStatus) << c.Name;
        EXPECT_EQ(r.ScsiStatus, c.ScsiStatus) << c.Name;
        EXPECT_EQ(r.SenseLength, c.SenseLength) << c.Name;
        EXPECT_EQ(r.Hang, c.Hang) << c.Name;
        EXPECT_EQ(r.DelayNs, c.DelayNs) << c.Name;
        // Delay is the only kind here that lets the read run, so it moves the whole block of 512
        // bytes and the others move nothing.
        EXPECT_EQ(r.BytesTransferred, c.Kind == SIM_FAULT_DELAY ? 512u : 0u) << c.Name;
        if (c.Kind == SIM_FAULT_CHECK_CONDITION) {
            EXPECT_TRUE(HasSense(r, 0x04, 0x44, 0x01));
        }
        EXPECT_TRUE(ReadWorks(kBus0, kPortA, 0)) << c.Name << ": a count of one is used up";
    }
}

// Each scope is tried over all four paths to LUN 1, then on LUN 2. The port row, for example,
// names kPortB and no bus, so the second column is hit for both buses.
TEST_F(SimFaultTest, ARuleHitsOnlyTheCommandsInItsScope) {
    struct Case {
        const char* Name;
        SimScope Scope;
        bool Hit[2][2];  // [initiator][port] for LUN 1
        bool OtherLun;   // LUN 2 on bus 0, port A
    } cases[] = {
        {"host bus", {SIM_SCOPE_INITIATOR, kBus1, 0, 0, 0}, {{false, false}, {true, true}}, false},
        {"array port", {SIM_SCOPE_PORT, 0, kCorv, kPortB, 0}, {{false, true}, {false, true}}, false},
        {"path", {SIM_SCOPE_PATH, kBus0, kCorv, kPortB, 1}, {{false, true}, {false, false}}, false},
        {"LUN", {SIM_SCOPE_LUN, 0, kCorv, 0, 1}, {{true, true}, {true, true}}, false},
    };
    for (const Case& c : cases) {
        // The rule has no count, so it must be removed by its id at the end of the row or it would
        // still hit during the next one.
        u64 id = SimAddFault(net, Rule(SIM_FAULT_BUSY, c.Scope));
        ASSERT_NE(id, 0u) << c.Name;
        for (u32 i : {kBus0, kBus1})
            for (u32 p : {kPortA, kPortB})
                EXPECT_EQ(!ReadWorks(i, p, 1), c.Hit[i][p]) << c.Name << " bus " << i << " port " << p;
        EXPECT_EQ(!ReadWorks(kBus0, kPortA, 2), c.OtherLun) << c.Name;
        EXPECT_EQ(SimRemoveFault(net, id), 1);
    }
    EXPECT_EQ(SimRemoveFault(net, 999), 0);
}

TEST_F(SimFaultTest, CountsOpcodesAndWindowsSelectTheCommands) {
    SimFaultRule rule = Rule(SIM_FAULT_TRANSPORT, PathScope(kBus0, kPortA, 0));
    // 0x28 is READ(10), the command ReadWorks sends, so the TEST UNIT READY below passes by and
    // leaves the count at 3.
    rule.Opcode = 0x28;
    rule.Count = 3;
    ASSERT_NE(SimAddFault(net, rule), 0u);
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 0, Tur()))) << "another opcode is not counted";
    for (int i = 0; i < 3; i++) EXPECT_FALSE(ReadWorks(kBus0, kPortA, 0)) << i;
    EXPECT_TRUE(ReadWorks(kBus0, kPortA, 0)) << "the fourth READ(10) runs";

    // Building the rule anew drops the opcode and the count set above, so the window alone selects
    // the commands.
    rule = Rule(SIM_FAULT_TIMEOUT, PathScope(kBus0, kPortA, 0));
    // The window includes its start and excludes its end: times 2000 and 2999 are hit and 3000 is
    // not.
    rule.WindowStart = 2000;
    rule.WindowEnd = 3000;
    ASSERT_NE(SimAddFault(net, rule), 0u);
    EXPECT_TRUE(ReadWorks(kBus0, kPortA, 0)) << "before the window";
    now = 2000;
    EXPECT_FALSE(ReadWorks(kBus0, kPortA, 0));
    now = 2999;
    EXPECT_FALSE(ReadWorks(kBus0, kPortA, 0));
    now = 3000;
    EXPECT_TRUE(ReadWorks(kBus0, kPortA, 0)) << "the window has ended";
}

TEST_F(SimFaultTest, DelayAndRemapApplyAndTheFirstOtherRuleDecides) {
    SimFaultRule delay = Rule(SIM_FAULT_DELAY, {SIM_SCOPE_LUN, 0, kCorv, 0, 0});
    delay.DelayNs = 700;
    ASSERT_NE(SimAddFault(net, delay), 0u);
    // The same rule is added twice and both copies count, so each command is delayed by 700 + 700
    // = 1400 ns.
    ASSERT_NE(SimAddFault(net, delay), 0u);
    SimFaultRule busy = Rule(SIM_FAULT_BUSY, PathScope(kBus0, kPortA, 0));
    busy.Count = 1;
    ASSERT_NE(SimAddFault(net, busy), 0u);
    // Both this rule and the busy rule match the first command, and the one added earlier answers
    // it. This one decides only after the busy rule's single use is gone.
    ASSERT_NE(SimAddFault(net, Rule(SIM_FAULT_TASK_SET_FULL, PathScope(kBus0, kPortA, 0))), 0u);
    TorvTargetResult r = Run(kBus0, kPortA, 0, Tur());
    EXPECT_TRUE(HasStatus(r, 0x08));
    EXPECT_EQ(r.DelayNs, 1400u) << "delays add up";
    EXPECT_TRUE(HasStatus(Run(kBus0, kPortA, 0, Tur()), 0x28)) << "the busy rule was used up";
    SimClearFaults(net);
    r = Run(kBus0, kPortA, 0, Tur());
    EXPECT_TRUE(IsGood(r));
    EXPECT_EQ(r.DelayNs, 0u);
}

TEST_F(SimFaultTest, ARemappedPathAnswersForTheOtherLun) {
    // The pattern goes to LUN 3 over a path that is not remapped, so reading it back through LUN 0
    // elsewhere proves that the remap reaches LUN 3's own data.
    ASSERT_TRUE(IsGood(WriteBlock(kBus0, kPortA, 3, 9, Pattern(3, 512))));
    DrainUnitAttentions(kBus1, kPortB, 3);
    SimFaultRule remap = Rule(SIM_FAULT_REMAP, PathScope(kBus1, kPortB, 0));
    remap.RemapLun = 3;
    ASSERT_NE(SimAddFault(net, remap), 0u);
    EXPECT_EQ(ReadBlock(kBus1, kPortB, 0, 9), Pattern(3, 512));
    std::vector<u8> inquiry(255);
    ASSERT_TRUE(IsGood(In(kBus1, kPortB, 0, Inquiry(), &inquiry)));
    // The device number shows which LUN answered, so INQUIRY is redirected as well as reads.
    EXPECT_EQ(std::string(inquiry.begin() + 132, inquiry.begin() + 136), "1123") << "LUN 3's device number";
    EXPECT_EQ(ReadBlock(kBus0, kPortB, 0, 9), std::vector<u8>(512, 0)) << "the other paths are not remapped";

    remap.Scope = {SIM_SCOPE_INITIATOR, kBus0, 0, 0, 0};
    EXPECT_EQ(SimAddFault(net, remap), 0u) << "an initiator scope names no array";
    // The scope is made valid again, so only the LUN number can be the reason for the second
    // refusal.
    remap.Scope = PathScope(kBus0, kPortA, 0);
    remap.RemapLun = 6;
    EXPECT_EQ(SimAddFault(net, remap), 0u) << "no such LUN";
}

// Each rule breaks one condition and must be refused with id 0, which no accepted rule gets.
TEST_F(SimFaultTest, BadRulesAreRefused) {
    SimFaultRule rule = Rule(SIM_FAULT_KINDS, PathScope(kBus0, kPortA, 0));
    EXPECT_EQ(SimAddFault(net, rule), 0u);
    rule = Rule(SIM_FAULT_BUSY, PathScope(7, kPortA, 0));
    EXPECT_EQ(SimAddFault(net, rule), 0u);
    rule = Rule(SIM_FAULT_BUSY, {SIM_SCOPE_PORT, 0, kCorv, 2, 0});
    EXPECT_EQ(SimAddFault(net, rule), 0u);
    rule = Rule(SIM_FAULT_BUSY, PathScope(kBus0, kPortA, 0));
    // An opcode is one byte, so 0x100 is the first value that can't match a command.
    rule.Opcode = 0x100;
    EXPECT_EQ(SimAddFault(net, rule), 0u);
    // A valid opcode is put back so that the window alone is wrong. As the end is excluded, 10 to
    // 10 would cover no time at all.
    rule.Opcode = 0x28;
    rule.WindowStart = 10;
    rule.WindowEnd = 10;
    EXPECT_EQ(SimAddFault(net, rule), 0u);
}

// A down link gives TORV_CMD_NOT_SENT, which differs from the TORV_CMD_TRANSPORT_FAILED of a
// transport fault.
TEST_F(SimFaultTest, ACommandOverADownLinkIsNotSent) {
    struct Case {
        const char* Name;
        SimScope Scope;
        bool Down[2][2];  // [initiator][port] for LUN 0
    } cases[] = {
        {"host bus", {SIM_SCOPE_INITIATOR, kBus0, 0, 0, 0}, {{true, true}, {false, false}}},
        {"array port", {SIM_SCOPE_PORT, 0, kCorv, kPortA, 0}, {{true, false}, {true, false}}},
        {"path", {SIM_SCOPE_PATH, kBus1, kCorv, kPortB, 0}, {{false, false}, {false, true}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SimSetLink(net, c.Scope, 0), 0) << c.Name;
        for (u32 i : {kBus0, kBus1}) {
            for (u32 p : {kPortA, kPortB}) {
                TorvTargetResult r = Run(i, p, 0, Tur());
                EXPECT_EQ(r.CmdStatus, c.Down[i][p] ? TORV_CMD_NOT_SENT : TORV_CMD_COMPLETED)
                    << c.Name << " bus " << i << " port " << p;
            }
        }
        // The link is raised with the same scope that took it down. The loop after it checks all
        // four paths, so the next row starts with every link up.
        ASSERT_EQ(SimSetLink(net, c.Scope, 1), 0);
        for (u32 i : {kBus0, kBus1})
            for (u32 p : {kPortA, kPortB}) EXPECT_TRUE(IsGood(Run(i, p, 0, Tur()))) << c.Name << " back up";
    }
    EXPECT_EQ(SimSetLink(net, {SIM_SCOPE_LUN, 0, kCorv, 0, 0}, 0), -1) << "a LUN has no link";
}

// One path is taken down and must stay down while the rule list empties in three ways and another
// link changes. Link state and rules are thus independent, and only raising this same scope brings
// the path back.
TEST_F(SimFaultTest, ALinkStaysDownWhileRulesAndOtherLinksComeAndGo) {
    const SimScope downPath = PathScope(kBus1, kPortB, 0);
    ASSERT_EQ(SimSetLink(net, downPath, 0), 0);
    SimFaultRule busy = Rule(SIM_FAULT_BUSY, PathScope(kBus0, kPortA, 0));
    busy.Count = 1;
    ASSERT_NE(SimAddFault(net, busy), 0u);
    EXPECT_TRUE(HasStatus(Run(kBus0, kPortA, 0, Tur()), 0x08));
    EXPECT_EQ(Run(kBus1, kPortB, 0, Tur()).CmdStatus, TORV_CMD_NOT_SENT) << "the last rule was used up";
    u64 id = SimAddFault(net, busy);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(SimRemoveFault(net, id), 1);
    EXPECT_EQ(Run(kBus1, kPortB, 0, Tur()).CmdStatus, TORV_CMD_NOT_SENT) << "the last rule was removed";
    ASSERT_NE(SimAddFault(net, busy), 0u);
    SimClearFaults(net);
    EXPECT_EQ(Run(kBus1, kPortB, 0, Tur()).CmdStatus, TORV_CMD_NOT_SENT) << "the rules were cleared";
    // Bus 0 goes down and up again while the path on bus 1 is still down, so raising one link must
    // not raise the others.
    ASSERT_EQ(SimSetLink(net, {SIM_SCOPE_INITIATOR, kBus0, 0, 0, 0}, 0), 0);
    ASSERT_EQ(SimSetLink(net, {SIM_SCOPE_INITIATOR, kBus0, 0, 0, 0}, 1), 0);
    EXPECT_EQ(Run(kBus1, kPortB, 0, Tur()).CmdStatus, TORV_CMD_NOT_SENT) << "another link came back";
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 0, Tur())));
    ASSERT_EQ(SimSetLink(net, downPath, 1), 0);
    EXPECT_TRUE(IsGood(Run(kBus1, kPortB, 0, Tur())));
}

TEST_F(SimFaultTest, ADownLinkWinsOverEveryRule) {
    // This rule has no count and matches the command, so it would answer busy. The port's link is
    // looked at first, and TORV_CMD_NOT_SENT shows that the rule did not decide.
    ASSERT_NE(SimAddFault(net, Rule(SIM_FAULT_BUSY, PathScope(kBus0, kPortA, 0))), 0u);
    ASSERT_EQ(SimSetLink(net, {SIM_SCOPE_PORT, 0, kCorv, kPortA, 0}, 0), 0);
    EXPECT_EQ(Run(kBus0, kPortA, 0, Tur()).CmdStatus, TORV_CMD_NOT_SENT);
}

}  // namespace
