// The high-end array: INQUIRY bytes as the identity helpers decode them, its pages and those of
// the foreign disk beside it, the configuration-database LUN, readiness, and the vendor PERSISTENT RESERVE OUT
// form with its sense answers.
#include <cstdio>
#include <set>

#include "sim_test_support.h"

namespace {

// The keys of the two hosts. They must differ, because the reservation is granted by key and not
// by nexus.
constexpr u32 kKeyA = 0x1A2B3C4D, kKeyB = 0x55667788;

// Sends commands on the default network and wraps the vendor reservation form, whose key has 32
// bits, apart from the 64-bit keys of the standard form.
class SimCorvaniteTest : public SimNetworkTest {
protected:
    std::vector<u8> InquiryOf(u32 initiator, u32 port, u32 lun) {
        std::vector<u8> data(255);
        TorvTargetResult r = In(initiator, port, lun, Inquiry(), &data);
        EXPECT_TRUE(IsGood(r)) << Describe(r);
        // Cut to what the target sent, so tests can check the size of the answer as well as its
        // bytes.
        data.resize(r.BytesTransferred);
        return data;
    }
    TorvTargetResult Vendor(u32 initiator, u32 port, u32 lun, u8 action, u32 key) {
        return Run(initiator, port, lun, VendorPrOut(action, key));
    }
    // False means a reservation conflict, status 0x18, and nothing else. Any other failure, such
    // as a unit attention left pending, is recorded as an error and not mistaken for a blocked
    // path.
    bool Reads(u32 initiator, u32 port, u32 lun) {
        TorvTargetResult r;
        ReadBlock(initiator, port, lun, 0, &r);
        EXPECT_TRUE(IsGood(r) || HasStatus(r, 0x18)) << Describe(r);
        return IsGood(r);
    }
};

// The volume id as the base derives it from INQUIRY data: the serial's 12 BCD nibbles from
// byte 76 and bytes 124-128, and the device number's four hexadecimal digits at 132-135.
u64 DecodeVolumeId(const std::vector<u8>& inq) {
    // Serial 000190300184 is stored as the bytes 00 01 90 30 01 84, the first of them at 76 and
    // the rest at 124-128.
    u64 serial = inq[76];
    for (int i = 124; i <= 128; i++) serial = serial << 8 | inq[i];
    unsigned devnum = 0;
    std::sscanf(std::string(inq.begin() + 132, inq.begin() + 136).c_str(), "%4x", &devnum);
    // The device number's first digit goes to the top four bits, the serial to the middle 48 and
    // the last three digits to the low 12. Device 1123 of array 000190300184 gives
    // 0x1000190300184123.
    return (u64)(devnum >> 12) << 60 | serial << 12 | (devnum & 0xFFF);
}

// Prints the serial in two pieces because 48 bits do not fit one 32-bit %x: bits 32-59 give seven
// digits and bits 12-31 give five, here 0001903 and 00184. The volume is put together from the top
// digit and the low three.
std::string VolumeText(u64 volId) {
    char text[64];
    std::snprintf(text, sizeof text, "Corv %07x%05x vol %01x%03x", (unsigned)(volId >> 32 & 0xFFFFFFF),
                  (unsigned)(volId >> 12 & 0xFFFFF), (unsigned)(volId >> 60), (unsigned)(volId & 0xFFF));
    return text;
}

// Setting bit 0x20 folds upper case to lower, so 'D' and 'd' both give 13. There is no check; the
// caller must pass a hexadecimal digit.
int HexValue(u8 c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The array-port id as the multipath extension builds it.
u64 ArrayPortId(const std::vector<u8>& inq) {
    // Takes only the first ten serial digits, since byte 128 is left out. In the finished id the
    // serial is at bits 20-59, the two array digits at 12-19, byte 122 at 4-11 and byte 123 at
    // 0-3.
    u64 id = inq[76];
    for (int i = 124; i <= 127; i++) id = id << 8 | inq[i];
    id = id << 4 | (u64)HexValue(inq[36]);
    id = id << 4 | (u64)HexValue(inq[37]);
    id = id << 8 | inq[122];
    return id << 4 | inq[123];
}

// Reads the low 12 bits of the id: the low half of byte 122 plus one is the number, its high half
// the small letter, and byte 123 the capital. Bytes 0x19 and 1 give "10bB".
std::string PortText(u64 id) {
    char text[16];
    std::snprintf(text, sizeof text, "%d%c%c", (int)(id >> 4 & 0xF) + 1, (char)('a' + (id >> 8 & 0xF)),
                  (char)('A' + (id & 0xF)));
    return text;
}

TEST_F(SimCorvaniteTest, InquiryCarriesTheConfiguredVolumeIdOnEveryPath) {
    const char* expected[kVolumes] = {"Corv 000190300184 vol 0120", "Corv 000190300184 vol 0121",
                                      "Corv 000190300184 vol 0122", "Corv 000190300184 vol 1123"};
    const u64 devnums[kVolumes] = {0x0120, 0x0121, 0x0122, 0x1123};
    for (u32 lun = 0; lun < kVolumes; lun++) {
        for (u32 i : {kBus0, kBus1}) {
            for (u32 p : {kPortA, kPortB}) {
                std::vector<u8> inq = InquiryOf(i, p, lun);
                ASSERT_EQ(inq.size(), 255u);
                EXPECT_EQ(inq[0], 0);
                // The additional length counts the bytes after byte 4, so 0xFA, or 250, belongs to
                // an answer of 255 bytes.
                EXPECT_EQ(inq[4], 0xFA);
                EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "QEL     ");
                EXPECT_EQ(std::string(inq.begin() + 16, inq.begin() + 32), "CORVANITE       ");
                EXPECT_EQ(std::string(inq.begin() + 32, inq.begin() + 36), "5670");
                EXPECT_EQ(std::string(inq.begin() + 36, inq.begin() + 38), "4D");
                EXPECT_EQ(inq[108], 16);
                EXPECT_EQ(inq[109], 0) << "ready";
                u64 volId = DecodeVolumeId(inq);
                // The shift by 12 binds before the shift by 60, so just the first digit reaches
                // the top: 1 for device 1123 and 0 for the other three.
                EXPECT_EQ(volId, devnums[lun] >> 12 << 60 | 0x000190300184ull << 12 | (devnums[lun] & 0xFFF));
                EXPECT_EQ(VolumeText(volId), expected[lun]);
            }
        }
    }
}

TEST_F(SimCorvaniteTest, EachArrayPortHasItsOwnPortIdOnOneArray) {
    u64 a = ArrayPortId(InquiryOf(kBus0, kPortA, 0));
    // Bus, port and LUN all differ from the first reading, yet only the port may change the id.
    u64 b = ArrayPortId(InquiryOf(kBus1, kPortB, 2));
    EXPECT_EQ(PortText(a), "7aA");
    EXPECT_EQ(PortText(b), "10bB");
    // Shifting out 12 bits removes bytes 122 and 123, which describe the port, and leaves the
    // serial and the array digits.
    EXPECT_EQ(a >> 12, b >> 12) << "the array part is the same";
    EXPECT_EQ(a, ArrayPortId(InquiryOf(kBus1, kPortA, 3))) << "the port id belongs to the port, not the bus";
}

TEST_F(SimCorvaniteTest, TheConfigurationDatabaseAndTheForeignDiskIdentifyThemselves) {
    std::vector<u8> vcmdb = InquiryOf(kBus0, kPortA, kVcmdb);
    EXPECT_EQ(std::string(vcmdb.begin() + 16, vcmdb.begin() + 32), "CORVANITE-VCMDB ");
    EXPECT_EQ(std::string(vcmdb.begin() + 132, vcmdb.begin() + 136), "0010");
    std::vector<u8> foreign = InquiryOf(kBus0, kPortA, kForeign);
    ASSERT_EQ(foreign.size(), 36u);
    // The plain disk's answer is the short one: 31 bytes after byte 4 make 36.
    EXPECT_EQ(foreign[4], 31);
    EXPECT_EQ(std::string(foreign.begin() + 8, foreign.begin() + 16), "OTHERCO ");
    EXPECT_EQ(std::string(foreign.begin() + 16, foreign.begin() + 32), "PLAIN DISK      ");
    EXPECT_EQ(std::string(foreign.begin() + 32, foreign.begin() + 36), "0100");
    // INQUIRY needed no draining, but a reservation command would report the pending attention
    // instead of the refusal tested here.
    DrainUnitAttentions(kBus0, kPortA, kForeign);
    EXPECT_TRUE(HasSense(Vendor(kBus0, kPortA, kForeign, 0x00, kKeyA), 5, 0x1A, 0))
        << "the plain disk knows only the standard form";
}

TEST_F(SimCorvaniteTest, AShortAllocationGetsThePrefix) {
    std::vector<u8> data(96);
    TorvTargetResult r = In(kBus0, kPortA, 0, Inquiry(96), &data);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.BytesTransferred, 96u);
    // The length byte still describes the full answer, not the 96 bytes delivered, so a host can
    // tell that it was cut.
    EXPECT_EQ(data[4], 0xFA);
}

