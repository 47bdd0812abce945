// The claim test on a path's INQUIRY data and vital product data pages: which devices are
// midrange array LUNs, and the serial, LUN number, owner page and model name the copy keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "mpm_claim.h"

namespace {

using namespace mpm;

// Stands in for the array's answers to page reads. ReadFake looks a code up in pages and adds it
// to asked, so a test can change or erase a page before claiming and afterwards see which pages
// were requested. A code with no entry in pages acts as a failed read.
struct FakeArray {
    std::map<u8, std::vector<u8>> pages;
    std::vector<u8> asked;
};

// Returns 1 when the page was copied and 0 when it is absent. The code is recorded before the
// lookup, so failed reads are counted too. The copy stops at MP_VPD_SIZE, and for a shorter page
// the rest of the buffer keeps what the caller had there.
int ReadFake(void* context, u8 code, u8 buffer[MP_VPD_SIZE]) {
    FakeArray* array = static_cast<FakeArray*>(context);
    array->asked.push_back(code);
    auto page = array->pages.find(code);
    if (page == array->pages.end()) {
        return 0;
    }
    std::memcpy(buffer, page->second.data(), std::min<size_t>(page->second.size(), MP_VPD_SIZE));
    return 1;
}

class MpmClaimTest : public ::testing::Test {
protected:
    // Builds one input that is claimed, and each test then spoils a single detail. Tests also call
    // this again midway, because Claim writes its results into inquiry. All four pages are
    // assigned anew, which brings back an erased one, but asked and volId are not reset.
    void SetUp() override {
        std::memset(inquiry, 0, sizeof inquiry);
        inquiry[4] = 91;
        std::memcpy(inquiry + 8, "NYX     ", 8);
        std::memcpy(inquiry + 16, "KW4-FC  ", 8);
        inquiry[99] = 6;
        // The model name's offset counts from byte 160, so 2 puts it at byte 162; its length is in
        // byte 99.
        inquiry[159] = 2;
        std::memcpy(inquiry + 162, "KW4500", 6);
        array.pages[0x00] = {0, 0x00, 0, 3, 0x00, 0x80, 0xC0};
        // 64 bytes: 49 before the serial's length byte, that byte at 49, then 14 serial characters
        // from byte 50. The length in byte 3 leaves out the four header bytes, hence 60.
        std::vector<u8> owner(49 + 1 + 14, 0);
        owner[1] = 0xC0;
        owner[3] = 60;
        owner[4] = 2;       // owned here
        owner[5] = 1;       // default SP B
        owner[7] = 3;       // port
        owner[8] = 0;       // SP A
        owner[28] = 0x14;
        owner[49] = 14;
        std::memcpy(owner.data() + 50, "APM00071203456", 14);
        array.pages[0xC0] = owner;
        array.pages[0x80] = {0, 0x80, 0, 8, 'F', 'R', 'O', 'M', '0', '0', '8', '0'};
        // Two designators: the 16 bytes from byte 8 become volId, and the one whose header starts
        // at byte 24 carries the LUN number in its first two bytes, 28 and 29.
        std::vector<u8> ids(32, 0);
        ids[1] = 0x83;
        ids[7] = 16;
        for (u8 i = 0; i < 16; i++) ids[8 + i] = static_cast<u8>(0x60 + i);
        ids[24] = 2;  // ASCII
        ids[27] = 16;
        ids[28] = '1';
        ids[29] = '2';
        array.pages[0x83] = ids;
    }
    // Gives 0 for a claimed device and 1 for a refused one.
    int Claim() { return MpClaimDevice(inquiry, ReadFake, &array, volId); }
    std::string Serial() const {
        return std::string(reinterpret_cast<const char*>(inquiry + MP_COPY_SERIAL), strnlen(reinterpret_cast<const char*>(inquiry + MP_COPY_SERIAL), 16));
    }
    u8 inquiry[MP_INQUIRY_SIZE];
    u8 volId[MP_VOL_ID_SIZE] = {};
    FakeArray array;
};

TEST_F(MpmClaimTest, AMidrangeLunIsClaimedWithItsIdentityInTheCopy) {
    ASSERT_EQ(Claim(), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(inquiry + MP_COPY_VALID), "VALID");
    EXPECT_EQ(Serial(), "APM00071203456");
    EXPECT_EQ(inquiry[MP_COPY_LUN_LOW], 12);
    EXPECT_EQ(inquiry[MP_COPY_LUN_HIGH], 0);
    EXPECT_EQ(inquiry[MP_COPY_LUN_STATE], 2);
    EXPECT_EQ(inquiry[MP_COPY_DEFAULT_OWNER], 1);
    EXPECT_EQ(inquiry[MP_COPY_PORT], 3);
    EXPECT_EQ(inquiry[MP_COPY_MODEL_LENGTH], 6);
    EXPECT_EQ(std::memcmp(inquiry + MP_COPY_MODEL, "KW4500", 6), 0);
    EXPECT_EQ(volId[0], 0x60);
    EXPECT_EQ(volId[15], 0x6F);
}

TEST_F(MpmClaimTest, RefusesWhatIsNotAnArrayLunBeforeReadingPagesWhereTheInquirySays) {
    struct Case {
        const char* what;
        void (*change)(u8* inquiry);
    };
    const Case cases[] = {
        {"short INQUIRY data", [](u8* q) { q[4] = 90; }},
        {"not a disk", [](u8* q) { q[0] = 0x1F; }},
        {"another vendor", [](u8* q) { std::memcpy(q + 8, "NYXX    ", 8); }},
        {"the access pseudo-LUN", [](u8* q) { std::memcpy(q + 16, "VOKA    ", 8); }},
    };
    for (const Case& c : cases) {
        // As asked is not cleared here, a page read in one case would fail the later cases as
        // well.
        SetUp();
        c.change(inquiry);
        EXPECT_EQ(Claim(), 1) << c.what;
        EXPECT_TRUE(array.asked.empty()) << c.what;
    }
    SetUp();
    std::memcpy(inquiry + 8, "RQT TM83", 8);
    EXPECT_EQ(Claim(), 0) << "the rebadged vendor id";
}

TEST_F(MpmClaimTest, RefusesAnArrayWhosePageListLacksTheOwnerPageReadingOnlyInsideTheBuffer) {
    std::vector<u8> list(MP_VPD_SIZE, 0x80);
    list[3] = 0xFF;  // more codes than the page can hold
    array.pages[0x00] = list;
    EXPECT_EQ(Claim(), 1);
    // Codes start at byte 4, so a count of 2 covers 0x80 and 0x83 and leaves 0xC0 at byte 6
    // outside the list.
    array.pages[0x00] = {0, 0, 0, 2, 0x80, 0x83, 0xC0};  // 0xC0 beyond the listed count
    EXPECT_EQ(Claim(), 1);
}

TEST_F(MpmClaimTest, TheSerialComesFromTheOwnerPageFromLength46ElseFromPage80) {
    // The boundary is the serial's length byte: after the four header bytes, a length of 46
    // reaches byte 49, while 45 ends at byte 48 and the serial is taken from page 0x80.
    array.pages[0xC0][3] = 46;
    ASSERT_EQ(Claim(), 0);
    EXPECT_EQ(Serial(), "APM00071203456");
    SetUp();
    array.pages[0xC0][3] = 45;
    ASSERT_EQ(Claim(), 0);
    EXPECT_EQ(Serial(), "FROM0080");
}

TEST_F(MpmClaimTest, TheLunNumberIsBinaryOrTwoDigitCharacters) {
    struct Case {
        u8 codeSet, first, second;
        u32 lun;
    };
    // Characters are weighted by ten even when the second is a letter: '1','A' gives 1 * 10 + 10 =
    // 20, not 26. Code set 1 is binary, high byte first: 1 * 256 + 2 = 258.
    const Case cases[] = {{2, '1', '2', 12}, {2, '1', 'A', 20}, {2, '0', 'f', 15}, {1, 0x01, 0x02, 258}};
    for (const Case& c : cases) {
        SetUp();
        array.pages[0x83][24] = c.codeSet;
        array.pages[0x83][28] = c.first;
        array.pages[0x83][29] = c.second;
        ASSERT_EQ(Claim(), 0);
        EXPECT_EQ(inquiry[MP_COPY_LUN_HIGH] * 256u + inquiry[MP_COPY_LUN_LOW], c.lun) << c.first << c.second;
    }
    SetUp();
    array.pages[0x83][27] = 8;
    EXPECT_EQ(Claim(), 1) << "the second designator must be 16 bytes";
}

TEST_F(MpmClaimTest, AnInvalidOwnerPageOrOneFailedReadRefuses) {
    array.pages[0xC0][28] = 0x13;
    EXPECT_EQ(Claim(), 1);
    SetUp();
    array.pages[0xC0][1] = 0xC1;
    EXPECT_EQ(Claim(), 1);
    // Page 0x80 is not in this list because the serial comes from the owner page here.
    for (u8 code : {0x00, 0xC0, 0x83}) {
        SetUp();
        array.pages.erase(code);
        EXPECT_EQ(Claim(), 1) << int(code);
    }
}

TEST_F(MpmClaimTest, WithoutAModelNameTheClaimBytesAreClearedAndAnOffsetAbove77CountsAsZero) {
    inquiry[99] = 0;
    // A nonzero byte is planted so that the check for 0 after the claim proves it was cleared.
    inquiry[180] = 0xEE;
    ASSERT_EQ(Claim(), 0);
    EXPECT_EQ(inquiry[MP_COPY_MODEL_LENGTH], 0);
    EXPECT_EQ(inquiry[180], 0);
    SetUp();
    // 78 is the first offset counted as zero, so the name is expected from byte 160, cut from 20
    // characters to 16.
    inquiry[159] = 78;
    inquiry[99] = 20;  // at most 16
    std::memcpy(inquiry + 160, "ABCDEFGHIJKLMNOPQRST", 20);
    ASSERT_EQ(Claim(), 0);
    EXPECT_EQ(inquiry[MP_COPY_MODEL_LENGTH], 16);
    EXPECT_EQ(std::memcmp(inquiry + MP_COPY_MODEL, "ABCDEFGHIJKLMNOP", 16), 0);
}

}  // namespace
