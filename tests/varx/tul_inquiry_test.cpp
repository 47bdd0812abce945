// What the library reads from the INQUIRY data and VPD pages of the maker's midrange family and
// of the other makers' arrays, over byte tables of a test array.
#include <algorithm>
#include <string>

#include "tul_test_fixture.h"

namespace {

// A VPD page: its number, its length byte and the bytes after the header.
std::vector<u8> Page(u8 page, std::vector<u8> body) {
    // Bytes 0 and 2 stay zero. A body of three page numbers gives 7 bytes with a length byte of 3;
    // the length byte can hold no more than 255.
    std::vector<u8> bytes(4 + body.size());
    bytes[1] = page;
    bytes[3] = static_cast<u8>(body.size());
    std::copy(body.begin(), body.end(), bytes.begin() + 4);
    return bytes;
}

std::vector<u8> TextPage(u8 page, const std::string& text) { return Page(page, {text.begin(), text.end()}); }

// A page whose byte i is base + i.
std::vector<u8> Pattern(u8 page, size_t size, u8 base) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<u8>(base + i);
    // Set after the fill, so bytes 1 and 3 break the pattern while the others still tell their own
    // offset. The size must be at least 4.
    bytes[1] = page;
    bytes[3] = static_cast<u8>(size - 4);
    return bytes;
}

// Overwrites in place without a terminator and never grows the vector, so the text must fit
// between the offset and the end.
void Put(std::vector<u8>* bytes, size_t at, const std::string& text) {
    std::memcpy(bytes->data() + at, text.data(), text.size());
}

// Whether the command went out since the first CDBs were sent.
bool Sent(u8 opcode, int evpd, u8 page, size_t first = 0) {
    // The opcode is compared first because READ CAPACITY is logged as one byte, which has no byte
    // 1 or 2 to look at.
    for (size_t i = first; i < TulFakeCdbs().size(); i++)
        if (const std::vector<u8>& cdb = TulFakeCdbs()[i]; cdb[0] == opcode && (cdb[1] & 1) == evpd && cdb[2] == page)
            return true;
    return false;
}

// Copies raw memory into a vector so that two ranges can be compared by value in one EXPECT_EQ.
std::vector<u8> Bytes(const void* data, size_t size) {
    const u8* p = static_cast<const u8*>(data);
    return {p, p + size};
}

// ---- the midrange family

class TulMidrangeTest : public TulTest {
protected:
    void SetUp() override {
        // The base comes first because it resets the array, which would wipe the tables set below.
        TulTest::SetUp();
        TulFake().Standard = TulFakeInquiry("NYX", "RAID 5");
        // Page 0xC0 is listed here but not supplied, so in a test that does not add it, asking for
        // that page fails.
        TulFake().Pages[0x00] = Page(0x00, {0x00, 0x80, 0x83, 0xC0});
        TulFake().Pages[0x80] = TextPage(0x80, "SERIAL80");
        // With base 0x40, bytes 28-29 are 0x5C 0x5D and bytes 36-37 are 0x64 0x65, the two port
        // values the first test expects.
        TulFake().Pages[0x83] = Pattern(0x83, 60, 0x40);
    }
    // Page 0xC0 of the given length byte: byte i is i, the name "MIDRANGE1" at 50.
    static std::vector<u8> MidrangePage(u8 length, u8 kind) {
        // The table keeps its 68 bytes whatever length it claims, so only the length byte tells
        // the decoder which fields the page carries.
        std::vector<u8> page = Pattern(0xC0, 68, 0);
        page[3] = length;
        page[4] = kind;
        // Byte 49 is the length of the name that fills bytes 50 to 58.
        page[49] = 9;
        Put(&page, 50, "MIDRANGE1");
        return page;
    }
    // The page must be in the table: operator[] would add an empty one, and the range would then
    // lie outside it.
    std::vector<u8> Id83(size_t from, size_t size) { return {TulFake().Pages[0x83].begin() + from, TulFake().Pages[0x83].begin() + from + size}; }
};

