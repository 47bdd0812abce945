// Unit attentions per I_T nexus: first contact, LUN reset, priority, and the commands that
// neither report nor consume them.
#include "sim_test_support.h"

namespace {

using SimUnitAttentionTest = SimNetworkTest;

// The attention is kept per initiator, port and LUN, so each of the four pairs must meet it afresh
// on LUN 0 although the others have already taken theirs.
TEST_F(SimUnitAttentionTest, EveryNexusSeesPowerOnOnceAtFirstContact) {
    for (u32 i : {kBus0, kBus1}) {
        for (u32 p : {kPortA, kPortB}) {
            std::vector<u8> inquiry(255);
            EXPECT_TRUE(IsGood(In(i, p, 0, Inquiry(), &inquiry))) << "INQUIRY neither reports nor takes it";
            EXPECT_TRUE(HasSense(Run(i, p, 0, Tur()), 6, 0x29, 0x00)) << i << "/" << p;
            EXPECT_TRUE(IsGood(Run(i, p, 0, Tur()))) << "reported once";
        }
    }
    // Every LUN is its own first contact.
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 1, Tur()), 6, 0x29, 0x00));
    u32 other = SimAddInitiator(net, "other host");
    EXPECT_TRUE(HasSense(Run(other, kPortA, 0, Tur()), 6, 0x29, 0x00));
}

TEST_F(SimUnitAttentionTest, AResetOfTheLunReachesEveryNexusAgain) {
    // Emptying each nexus first means that the 29/00 seen later can only come from the reset.
    for (u32 i : {kBus0, kBus1})
        for (u32 p : {kPortA, kPortB}) DrainUnitAttentions(i, p, 2);
    DrainUnitAttentions(kBus0, kPortA, 3);
    ASSERT_EQ(SimResetLun(net, kCorv, 2), 0);
    for (u32 i : {kBus0, kBus1}) {
        for (u32 p : {kPortA, kPortB}) {
            TorvTargetResult r;
            // A READ stands in for TEST UNIT READY here, showing that a media command reports the
            // attention as well.
            ReadBlock(i, p, 2, 0, &r);
            EXPECT_TRUE(HasSense(r, 6, 0x29, 0x00)) << i << "/" << p;
            EXPECT_TRUE(IsGood(Run(i, p, 2, Tur())));
        }
    }
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 3, Tur()))) << "another LUN was not reset";
    // The LUN indexes of this network end at kForeign, 5, so 6 names none.
    EXPECT_EQ(SimResetLun(net, kCorv, 6), -1);
}

TEST_F(SimUnitAttentionTest, RequestSenseReturnsAndClearsThePendingOne) {
    std::vector<u8> sense(18);
    // Nothing is drained first: the power-on attention is what comes back, as data of a command
    // that itself ends GOOD.
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 0, RequestSense(), &sense)));
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 6);
    EXPECT_EQ(sense[12], 0x29);
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 0, RequestSense(), &sense)));
    EXPECT_EQ(sense[2], 0);
    EXPECT_EQ(sense[12], 0);
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 0, Tur())));
}

TEST_F(SimUnitAttentionTest, PendingOnesComeOutInPriorityOrderOnePerCommand) {
    // Otherwise the power-on attention would still be pending and show up among the raised ones.
    DrainUnitAttentions(kBus0, kPortA, 0);
    // 3F/0E is raised first but must come out second, so arrival order does not decide. Three
    // raises give two reports, as the repeated 2A/04 adds nothing.
    ASSERT_EQ(SimRaiseUnitAttention(net, kCorv, 0, 0x3F, 0x0E), 0);
    ASSERT_EQ(SimRaiseUnitAttention(net, kCorv, 0, 0x2A, 0x04), 0);
    ASSERT_EQ(SimRaiseUnitAttention(net, kCorv, 0, 0x2A, 0x04), 0);  // already pending
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, Tur()), 6, 0x2A, 0x04));
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, Tur()), 6, 0x3F, 0x0E));
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 0, Tur())));

    // A reset wipes what was pending before it.
    ASSERT_EQ(SimRaiseUnitAttention(net, kCorv, 0, 0x3F, 0x0E), 0);
    ASSERT_EQ(SimResetLun(net, kCorv, 0), 0);
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, Tur()), 6, 0x29, 0x00));
    // GOOD here proves that 3F/0E is gone and not merely waiting behind 29/00.
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 0, Tur())));
}

TEST_F(SimUnitAttentionTest, AUnitAttentionStopsTheCommandItAnswers) {
    std::vector<u8> data = Pattern(1, 512);
    EXPECT_TRUE(HasSense(WriteBlock(kBus0, kPortA, 0, 5, data), 6, 0x29, 0x00));
    // The stopped write took the attention with it, so this read gets through, and its zeros show
    // that nothing was stored.
    EXPECT_EQ(ReadBlock(kBus0, kPortA, 0, 5), std::vector<u8>(512, 0));
}

}  // namespace