// One identification descriptor with its header fields unpacked. Association 0 names the logical
// unit and 1 the port.
struct Designator {
    u8 CodeSet, Association, Type;
    std::vector<u8> Id;
};

// The designation descriptors of a device identification page, checked against its length.
std::vector<Designator> Designators(const std::vector<u8>& page, u32 bytes) {
    std::vector<Designator> list;
    // The page length leaves out the 4-byte page header. Comparing the sum with the bytes
    // transferred shows that the page arrived whole.
    u32 end = 4 + ((u32)page[2] << 8 | page[3]);
    EXPECT_EQ(end, bytes);
    // A descriptor is a 4-byte header followed by the number of bytes given in its fourth byte, so
    // the step depends on the descriptor being read.
    for (u32 at = 4; at + 4 <= end; at += 4 + page[at + 3]) {
        EXPECT_LE(at + 4 + page[at + 3], end);
        list.push_back({(u8)(page[at] & 0x0F), (u8)(page[at + 1] >> 4 & 3), (u8)(page[at + 1] & 0x0F),
                        std::vector<u8>(page.begin() + at + 4, page.begin() + at + 4 + page[at + 3])});
    }
    return list;
}

// Reads n bytes as a big-endian number. More than 8 would push the first ones out of the result.
u64 Big(const std::vector<u8>& bytes, size_t at, size_t n) {
    u64 v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | bytes[at + i];
    return v;
}