// The lengths sit around the points where a field starts to count: 4 and 5 for byte 8, 0x15 and
// 0x16 for the node id, 0x39 and 0x3A for the name. Below its point a field is zero or comes from
// page 0x80 or 0x83, although the table holds bytes there. Kind bytes 0 and 1 give their own LUN
// kinds, while 2 and 7 both give the "other" kind.
TEST_F(TulMidrangeTest, EachFieldComesFromPageC0OnlyWhenThePageCarriesIt) {
    struct Case {
        const char* Name;
        int Length;  // page 0xC0's length byte, -1 when the page is not listed
        u8 Kind;
        bool NodeFromC0, NameFromC0;
        u8 Byte5, Byte7, Byte8, Byte26, Byte48, Flag65, Flag66;
        u32 LunKind;
    } cases[] = {
        {"not listed", -1, 0, false, false, 0, 0, 0, 0, 0, 0, 0, TUL_LUN_KIND_OTHER},
        {"4 bytes", 4, 0, false, false, 5, 7, 0, 0, 0, 0, 0, TUL_LUN_KIND_0},
        {"5 bytes", 5, 1, false, false, 5, 7, 8, 0, 0, 0, 1, TUL_LUN_KIND_1},
        {"0x15 bytes", 0x15, 2, false, false, 5, 7, 8, 0, 0, 0, 1, TUL_LUN_KIND_OTHER},
        {"0x16 bytes", 0x16, 2, true, false, 5, 7, 8, 0, 0, 0, 1, TUL_LUN_KIND_OTHER},
        {"0x2D bytes", 0x2D, 7, true, false, 5, 7, 8, 26, 48, 4, 1, TUL_LUN_KIND_OTHER},
        {"0x39 bytes", 0x39, 1, true, false, 5, 7, 8, 26, 48, 4, 1, TUL_LUN_KIND_1},
        {"0x3A bytes", 0x3A, 1, true, true, 5, 7, 8, 26, 48, 4, 1, TUL_LUN_KIND_1},
        {"0xFF bytes", 0xFF, 0, true, true, 5, 7, 8, 26, 48, 4, 1, TUL_LUN_KIND_0},
    };
    for (const Case& c : cases) {
        // Gives back the records of the case before and zeroes the device, so that Open() reads
        // everything again and the fixture's block count still balances.
        TulFakeDiscard(&device_);
        TulFake().Pages[0x00] = c.Length < 0 ? Page(0x00, {0x00, 0x80, 0x83}) : Page(0x00, {0x00, 0x80, 0x83, 0xC0});
        if (c.Length >= 0)
            TulFake().Pages[0xC0] = MidrangePage(static_cast<u8>(c.Length), c.Kind);
        // The CDB list goes on growing over the cases; this mark limits the check of page 0x80 to
        // the commands of this one.
        size_t first = TulFakeCdbs().size();
        ASSERT_EQ(Open(), TUL_OK) << c.Name;
        ASSERT_EQ(device_.IsMeridane, 1) << c.Name;
        ASSERT_NE(device_.Meridane, nullptr) << c.Name;
        const TulMeridaneInfo& info = *device_.Meridane;
        // From page 0xC0 the node id is bytes 10 to 25, with just those values; otherwise it is
        // page 0x83 bytes 8 to 23, the values 0x48 to 0x57.
        std::vector<u8> node = c.NodeFromC0 ? std::vector<u8>(TulFake().Pages[0xC0].begin() + 10, TulFake().Pages[0xC0].begin() + 26)
                                            : Id83(8, 16);
        EXPECT_EQ(Bytes(info.NodeId, 16), node) << c.Name;
        EXPECT_STREQ(info.Name, c.NameFromC0 ? "MIDRANGE1" : "SERIAL80") << c.Name;
        EXPECT_EQ(info.NameLength, c.NameFromC0 ? 9 : 8) << c.Name;
        // Page 0x80 is asked for only when page 0xC0 gives no name, so a needless read fails here
        // as much as a forgotten one.
        EXPECT_EQ(Sent(0x12, 1, 0x80, first), !c.NameFromC0) << c.Name;
        EXPECT_EQ(info.Port83a, 0x5C5D) << c.Name;
        EXPECT_EQ(info.Port83b, 0x6465) << c.Name;
        EXPECT_EQ(info.C0Byte5, c.Byte5) << c.Name;
        EXPECT_EQ(info.C0Byte7, c.Byte7) << c.Name;
        EXPECT_EQ(info.C0Byte8, c.Byte8) << c.Name;
        EXPECT_EQ(info.C0Byte26, c.Byte26) << c.Name;
        // Byte i of the page is i, so the first of the bytes from 32 on must read 32. They arrive
        // together with byte 26.
        EXPECT_EQ(info.C0Bytes32[0], c.Byte26 != 0 ? 32 : 0) << c.Name;
        EXPECT_EQ(info.C0Byte48, c.Byte48) << c.Name;
        EXPECT_EQ(info.Flag65, c.Flag65) << c.Name;
        EXPECT_EQ(info.Flag66, c.Flag66) << c.Name;
        EXPECT_EQ(info.LunKind, c.LunKind) << c.Name;
    }
}

