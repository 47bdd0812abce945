// The identity helpers of the high-end array family against a table of INQUIRY data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "torv.h"

namespace {

// The raw INQUIRY buffer the cases share. It starts zeroed, so a byte the builder does not set
// reads as 0. It copies by value, which lets a test derive one case from another by changing a few
// bytes and lets a table row own its data.
struct Inquiry {
    u8 Bytes[255] = {};
};

// INQUIRY data as the array answers it: a 12-digit serial and a device number, four digits at
// byte 132 from microcode level 0x5568 on, three at byte 38 before.
Inquiry Corvanite(const char* serial, const char* devnum, const char* product = "CORVANITE 8000  ",
                  const char* revision = "5670") {
    Inquiry inquiry;
    // Byte 4 is the additional length, the count of the bytes after it: 250 more after the first
    // five fill the 255-byte buffer exactly.
    inquiry.Bytes[4] = 0xFA;
    std::memcpy(inquiry.Bytes + 8, "QEL     ", 8);
    // The copies have fixed sizes and no terminator, so product must supply 16 characters and
    // revision 4. That is why the literals are padded with blanks.
    std::memcpy(inquiry.Bytes + 16, product, 16);
    std::memcpy(inquiry.Bytes + 32, revision, 4);
    const u32 at[] = {76, 124, 125, 126, 127, 128};
    for (int i = 0; i < 6; i++) {
        // Packs two decimal digits into one byte, high digit first: "12" becomes 0x12. The six
        // bytes are not contiguous: the first pair goes to byte 76, the other five to 124-128. The
        // serial must have twelve decimal digits, since nothing here checks them.
        inquiry.Bytes[at[i]] = static_cast<u8>((serial[2 * i] - '0') << 4 | (serial[2 * i + 1] - '0'));
    }
    // The length of devnum alone picks the place, not the revision. A test can therefore pair
    // either form with any microcode level.
    if (std::strlen(devnum) == 3) {
        std::memcpy(inquiry.Bytes + 38, devnum, 3);
    } else {
        std::memcpy(inquiry.Bytes + 132, devnum, 4);
    }
    return inquiry;
}

// Older microcode: the three-digit device number at byte 38, nothing at 132.
Inquiry OldCorvanite(const char* serial, const char* devnum, const char* revision) {
    return Corvanite(serial, devnum, "CORVANITE 8000  ", revision);
}

// Splits a volume id back into its fields. The twelve serial digits occupy bits 12-59 and print as
// seven digits and then five, so that each part fits an unsigned. The device number is divided:
// its first digit is the top nibble of the id, its other three are the low 12 bits.
std::string VolumeText(u64 volId) {
    char text[64];
    std::snprintf(text, sizeof text, "Corv %07x%05x vol %01x%03x", static_cast<unsigned>((volId >> 32) & 0xFFFFFFF),
                  static_cast<unsigned>((volId >> 12) & 0xFFFFF), static_cast<unsigned>(volId >> 60),
                  static_cast<unsigned>(volId & 0xFFF));
    return text;
}

TEST(CorvaniteIdentity, TheVolumeIdPacksSerialAndDeviceNumberAsItsTextPrintsThem) {
    struct Case {
        const char* name;
        Inquiry inquiry;
        bool hasId;
        u64 volId;
    };
    Inquiry shortData = Corvanite("123456789012", "0A1F");
    shortData.Bytes[4] = 130;  // ends before the last device-number digit
    // With 131 bytes after byte 4 the last one is byte 135, the fourth digit of the device number.
    // This is the shortest data the new form accepts; 130 stops one digit early.
    Inquiry justLongEnough = Corvanite("123456789012", "0A1F");
    justLongEnough.Bytes[4] = 131;
    Inquiry otherVendor = Corvanite("123456789012", "0A1F");
    // The changed vendor still begins with the same three letters, so a comparison of that prefix
    // alone would wrongly accept it.
    std::memcpy(otherVendor.Bytes + 8, "QELX    ", 8);
    Inquiry hexSerial = Corvanite("123456789012", "0A1F");
    // Byte 125 holds the fifth and sixth serial digits. Only its low nibble is bad, so both halves
    // of a byte have to be checked.
    hexSerial.Bytes[125] = 0x3A;  // a nibble that is not a decimal digit
    Inquiry badDevnum = Corvanite("123456789012", "0G1F");
    // The expected ids show the packing: serial 987654321098 with device number FA1F gives F, then
    // the serial, then A1F. In the rows without an id the last field is a filler that is not
    // compared.
    const Case cases[] = {
        {"device number below 0x1000", Corvanite("123456789012", "0A1F"), true, 0x0123456789012A1Full},
        {"top device-number digit in the top nibble", Corvanite("987654321098", "FA1F"), true, 0xF987654321098A1Full},
        {"lower-case hex digits", Corvanite("000000000001", "fa1f"), true, 0xF000000000001A1Full},
        {"the configuration-database LUN still has an id", Corvanite("123456789012", "0001", "CORVANITE-VCMDB "),
         true, 0x0123456789012001ull},
        {"additional length 131", justLongEnough, true, 0x0123456789012A1Full},
        {"additional length 130", shortData, false, 0},
        {"another vendor", otherVendor, false, 0},
        {"another product", Corvanite("123456789012", "0A1F", "CORVANIT        "), false, 0},
        {"serial not decimal", hexSerial, false, 0},
        {"device number not hexadecimal", badDevnum, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The start value matches no expected id, so an output that was never written fails the
        // comparison below.
        u64 vyre = 0xDEAD;
        u64 torv = 0xDEAD;
        // The two functions report in opposite senses: the first returns 0 when there is an id and
        // 1 when there is none, the second 1 and 0. A caller that swaps them must invert its test.
        EXPECT_EQ(VyreGetCorvVolId(c.inquiry.Bytes, &vyre), c.hasId ? 0 : 1);
        EXPECT_EQ(TorvGetCorvVolId(c.inquiry.Bytes, &torv), c.hasId ? 1 : 0);
        // The output pointer is optional here: with null the function still answers whether an id
        // exists.
        EXPECT_EQ(TorvGetCorvVolId(c.inquiry.Bytes, nullptr), c.hasId ? 1 : 0);
        if (c.hasId) {
            EXPECT_EQ(vyre, c.volId);
            EXPECT_EQ(torv, c.volId);
        }
    }
    EXPECT_EQ(VolumeText(0xF987654321098A1Full), "Corv 987654321098 vol fa1f");
}

TEST(CorvaniteIdentity, TheMicrocodeLevelSaysWhereTheDeviceNumberIs) {
    struct Case {
        const char* name;
        Inquiry inquiry;
        bool hasId;
        u64 volId;
    };
    // Both places hold a valid but different number, so reading the wrong one gives an id ending
    // in B2C instead of A1F. The next case mirrors this one level higher, which pins the switch
    // between 0x5567 and 0x5568.
    Inquiry bothPlaces = OldCorvanite("123456789012", "A1F", "5567");
    std::memcpy(bothPlaces.Bytes + 132, "0B2C", 4);
    Inquiry newWithOldToo = Corvanite("123456789012", "0B2C", "CORVANITE 8000  ", "5568");
    std::memcpy(newWithOldToo.Bytes + 38, "A1F", 3);
    Inquiry oldShort = OldCorvanite("123456789012", "A1F", "5266");
    oldShort.Bytes[4] = 130;  // too short for byte 135, long enough for the old form
    // The four revision characters are read as one hexadecimal number. If they do not form one,
    // there is no id at all, even when the device number itself is good. An old-form number has
    // only three digits, so the top nibble of its id is 0.
    const Case cases[] = {
        {"level 0x5567 reads bytes 38-40", bothPlaces, true, 0x0123456789012A1Full},
        {"level 0x5568 reads bytes 132-135", newWithOldToo, true, 0x0123456789012B2Cull},
        {"level 0x5669", Corvanite("123456789012", "FA1F", "CORVANITE 8000  ", "5669"), true, 0xF123456789012A1Full},
        {"level 0x5266, lower-case digits", OldCorvanite("000000000001", "a1f", "5266"), true, 0x0000000000001A1Full},
        {"level read as hexadecimal: 0x556A is above 0x5568", Corvanite("123456789012", "0B2C", "CORVANITE 8000  ", "556a"),
         true, 0x0123456789012B2Cull},
        {"old form needs no data past byte 128", oldShort, true, 0x0123456789012A1Full},
        {"old form, device number not hexadecimal", OldCorvanite("123456789012", "A1G", "5567"), false, 0},
        {"old microcode leaves bytes 132-135 unread", OldCorvanite("123456789012", "A1F", "5062"), true,
         0x0123456789012A1Full},
        {"revision not hexadecimal: no level", Corvanite("123456789012", "0B2C", "CORVANITE 8000  ", "56X8"), false, 0},
        {"revision of blanks", Corvanite("123456789012", "0B2C", "CORVANITE 8000  ", "    "), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 volId = 0xDEAD;
        EXPECT_EQ(VyreGetCorvVolId(c.inquiry.Bytes, &volId), c.hasId ? 0 : 1);
        if (c.hasId) {
            EXPECT_EQ(volId, c.volId);
        }
    }
}

TEST(CorvaniteIdentity, TheDeviceIdentityAreaHoldsWhatTheBaseDecodes) {
    Inquiry inquiry = Corvanite("120034005600", "0A1F", "CORVANITE 8000  ", "5669");
    inquiry.Bytes[48] = 0x80;
    inquiry.Bytes[108] = 0x09;
    inquiry.Bytes[122] = 0x61;
    inquiry.Bytes[123] = 0x02;
    TorvCorvDeviceIdInfo info;
    // Filling the record with 0xCC first exposes any byte the call leaves unwritten; the check of
    // Reserved below depends on it.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(TorvRetrieveCorvDeviceIdInfo(inquiry.Bytes, 0, 0, &info), 0);
    EXPECT_EQ(info.Valid, 1u);
    EXPECT_EQ(info.MicrocodeLevel, 0x5669u);
    EXPECT_EQ(info.VolId, 0x0120034005600A1Full);
    // Compares all 16 bytes, so the four zero bytes after the twelve digits are checked too. A
    // string comparison would stop at the first of them.
    EXPECT_EQ(std::memcmp(info.Serial, "120034005600\0\0\0\0", 16), 0);
    EXPECT_EQ(info.DeviceNumber, 0x0A1Fu);
    EXPECT_EQ(info.SystemModel, 0x80);
    EXPECT_EQ(info.Model, 0x09);
    EXPECT_EQ(info.Director, 0x61);
    EXPECT_EQ(info.Port, 0x02);
    EXPECT_EQ(std::memcmp(info.ProductId, "CORVANITE 8000  ", 16), 0);
    EXPECT_EQ(std::memcmp(info.Revision, "5669", 4), 0);
    for (u8 byte : info.Reserved) {
        EXPECT_EQ(byte, 0);
    }

    TorvCorvDeviceIdInfo old;
    ASSERT_EQ(TorvRetrieveCorvDeviceIdInfo(OldCorvanite("120034005600", "A1F", "5265").Bytes, 0, 0, &old), 0);
    EXPECT_EQ(old.MicrocodeLevel, 0x5265u);
    EXPECT_EQ(old.DeviceNumber, 0xA1Fu);

    // Data without a volume id leaves nothing of what was there before.
    const TorvCorvDeviceIdInfo zero{};
    Inquiry other = inquiry;
    std::memcpy(other.Bytes + 8, "NYX     ", 8);
    Inquiry badRevision = Corvanite("120034005600", "0A1F", "CORVANITE 8000  ", "5G69");
    // One record fails on its vendor, the other on its revision. Both must return 1 and leave the
    // whole structure zero.
    for (const Inquiry* refused : {&other, &badRevision}) {
        // Refilled on each round, since the zeros left by the first refusal would otherwise let
        // the second pass without a write.
        std::memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(TorvRetrieveCorvDeviceIdInfo(refused->Bytes, 0, 0, &info), 1);
        EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    }
}

TEST(CorvaniteIdentity, TheArraySerialIsTwelveDigitsThenPadding) {
    u8 serial[16];
    TorvRetrieveCorvQXRN(Corvanite("120034005600", "0001").Bytes, serial);
    EXPECT_EQ(std::memcmp(serial, "120034005600\0\0\0\0", 16), 0);
    Inquiry other = Corvanite("120034005600", "0001");
    std::memcpy(other.Bytes + 8, "NYX     ", 8);
    // The buffer still holds the serial from the first call, so the zeros expected next prove that
    // a refusal clears all 16 bytes.
    TorvRetrieveCorvQXRN(other.Bytes, serial);
    EXPECT_EQ(std::memcmp(serial, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

TEST(CorvaniteIdentity, OnlyTheConfigurationDatabaseProductMarksTheVcmDbLun) {
    EXPECT_EQ(UlkIsVcmDbDevice(Corvanite("123456789012", "0001", "CORVANITE-VCMDB ").Bytes), 1);
    // Differs from the marked product only in the sixteenth character, so the trailing blank is
    // part of the match.
    EXPECT_EQ(UlkIsVcmDbDevice(Corvanite("123456789012", "0001", "CORVANITE-VCMDBX").Bytes), 0);
    EXPECT_EQ(UlkIsVcmDbDevice(Corvanite("123456789012", "0001").Bytes), 0);
}

TEST(CorvaniteIdentity, TargetAndLunTextsAreHexadecimal) {
    // Sixteen hexadecimal digits and a terminator need 17 bytes. The texts carry no prefix and no
    // leading zeros, and their letters are lower case.
    char text[24];
    EXPECT_STREQ(VyreGetTgtIdStr(0x500604800000AB01ull, text), "500604800000ab01");
    EXPECT_STREQ(VyreGetLunIdStr(7, text), "7");
    EXPECT_STREQ(VyreGetLunIdStr(~0ull, text), "ffffffffffffffff");
}

}  // namespace
