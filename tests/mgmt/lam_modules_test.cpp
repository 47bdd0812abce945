// The array modules and their framework over INQUIRY records: which module claims each class, the
// extension ids they build, the decoders' edge cases, and the registration order of LamOpen.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libvyre_lam.h"
#include "mpaa_lam.h"
#include "torv_test_lam_root.h"

namespace {

// Builds synthetic INQUIRY records and feeds them to the module tables, both directly through
// Claims, GetExtId and DecodeIds and through LamOpen, which links the modules into a list. The
// class builders start, directly or through OpenLun, from Inquiry(), which zeroes a full-size
// record and fills in vendor and product, and add such further bytes as their module reads. The
// LamModulesTest cases share a list file, mpaa.lams, that steers which modules claim a record and
// which are registered. The module tables are global, so a library opened by a test has to be
// closed before another open can succeed.
typedef std::vector<u8> Record;

// Copies the characters without a terminator and without a bounds check, so at plus the text
// length has to stay within the record.
void Put(Record& r, u32 at, const std::string& text) { std::memcpy(r.data() + at, text.data(), text.size()); }
// Blanks the whole field first, because INQUIRY text fields are padded with spaces rather than
// zeros. The width limits the blanks but not the text: a longer text runs on into the next field.
// "RQT TM83" fills the eight vendor bytes exactly.
void Padded(Record& r, u32 at, const std::string& text, u32 width) {
    std::memset(r.data() + at, ' ', width);
    Put(r, at, text);
}
// Writes a page 0x83 designator: code set, type and length at offsets 0, 1 and 3, then a payload
// of rising bytes, so that a decoder reading from a wrong offset gives a visibly different result.
// Byte 2 keeps what it held. A designator takes 4 + length bytes, so one of length 20 at 132 is
// followed by the next at 156.
void Designator(Record& r, u32 at, u8 codeSet, u8 type, u8 length, u8 fill) {
    r[at] = codeSet;
    r[at + 1] = type;
    r[at + 3] = length;
    // The length byte is stored as given while the payload stops at the record's end, so a header
    // may announce more bytes than fit.
    for (u32 i = 0; i < length && at + 4 + i < r.size(); ++i)
        r[at + 4 + i] = static_cast<u8>(fill + i);
}

// Byte 4 is the additional length of standard INQUIRY data. It matters to the claim: 143 makes a
// Corvanite record acceptable, while 142 is refused in the claim test.
Record Inquiry(const std::string& vendor, const std::string& product, u8 additional = 91) {
    Record r(LAM_INQUIRY_SIZE, 0);
    r[4] = additional;
    Padded(r, 8, vendor, 8);
    Padded(r, 16, product, 16);
    return r;
}

Record Corvanite() { return Inquiry("QEL", "CORVANITE", 143); }
Record Meridane() { return Inquiry("NYX", "ARRAY"); }
// The sixteen bytes from 138 run from 0xA0 to 0xAF. The extension id test expects them back as 32
// hex characters, not as raw bytes.
Record Omnivar() {
    Record r = Inquiry("QEL", "Omnivar");
    r[1] = 0x62;
    r[129] = 0xC0;
    for (u32 i = 0; i < 16; ++i)
        r[138 + i] = static_cast<u8>(0xA0 + i);
    return r;
}
Record Ess() {
    Record r = Inquiry("IBM", "2105F20");
    Designator(r, 132, 2, 1, 32, 'a');
    return r;
}
// Bytes 36 to 39 hold a model text. The claim test overwrites the first three with "51 " to turn
// an accepted record into a refused one.
Record OpenLun(const std::string& vendor, const std::string& product = "OPEN-V") {
    Record r = Inquiry(vendor, product);
    Put(r, 36, "0400");
    return r;
}
// Three designators laid end to end: 132 + 24 = 156 and 156 + 6 = 162. The first carries the LUN
// id from 'A' onwards, the second the characters '0' and '1' that the decode test expects as the
// port text.
Record Hpxp() {
    Record r = OpenLun("HP");
    Designator(r, 132, 2, 0, 20, 'A');
    Designator(r, 156, 2, 0, 2, '0');
    Designator(r, 162, 1, 0, 20, 0x10);
    return r;
}
// The second designator's payload sits at 160 and 161, the two port bytes that the decode test
// rewrites.
Record Hitachi() {
    Record r = OpenLun("HITACHI");
    Designator(r, 132, 2, 1, 20, 'K');
    Designator(r, 156, 1, 0, 2, 1);
    return r;
}
Record Storageworks() {
    Record r = Inquiry("HP", "HSV110");
    for (u32 i = 0; i < 16; ++i)
        r[180 + i] = static_cast<u8>(0x50 + i);
    return r;
}
// The page length of 20 is one 4-byte header plus 16 payload bytes, so the designator ends on the
// page's last byte. The walk tests use this as their starting point.
Record Generic() {
    Record r = Inquiry("ACME", "BIGARRAY");
    r[131] = 20;  // page 0x83 length
    Designator(r, 132, 1, 3, 16, 0x60);
    return r;
}

struct NamedModule {
    const char* Name;
    LamModule* Module;
};
const NamedModule kModules[] = {
    {"corv", &LamCorvModule}, {"meridane", &LamMeridaneModule}, {"generic", &LamGenericModule},
    {"omnivar", &LamOmnivarModule}, {"ess", &LamEssModule},     {"hpxp", &LamHpxpModule},
    {"hitachi", &LamHitachiModule}, {"hphsx", &LamStorageworksModule},
};

// Asks each module with a null first argument and gathers those that answer above zero. Zero and
// negative results both count as no claim and the status is dropped, so a failure here looks the
// same as a refusal.
std::set<std::string> Claimers(const Record& r) {
    std::set<std::string> names;
    for (const NamedModule& m : kModules) {
        u32 status = 0;
        if (m.Module->Claims(nullptr, r.data(), &status) > 0)
            names.insert(m.Name);
    }
    return names;
}

// The ids are compared with memcmp over the whole struct, so it is zeroed first, padding included.
// Whatever is not set here is thereby expected to be zero in the module's result. The bytes are
// copied without a check against the size of Id.
UlkDeviceId ExpectedId(const char* owner, u32 kind, const std::vector<u8>& bytes) {
    UlkDeviceId id;
    std::memset(&id, 0, sizeof id);
    std::strcpy(id.Owner, owner);
    id.Format = 1;
    id.Kind = kind;
    std::memcpy(id.Id, bytes.data(), bytes.size());
    return id;
}
std::vector<u8> Bytes(u8 first, u32 count) {
    std::vector<u8> bytes;
    for (u32 i = 0; i < count; ++i)
        bytes.push_back(static_cast<u8>(first + i));
    return bytes;
}
std::vector<u8> Text(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

class LamModulesTest : public LamRootTest {
protected:
    // An override replaces the base set-up, so that is called explicitly first. The generic line
    // names vendor ACME and the product start BIG, which covers the product BIGARRAY built by
    // Generic().
    void SetUp() override {
        LamRootTest::SetUp();
        WriteFile("mpaa.lams", {"managed:generic:ACME:BIG", "managed:hpxp"});
    }
};

// Each record goes to all the modules in kModules and the complete set of claimers is compared, so
// a second module claiming the same record fails the test just as a missing claim does.
TEST_F(LamModulesTest, EachModuleClaimsExactlyItsClass) {
    Record commandDevice = OpenLun("HP", "OPEN-V-CM");
    Record model51 = OpenLun("HITACHI");
    Put(model51, 36, "51 ");
    Record meridaneVoka = Inquiry("RQT TM83", "VOKA");
    Record genericOther = Inquiry("ACMX", "BIGARRAY");
    Record meshlyn = Inquiry("Meshlyn", "DISK");
    meshlyn[1] = 0x62;
    const struct {
        const char* Name;
        Record Inquiry;
        std::set<std::string> Claimers;
    } cases[] = {
        {"corvanite", Corvanite(), {"corv"}},
        {"meridane", Meridane(), {"meridane"}},
        {"omnivar", Omnivar(), {"omnivar"}},
        {"meshlyn", meshlyn, {"omnivar"}},
        {"ess", Ess(), {"ess"}},
        {"hpxp", Hpxp(), {"hpxp"}},
        {"hitachi", Hitachi(), {"hitachi"}},
        {"hphsx", Storageworks(), {"hphsx"}},
        {"generic", Generic(), {"generic"}},
        {"hp command device", commandDevice, {}},
        {"hitachi model 51", model51, {}},
        {"meridane VOKA", meridaneVoka, {}},
        {"generic vendor differs", genericOther, {}},
        {"short corvanite", Inquiry("QEL", "CORVANITE", 142), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Claimers(c.Inquiry), c.Claimers) << c.Name;
}

TEST_F(LamModulesTest, GenericLineTakesACommandDeviceHpxpRefuses) {
    // Nothing is reopened between the rewrites of the list and the claims, so the expectations
    // hold only if the generic module consults the current file when asked. OPEN matches OPEN-V-CM
    // by its start, whereas a vendor that merely begins alike is not enough.
    WriteFile("mpaa.lams", {"managed:generic:HP:OPEN", "unmanaged:generic:ACME:BIG"});
    EXPECT_EQ(Claimers(OpenLun("HP", "OPEN-V-CM")), (std::set<std::string>{"generic"}));
    EXPECT_EQ(Claimers(Generic()), (std::set<std::string>{})) << "an unmanaged line claims nothing";
    WriteFile("mpaa.lams", {"managed:generic:HPQ:OPEN"});
    EXPECT_EQ(Claimers(OpenLun("HP", "OPEN-V-CM")), (std::set<std::string>{})) << "vendor differs";
    std::filesystem::remove(Etc("mpaa.lams"));
    EXPECT_EQ(Claimers(Generic()), (std::set<std::string>{})) << "no list claims nothing";
}

TEST_F(LamModulesTest, ExtensionIdsOfEveryClass) {
    // The expected hpxp id has four leading bytes and then the 20 payload bytes of the first
    // designator, 24 in all. The other classes put their bytes at the start of Id.
    std::vector<u8> hpxp = {0, 0, '0', 'n'};
    std::vector<u8> lun = Bytes('A', 20);
    hpxp.insert(hpxp.end(), lun.begin(), lun.end());
    const struct {
        const char* Name;
        LamModule* Module;
        Record Inquiry;
        UlkDeviceId Id;
    } cases[] = {
        {"hpxp", &LamHpxpModule, Hpxp(), ExpectedId("Mpaa", 6, hpxp)},
        {"hitachi", &LamHitachiModule, Hitachi(), ExpectedId("Mpaa", 7, Bytes('K', 20))},
        {"ess", &LamEssModule, Ess(), ExpectedId("Mpaa", 7, Bytes('a', 32))},
        {"omnivar", &LamOmnivarModule, Omnivar(), ExpectedId("Mpaa", 7, Text("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"))},
        {"hphsx", &LamStorageworksModule, Storageworks(), ExpectedId("Mpap", 9, Bytes(0x50, 16))},
        {"generic", &LamGenericModule, Generic(), ExpectedId("Mpaa", 9, Bytes(0x60, 16))},
    };
    for (const auto& c : cases) {
        UlkDeviceId id;
        // Filled with 0xEE so that a byte the module leaves unwritten shows up in the memcmp. The
        // status starts at ~0u for the same reason: a successful call has to set it to 0.
        std::memset(&id, 0xEE, sizeof id);
        u32 status = ~0u;
        ASSERT_EQ(c.Module->GetExtId(nullptr, c.Inquiry.data(), &id, &status), 0) << c.Name;
        EXPECT_EQ(status, 0u) << c.Name;
        EXPECT_EQ(std::memcmp(&id, &c.Id, sizeof id), 0) << c.Name;
    }
    // The result here is 1, distinct from both the 0 of success and the -2 of a failure. The
    // meridane module answers so even for a record of the other class.
    for (LamModule* module : {&LamCorvModule, &LamMeridaneModule}) {
        UlkDeviceId id;
        u32 status = 0;
        EXPECT_EQ(module->GetExtId(nullptr, Corvanite().data(), &id, &status), 1);
        EXPECT_EQ(status, (u32)LAM_ERR_NOT_APPLICABLE);
    }
}

TEST_F(LamModulesTest, GenericWalkTakesOnlyDesignatorsThatEndInsideThePage) {
    // The page length of 44 is 4 + 40, so this designator fits its page and is passed over for its
    // payload size alone.
    Record tooLong = Generic();
    tooLong[131] = 44;
    Designator(tooLong, 132, 2, 1, 40, 'x');
    // Two designators of 4 + 8 bytes fill the 24 page bytes, 132 to 155. The walk has to step over
    // the whole first one to find the second at 144.
    Record skipsTypeZero = Generic();
    skipsTypeZero[131] = 24;
    Designator(skipsTypeZero, 132, 2, 0, 8, 'p');
    Designator(skipsTypeZero, 144, 2, 2, 8, 'q');
    Record pastThePage = Generic();
    pastThePage[131] = 10;  // the page ends before the designator does
    // The page length of 200 would admit both designators. Page offsets are record offsets less
    // 128, so the second starts at 240 - 128 = 112, and the limit on the kept bytes is what
    // excludes it.
    Record pastTheCopy = Generic();
    pastTheCopy[131] = 200;
    Designator(pastTheCopy, 132, 2, 0, 104, 'r');  // page bytes 4-111
    Designator(pastTheCopy, 240, 1, 1, 8, 's');    // page bytes 112-123: beyond what is kept
    const struct {
        const char* Name;
        Record Inquiry;
        int Result;
        u32 Status;
        UlkDeviceId Id;
    } cases[] = {
        {"only a 40-byte designator", tooLong, -2, LAM_ERR_LIST, {}},
        {"type 0 skipped", skipsTypeZero, 0, 0, ExpectedId("Mpaa", 7, Bytes('q', 8))},
        {"ends past the page", pastThePage, -2, LAM_ERR_LIST, {}},
        {"ends past the kept bytes", pastTheCopy, -2, LAM_ERR_LIST, {}},
    };
    for (const auto& c : cases) {
        UlkDeviceId id{};
        u32 status = ~0u;
        EXPECT_EQ(LamGenericModule.GetExtId(nullptr, c.Inquiry.data(), &id, &status), c.Result) << c.Name;
        EXPECT_EQ(status, c.Status) << c.Name;
        if (c.Result == 0) {
            EXPECT_EQ(std::memcmp(&id, &c.Id, sizeof id), 0) << c.Name;
        }
    }
}

TEST_F(LamModulesTest, GenericDecodeGivesHexOfABinaryDesignatorAndRefusesALongFirstOne) {
    u8 id[LAM_ID_RECORD_SIZE];
    char text[LAM_ID_TEXT_SIZE];
    u32 status = ~0u;
    // The 16 payload bytes become 32 hex digits, written to the id record at 40 and to the text at
    // 32 and again at 84. The text at 84 is read up to its terminator, so it has to end right
    // after the digits. The field at 68, which holds the port for the open LUN modules, stays
    // empty.
    ASSERT_EQ(LamGenericModule.DecodeIds(nullptr, Generic().data(), id, text, &status), 0);
    const char hex[] = "606162636465666768696A6B6C6D6E6F";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id) + 40, 32), hex);
    EXPECT_EQ(std::string(text + 32, 32), hex);
    EXPECT_EQ(std::string(text + 84), hex);
    EXPECT_EQ(text[68], 0);
    Record tooLong = Generic();
    // Byte 135 is the length of the first designator. DecodeIds refuses 33 with a status of its
    // own, where GetExtId passes over an oversized designator and ends with LAM_ERR_LIST.
    tooLong[135] = 33;
    EXPECT_EQ(LamGenericModule.DecodeIds(nullptr, tooLong.data(), id, text, &status), -2);
    EXPECT_EQ(status, (u32)LAM_ERR_ID_TOO_LONG);
}