// The length 0x2C is enough for byte 8, which is still decoded. That shows the flags are zero
// because of the four cleared bytes and not because the page was passed over.
TEST_F(TulMidrangeTest, ZeroBytes44To47OfPageC0ClearBothFlags) {
    std::vector<u8> page = MidrangePage(0x2C, 0);
    std::memset(page.data() + 44, 0, 4);
    TulFake().Pages[0xC0] = page;
    ASSERT_EQ(Open(), TUL_OK);
    EXPECT_EQ(device_.Meridane->Flag65, 0);
    EXPECT_EQ(device_.Meridane->Flag66, 0);
    EXPECT_EQ(device_.Meridane->C0Byte8, 8);
}

// Without page 0xC0 the peripheral qualifier and the product id tell the LUN kind.
TEST_F(TulMidrangeTest, WithoutPageC0TheStandardDataTellsTheLunKind) {
    // The qualifier is the top three bits of byte 0: 0x20 gives 1, 0x60 gives 3. Only qualifier 1
    // leads to kind 0 or 1 here. Kind 1 then needs bit 0 of byte 1 or the product LUNZ; the 0x80
    // case shows that the top bit of byte 1 does not count.
    struct Case {
        u8 Byte0, Byte1;
        const char* Product;
        u32 Kind;
    } cases[] = {
        {0x20, 0x00, "", TUL_LUN_KIND_0},
        {0x20, 0x80, "", TUL_LUN_KIND_0},
        {0x20, 0x01, "", TUL_LUN_KIND_1},
        {0x20, 0x00, "LUNZ", TUL_LUN_KIND_1},
        {0x00, 0x00, "", TUL_LUN_KIND_OTHER},
        {0x60, 0x00, "", TUL_LUN_KIND_OTHER},
    };
    TulFake().Pages[0x00] = Page(0x00, {0x00, 0x80, 0x83});
    for (const Case& c : cases) {
        TulFakeDiscard(&device_);
        // A vendor other than the fixture's, which gets the same kind of record. Bytes 0 and 1 are
        // set afterwards because each call builds fresh data with both at zero.
        TulFake().Standard = TulFakeInquiry("SGI", c.Product);
        TulFake().Standard[0] = c.Byte0;
        TulFake().Standard[1] = c.Byte1;
        ASSERT_EQ(Open(), TUL_OK);
        ASSERT_NE(device_.Meridane, nullptr);
        EXPECT_EQ(device_.Meridane->LunKind, c.Kind) << int(c.Byte0) << " " << int(c.Byte1) << " " << c.Product;
    }
}

