// The midrange family: identity and VPD pages at the offsets a host reads, host I/O only
// through the owning SP, the assignment page, the SP status and array-kind pages, the
// configuration page, the upgrade mark, the vendor reservation form, and the default network.
#include <algorithm>

#include "sim_meridane.h"
#include "sim_test_support.h"

namespace {

// SP A has the first two ports and SP B the last two, so port / 2 is the SP and port % 2 the port
// within it: kSpb1 = 3 is SP 1, port 1. The owner page cases rely on this order.
constexpr u32 kSpa0 = 0, kSpa1 = 1, kSpb0 = 2, kSpb1 = 3;  // ports of "mer0"
constexpr u32 kLunA = 0, kLunB = 1;                        // owned by SP A and SP B

// Reads four bytes, high byte first: 00 00 11 30 gives 0x1130. There is no bounds check, so data
// must reach at + 3. The cast comes before the shift because a promoted int could not hold a top
// byte of 0x80 or more.
u32 ScsiWord(const std::vector<u8>& data, size_t at) {
    return (u32)data[at] << 24 | (u32)data[at + 1] << 16 | (u32)data[at + 2] << 8 | data[at + 3];
}

Cdb Read6() { return {0x08, 0, 0, 0, 1, 0}; }
// A MODE SELECT(6) whose byte 4 announces 0x10 = 16 bytes of parameters. That has to stay equal to
// the size of what AssignList returns.
Cdb AssignCdb() { return {0x15, 0x01, 0x22, 0x00, 0x10, 0x00}; }
// A 4-byte mode header announcing 8 bytes of block descriptor, the descriptor with block length
// 0x000200 = 512, then page 0x22 with its 2 bytes: 4 + 8 + 4 = 16. With how = 1 only the LUN in
// lunByte moves, with 2 every LUN does.
std::vector<u8> AssignList(u8 how, u8 lunByte) {
    return {0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x22, 0x02, how, lunByte};
}
Cdb ModeSense6(u8 page, u8 length) { return {0x1A, 0x00, page, 0x00, length, 0x00}; }
// The allocation length takes three bytes, high byte first: 2000 is sent as 00 07 D0.
Cdb ConfigPage(u8 s1, u8 s2, u32 allocation) {
    return {0xEF, 0, s1, s2, 0, 0, (u8)(allocation >> 16), (u8)(allocation >> 8), (u8)allocation, 0};
}

class SimMeridaneTest : public SimNetworkTest {
protected:
    void Network(SimNetworkDesc* desc) override { SimMeridaneNetwork(desc); }
    // Unit attentions are pending per nexus and LUN, so all 2 buses x 4 ports x 2 LUNs are
    // drained. One left over would answer a test's first command in place of the result it checks.
    void SetUp() override {
        SimNetworkTest::SetUp();
        for (u32 port : {kSpa0, kSpa1, kSpb0, kSpb1})
            for (u32 lun : {kLunA, kLunB})
                for (u32 bus : {kBus0, kBus1}) DrainUnitAttentions(bus, port, lun);
    }
    // The buffer is cut to the bytes transferred, so the size of the result is what the array sent
    // and tests can check it. The failure check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<u8> Vpd(u32 port, u32 lun, u8 page, u32 allocation = 255) {
        std::vector<u8> data(allocation);
        TorvTargetResult r = In(kBus0, port, lun, Inquiry(allocation, true, page), &data);
        EXPECT_TRUE(IsGood(r)) << Describe(r);
        data.resize(r.BytesTransferred);
        return data;
    }
    SimMeridaneState State() {
        SimMeridaneState s;
        EXPECT_EQ(SimGetFamilyState(net, 0, &s, sizeof s), 0);
        return s;
    }
    // Replaces the whole family record. Tests start from State() and change single fields, so that
    // the others keep their values.
    void SetState(const SimMeridaneState& s) { ASSERT_EQ(SimSetFamilyState(net, 0, &s, sizeof s), 0); }
    u32 Owner(u32 lun) {
        // Starts as SIM_NONE so that an owner that was never filled in cannot pass for SP A, which
        // is 0.
        u32 owner = SIM_NONE;
        SimGetLunOwner(net, 0, lun, &owner, nullptr);
        return owner;
    }
};