// The volume id of a high-end record, from the id record's bytes 40-47 (least significant first).
u64 CorvVolume(const Record& r, int* result) {
    u8 id[LAM_ID_RECORD_SIZE];
    char text[LAM_ID_TEXT_SIZE];
    u32 status = 0;
    *result = LamCorvModule.DecodeIds(nullptr, r.data(), id, text, &status);
    u64 volume = 0;
    // Byte 47 is the most significant and goes in first; each following byte pushes it up by eight
    // bits.
    for (int i = 7; i >= 0; --i)
        volume = volume << 8 | id[40 + i];
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(volume));
    // The same volume has to appear in the text as 16 upper-case hex digits with leading zeros.
    // The text is compared only after a successful decode.
    if (*result == 0) {
        EXPECT_EQ(std::string(text + 84), digits);
    }
    return volume;
}

TEST_F(LamModulesTest, CorvaniteVolumeIdByModel) {
    // Sets the bytes that the volume depends on and leaves the model and two selecting bytes to
    // the case. The 0x01 at 127 is the part that appears as 1 << 20, just above five hex digits.
    auto record = [](const char* model, char byte43, char byte137) {
        Record r = Corvanite();
        Put(r, 34, model);
        Put(r, 36, "0ABCD");
        r[43] = static_cast<u8>(byte43);
        r[127] = 0x01;
        Put(r, 132, "F123");
        r[137] = static_cast<u8>(byte137);
        return r;
    };
    // For model 70 the digits 0ABCD plus 1 << 20 give 0x10ABCD, and '8' in byte 43 also sets the
    // top four bits, giving 0xF00000000010ABCD. Model 71 with '0' in byte 137 combines 0A from
    // byte 36 with 123 from byte 133: 0xA000 + 0x100000 + 0x123 is 0x10A123, again with the top
    // four bits set. With '1' there the volume is 0, yet the decode succeeds.
    const struct {
        const char* Name;
        Record Inquiry;
        u64 Volume;
    } cases[] = {
        {"model 70, byte 43 '7'", record("70", '7', '0'), 0x0ABCDull + (1ull << 20)},
        {"model 70, byte 43 '8'", record("70", '8', '0'), 0x0ABCDull + (1ull << 20) + (0xFull << 60)},
        {"model 71, byte 137 '1'", record("71", '7', '1'), 0},
        {"model 71, byte 137 '0'", record("71", '7', '0'),
         (0x0Aull << 12) + (1ull << 20) + (0xFull << 60) + (1ull << 8) + (2ull << 4) + 3},
    };
    for (const auto& c : cases) {
        int result = -9;
        EXPECT_EQ(CorvVolume(c.Inquiry, &result), c.Volume) << c.Name;
        EXPECT_EQ(result, 0) << c.Name;
    }
}