TEST_F(SimCorvaniteTest, TheSupportedPagesListExactlyThePagesEachLunAnswers) {
    // Indexed by LUN: the four volumes, the configuration database, then the plain disk, which has
    // no page 0x80.
    const std::vector<u8> expected[] = {{0x00, 0x80, 0x83}, {0x00, 0x80, 0x83}, {0x00, 0x80, 0x83},
                                        {0x00, 0x80, 0x83}, {0x00, 0x80, 0x83}, {0x00, 0x83}};
    for (u32 lun = 0; lun <= kForeign; lun++) {
        std::vector<u8> page(255);
        TorvTargetResult r = In(kBus0, kPortA, lun, Inquiry(255, true, 0x00), &page);
        ASSERT_TRUE(IsGood(r)) << Describe(r);
        EXPECT_EQ(page[1], 0x00);
        // Copied out now, because the probing loop below reuses the page buffer.
        std::vector<u8> listed(page.begin() + 4, page.begin() + 4 + page[3]);
        EXPECT_EQ(r.BytesTransferred, 4u + page[3]);
        EXPECT_EQ(listed, expected[lun]) << "LUN " << lun;
        std::vector<u8> answered;
        // Tries all 256 page codes, so the check works both ways: a listed page must answer, and
        // an unlisted one must be refused. The codes are collected in ascending order, the order
        // the list must have too.
        for (u32 code = 0; code < 256; code++) {
            r = In(kBus0, kPortA, lun, Inquiry(255, true, (u8)code), &page);
            if (IsGood(r)) {
                answered.push_back((u8)code);
                EXPECT_EQ(page[1], code);
            } else {
                EXPECT_TRUE(HasSense(r, 5, 0x24, 0)) << code;
            }
        }
        EXPECT_EQ(answered, listed) << "LUN " << lun;
    }
    std::vector<u8> page(255);
    TorvTargetResult r = In(kBus0, kPortA, 1, Inquiry(255, true, 0x80), &page);
    ASSERT_TRUE(IsGood(r));
    // The twelve digits of the array serial followed by the volume's four-digit device number.
    EXPECT_EQ(std::string(page.begin() + 4, page.begin() + 20), "0001903001840121");
    EXPECT_TRUE(HasSense(In(kBus0, kPortA, 1, Inquiry(255, false, 0x80), &page), 5, 0x24, 0)) << "no EVPD";
}