// Page 0x00 or, when it is needed, page 0x80 failing drops the record and the flag; page 0x83
// failing only leaves its fields empty.
TEST_F(TulMidrangeTest, AFailedPageDropsTheRecordOnlyWhereItIsNeeded) {
    struct Case {
        u8 Missing;
        bool Kept;
    } cases[] = {{0x00, false}, {0x80, false}, {0x83, true}, {0xC0, true}};
    // A length of 0x20 carries the node id but not the name, which is what makes page 0x80 a
    // needed page in this test.
    TulFake().Pages[0xC0] = MidrangePage(0x20, 0);
    for (const Case& c : cases) {
        TulFakeDiscard(&device_);
        // Copied before the erase and put back at the end of the loop, so that exactly one page is
        // missing in each case.
        std::vector<u8> page = TulFake().Pages[c.Missing];
        TulFake().Pages.erase(c.Missing);
        ASSERT_EQ(Open(), TUL_OK) << int(c.Missing);
        EXPECT_EQ(device_.IsMeridane, c.Kept ? 1 : 0) << int(c.Missing);
        EXPECT_EQ(device_.Meridane != nullptr, c.Kept) << int(c.Missing);
        if (c.Kept) {
            EXPECT_STREQ(device_.Meridane->Name, "SERIAL80");
        }
        TulFake().Pages[c.Missing] = page;
    }
    // Without page 0x83 the node id still comes from page 0xC0, while the port value has no other
    // source and stays 0.
    TulFake().Pages.erase(0x83);
    TulFakeDiscard(&device_);
    ASSERT_EQ(Open(), TUL_OK);
    EXPECT_EQ(Bytes(device_.Meridane->NodeId, 16), Bytes(TulFake().Pages[0xC0].data() + 10, 16));
    EXPECT_EQ(device_.Meridane->Port83a, 0);
}

// A name longer than the record's field is cut to fit; the record's other fields stay intact.
TEST_F(TulMidrangeTest, ALongNameIsCutToTheRecordsField) {
    TulFake().Pages[0x80] = TextPage(0x80, std::string(200, 'N'));
    // A length of 0x2C is too short to carry a name, so the 200 characters of page 0x80 are used.
    std::vector<u8> page = MidrangePage(0x2C, 1);
    TulFake().Pages[0xC0] = page;
    ASSERT_EQ(Open(), TUL_OK);
    EXPECT_EQ(std::string(device_.Meridane->Name), std::string(TUL_MIDRANGE_NAME, 'N'));
    EXPECT_EQ(device_.Meridane->NameLength, TUL_MIDRANGE_NAME);
    EXPECT_EQ(device_.Meridane->LunKind, TUL_LUN_KIND_1);
    TulFakeDiscard(&device_);
    page = MidrangePage(0x3A, 1);
    // The page now claims a name of 255 bytes, though only 68 - 50 = 18 bytes follow in the table;
    // the length kept must still be that of the record's field.
    page[49] = 0xFF;
    TulFake().Pages[0xC0] = page;
    ASSERT_EQ(Open(), TUL_OK);
    EXPECT_EQ(device_.Meridane->NameLength, TUL_MIDRANGE_NAME);
    EXPECT_EQ(device_.Meridane->LunKind, TUL_LUN_KIND_1);
}

// A forced re-read decodes again and gives back the record the first read made.
TEST_F(TulMidrangeTest, AForcedReReadReplacesTheRecord) {
    ASSERT_EQ(Open(), TUL_OK);
    // Counted after the first read. The same count after the second shows that the old record was
    // freed when the new one was made.
    long blocks = TulFakeBlocksInUse();
    TulFake().Pages[0x80] = TextPage(0x80, "SECOND");
    TulInquiryOptions force{0, 1};
    ASSERT_EQ(TUL_Inquiry(&device_, &force), TUL_OK);
    EXPECT_STREQ(device_.Meridane->Name, "SECOND");
    EXPECT_EQ(TulFakeBlocksInUse(), blocks);
}

// ---- the other makers' arrays