TEST_F(LamModulesTest, CorvaniteFallbackDecodeStaysInsideTheRecord) {
    Record r = Corvanite();
    r[0] = 0x01;
    // Byte 131 leads to the serial: 135 + 2 = 137 holds its length and 138 its first character.
    // The volume's bytes from 136 overlap them, which is why the expected volume is 'V', 4, 'S'.
    r[131] = 2;
    r[135] = 3;  // volume bytes from 136
    r[136] = 'V';
    r[137] = 4;  // serial length at 135 + 2, its bytes from 138
    Put(r, 138, "SERI");
    u8 id[LAM_ID_RECORD_SIZE];
    char text[LAM_ID_TEXT_SIZE];
    u32 status = 0;
    ASSERT_EQ(LamCorvModule.DecodeIds(nullptr, r.data(), id, text, &status), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 4), "SERI");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id) + 40, 3), "V\x04S");
    // These values put the serial length itself at 256, 335 and 390, beyond the record, so the
    // decode has to refuse before it reads there.
    for (u8 a : {121, 200, 255}) {
        r[131] = a;
        EXPECT_EQ(LamCorvModule.DecodeIds(nullptr, r.data(), id, text, &status), -2) << int(a);
    }
    // Here the length can still be read, but two characters from 255 would need byte 256, one too
    // far.
    r[131] = 119;  // the serial length at 254, its bytes from 255
    r[254] = 2;
    EXPECT_EQ(LamCorvModule.DecodeIds(nullptr, r.data(), id, text, &status), -2);
}