TEST_F(SimCorvaniteTest, DeviceIdentificationNamesTheLunAndThePortItCameThrough) {
    const u64 targetIds[] = {0x5000097300B40018ull, 0x5000097300B40059ull};
    // Collects one name per LUN; since a set drops duplicates, its final size proves that the
    // names are distinct.
    std::set<std::vector<u8>> names;
    for (u32 lun = 0; lun <= kForeign; lun++) {
        std::vector<u8> first;
        for (u32 port : {kPortA, kPortB}) {
            std::vector<u8> page(255);
            TorvTargetResult r = In(kBus1, port, lun, Inquiry(255, true, 0x83), &page);
            ASSERT_TRUE(IsGood(r)) << Describe(r);
            EXPECT_EQ(page[1], 0x83);
            std::vector<Designator> d = Designators(page, r.BytesTransferred);
            ASSERT_EQ(d.size(), 3u);
            EXPECT_EQ(d[0].Association, 0) << "the logical unit";
            if (lun == kForeign) {
                EXPECT_EQ(d[0].CodeSet, 2);
                EXPECT_EQ(d[0].Type, 1) << "T10 vendor id";
                EXPECT_EQ(std::string(d[0].Id.begin(), d[0].Id.end()), "OTHERCO PLAIN DISK      A0-L5");
            } else {
                EXPECT_EQ(d[0].CodeSet, 1);
                EXPECT_EQ(d[0].Type, 3) << "NAA";
                ASSERT_EQ(d[0].Id.size(), 16u);
                // The low part holds the model, 16, as 0x10. The serial digits fill the next six
                // bytes and the device number the last two.
                EXPECT_EQ(Big(d[0].Id, 0, 8), 0x6000973000000010ull) << "NAA 6, company id, model";
                EXPECT_EQ(Big(d[0].Id, 8, 6), 0x000190300184ull) << "the serial's digits";
            }
            // Port A comes first in the loop, so its name is kept here before port B's is compared
            // with it.
            if (port == kPortA) first = d[0].Id;
            EXPECT_EQ(d[0].Id, first) << "the same name on every port";
            EXPECT_EQ(d[1].Association, 1);
            EXPECT_EQ(d[1].Type, 3);
            // The port number is used as an index here and, plus one, as the relative port, which
            // starts at 1.
            EXPECT_EQ(Big(d[1].Id, 0, 8), targetIds[port]) << "the port's name";
            EXPECT_EQ(d[2].Association, 1);
            EXPECT_EQ(d[2].Type, 4);
            EXPECT_EQ(Big(d[2].Id, 0, 4), port + 1) << "the relative port";
        }
        names.insert(first);
    }
    EXPECT_EQ(names.size(), (size_t)kForeign + 1) << "every LUN has its own name";
    std::vector<u8> page(255);
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 3, Inquiry(255, true, 0x83), &page)));
    // Skips the page header, the descriptor header and 14 bytes of the name, leaving the last two
    // of its 16.
    EXPECT_EQ(Big(page, 4 + 4 + 14, 2), 0x1123u) << "the device number closes the volume's name";
    TorvTargetResult r = In(kBus0, kPortA, 3, Inquiry(10, true, 0x83), &page);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.BytesTransferred, 10u) << "a short allocation gets the prefix";
}

