// The identity helpers of the high-end array family against a table of INQUIRY data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "torv.h"

namespace {

struct Inquiry {
    u8 Bytes[255] = {};
};

// INQUIRY data as the array answers it: a 12-digit serial and a 4-digit device number.
Inquiry Corvanite(const char* serial, const char* devnum, const char* product = "CORVANITE 8000  ") {
    Inquiry inquiry;
    inquiry.Bytes[4] = 0xFA;
    std::memcpy(inquiry.Bytes + 8, "QEL     ", 8);
    std::memcpy(inquiry.Bytes + 16, product, 16);
    const u32 at[] = {76, 124, 125, 126, 127, 128};
    for (int i = 0; i < 6; i++) {
        inquiry.Bytes[at[i]] = static_cast<u8>((serial[2 * i] - '0') << 4 | (serial[2 * i + 1] - '0'));
    }
    std::memcpy(inquiry.Bytes + 132, devnum, 4);
    return inquiry;
}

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
    Inquiry justLongEnough = Corvanite("123456789012", "0A1F");
    justLongEnough.Bytes[4] = 131;
    Inquiry otherVendor = Corvanite("123456789012", "0A1F");
    std::memcpy(otherVendor.Bytes + 8, "QELX    ", 8);
    Inquiry hexSerial = Corvanite("123456789012", "0A1F");
    hexSerial.Bytes[125] = 0x3A;  // a nibble that is not a decimal digit
    Inquiry badDevnum = Corvanite("123456789012", "0G1F");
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
        u64 vyre = 0xDEAD;
        u64 torv = 0xDEAD;
        EXPECT_EQ(VyreGetCorvVolId(c.inquiry.Bytes, &vyre), c.hasId ? 0 : 1);
        EXPECT_EQ(TorvGetCorvVolId(c.inquiry.Bytes, &torv), c.hasId ? 1 : 0);
        EXPECT_EQ(TorvGetCorvVolId(c.inquiry.Bytes, nullptr), c.hasId ? 1 : 0);
        if (c.hasId) {
            EXPECT_EQ(vyre, c.volId);
            EXPECT_EQ(torv, c.volId);
        }
    }
    EXPECT_EQ(VolumeText(0xF987654321098A1Full), "Corv 987654321098 vol fa1f");
}

TEST(CorvaniteIdentity, TheArraySerialIsTwelveDigitsThenPadding) {
    u8 serial[16];
    TorvRetrieveCorvQXRN(Corvanite("120034005600", "0001").Bytes, serial);
    EXPECT_EQ(std::memcmp(serial, "120034005600\0\0\0\0", 16), 0);
    Inquiry other = Corvanite("120034005600", "0001");
    std::memcpy(other.Bytes + 8, "NYX     ", 8);
    TorvRetrieveCorvQXRN(other.Bytes, serial);
    EXPECT_EQ(std::memcmp(serial, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

TEST(CorvaniteIdentity, OnlyTheConfigurationDatabaseProductMarksTheVcmDbLun) {
    EXPECT_EQ(UlkIsVcmDbDevice(Corvanite("123456789012", "0001", "CORVANITE-VCMDB ").Bytes), 1);
    EXPECT_EQ(UlkIsVcmDbDevice(Corvanite("123456789012", "0001", "CORVANITE-VCMDBX").Bytes), 0);
    EXPECT_EQ(UlkIsVcmDbDevice(Corvanite("123456789012", "0001").Bytes), 0);
}

TEST(CorvaniteIdentity, TargetAndLunTextsAreHexadecimal) {
    char text[24];
    EXPECT_STREQ(VyreGetTgtIdStr(0x500604800000AB01ull, text), "500604800000ab01");
    EXPECT_STREQ(VyreGetLunIdStr(7, text), "7");
    EXPECT_STREQ(VyreGetLunIdStr(~0ull, text), "ffffffffffffffff");
}

}  // namespace