TEST(LamOpenLuns, DecodesPlaceThePortNameLunAndPort) {
    // Both modules copy the serial from byte 40 of the record to the start of both outputs. The
    // port differs in kind: hpxp passes on the designator's characters "01", while the other
    // module turns the bytes 0 and 1 into "1B".
    Record hpxp = Hpxp(), hitachi = Hitachi();
    Put(hpxp, 40, "CL1A");
    Put(hitachi, 40, "CL2B");
    hitachi[160] = 0;  // port bytes f = 0, g = 1
    hitachi[161] = 1;
    const struct {
        const char* Name;
        LamModule* Module;
        Record Inquiry;
        const char* Serial;
        char Lun;
        std::string Port;
    } cases[] = {
        {"hpxp", &LamHpxpModule, hpxp, "CL1A", 'A', "01"},
        {"hitachi", &LamHitachiModule, hitachi, "CL2B", 'K', "1B"},
    };
    for (const auto& c : cases) {
        u8 id[LAM_ID_RECORD_SIZE];
        char text[LAM_ID_TEXT_SIZE];
        u32 status = ~0u;
        ASSERT_EQ(c.Module->DecodeIds(nullptr, c.Inquiry.data(), id, text, &status), 0) << c.Name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 4), c.Serial) << c.Name;
        EXPECT_EQ(std::string(text, 4), c.Serial) << c.Name;
        std::string lun(20, 0);
        for (u32 i = 0; i < 20; ++i)
            lun[i] = static_cast<char>(c.Lun + i);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id) + 40, 20), lun) << c.Name;
        EXPECT_EQ(std::string(text + 32, 20), lun) << c.Name;
        EXPECT_EQ(std::string(text + 84), lun) << c.Name;
        EXPECT_EQ(std::string(text + 68), c.Port) << c.Name;
        Record tooLong = c.Inquiry;
        tooLong[135] = 33;
        EXPECT_EQ(c.Module->DecodeIds(nullptr, tooLong.data(), id, text, &status), -2) << c.Name;
        EXPECT_EQ(status, (u32)LAM_ERR_ID_TOO_LONG) << c.Name;
    }
}