TEST_F(TulTest, TheHsg80RecordHoldsItsNodeIdAndSerial) {
    for (const char* product : {"HSG80CCL", "HSG80"}) {
        TulFakeDiscard(&device_);
        TulFake().Standard = TulFakeInquiry("DEC", product);
        // The data already has 144 bytes; the call spells out the size that the text at 130 to 137
        // relies on.
        TulFake().Standard.resize(144);
        Put(&TulFake().Standard, 130, "ABCDEFGH");
        TulFake().Pages[0x80] = TextPage(0x80, "ZG12345678");
        // The node id takes bytes 8 to 23, so 24 bytes are just enough. Byte 7 is 0x60 + 7 = 0x67.
        TulFake().Pages[0x83] = Pattern(0x83, 24, 0x60);
        ASSERT_EQ(Open(), TUL_OK);
        ASSERT_EQ(device_.IsHsg80, 1);
        ASSERT_NE(device_.StorWrks, nullptr);
        const TulStorWrksInfo& info = *device_.StorWrks;
        EXPECT_EQ(info.IsCcl, std::string(product) == "HSG80CCL" ? 1 : 0) << product;
        EXPECT_EQ(Bytes(info.Inquiry130, 8), Bytes("ABCDEFGH", 8));
        EXPECT_EQ(info.SerialLength, 10);
        EXPECT_STREQ(info.Serial, "ZG12345678");
        EXPECT_EQ(Bytes(info.NodeId, 16), Bytes(TulFake().Pages[0x83].data() + 8, 16));
        EXPECT_EQ(info.Page83Byte7, 0x67);
        EXPECT_EQ(device_.IsCorv, 0);
        EXPECT_EQ(device_.Model, 0);
    }
}

// For HP the node id is page 0x83 bytes 40-47, and the text is bytes 16-20 without trailing
// blanks. For HITACHI the digits in bytes 20-25 end the node id, and the text is bytes 20-23 read
// as hex and written in decimal: "01E2" gives 482, "0FFF" gives 4095. The -CM ending is found both
// straight after the name and behind blanks.
TEST_F(TulTest, AnOpenLunRecordFollowsItsVendor) {
    struct Case {
        const char* Vendor;
        const char* Product;
        const char* Page16;  // page 0x83 bytes 16-27
        std::vector<u8> Node;
        const char* Text;
        u8 TextLength, Cm;
        const char* Text52;
        const char* Text58;
    } cases[] = {
        {"HP", "OPEN-V      -CM", "AB   XWXYZ..", {0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F}, "AB", 2, 1, "HPXP",
         "WXYZ"},
        {"HP", "OPEN-E", "ABCDEXWXYZ..", {0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F}, "ABCDE", 5, 0, "HPXP", "WXYZ"},
        {"HITACHI", "OPEN-3", "R40001E240QR", {0x50, 0x00, 0x60, 0xE8, 0x02, 0x01, 0xE2, 0x40}, "482", 3, 0, "R400",
         "40QR"},
        {"HITACHI", "OPEN-V-CM", "D6000FFFFFST", {0x50, 0x06, 0x0E, 0x80, 0x03, 0x0F, 0xFF, 0xFF}, "4095", 4, 1, "D600",
         "FFST"},
    };
    for (const Case& c : cases) {
        TulFakeDiscard(&device_);
        TulFake().Standard = TulFakeInquiry(c.Vendor, c.Product);
        std::vector<u8> page = Pattern(0x83, 60, 0x40);
        // Overwrites the pattern in bytes 8-11, where the HP cases take Text52 from; the HITACHI
        // cases take it from bytes 16-19.
        Put(&page, 8, "HPXP");
        Put(&page, 16, c.Page16);
        TulFake().Pages[0x83] = page;
        ASSERT_EQ(Open(), TUL_OK) << c.Vendor << " " << c.Product;
        ASSERT_EQ(device_.IsOpenLun, 1) << c.Vendor;
        ASSERT_NE(device_.Hds, nullptr);
        const TulHdsInfo& info = *device_.Hds;
        std::string where = std::string(c.Vendor) + " " + c.Product;
        EXPECT_EQ(Bytes(info.NodeId, 8), c.Node) << where;
        EXPECT_EQ(info.NodeIdLength, 8) << where;
        EXPECT_STREQ(info.Text, c.Text) << where;
        EXPECT_EQ(info.TextLength, c.TextLength) << where;
        EXPECT_EQ(info.IsCm, c.Cm) << where;
        EXPECT_EQ(std::string(info.Text52, 4), c.Text52) << where;
        EXPECT_EQ(std::string(info.Text58, 4), c.Text58) << where;
        // Blocks other than class 3 arrive filled with 0xA5, so zeros here cannot be left to
        // chance.
        EXPECT_EQ(Bytes(info.Zero40, 12), std::vector<u8>(12, 0)) << where;
        // The capacity data names the last block, 0x0FFF = 4095, so the count is one more.
        EXPECT_EQ(device_.Blocks, 4096u) << where;
    }
}