// Byte 109 shows the state to a host that only sends INQUIRY, while media commands fail with
// qualifier 0x03, not the 0x02 of a stopped unit. Reading the capacity still works.
TEST_F(SimCorvaniteTest, ANotReadyVolumeSaysSoInByte109AndToMediaAccess) {
    DrainUnitAttentions(kBus0, kPortA, 2);
    ASSERT_EQ(SimSetLunReady(net, kCorv, 2, 0), 0);
    EXPECT_EQ(InquiryOf(kBus0, kPortA, 2)[109], 0x20);
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 2, Tur()), 2, 0x04, 0x03));
    TorvTargetResult r;
    ReadBlock(kBus0, kPortA, 2, 0, &r);
    EXPECT_TRUE(HasSense(r, 2, 0x04, 0x03));
    EXPECT_TRUE(HasSense(WriteBlock(kBus0, kPortA, 2, 0, Pattern(1, 512)), 2, 0x04, 0x03));
    std::vector<u8> cap(8);
    EXPECT_TRUE(IsGood(In(kBus0, kPortA, 2, ReadCapacity10(), &cap)));
    ASSERT_EQ(SimSetLunReady(net, kCorv, 2, 1), 0);
    EXPECT_EQ(InquiryOf(kBus0, kPortA, 2)[109], 0);
    // Good at the first try: becoming ready again leaves no unit attention for this nexus.
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 2, Tur())));
}

// In the vendor form action 0x00 registers a key, 0x1F reserves with it and 0x02 releases. The
// reservation belongs to the key, so port B of bus 0 gets in although port A made it.
TEST_F(SimCorvaniteTest, AReservationByKeyAdmitsThePathsRegisteredWithIt) {
    const u32 lun = 1;
    for (u32 i : {kBus0, kBus1})
        for (u32 p : {kPortA, kPortB}) DrainUnitAttentions(i, p, lun);
    // Host A is bus 0 on both ports; host B is bus 1.
    for (u32 p : {kPortA, kPortB}) {
        ASSERT_TRUE(IsGood(Vendor(kBus0, p, lun, 0x00, kKeyA)));
        ASSERT_TRUE(IsGood(Vendor(kBus1, p, lun, 0x00, kKeyB)));
    }
    ASSERT_TRUE(IsGood(Vendor(kBus0, kPortA, lun, 0x1F, kKeyA)));
    EXPECT_TRUE(Reads(kBus0, kPortA, lun));
    EXPECT_TRUE(Reads(kBus0, kPortB, lun)) << "every path registered with the key";
    EXPECT_TRUE(IsGood(WriteBlock(kBus0, kPortB, lun, 3, Pattern(4, 512))));
    for (u32 p : {kPortA, kPortB}) {
        EXPECT_FALSE(Reads(kBus1, p, lun));
        EXPECT_TRUE(HasStatus(WriteBlock(kBus1, p, lun, 3, Pattern(5, 512)), 0x18));
        // TEST UNIT READY and INQUIRY are still answered on a path that is shut out; reads and
        // writes are what the reservation stops.
        EXPECT_TRUE(IsGood(Run(kBus1, p, lun, Tur())));
        EXPECT_EQ(InquiryOf(kBus1, p, lun).size(), 255u);
        EXPECT_TRUE(HasStatus(Vendor(kBus1, p, lun, 0x1F, kKeyB), 0x18)) << "the LUN is held";
        EXPECT_TRUE(HasStatus(Vendor(kBus1, p, lun, 0x02, 0), 0x18)) << "only the holder releases";
        EXPECT_TRUE(IsGood(Vendor(kBus1, p, lun, 0x00, kKeyB))) << "registration is always admitted";
    }
    DrainUnitAttentions(kBus1, kPortA, 0);
    EXPECT_TRUE(Reads(kBus1, kPortA, 0)) << "another LUN is not held";

    // Released through port B though reserved through port A, since both paths registered the same
    // key.
    ASSERT_TRUE(IsGood(Vendor(kBus0, kPortB, lun, 0x02, 0)));
    EXPECT_TRUE(Reads(kBus1, kPortA, lun));
    ASSERT_TRUE(IsGood(Vendor(kBus1, kPortB, lun, 0x1F, kKeyB)));
    EXPECT_FALSE(Reads(kBus0, kPortA, lun));
    // Bus 1 holds the reservation at this point, but it registered kKeyB, so offering kKeyA is a
    // conflict even for the holder.
    EXPECT_TRUE(HasStatus(Vendor(kBus1, kPortA, lun, 0x1F, kKeyA), 0x18)) << "a key the nexus is not registered with";
}