TEST(LamOmnivar, PageCopyStopsAtTheRecordEnd) {
    for (u8 length : {0, 62, 124, 125, 200, 255}) {
        u8 page[LAM_STANDARD_INQUIRY_LENGTH];
        std::memset(page, 0x5A, sizeof page);
        page[3] = length;
        // The buffer starts as 0xEE and runs 64 bytes past the record, so the first 0xEE marks
        // where the copy stopped and an overrun gives too large a count. Lengths tried here must
        // differ from 0xEE, since that byte would look like untouched memory.
        std::vector<u8> buffer(LAM_INQUIRY_SIZE + 64, 0xEE);
        LamOmnivarStorePage(page, buffer.data());
        u32 copied = 0;
        while (LAM_PAGES_AT + copied < buffer.size() && buffer[LAM_PAGES_AT + copied] != 0xEE)
            ++copied;
        EXPECT_EQ(copied, std::min<u32>(length + 3u, LAM_INQUIRY_SIZE - LAM_PAGES_AT)) << int(length);
    }
}

TEST_F(LamModulesTest, HitachiPortTexts) {
    const struct {
        const char* Model;
        u8 F, G;
        const char* Text;
    } cases[] = {
        {"50 ", 0x1C, 0, "8A"}, {"50 ", 0x04, 0, "2A"}, {"50 ", 0x0B, 0, "3N"}, {"50 ", 0x0B, 1, "3P"},
        {"50 ", 0x02, 1, "1K"}, {"400", 9, 0, "N/A"},   {"400", 2, 4, "N/A"},   {"400", 2, 1, "1K"},
        {"400", 5, 3, "2H"},    {"400", 0, 0, "1A"},
    };
    for (const auto& c : cases) {
        Record r = OpenLun("HITACHI");
        Put(r, 36, c.Model);
        char text[8] = {};
        LamHitachiPortText(r.data(), c.F, c.G, text);
        EXPECT_STREQ(text, c.Text) << c.Model << " f=" << int(c.F) << " g=" << int(c.G);
    }
}

