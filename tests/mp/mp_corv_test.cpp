// What the Mp fork reads from the high-end array's INQUIRY data and how it names volumes and
// ports: the array-port id, the volume and bus texts of its messages, and the vendor form of
// PERSISTENT RESERVE OUT.
#include <gtest/gtest.h>

#include <cstring>

#include "mp_corv.h"

using namespace mp;

namespace {

// INQUIRY data of a path to array 000190300184 ("4D") through director 6, port 0.
struct Inquiry {
    u8 data[255] = {};
    Inquiry() {
        // Additional length counts the bytes after byte 4, so 0xFA covers all 255 bytes: 5 + 250.
        data[4] = 0xFA;
        std::memcpy(data + 8, "QEL     CORVANITE       ", 24);
        data[36] = '4';
        data[37] = 'D';
        data[76] = 0x00;
        // The serial's last ten digits, two to a byte.
        const u8 serial[] = {0x01, 0x90, 0x30, 0x01, 0x84};
        std::memcpy(data + 124, serial, sizeof serial);
        data[122] = 6;
        data[123] = 0;
    }
};

TEST(MpGetArrayPortId, PacksTheArrayTheDirectorAndThePort) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture; each edits a fresh
        // copy of the data.
        void (*change)(u8* data);
        int answer;
        u64 id;
    };
    // The id joins four serial bytes, the array digits, the director and a one-digit port:
    // 01903001, 4D, 19, 1 for director 25, port 1. The serial's fifth byte, 0x84, is left out.
    // Length 0x7B reaches byte 127, the last one used; 0x7A ends one short and is refused.
    const Case cases[] = {
        {"the port FA-7A", [](u8*) {}, 0, 0x019030014D060ull},
        {"director 25, port 1", [](u8* d) { d[122] = 25; d[123] = 1; }, 0, 0x019030014D191ull},
        {"lower-case digits", [](u8* d) { d[37] = 'd'; }, 0, 0x019030014D060ull},
        {"byte 76 leads", [](u8* d) { d[76] = 0x12; }, 0, 0x012019030014D060ull},
        {"additional length 0x7B", [](u8* d) { d[4] = 0x7B; }, 0, 0x019030014D060ull},
        {"additional length 0x7A", [](u8* d) { d[4] = 0x7A; }, 1, 0},
        {"not a direct-access device", [](u8* d) { d[0] = 0x05; }, 1, 0},
        {"another vendor", [](u8* d) { std::memcpy(d + 8, "OTHERCO ", 8); }, 1, 0},
        {"another product", [](u8* d) { d[24] = 'X'; }, 1, 0},
    };
    for (const Case& c : cases) {
        Inquiry inquiry;
        c.change(inquiry.data);
        u64 id = 0;
        EXPECT_EQ(MpGetArrayPortId(inquiry.data, &id), c.answer) << c.what;
        if (c.answer == 0) {
            EXPECT_EQ(id, c.id) << c.what;
        }
    }
}

TEST(MpCorvTexts, NameTheVolumeBySerialAndDeviceNumberAndTheBusByArrayAndPort) {
    MpVol vol{};
    // The first digit and the last three make the volume number, 1 and 123 giving 1123; the twelve
    // between are the serial.
    vol.volId = 0x1000190300184123ull;
    char text[MP_VOL_TEXT_SIZE];
    MpCorvVolText(&vol, text);
    EXPECT_STREQ(text, "Corv 000190300184 vol 1123");
    vol.volId = 0x0000190300184120ull;
    MpCorvVolText(&vol, text);
    EXPECT_STREQ(text, "Corv 000190300184 vol 0120");

    // The director's low digit plus one is the number and its high digit the letter: 0x19 gives
    // 10b. Port 1 then adds B.
    const struct {
        u64 arrayPortId;
        const char* array;
        const char* port;
    } buses[] = {
        {0x019030014D060ull, "Corv 00019030014d", "7aA"},
        {0x019030014D191ull, "Corv 00019030014d", "10bB"},
        {0, "Corv 000000000000", "1aA"},
    };
    for (const auto& b : buses) {
        MpBus bus{};
        bus.arrayPortId = b.arrayPortId;
        char array[MP_BUS_TEXT_SIZE];
        char port[MP_BUS_TEXT_SIZE];
        EXPECT_EQ(MpCorvBusPortText(&bus, array, port), 0);
        EXPECT_STREQ(array, b.array);
        EXPECT_STREQ(port, b.port);
    }
}

TEST(MpVendorPrOutCdb, CarriesTheActionAndTheKeyMostSignificantByteFirst) {
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    MpVendorPrOutCdb(MP_VENDOR_PR_RESERVE, 0x12345678, cdb);
    const u8 reserve[] = {0x5F, 0x1F, 0x04, 0x12, 0x34, 0x56, 0x78, 0, 0, 0};
    EXPECT_EQ(std::memcmp(cdb, reserve, sizeof reserve), 0);
    // Reuses the buffer, so the zeros expected below also show that the first key was overwritten.
    MpVendorPrOutCdb(MP_VENDOR_PR_RELEASE, 0, cdb);
    const u8 release[] = {0x5F, 0x02, 0x04, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(cdb, release, sizeof release), 0);
}

}  // namespace