TEST_F(SimMeridaneTest, StandardInquiryCarriesVendorProductAndModelName) {
    std::vector<u8> data(255);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, Inquiry(), &data)));
    EXPECT_EQ(data[0], 0);
    // Byte 4 counts the bytes that follow it, so the full length is that value plus 5.
    EXPECT_GE(data[4] + 5, 96);
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "NYX     ");
    EXPECT_NE(std::string(data.begin() + 16, data.begin() + 24), "VOKA    ");
    ASSERT_EQ(data[99], 7);
    EXPECT_EQ(data[159], 0);
    EXPECT_EQ(std::string(data.begin() + 160, data.begin() + 167), "KW4-700");
}

TEST_F(SimMeridaneTest, VpdPagesAtTheOffsetsTheHostReads) {
    std::vector<u8> list = Vpd(kSpa0, kLunA, 0x00);
    ASSERT_GE(list.size(), 4u);
    // Byte 3 is the number of page codes and the codes start at byte 4. Comparing the whole vector
    // also fails on an extra page or another order.
    std::vector<u8> pages(list.begin() + 4, list.begin() + 4 + list[3]);
    EXPECT_EQ(pages, (std::vector<u8>{0x00, 0x80, 0x83, 0xC0}));

    std::vector<u8> serial = Vpd(kSpa0, kLunA, 0x80);
    ASSERT_EQ(serial[3], 14);
    EXPECT_EQ(std::string(serial.begin() + 4, serial.begin() + 18), "MRD00042100317");

    std::vector<u8> id = Vpd(kSpb1, kLunB, 0x83);
    // 44 is the 4-byte page header plus two designators of 4 + 16 bytes. The first has its length
    // at byte 7 and its value at 8, the second its length at 27 and its value at 28.
    ASSERT_GE(id.size(), 44u);
    EXPECT_EQ(id[7], 16);                       // the LUN world-wide name, 16 bytes
    EXPECT_EQ(id[8] >> 4, 6);                   // NAA 6
    EXPECT_EQ(id[27], 16);                      // the second designator: the LUN number
    EXPECT_EQ(id[24] & 1, 1);                   // binary
    EXPECT_EQ(id[28] * 256 + id[29], 1);

    // Both pages come through the same port, so a difference between the names can only come from
    // the LUN.
    std::vector<u8> a = Vpd(kSpa1, kLunA, 0x83), b = Vpd(kSpa1, kLunB, 0x83);
    EXPECT_FALSE(std::equal(a.begin() + 8, a.begin() + 24, b.begin() + 8)) << "each LUN has its own name";
}

TEST_F(SimMeridaneTest, OwnerPageReportsStateDefaultPortSpNameAndSerial) {
    // Read through one SP B port and compared with the owner page of every port below: the LUN's
    // name must not depend on the path.
    std::vector<u8> id = Vpd(kSpb1, kLunA, 0x83);
    // The state byte is 2 on ports of the SP that owns the LUN and 1 on the other SP's. The port
    // byte restarts at 0 on each SP, so kSpb0 expects port 0 of SP 1.
    struct Case {
        u32 port;
        u8 state, portByte, sp;
    } cases[] = {{kSpa0, 2, 0, 0}, {kSpa1, 2, 1, 0}, {kSpb0, 1, 0, 1}, {kSpb1, 1, 1, 1}};
    for (const Case& c : cases) {
        std::vector<u8> page = Vpd(c.port, kLunA, 0xC0);
        // The serial's length byte is at 49 and its 14 characters run from 50 to 63, so 64 bytes
        // are needed before they are read below.
        ASSERT_GE(page.size(), 64u);
        EXPECT_EQ(page[1], 0xC0);
        EXPECT_EQ(page[4], c.state) << c.port;
        EXPECT_EQ(page[5], 0);  // default owner SP A
        EXPECT_EQ(page[7], c.portByte);
        EXPECT_EQ(page[8], c.sp);
        EXPECT_TRUE(std::equal(page.begin() + 10, page.begin() + 26, id.begin() + 8));
        EXPECT_EQ(page[28] & 0x0F, 4);
        EXPECT_EQ(page[48], 0);
        EXPECT_GE(page[3], 46);
        ASSERT_EQ(page[49], 14);
        EXPECT_EQ(std::string(page.begin() + 50, page.begin() + 64), "MRD00042100317");
    }
    EXPECT_EQ(Vpd(kSpa0, kLunB, 0xC0)[5], 1);  // LUN 1's default owner is SP B
    // A host's 49-byte read gets the fixed part.
    EXPECT_EQ(Vpd(kSpa0, kLunA, 0xC0, 49).size(), 49u);
}