TEST_F(LamModulesTest, StorageworksControllerTexts) {
    // Byte 145 is read differently for each product family. The FFFFFFFE row, the 32-bit pattern
    // of -2, shows that the number after the letter is unsigned hex.
    const struct {
        const char* Product;
        u8 Byte145;
        const char* Text;
    } cases[] = {{"HSG80", 5, "B 2"}, {"HSG80", 2, "A 1"}, {"HSV110", 0x3A, "B FFFFFFFE"}, {"HSV110", 9, "A 1"}};
    for (const auto& c : cases) {
        Record r = Inquiry("HP", c.Product);
        r[145] = c.Byte145;
        char text[16] = {};
        LamStorageworksControllerText(r.data(), text);
        EXPECT_STREQ(text, c.Text) << c.Product << " " << int(c.Byte145);
    }
}

// ---- The framework ---------------------------------------------------------------------------
std::vector<std::string> Registered(LamLibrary* lib) {
    // Head points at the list's head pointer, hence the extra dereference; the library has to be
    // open.
    std::vector<std::string> names;
    for (LamModuleNode* node = *lib->Head; node != nullptr; node = node->Next)
        names.push_back(node->Name);
    return names;
}

TEST_F(LamModulesTest, OpenRegistersTheListedModulesOnceBetweenMeridaneAndGeneric) {
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i)
        lines.push_back("managed:generic:V" + std::to_string(i) + ":P");
    lines.insert(lines.end(), {"managed:hpxp", "unmanage_incomplete:hpxp", "unmanaged:ess", "manage_incomplete:hitachi",
                               "managed:omnivar", "managed:", "managed:vqe"});
    // The empty name closing each order is the generic entry, present even without a list file and
    // entered once however many generic lines there are. A repeated hpxp adds nothing, nor do the
    // unmanaged ess, the line without a class and the unknown vqe, while manage_incomplete is
    // enough to register.
    const struct {
        const char* Name;
        std::vector<std::string> Lines;
        bool Present;
        std::vector<std::string> Order;
    } cases[] = {
        {"hpxp and a generic array", {"managed:hpxp", "managed:generic:HP:OPEN"}, true,
         {"corv", "meridane", "hpxp", ""}},
        {"many lines, duplicates, other states", lines, true, {"corv", "meridane", "hpxp", "hitachi", "omnivar", ""}},
        {"no list file", {}, false, {"corv", "meridane", ""}},
    };
    for (const auto& c : cases) {
        if (c.Present)
            WriteFile("mpaa.lams", c.Lines);
        else
            std::filesystem::remove(Etc("mpaa.lams"));
        LamLibrary lib{};
        u32 status = ~0u;
        ASSERT_EQ(LamOpen(&lib, 0, &status), 0) << c.Name;
        EXPECT_EQ(Registered(&lib), c.Order) << c.Name;
        EXPECT_EQ(LamClose(&lib, &status), 0) << c.Name;
        // The module tables are global and outlive the handle, so state left in one would carry
        // over into the next open.
        EXPECT_EQ(LamHpxpModule.State, nullptr) << c.Name << ": a module's state outlived the close";
    }
}

