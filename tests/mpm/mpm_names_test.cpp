// The array's generation and the names of the array and its LUNs: the decoding of the
// configuration page's records, and the refresh against the midrange sim of each generation.
#include <string>
#include <vector>

#include "mpm_machine.h"
#include "mpm_array_state.h"
#include "mpm_names.h"

namespace {

using namespace mpm;

// A page with the 9-byte header; records appended, the length fixed by Done().
struct Page {
    // Nine header bytes, then the records. Bit 0 of byte 5 reports that more data exists, and
    // bytes 6 to 8 hold the page length, high byte first.
    std::vector<u8> bytes;
    Page() : bytes(9, 0) {
        bytes[1] = 0x24;
        bytes[2] = 0x06;
        bytes[3] = 2;
        bytes[4] = 1;
    }
    // A record with a one-byte tag and a two-byte length.
    Page& Record(u8 tag, const std::vector<u8>& value) {
        // The length is stored high byte first, so the value "arr" under tag 45 becomes 04 2D 00
        // 03 and three letters, 7 bytes in all.
        bytes.insert(bytes.end(), {0x04, tag, static_cast<u8>(value.size() >> 8), static_cast<u8>(value.size())});
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    // Appends bytes unchecked, for records that Record() cannot build: other length field sizes, a
    // missing value or a length that runs past the page.
    Page& Raw(const std::vector<u8>& raw) {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    // Must come after the last record, since the length counts the header and everything appended
    // so far. A header and one 7-byte record give 16, stored as 00 00 10.
    Page& Done() {
        u32 n = static_cast<u32>(bytes.size());
        bytes[6] = static_cast<u8>(n >> 16);
        bytes[7] = static_cast<u8>(n >> 8);
        bytes[8] = static_cast<u8>(n);
        return *this;
    }
};

// The text goes in without a terminating zero, so the parser has to end the name by the record's
// length.
std::vector<u8> Text(const std::string& text) { return {text.begin(), text.end()}; }

const std::vector<u8> kVolId = {0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Runs the parser without a machine. The global volume list is replaced by the single volume vol_,
// which lets id records find a volume to name.
class MpmParseTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = MpExt.volumes;
        std::memcpy(vol_.volId, kVolId.data(), kVolId.size());
        MpExt.volumes = &vol_;
    }
    // The list must be put back because vol_ goes away with the fixture.
    void TearDown() override { MpExt.volumes = saved_; }
    // A nonzero length hands the parser only the front of the page, as after a read that was cut
    // short.
    void Parse(const Page& page, u32 length = 0) {
        MpParseConfigPage(&array_, page.bytes.data(), length != 0 ? length : static_cast<u32>(page.bytes.size()));
    }
    MpArray array_{};
    MpVol vol_{};
    MpVol* saved_ = nullptr;
};

struct ParseCase {
    const char* what;
    Page page;
    u32 length;  // 0: the whole page
    u32 typeState;
    const char* arrayName;
    const char* lunName;
};

// Names decoded before a bad record are kept; only what follows is lost. A LUN name applies to the
// volume of the id record before it, and a model record ends decoding only if a class record came
// first.
TEST_F(MpmParseTest, RecordsSetTheTypeAndTheNamesAndBadRecordsEndDecoding) {
    const std::string name80(80, 'n');
    // Declared outside the table because the case keeps only the pointer from c_str().
    const std::string name64(64, 'n');
    // In the raw records the first byte 0x04 announces a two-byte length, 0x10 a five-byte one,
    // 0x20 a missing value and 0x01 the end. The last case passes 9 + 7 + 20 + 5 = 41 bytes: the
    // header, two whole records, and the four leading bytes and first letter of the LUN name,
    // which is therefore not taken.
    const ParseCase cases[] = {
        {"class then model: generation 2, decoding stops there",
         Page().Record(5, {0x80, 0, 0, 0x14}).Record(9, {0, 0, 0, 0x0C}).Record(45, Text("after")).Done(), 0, 2, "", ""},
        {"model after another class: decoding still stops",
         Page().Record(5, {0x80, 0, 0, 0x14}).Record(9, {0, 0, 0, 0x10}).Record(45, Text("after")).Done(), 0, 0, "", ""},
        {"model without a class is skipped",
         Page().Record(9, {0, 0, 0, 0x0C}).Record(45, Text("arr")).Done(), 0, 0, "arr", ""},
        {"id then name names the volume",
         Page().Record(45, Text("arr")).Record(15, kVolId).Record(11, Text("lun")).Done(), 0, 0, "arr", "lun"},
        {"a name before any id is ignored", Page().Record(11, Text("early")).Record(45, Text("arr")).Done(), 0, 0, "arr",
         ""},
        {"the second id and name tags",
         Page().Record(69, kVolId).Record(68, Text("other")).Done(), 0, 0, "", "other"},
        {"an id of another volume names nothing",
         Page().Record(15, std::vector<u8>(16, 0xEE)).Record(11, Text("lun")).Done(), 0, 0, "", ""},
        {"an 80-byte name is cut to 64", Page().Record(45, Text(name80)).Done(), 0, 0,
         name64.c_str(), ""},
        {"a length field of five bytes ends decoding",
         Page().Raw({0x10, 45, 0, 0, 0, 0, 3, 'a', 'b', 'c'}).Record(45, Text("x")).Done(), 0, 0, "", ""},
        {"a value past the end of the page ends decoding",
         Page().Record(45, Text("arr")).Raw({0x04, 45, 0x00, 0x40, 'y'}).Done(), 0, 0, "arr", ""},
        {"the end-of-records bit ends decoding", Page().Raw({0x01}).Record(45, Text("x")).Done(), 0, 0, "", ""},
        {"a record without a value: the next follows its length field",
         Page().Raw({0x24, 45, 0x00, 0x05}).Record(45, Text("v")).Done(), 0, 0, "v", ""},
        {"the page ends at the bytes given, not at the length it reports",
         Page().Record(45, Text("arr")).Record(15, kVolId).Record(11, Text("lun")).Done(), 9 + 7 + 20 + 5, 0, "arr", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Results must not carry over between cases. Only the name is cleared in the volume, since
        // its id is still needed for matching.
        array_ = MpArray{};
        vol_.lunName[0] = '\0';
        Parse(c.page, c.length);
        EXPECT_EQ(array_.typeState, c.typeState);
        EXPECT_STREQ(array_.name, c.arrayName);
        EXPECT_STREQ(vol_.lunName, c.lunName);
    }
}

class MpmNamesTest : public MpmMachineTest {
protected:
    static MpArray* Array() { return PathOf(0)->array; }
    // The refresh changes names that other code reads, so it runs with the gate held as writer.
    // The caller must not hold the gate already.
    static void Refresh() {
        MpRWSemaTakeWriter(&MpExt.gate);
        MpRefreshArrayName(Array());
        MpRWSemaReleaseWriter(&MpExt.gate);
    }
};

TEST_F(MpmNamesTest, EachGenerationNamesTheArrayAndItsLuns) {
    struct Case {
        u32 generation;
        u32 typeState;
    } cases[] = {{2, MP_ARRAY_V31}, {3, MP_ARRAY_ORVELT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.generation);
        // Forgetting the type makes the second pass find the generation for itself instead of
        // keeping the result of the first.
        Array()->typeState = MP_ARRAY_TYPE_UNKNOWN;
        Array()->nameRefreshPending = 1;
        SetMeridaneArray(c.generation, c.generation == 2 ? "west-rack" : "east-rack");
        Refresh();
        EXPECT_EQ(Array()->typeState, c.typeState);
        EXPECT_EQ(Array()->nameRefreshPending, 0);
        EXPECT_STREQ(Array()->name, c.generation == 2 ? "west-rack" : "east-rack");
        EXPECT_STREQ(Vol(0)->lunName, "LUN 0");
        EXPECT_STREQ(Vol(1)->lunName, "LUN 1");
    }
}

TEST_F(MpmNamesTest, AnOlderArrayIsRememberedAsHavingNoNames) {
    SetMeridaneArray(0, "unused");
    Array()->nameRefreshPending = 1;
    Refresh();
    EXPECT_EQ(Array()->typeState, MP_ARRAY_NO_NAMES);
    EXPECT_STREQ(Array()->name, "");
    // A refresh of an array already known to have no names must also end with nothing pending.
    Refresh();
    EXPECT_EQ(Array()->nameRefreshPending, 0);
}

// No answer is kept apart from an answer without names: the type stays unknown and the refresh
// pending, so a later call tries again. One SP coming back is enough for that.
TEST_F(MpmNamesTest, WithoutAnAnsweringPathTheTypeStaysUnknownForTheNextRefresh) {
    SetMeridaneArray(2, "west-rack");
    Array()->nameRefreshPending = 1;
    SetSpLinks(kSpA, false);
    SetSpLinks(kSpB, false);
    Refresh();
    EXPECT_EQ(Array()->typeState, MP_ARRAY_TYPE_UNKNOWN);
    EXPECT_EQ(Array()->nameRefreshPending, 1);
    SetSpLinks(kSpA, true);
    Refresh();
    EXPECT_EQ(Array()->typeState, MP_ARRAY_V31);
    EXPECT_STREQ(Array()->name, "west-rack");
}

TEST_F(MpmNamesTest, AShortAllocationIsReadAgainAtTheLengthTheArrayReports) {
    SetMeridaneArray(2, "west-rack");
    u8* page = nullptr;
    // On entry this is the size to allocate, on return the length of the page. Sixteen bytes hold
    // the 9-byte header with its length field but not all the records, which forces the second
    // read.
    u32 length = 16;
    MpRWSemaTakeWriter(&MpExt.gate);
    EXPECT_EQ(MpGetConfigPage(Array(), &page, &length, 2, 1), MP_CONFIG_OK);
    MpRWSemaReleaseWriter(&MpExt.gate);
    ASSERT_NE(page, nullptr);
    EXPECT_GT(length, 16u);
    EXPECT_EQ(page[5] & 1, 0) << "the second read still reports more data";
    MpParseConfigPage(Array(), page, length);
    EXPECT_STREQ(Array()->name, "west-rack");
    EXPECT_STREQ(Vol(1)->lunName, "LUN 1");
    // The page returned by MpGetConfigPage() belongs to the caller.
    TorvPlatformFree(page);
}

}  // namespace