TEST_F(TulTest, TheEurologcRecordTakesStandardAndPage83Bytes) {
    TulFake().Standard = TulFakeInquiry("EUROLOGC", "FC2502");
    Put(&TulFake().Standard, 36, "JK");
    Put(&TulFake().Standard, 45, "LMN");
    // The last field takes bytes 60-63, so the page needs all 64 bytes.
    TulFake().Pages[0x83] = Pattern(0x83, 64, 0x80);
    ASSERT_EQ(Open(), TUL_OK);
    ASSERT_EQ(device_.IsEurologc, 1);
    ASSERT_NE(device_.S80, nullptr);
    const TulS80Info& info = *device_.S80;
    const u8* page = TulFake().Pages[0x83].data();
    // Read from the start of the record itself: the two bytes from 36 and the three from 45 must
    // stand there side by side.
    EXPECT_EQ(Bytes(&info, 5), Bytes("JKLMN", 5));
    EXPECT_EQ(info.Six, 6);
    EXPECT_EQ(Bytes(info.Page83Bytes22, 6), Bytes(page + 22, 6));
    EXPECT_EQ(info.Reserved12, 0);
    EXPECT_EQ(Bytes(info.Page83Bytes40, 8), Bytes(page + 40, 8));
    EXPECT_EQ(Bytes(info.Page83Bytes8, 8), Bytes(page + 8, 8));
    EXPECT_EQ(Bytes(info.Page83Bytes52, 4), Bytes(page + 52, 4));
    EXPECT_EQ(Bytes(info.Page83Bytes60, 4), Bytes(page + 60, 4));
}

// Each decoder asked about a device it does not serve, or about no device, or before the
// INQUIRY data is valid.
TEST_F(TulTest, EachDecoderRefusesADeviceItDoesNotServe) {
    struct Case {
        const char* Name;
        int (*Decode)(TulDevice*);
        u8 TulDevice::*Flag;
        bool ChecksInquiry;
    } cases[] = {
        {"midrange", TUL_Get_Meridane_Info, &TulDevice::IsMeridane, false},
        {"HSG80", TUL_Get_StorWrks_Info, &TulDevice::IsHsg80, true},
        {"OPEN", TUL_Get_Hds_Info, &TulDevice::IsOpenLun, true},
        {"EUROLOGC", TUL_Get_S80_Info, &TulDevice::IsEurologc, true},
        {"maker's", TUL_Get_Corv_Dev_Wwn, &TulDevice::IsCorv, false},
    };
    // Set by hand instead of through Open(), so the device counts as open while no INQUIRY has
    // been done.
    device_.IsOpen = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(c.Decode(nullptr), TUL_ERR_NO_DEVICE) << c.Name;
        EXPECT_EQ(c.Decode(&device_), TUL_ERR_WRONG_DEVICE) << c.Name;
        if (!c.ChecksInquiry)
            continue;
        // The flag now claims the right kind of device, but the INQUIRY state is still that of a
        // zeroed device. These decoders must refuse with the same code and also take the flag
        // back.
        device_.*c.Flag = 1;
        EXPECT_EQ(c.Decode(&device_), TUL_ERR_WRONG_DEVICE) << c.Name;
        EXPECT_EQ(device_.*c.Flag, 0) << c.Name;
    }
    EXPECT_TRUE(TulFakeCdbs().empty());
}

TEST_F(TulTest, AnUnsupportedVendorGetsNoRecordAndNoPageRead) {
    // The product would fit an OPEN array; the vendor alone must keep the device from being taken
    // for one.
    TulFake().Standard = TulFakeInquiry("OTHERCO", "OPEN-V");
    ASSERT_EQ(Open(), TUL_OK);
    EXPECT_EQ(device_.InquiryState, TUL_INQUIRY_VALID);
    for (u8 flag : {device_.IsCorv, device_.IsMeridane, device_.IsHsg80, device_.IsOpenLun, device_.IsEurologc})
        EXPECT_EQ(flag, 0);
    // Only an INQUIRY with bit 0 of byte 1 set asks for a VPD page, so the standard INQUIRY is
    // allowed.
    for (const std::vector<u8>& cdb : TulFakeCdbs())
        EXPECT_FALSE(cdb[0] == 0x12 && (cdb[1] & 1)) << "page " << int(cdb[2]);
}

