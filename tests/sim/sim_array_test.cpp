// Array-wide state on a family of the tests' own: port groups and owners from the description,
// moves by control call and by command (a MODE SELECT judged by the page it carries), a hung
// port group, the family's record read on the network's clock, and the lock order.
#include "sim_internal.h"
#include "sim_test_family.h"
#include "sim_test_support.h"

namespace {

// The tests send SCSI commands through three ports of one simulated array and compare the answers
// with state set by the Sim control calls. Ports 0 and 1 form group 0 and port 2 forms group 1,
// and which group owns a LUN decides whether a read succeeds. The fixture builds the network,
// installs a clock the test moves by hand and clears pending unit attentions. Its helpers read a
// block, list the owners and send a move command.
constexpr u32 kA0 = 0, kA1 = 1, kB0 = 2;  // ports: groups 0, 0, 1
// Group 0 owns this LUN, yet it answers TEST UNIT READY through port 2 as well, so a silence there
// comes from the hang and not from ownership.
constexpr u32 kDisk = 3;

// This outlives a single test, so SetUp puts it back to 0.
u64 g_now = 0;
u64 TestClock(void*) { return g_now; }

// MODE SELECT (10) with one page and no block descriptor.
Cdb ModeSelect10(u16 length) { return {0x55, 0x10, 0, 0, 0, 0, 0, (u8)(length >> 8), (u8)length, 0}; }
std::vector<u8> ModeList(const std::vector<u8>& page) {
    // The 8 zero bytes are the mode parameter header of the 10-byte command. Its zero block
    // descriptor length means the page starts at offset 8.
    std::vector<u8> list(8 + page.size(), 0);
    for (size_t i = 0; i < page.size(); i++) list[8 + i] = page[i];
    return list;
}

class SimArrayStateTest : public SimNetworkTest {
protected:
    void Network(SimNetworkDesc* desc) override {
        // The family is registered before the description that uses it is parsed.
        SimTestFamilyRegister();
        std::string error;
        ASSERT_EQ(SimParseNetwork(kTestFamilyNetwork, desc, &error), 0) << error;
    }
    void SetUp() override {
        // The base class creates the network, so net can be used only after this call.
        SimNetworkTest::SetUp();
        g_now = 0;
        SimSetClock(net, TestClock, nullptr);
        // A pending unit attention would be reported in place of the answer a test expects, so
        // each of the 12 pairs of port and LUN is emptied first.
        for (u32 port : {kA0, kA1, kB0})
            for (u32 lun = 0; lun < 4; lun++) DrainUnitAttentions(kBus0, port, lun);
    }
    TorvTargetResult Read(u32 port, u32 lun) {
        TorvTargetResult r;
        ReadBlock(kBus0, port, lun, 0, &r);
        return r;
    }
    // The owners as the family's page 0xC0 reports them through the port.
    std::vector<u8> OwnersSeen(u32 port) {
        std::vector<u8> page(255);
        TorvTargetResult r = In(kBus0, port, 0, Inquiry(255, true, kTestOwnersPage), &page);
        EXPECT_TRUE(IsGood(r)) << Describe(r);
        // Byte 3 holds the page's length and the owners begin at byte 4. With a length of 4, bytes
        // 4 to 7 are returned, one for each LUN.
        return std::vector<u8>(page.begin() + 4, page.begin() + 4 + page[3]);
    }
    // The command names no group: the LUN goes to the group of the port it arrives on. The page's
    // one data byte chooses between this LUN and every LUN.
    TorvTargetResult Move(u32 port, u32 lun, bool everyLun) {
        std::vector<u8> list = ModeList({kTestMovePage, 0x01, (u8)(everyLun ? 1 : 0)});
        return Out(kBus0, port, lun, ModeSelect10((u16)list.size()), list);
    }
};

TEST_F(SimArrayStateTest, PortGroupsAndOwnersComeFromTheDescription) {
    EXPECT_EQ(SimPortGroupCount(net, 0), 2u);
    EXPECT_EQ(SimPortGroupCount(net, 1), 0u);
    EXPECT_EQ(SimPortGroupOf(net, 0, kA1), 0u);
    EXPECT_EQ(SimPortGroupOf(net, 0, kB0), 1u);
    EXPECT_EQ(SimPortGroupOf(net, 0, 3), SIM_NONE);
    // Each pair is the current owner and the default owner. They differ for LUN 2, which group 1
    // owns while its default is group 0.
    const u32 owners[4][2] = {{0, 0}, {1, 1}, {1, 0}, {0, 0}};
    for (u32 lun = 0; lun < 4; lun++) {
        // Neither group has the number 9, so a value the call failed to write is noticed.
        u32 owner = 9, defaultOwner = 9;
        ASSERT_EQ(SimGetLunOwner(net, 0, lun, &owner, &defaultOwner), 0);
        EXPECT_EQ(owner, owners[lun][0]) << "LUN " << lun;
        EXPECT_EQ(defaultOwner, owners[lun][1]) << "LUN " << lun;
    }
    EXPECT_EQ(SimGetLunOwner(net, 0, 4, nullptr, nullptr), -1);
    // LUN 0 belongs to group 0, but an INQUIRY through group 1 is still answered.
    EXPECT_EQ(OwnersSeen(kB0), (std::vector<u8>{0, 1, 1, 0}));
}

TEST_F(SimArrayStateTest, MediaAccessFollowsTheOwnerAndAMoveIsSeenByTheNextCommand) {
    EXPECT_TRUE(IsGood(Read(kA0, 0)));
    EXPECT_TRUE(IsGood(Read(kA1, 0)));
    // Sense key 2 with 04/0B means not ready, target port in standby state.
    EXPECT_TRUE(HasSense(Read(kB0, 0), 2, 0x04, 0x0B));
    EXPECT_TRUE(IsGood(Read(kB0, 2)));
    ASSERT_EQ(SimSetLunOwner(net, 0, 0, 1), 0);
    EXPECT_TRUE(HasSense(Read(kA0, 0), 2, 0x04, 0x0B));
    EXPECT_TRUE(IsGood(Read(kB0, 0)));
    EXPECT_EQ(OwnersSeen(kA0), (std::vector<u8>{1, 1, 1, 0}));
    ASSERT_EQ(SimSetLunOwner(net, 0, SIM_NONE, 0), 0) << "every LUN at once";
    EXPECT_EQ(OwnersSeen(kA0), (std::vector<u8>{0, 0, 0, 0}));
    EXPECT_TRUE(IsGood(Read(kA1, 1)));
    EXPECT_EQ(SimSetLunOwner(net, 0, 0, 2), -1) << "no group 2";
    EXPECT_EQ(SimSetLunOwner(net, 0, 4, 0), -1) << "no LUN 4";
    // LUN 1 now belongs to group 0, so a default of 1 cannot be mistaken for the owner.
    u32 defaultOwner = 9;
    ASSERT_EQ(SimGetLunOwner(net, 0, 1, nullptr, &defaultOwner), 0);
    EXPECT_EQ(defaultOwner, 1u) << "a move leaves the default owner";
}

TEST_F(SimArrayStateTest, AModeSelectIsJudgedByThePageItCarries) {
    ASSERT_TRUE(IsGood(Move(kB0, 0, false)));
    EXPECT_EQ(OwnersSeen(kA0), (std::vector<u8>{1, 1, 1, 0}));
    // The command is addressed to LUN 1 through a port of group 0, and the flag makes it move all
    // four LUNs.
    ASSERT_TRUE(IsGood(Move(kA1, 1, true)));
    EXPECT_EQ(OwnersSeen(kA0), (std::vector<u8>{0, 0, 0, 0}));
    // The caching page in the same command goes to the core's MODE SELECT.
    std::vector<u8> caching = ModeList({0x08, 0x12, 0x00});
    // The page length 0x12 is 18 bytes after the 2-byte page header, so the page takes 20 bytes
    // behind the list's 8.
    caching.resize(8 + 20, 0);
    ASSERT_TRUE(IsGood(Out(kBus0, kB0, 0, ModeSelect10((u16)caching.size()), caching)));
    EXPECT_EQ(OwnersSeen(kA0), (std::vector<u8>{0, 0, 0, 0}));
    std::vector<u8> sense(64);
    // MODE SENSE (10) for page 0x08 with block descriptors disabled, which puts the page at offset
    // 8 again. WCE is bit 2 of its byte 2.
    ASSERT_TRUE(IsGood(In(kBus0, kB0, 0, Cdb{0x5A, 0x08, 0x08, 0, 0, 0, 0, 0, 64, 0}, &sense)));
    EXPECT_EQ(sense[8 + 2], 0x00) << "WCE cleared";
    // The unit attention is reported instead of carrying out the move.
    EXPECT_TRUE(HasSense(Move(kA0, 0, false), 6, 0x2A, 0x01)) << "A0 hears of the mode change first";
    // The move page claims a length of 0 and lacks its data byte, so it is refused as an invalid
    // field in the parameter list.
    EXPECT_TRUE(HasSense(Out(kBus0, kB0, 0, ModeSelect10(10), ModeList({kTestMovePage, 0x00})), 5, 0x26, 0));
}

TEST_F(SimArrayStateTest, AHungPortGroupAnswersNothingUntilItRecovers) {
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 1, 1), 0);
    EXPECT_EQ(SimGetPortGroupHung(net, 0, 1), 1);
    EXPECT_EQ(SimGetPortGroupHung(net, 0, 0), 0);
    // Group 1 owns LUN 2 but not LUN 3. Both must time out, since the hang belongs to the port
    // group and not to the owner.
    for (u32 lun : {2u, kDisk}) {
        TorvTargetResult r = Run(kBus0, kB0, lun, Tur());
        EXPECT_EQ(r.CmdStatus, (u32)TORV_CMD_TIMEOUT) << lun;
        EXPECT_EQ(r.Hang, 1u) << lun;
    }
    EXPECT_TRUE(IsGood(Run(kBus0, kA0, kDisk, Tur())));
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 1, 0), 0);
    EXPECT_TRUE(IsGood(Read(kB0, 2)));
    EXPECT_EQ(SimSetPortGroupHung(net, 0, 2, 1), -1);
    // There is no array 1, and -1 stands apart from the 0 and 1 of a real group.
    EXPECT_EQ(SimGetPortGroupHung(net, 1, 0), -1);
}