TEST_F(SimMeridaneTest, ShortOwnerPageAndUpgradeMarkFollowTheFamilyRecord) {
    SimMeridaneState s = State();
    s.ShortOwnerPage = 1;
    // Bit n of the mask stands for SP n, so only SP B is marked.
    s.UpgradeMask = 1 << 1;  // SP B upgrades
    SetState(s);
    std::vector<u8> page = Vpd(kSpa0, kLunA, 0xC0);
    // 45 bytes after the 4-byte header make 49, so the short page ends with the upgrade mark at
    // byte 48 and leaves out the serial.
    EXPECT_EQ(page[3], 45);
    EXPECT_EQ(page.size(), 49u);
    EXPECT_EQ(page[48], 0);
    // The mark is that of the SP that answers: the same LUN showed 0 through SP A.
    EXPECT_EQ(Vpd(kSpb0, kLunA, 0xC0)[48], 1);
}

TEST_F(SimMeridaneTest, OnlyTheOwningSpServesHostIo) {
    std::vector<u8> block(512);
    EXPECT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, Read6(), &block)));
    // NOT READY, manual intervention required: the other SP is reachable but does not serve this
    // LUN.
    EXPECT_TRUE(HasSense(In(kBus0, kSpb0, kLunA, Read6(), &block), 2, 0x04, 0x03));
    EXPECT_TRUE(HasSense(WriteBlock(kBus1, kSpa1, kLunB, 0, Pattern(1, 512)), 2, 0x04, 0x03));
    EXPECT_TRUE(IsGood(WriteBlock(kBus1, kSpb1, kLunB, 0, Pattern(1, 512))));
}

TEST_F(SimMeridaneTest, AssignmentPageMovesOneLunOrAll) {
    // One LUN, named by its low byte, to the SP the command came through.
    ASSERT_TRUE(IsGood(Out(kBus0, kSpb0, kLunA, AssignCdb(), AssignList(1, 0))));
    EXPECT_EQ(Owner(kLunA), 1u);
    // LUN B belonged to SP B from the start, so this shows only that it stayed there. The
    // array-wide move below is what changes it.
    EXPECT_EQ(Owner(kLunB), 1u);
    EXPECT_EQ(Vpd(kSpb1, kLunA, 0xC0)[4], 2);
    EXPECT_EQ(Vpd(kSpa0, kLunA, 0xC0)[4], 1);
    std::vector<u8> block(512);
    EXPECT_TRUE(IsGood(In(kBus0, kSpb1, kLunA, Read6(), &block)));
    // Every LUN of the array.
    ASSERT_TRUE(IsGood(Out(kBus1, kSpa1, kLunB, AssignCdb(), AssignList(2, 1))));
    // The list named LUN byte 1, yet LUN 0 moves too, because action 2 covers the whole array.
    EXPECT_EQ(Owner(kLunA), 0u);
    EXPECT_EQ(Owner(kLunB), 0u);
    // A LUN byte no LUN has, and an unknown action, are refused.
    EXPECT_TRUE(HasSense(Out(kBus0, kSpb0, kLunA, AssignCdb(), AssignList(1, 9)), 5, 0x26, 0));
    EXPECT_TRUE(HasSense(Out(kBus0, kSpb0, kLunA, AssignCdb(), AssignList(3, 0)), 5, 0x26, 0));
    // Both refused commands came through SP B, so had either taken effect the owner would now be
    // 1.
    EXPECT_EQ(Owner(kLunA), 0u);
}