TEST_F(LamModulesTest, SecondOpenIsRefusedAndOwnersFollowTheOrder) {
    WriteFile("mpaa.lams", {"managed:hpxp", "managed:generic:HP:OPEN"});
    LamLibrary lib{}, again{};
    u32 status = 0;
    ASSERT_EQ(LamOpen(&lib, 0, &status), 0);
    EXPECT_EQ(LamOpen(&again, 0, &status), -2);
    EXPECT_EQ(status, (u32)LAM_ERR_OPEN_STATE);
    char name[LAM_CLASS_NAME_SIZE] = {};
    // The first claimer in list order is the owner. The generic entry has an empty node name, yet
    // its class is reported as "generic".
    ASSERT_EQ(LamGetClassName(&lib, Hpxp().data(), name, &status), 0);
    EXPECT_STREQ(name, "hpxp") << "claimed by hpxp and generic, owned by the first";
    ASSERT_EQ(LamGetClassName(&lib, OpenLun("HP", "OPEN-V-CM").data(), name, &status), 0);
    EXPECT_STREQ(name, "generic");
    EXPECT_EQ(LamGetClassName(&lib, Inquiry("NOBODY", "X").data(), name, &status), -2);
    EXPECT_EQ(status, (u32)LAM_ERR_NO_OWNER);
    UlkDeviceId id;
    // The same unclaimed record gives a different status here than from LamGetClassName.
    EXPECT_EQ(LamGetExtId(&lib, Inquiry("NOBODY", "X").data(), &id, &status), -2);
    EXPECT_EQ(status, (u32)LAM_ERR_BAD_ARGUMENT);
    char text[LAM_ARRAY_TEXT_SIZE];
    // The status was nonzero before this call, so the call itself sets it to 0 while failing.
    // Callers have to judge by the result, not by the status.
    EXPECT_EQ(LamGetArrayText(&lib, Hpxp().data(), text, &status), -2);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(LamClose(&lib, &status), 0);
    EXPECT_EQ(LamClose(&lib, &status), 0) << "a closed handle";
}