TEST_F(SimArrayStateTest, AGroupStaysHungWhileOtherGroupsHangAndRecover) {
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 1, 1), 0);
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 1, 1), 0);
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 0, 1), 0);
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 0, 0), 0);
    // Group 0 recovers once more than it hung. If hangs were merely counted across the array, this
    // extra call would release group 1.
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 0, 0), 0);
    EXPECT_TRUE(IsGood(Run(kBus0, kA0, kDisk, Tur())));
    EXPECT_EQ(Run(kBus0, kB0, kDisk, Tur()).Hang, 1u) << "hung twice, still hung after the other group recovered";
    // One recovery ends a hang that was set twice, so a group is either hung or not.
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 1, 0), 0);
    EXPECT_TRUE(IsGood(Run(kBus0, kB0, kDisk, Tur())));
}

TEST_F(SimArrayStateTest, TheFamilysRecordIsSetWholeAndReadByItsCommandsOnTheClock) {
    SimTestFamilyState state{1000};
    ASSERT_EQ(SimSetFamilyState(net, 0, &state, sizeof state), 0);
    SimTestFamilyState back{};
    ASSERT_EQ(SimGetFamilyState(net, 0, &back, sizeof back), 0);
    EXPECT_EQ(back.UpgradeUntil, 1000u);
    // The size must match the record exactly, and one byte less is refused.
    EXPECT_EQ(SimSetFamilyState(net, 0, &state, sizeof state - 1), -1);
    EXPECT_EQ(SimGetFamilyState(net, 1, &back, sizeof back), -1);
    g_now = 999;
    EXPECT_TRUE(HasStatus(Read(kA0, 0), 0x08)) << "an upgrade runs";
    // The limit itself is outside the upgrade: at 999 the read is answered BUSY, at 1000 it
    // succeeds.
    g_now = 1000;
    EXPECT_TRUE(IsGood(Read(kA0, 0)));
}

TEST_F(SimArrayStateTest, ALunLockTakenUnderTheArrayLockAborts) {
    // The threadsafe style runs the test binary anew for the dying statement, so the child does
    // not inherit a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimArray* array = net->Arrays[0].get();
    EXPECT_DEATH(
        {
            SimArrayGuard holdArray(array);
            SimLunGuard holdLun(array->Luns[0].get());
        },
        "lock order: the lock of LUN pg0:0 taken while the lock of array pg0 is held");
    // The abort happened in the child process, so neither lock is held here and the allowed order,
    // LUN before array, can be taken in the parent.
    SimLunGuard holdLun(array->Luns[0].get());
    SimArrayGuard holdArray(array);  // the right order
}

}  // namespace