TEST_F(SimMeridaneTest, SpStatusPageReportsThePeerHang) {
    std::vector<u8> data(36);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ModeSense6(0x25, 36), &data)));
    EXPECT_NE(ScsiWord(data, 20), 0u);
    // Hangs port group 1, which is SP B. The page is read through SP A, which still answers and
    // reports its peer in the word at byte 20.
    ASSERT_EQ(SimSetPortGroupHung(net, 0, 1, 1), 0);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ModeSense6(0x25, 36), &data)));
    EXPECT_EQ(ScsiWord(data, 20), 0u) << "SP B hangs";
}

TEST_F(SimMeridaneTest, ArrayKindPageMarksGenerationThree) {
    std::vector<u8> data(34);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ModeSense6(0x26, 34), &data)));
    EXPECT_EQ(ScsiWord(data, 16), 0u);
    SimMeridaneState s = State();
    s.Generation = 3;
    SetState(s);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ModeSense6(0x26, 34), &data)));
    EXPECT_EQ(ScsiWord(data, 16), 0x1130u);
}

// The records of a configuration page from byte 9 to the page's end: tag -> value.
std::vector<std::pair<u32, std::vector<u8>>> Records(const std::vector<u8>& page) {
    // Each record is a control byte, a tag, a length and a value. Bits 6-7 of the control byte
    // hold the tag's size less one, bits 2-4 the length's size less one, and bit 0 ends the list.
    // 0x44 means a 2-byte tag and a 2-byte length, so the value starts 5 bytes on.
    std::vector<std::pair<u32, std::vector<u8>>> out;
    // The length in bytes 6 to 8 counts from byte 0 of the page. It is the full length even when
    // the allocation was shorter, so pass only pages that were read whole.
    u32 end = (u32)page[6] << 16 | page[7] << 8 | page[8];
    for (u32 at = 9; at < end && !(page[at] & 1);) {
        u32 tagSize = (page[at] >> 6) + 1, lengthSize = ((page[at] >> 2) & 7) + 1;
        u32 tag = 0, length = 0;
        for (u32 i = 0; i < tagSize; i++) tag = tag << 8 | page[at + 1 + i];
        for (u32 i = 0; i < lengthSize; i++) length = length << 8 | page[at + 1 + tagSize + i];
        at += 1 + tagSize + lengthSize;
        out.push_back({tag, std::vector<u8>(page.begin() + at, page.begin() + at + length)});
        at += length;
    }
    return out;
}

TEST_F(SimMeridaneTest, ConfigurationPageRefusedByOlderArrays) {
    std::vector<u8> data(2000);
    // The family record is left as the network describes it. The next test has to set Generation
    // to 2 before the same command is accepted.
    EXPECT_TRUE(HasSense(In(kBus0, kSpa0, kLunA, ConfigPage(4, 0, 2000), &data), 5, 0x24, 0));
}

TEST_F(SimMeridaneTest, ConfigurationPageDescribesAndNamesTheArray) {
    SimMeridaneState s = State();
    s.Generation = 2;
    std::strcpy(s.ArrayName, "payroll-array");
    SetState(s);
    std::vector<u8> data(2000);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ConfigPage(4, 0, 2000), &data)));
    EXPECT_EQ(std::vector<u8>(data.begin(), data.begin() + 5), (std::vector<u8>{0, 0x24, 6, 4, 0}));
    auto probe = Records(data);
    ASSERT_EQ(probe.size(), 2u);
    EXPECT_EQ(probe[0], (std::pair<u32, std::vector<u8>>{5, {0x80, 0, 0, 0x14}}));
    EXPECT_EQ(probe[1], (std::pair<u32, std::vector<u8>>{9, {0, 0, 0, 0x0C}}));

    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ConfigPage(2, 1, 2000), &data)));
    // Bit 0 of byte 5 is clear when the whole page fitted the allocation, which Records needs.
    EXPECT_EQ(data[5] & 1, 0);
    auto names = Records(data);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0].first, 45u);
    EXPECT_EQ(std::string(names[0].second.begin(), names[0].second.end()), "payroll-array");
    std::vector<u8> id = Vpd(kSpa0, kLunB, 0x83);
    EXPECT_EQ(names[3].first, 15u);
    // The value is the same 16-byte name that VPD page 0x83 carries, so the two sources can be
    // matched.
    EXPECT_EQ(names[3].second, std::vector<u8>(id.begin() + 8, id.begin() + 24));
    EXPECT_EQ(names[4].first, 11u);
    EXPECT_EQ(std::string(names[4].second.begin(), names[4].second.end()), "LUN 1");

    // A short allocation gets the more-data bit and the full length.
    u32 full = (u32)data[6] << 16 | data[7] << 8 | data[8];
    std::vector<u8> small(16);
    ASSERT_TRUE(IsGood(In(kBus0, kSpa0, kLunA, ConfigPage(2, 1, 16), &small)));
    EXPECT_EQ(small[5] & 1, 1);
    // The length is not cut down to the 16 bytes asked for, so a host can learn from it how much
    // to allocate and ask again.
    EXPECT_EQ((u32)small[6] << 16 | small[7] << 8 | small[8], full);
}