// ---- the INQUIRY itself

TEST_F(TulTest, InquiryCodesAndWhatTheyLeave) {
    // An INQUIRY is tried twice: with one planned failure the second try succeeds, with two the
    // call fails. When it does not succeed, the state stays pending and no INQUIRY buffer is left
    // on the device.
    struct Case {
        const char* Name;
        u8 Byte0;
        u32 Failures;
        int Result;
    } cases[] = {
        {"no LUN", 0x7F, 0, TUL_ERR_NO_LUN},
        {"failing twice", 0x00, 2, TUL_ERR_FAILED},
        {"failing once", 0x00, 1, TUL_OK},
    };
    for (const Case& c : cases) {
        TulFakeDiscard(&device_);
        // A fresh array also drops failures that a case did not use up, so they cannot hit the
        // next one.
        TulFakeReset();
        TulFake().Standard = TulFakeInquiry("QEL", "SYMMETRIX", "5669");
        TulFake().Standard[0] = c.Byte0;
        TulFake().Pages[0x83] = Pattern(0x83, 40, 0);
        TulFake().FailOpcode = 0x12;
        TulFake().FailCount = c.Failures;
        device_.IsOpen = 1;
        EXPECT_EQ(TUL_Inquiry(&device_, nullptr), c.Result) << c.Name;
        EXPECT_EQ(device_.InquiryState, c.Result == TUL_OK ? TUL_INQUIRY_VALID : TUL_INQUIRY_PENDING) << c.Name;
        EXPECT_EQ(device_.Inquiry != nullptr, c.Result == TUL_OK) << c.Name;
    }
    // Discarding zeroes IsOpen, so the next call is refused before a buffer is taken.
    TulFakeDiscard(&device_);
    EXPECT_EQ(TUL_Inquiry(&device_, nullptr), TUL_ERR_NOT_OPEN);
    EXPECT_EQ(device_.Inquiry, nullptr);
}

// The maker's high-end array: a month out of range makes the date come from the level table.
TEST_F(TulTest, AnInvalidDateIsTakenFromTheMicrocodeLevel) {
    // The date bytes hold one decimal digit per hex digit: 0x04, 0x01, 0x99 become 0x19990401.
    // Year 0x20 is read as 2020, but 0x21 is refused like month 0x13 and the table gives the date.
    // Level 5300 shows the last resort, a date of 0 when the table has no entry.
    struct Case {
        const char* Revision;
        u8 Month, Day, Year;
        u32 Date;
    } cases[] = {
        {"5669", 0, 0, 0, 0x20020730},
        {"5266", 0x04, 0x01, 0x99, 0x19990401},
        {"5266", 0x13, 0x01, 0x99, 0x19990401},
        {"5568", 0x12, 0x31, 0x20, 0x20201231},
        {"5568", 0x12, 0x31, 0x21, 0x20010630},
        {"5300", 0x13, 0x01, 0x01, 0},
    };
    for (const Case& c : cases) {
        TulFakeDiscard(&device_);
        TulFake().Standard = TulFakeInquiry("QEL", "SYMMETRIX", c.Revision);
        TulFake().Standard[65] = c.Month;
        TulFake().Standard[66] = c.Day;
        TulFake().Standard[67] = c.Year;
        TulFake().Pages[0x83] = Pattern(0x83, 40, 0);
        ASSERT_EQ(Open(), TUL_OK);
        EXPECT_EQ(device_.MicrocodeDate, c.Date) << c.Revision << " " << int(c.Month);
        EXPECT_EQ(Bytes(device_.Wwn, 16), Bytes(TulFake().Pages[0x83].data() + 4, 16));
    }
}

}  // namespace