TEST_F(LamModulesTest, RegisterRefusesATableOfAnotherKind) {
    // A copy, so that the changed Kind does not reach the global table. The refusal has to leave
    // no trace: list and State are both still null afterwards.
    LamModule other = LamEssModule;
    other.Kind = 2;
    LamModuleNode* list = nullptr;
    u32 status = 0;
    EXPECT_EQ(LamRegister(&list, &other, "ess", &status), -2);
    EXPECT_EQ(status, (u32)LAM_ERR_BAD_KIND);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(other.State, nullptr);
}

TEST(LamFramework, ClassKindsAndPageRefusal) {
    // The match is case-sensitive, and unknown, empty and null names alike give -1.
    const struct {
        const char* Name;
        i32 Kind;
    } cases[] = {{"corv", 0},    {"meridane", 1}, {"hitachi", 2}, {"hpxp", 2},    {"generic", 2}, {"ess", 2},
                 {"omnivar", 2}, {"hphsx", 3},    {"all", 4},     {"Hitachi", -1}, {"", -1},      {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(LamClassKindOf(c.Name), c.Kind) << (c.Name != nullptr ? c.Name : "NULL");
    u8 page[LAM_INQUIRY_SIZE];
    std::memset(page, 0xEE, sizeof page);
    u32 status = 0;
    EXPECT_NE(LamGetPage("c0t1d2", 0x83, 1, page, 255, &status), 0);
    EXPECT_EQ(status, (u32)LAM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(page[0], 0xEE);
    LamVersion version;
    ASSERT_EQ(LamGetVersion(&version, &status), 0);
    // Packs the version into one number to compare it at once: 4, 5, 0 and 132 give 4000000 +
    // 50000 + 0 + 132.
    EXPECT_EQ(version.Major * 1000000 + version.Minor * 10000 + version.Patch * 1000 + version.Build, 4050132);
}

}  // namespace