TEST_F(SimCorvaniteTest, ALunResetEndsTheReservationByKeyAndItsRegistrations) {
    DrainUnitAttentions(kBus0, kPortA, 0);
    DrainUnitAttentions(kBus1, kPortA, 0);
    ASSERT_TRUE(IsGood(Vendor(kBus0, kPortA, 0, 0x00, kKeyA)));
    ASSERT_TRUE(IsGood(Vendor(kBus0, kPortA, 0, 0x1F, kKeyA)));
    EXPECT_FALSE(Reads(kBus1, kPortA, 0));
    ASSERT_EQ(SimResetLun(net, kCorv, 0), 0);
    // The reset may leave new attentions pending, and Reads would record one as an error.
    DrainUnitAttentions(kBus0, kPortA, 0);
    DrainUnitAttentions(kBus1, kPortA, 0);
    EXPECT_TRUE(Reads(kBus1, kPortA, 0));
    // The conflict shows that the registration went along with the reservation, since the same
    // command with the same key succeeded before the reset.
    EXPECT_TRUE(HasStatus(Vendor(kBus0, kPortA, 0, 0x1F, kKeyA), 0x18)) << "the key form must be registered again";
}

TEST_F(SimCorvaniteTest, RegistrationSenseAnswers) {
    const u32 lun = 3;
    const u64 hostKey = 0x0000000012345678ull;
    // Action 0x06, register and ignore the existing key, with bit 0x40 added to mark it as a
    // replay.
    Cdb replay = PrOut(0x46);
    DrainUnitAttentions(kBus0, kPortA, lun);
    DrainUnitAttentions(kBus1, kPortA, lun);
    EXPECT_TRUE(HasSense(Vendor(kBus0, kPortA, lun, 0x00, 0), 5, 0x80, 0x22)) << "a zero key";
    EXPECT_TRUE(HasSense(Vendor(kBus0, kPortA, lun, 0x1F, 0), 5, 0x80, 0x22));
    // The same replay gets two refusals in this test: qualifier 0x20 here, which registering the
    // key form cures, and 0x21 further down, once another host has removed the key.
    EXPECT_TRUE(HasSense(Out(kBus0, kPortA, lun, replay, PrList(0, hostKey)), 5, 0x80, 0x20))
        << "a replay before the key form is transient";
    ASSERT_TRUE(IsGood(Vendor(kBus0, kPortA, lun, 0x00, kKeyA)));
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, lun, replay, PrList(0, hostKey))));

    std::vector<u8> keys(64);
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, lun, PrIn(0), &keys)));
    // The list length of 8 bytes means exactly one key. It occupies bytes 8-15, so byte 15 is the
    // low byte of hostKey, 0x78.
    EXPECT_EQ(keys[7], 8);
    EXPECT_EQ(keys[15], 0x78);

    // Another host takes the key away; replaying it now is refused for good.
    ASSERT_TRUE(IsGood(Out(kBus1, kPortA, lun, PrOut(0x00), PrList(0, 0x99))));
    // Bus 1 had to register 0x99 first; it now preempts with that key and names hostKey as the one
    // to remove.
    ASSERT_TRUE(IsGood(Out(kBus1, kPortA, lun, PrOut(0x04, 0x03), PrList(0x99, hostKey))));
    DrainUnitAttentions(kBus0, kPortA, lun);
    EXPECT_TRUE(HasSense(Out(kBus0, kPortA, lun, replay, PrList(0, hostKey)), 5, 0x80, 0x21));
    // The host registering its key afresh is its own decision, and is taken.
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, lun, PrOut(0x06), PrList(0, hostKey))));
    EXPECT_TRUE(IsGood(Out(kBus0, kPortA, lun, replay, PrList(0, hostKey))));
}

TEST_F(SimCorvaniteTest, TheStandardFormTakesTheHostsMarkerBits) {
    DrainUnitAttentions(kBus0, kPortA, 2);
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, 2, PrOut(0x00), PrList(0, 0x42))));
    // Unregistration with bit 0x20 set in byte 1.
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, 2, PrOut(0x20), PrList(0x42, 0))));
    std::vector<u8> keys(64);
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 2, PrIn(0), &keys)));
    // A list length of zero: no key is left registered.
    EXPECT_EQ(keys[7], 0);
    Cdb longVendor = VendorPrOut(0x00, kKeyA);
    // The opcode takes a ten-byte CDB, and the vendor form is held to that length too.
    longVendor.resize(12, 0);
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 2, longVendor), 5, 0x24, 0));
}

}  // namespace