TEST_F(SimMeridaneTest, VendorReservationFormIsSpoken) {
    EXPECT_TRUE(IsGood(Run(kBus0, kSpa0, kLunA, VendorPrOut(0x00, 0x1234))));
    // The refusal must leave the first command's effect alone, since the next one is accepted with
    // the same key 0x1234.
    EXPECT_TRUE(HasSense(Run(kBus0, kSpa0, kLunA, VendorPrOut(0x00, 0)), 5, 0x80, 0x22));
    EXPECT_TRUE(IsGood(Run(kBus0, kSpa0, kLunA, VendorPrOut(0x1F, 0x1234))));
    std::vector<u8> block(512);
    EXPECT_TRUE(HasStatus(In(kBus1, kSpa0, kLunA, Read6(), &block), 0x18)) << "another host's nexus is held off";
}

TEST(SimMeridaneDescribe, AccessLunAndRebadgedVendor) {
    SimNetworkDesc desc;
    SimMeridaneNetwork(&desc);
    // Exactly 8 characters, which fills the INQUIRY vendor field, so the product follows at byte
    // 16 without padding between them.
    desc.Arrays[0].Vendor = "RQT TM83";
    desc.Arrays[0].Luns.push_back({});
    desc.Arrays[0].Luns.back().LunId = 7;
    desc.Arrays[0].Luns.back().Kind = "access";
    desc.Arrays[0].Luns.back().Blocks = 16;
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    std::vector<u8> data(255);
    TorvTargetResult r;
    Cdb cdb = Inquiry();
    // The 2 is the new LUN's place in the list, not its LunId 7. No unit attention has to be
    // drained first, because INQUIRY is answered while one is pending.
    SimExecute(net, 0, 0, 0, 2, cdb.data(), 6, data.data(), 255, TORV_TARGET_DATA_IN, &r);
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 24), "RQT TM83VOKA    ");
    SimDestroyNetwork(net);

    // The description is otherwise the one that was just accepted, so the refusal can only be
    // about the vendor.
    desc.Arrays[0].Vendor = "OTHERCO";
    EXPECT_EQ(SimCreateNetwork(desc, &error), nullptr);
    EXPECT_NE(error.find("vendor"), std::string::npos) << error;
}

TEST(SimMeridaneDescribe, DefaultNetworkHasTwoArraysOnBothBuses) {
    SimNetworkDesc desc;
    SimDefaultNetwork(&desc);
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    for (const char* name : {"mer0", "mer1"}) {
        u32 array = SimFindArray(net, name);
        ASSERT_NE(array, SIM_NONE) << name;
        EXPECT_EQ(SimPortGroupCount(net, array), 2u);
        u32 owner0, owner1;
        SimGetLunOwner(net, array, 0, &owner0, nullptr);
        SimGetLunOwner(net, array, 1, &owner1, nullptr);
        EXPECT_EQ(owner0, 0u);
        EXPECT_EQ(owner1, 1u);
        size_t paths = 0;
        // The comparison adds 1 for each path that leads to this array and 0 for the other array's
        // paths.
        for (const SimPathInfo& p : SimListPaths(net)) paths += p.Array == array;
        EXPECT_EQ(paths, 2u * 2u * 2u * 2u) << "2 buses x 2 SPs x 2 ports x 2 LUNs";
    }
    SimDestroyNetwork(net);
}

}  // namespace
