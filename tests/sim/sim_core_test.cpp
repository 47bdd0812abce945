// The target core: the block store seen through every path, the READ/WRITE forms, the opcode
// table's CDB checks, and the commands about the LUN itself.
#include "sim_test_support.h"

namespace {

// Goes through the path's own function table and context instead of the fixture's initiator and
// port helpers, so the test exercises exactly what the path list hands out. The length passed must
// match the buffer behind data.
TorvTargetResult Execute(const SimPathInfo& path, const Cdb& cdb, void* data, u32 length, u32 direction) {
    TorvTargetResult r;
    path.Ops->Execute(path.Context, cdb.data(), (u32)cdb.size(), data, length, direction, &r);
    return r;
}

// Every nexus starts with a pending unit attention that would be reported in place of the first
// command's real result. Draining it on all buses, ports and LUNs lets each test read the first
// status as its own.
class SimCoreTest : public SimNetworkTest {
protected:
    void SetUp() override {
        SimNetworkTest::SetUp();
        // kForeign is the highest LUN number and is included: 2 buses, 2 ports and 6 LUNs make 24
        // drained nexuses.
        for (u32 i : {kBus0, kBus1})
            for (u32 p : {kPortA, kPortB})
                for (u32 l = 0; l <= kForeign; l++) DrainUnitAttentions(i, p, l);
    }
};

TEST_F(SimCoreTest, DataWrittenOnOnePathReadsBackOnEveryPathOfItsLunOnly) {
    std::vector<SimPathInfo> paths = SimListPaths(net);
    const u32 lba = 77;
    // Each LUN is written through a different path: bus and port vary with the LUN.
    for (u32 lun = 0; lun <= kForeign; lun++) {
        for (const SimPathInfo& p : paths) {
            // Picks one path per LUN: LUN 0 goes by bus 0 port 0, LUN 1 by bus 1 port 0, LUN 2 by
            // bus 0 port 1, LUN 3 by bus 1 port 1, and LUN 4 starts the round again.
            if (p.Lun != lun || p.Initiator != lun % 2 || p.Port != (lun / 2) % 2) continue;
            std::vector<u8> data = Pattern(lun, 512);
            ASSERT_TRUE(IsGood(Execute(p, Rw10(true, lba, 1), data.data(), 512, TORV_TARGET_DATA_OUT)));
        }
    }
    for (const SimPathInfo& p : paths) {
        // The 0xEE fill keeps a read that reports success but moves no data from passing. The
        // second read reuses the buffer, which by then holds the pattern, so its zeros must come
        // from the target as well.
        std::vector<u8> data(512, 0xEE);
        ASSERT_TRUE(IsGood(Execute(p, Rw10(false, lba, 1), data.data(), 512, TORV_TARGET_DATA_IN))) << p.Name;
        EXPECT_EQ(data, Pattern(p.Lun, 512)) << p.Name;
        ASSERT_TRUE(IsGood(Execute(p, Rw10(false, lba + 1, 1), data.data(), 512, TORV_TARGET_DATA_IN)));
        EXPECT_EQ(data, std::vector<u8>(512, 0)) << p.Name << ": an unwritten block reads as zero";
    }
}

// Gives the four CDB sizes one builder signature so that writes and reads can be crossed in a
// loop; the name serves only the failure messages.
struct RwForm {
    const char* Name;
    Cdb (*Build)(bool write, u64 lba, u32 blocks);
};

// The count has one byte, so 256 blocks would be encoded as 0. The LBA field of this form is 21
// bits wide and the upper bits are not masked here, so callers must stay below 2097152.
Cdb Rw6(bool write, u64 lba, u32 blocks) {
    return {(u8)(write ? 0x0A : 0x08), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, (u8)blocks, 0};
}
// Adapts Rw10 to the common signature; the LBA is cut to 32 bits and the count to 16.
Cdb Rw10Form(bool write, u64 lba, u32 blocks) { return Rw10(write, (u32)lba, (u16)blocks); }
// Big-endian LBA in bytes 2-5 and count in bytes 6-9. An LBA above 32 bits would silently lose its
// upper part.
Cdb Rw12(bool write, u64 lba, u32 blocks) {
    return {(u8)(write ? 0xAA : 0xA8), 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba,
            (u8)(blocks >> 24), (u8)(blocks >> 16), (u8)(blocks >> 8), (u8)blocks, 0, 0};
}
// The one form with a 64-bit LBA, in bytes 2-9, with the count in bytes 10-13. For LBA 1 << 40 the
// shift is 40 at i = 2, so only byte 4 is set to 1.
Cdb Rw16(bool write, u64 lba, u32 blocks) {
    Cdb c(16, 0);
    c[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; i++) c[2 + i] = (u8)(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) c[10 + i] = (u8)(blocks >> (24 - 8 * i));
    return c;
}

const RwForm kForms[] = {{"6", Rw6}, {"10", Rw10Form}, {"12", Rw12}, {"16", Rw16}};

// Crosses four write forms with four read forms, 16 pairs, writing by one bus and port and reading
// by the other.
TEST_F(SimCoreTest, EveryWriteFormReadsBackThroughEveryReadForm) {
    u32 seed = 0;
    for (const RwForm& w : kForms) {
        for (const RwForm& r : kForms) {
            // Uses the seed before the next line increments it. The 16 pairs start at LBA 1000,
            // 1008 and so on up to 1120; three blocks at a stride of eight never overlap, so no
            // pair can pass on data left by an earlier one.
            u64 lba = 1000 + 8 * seed;
            std::vector<u8> data = Pattern(seed++, 3 * 512);
            ASSERT_TRUE(IsGood(Out(kBus0, kPortA, 1, w.Build(true, lba, 3), data))) << "WRITE(" << w.Name << ")";
            std::vector<u8> back(3 * 512);
            TorvTargetResult res = In(kBus1, kPortB, 1, r.Build(false, lba, 3), &back);
            ASSERT_TRUE(IsGood(res)) << "READ(" << r.Name << ") " << Describe(res);
            EXPECT_EQ(res.BytesTransferred, 3u * 512);
            EXPECT_EQ(back, data) << "WRITE(" << w.Name << ") then READ(" << r.Name << ")";
        }
    }
}

// With runs of 8 blocks the write covers LBAs 5-7, 8-15, 16-23 and 24-25, which is 3 + 8 + 8 + 2 =
// 21.
TEST_F(SimCoreTest, ATransferOverManyRunsOfBlocksKeepsEveryBlockInItsPlace) {
    // 21 blocks from LBA 5: a part of a run, two whole runs and a part of a fourth; one block
    // of zeros among them.
    std::vector<u8> data = Pattern(7, 21 * 512);
    // Block 5 of the data lands on LBA 10, inside the first whole run, so a zero block has nonzero
    // neighbours on both sides.
    std::fill(data.begin() + 5 * 512, data.begin() + 6 * 512, 0);
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, 2, Rw10(true, 5, 21), data)));
    // Reading LBAs 0-31 also covers the 5 blocks before the write and the 6 after it, which must
    // still be zero. The 0xEE fill shows any block that the read leaves untouched.
    std::vector<u8> back(32 * 512, 0xEE);
    ASSERT_TRUE(IsGood(In(kBus1, kPortB, 2, Rw10(false, 0, 32), &back)));
    std::vector<u8> expected(32 * 512, 0);
    std::copy(data.begin(), data.end(), expected.begin() + 5 * 512);
    EXPECT_EQ(back, expected);

    // Blocks a whole round of runs apart share a lock, never a place.
    ASSERT_TRUE(IsGood(WriteBlock(kBus0, kPortA, 2, 128, Pattern(8, 512))));
    // LBA 128 lies 16 runs after LBA 0. LBA 0 has not been written, so the pattern showing up here
    // would mean the two runs had been mixed up.
    EXPECT_EQ(ReadBlock(kBus0, kPortA, 2, 0), std::vector<u8>(512, 0));
    EXPECT_EQ(ReadBlock(kBus0, kPortA, 2, 128), Pattern(8, 512));

    // Zeros written over stored data must replace it, not be skipped as if the blocks were already
    // empty.
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, 2, Rw10(true, 5, 21), std::vector<u8>(21 * 512, 0))));
    back.assign(32 * 512, 0xEE);
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 2, Rw10(false, 0, 32), &back)));
    EXPECT_EQ(back, std::vector<u8>(32 * 512, 0)) << "zeros written over the blocks";
}

// A count byte of 0 in READ(6) asks for 256 blocks, 131072 bytes, while a zero count in READ(10)
// is a successful command that moves nothing.
TEST_F(SimCoreTest, ZeroLengthMeans256BlocksOnlyInTheSixByteForm) {
    std::vector<u8> big(256 * 512);
    TorvTargetResult r = In(kBus0, kPortA, 0, Rw6(false, 0, 0), &big);
    ASSERT_TRUE(IsGood(r)) << Describe(r);
    EXPECT_EQ(r.BytesTransferred, 256u * 512);
    r = In(kBus0, kPortA, 0, Rw10(false, 0, 0), &big);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.BytesTransferred, 0u);
}

TEST_F(SimCoreTest, TransfersOutsideTheLunOrTheBufferAreRefused) {
    const u32 last = 2097152 - 1;  // LUN 0's last block
    // Asc 0 marks the case that must succeed; the others expect sense key 5 with this code and
    // qualifier 0. The last block is the good side of the boundary, and "past the end" starts on
    // that same block but runs one over. The short buffer is a single byte under the 1024 that two
    // blocks need.
    struct Case {
        const char* Name;
        Cdb C;
        u32 Buffer;
        u32 Direction;
        u8 Asc;
    } cases[] = {
        {"last block", Rw10(false, last, 1), 512, TORV_TARGET_DATA_IN, 0},
        {"past the end", Rw10(false, last, 2), 1024, TORV_TARGET_DATA_IN, 0x21},
        {"write past the end", Rw10(true, last + 1, 1), 512, TORV_TARGET_DATA_OUT, 0x21},
        {"LBA beyond 32 bits", Rw16(false, 1ull << 40, 1), 512, TORV_TARGET_DATA_IN, 0x21},
        {"short buffer", Rw10(false, 0, 2), 1023, TORV_TARGET_DATA_IN, 0x24},
        {"write with a read buffer", Rw10(true, 0, 1), 512, TORV_TARGET_DATA_IN, 0x24},
        {"protection information asked", Cdb{0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, 512, TORV_TARGET_DATA_IN, 0x24},
    };
    for (const Case& c : cases) {
        std::vector<u8> buffer(c.Buffer);
        TorvTargetResult r = Run(kBus0, kPortA, 0, c.C, buffer.data(), c.Buffer, c.Direction);
        if (c.Asc == 0)
            EXPECT_TRUE(IsGood(r)) << c.Name << ": " << Describe(r);
        else
            EXPECT_TRUE(HasSense(r, 5, c.Asc, 0)) << c.Name;
    }
}

// READ CAPACITY returns the address of the last block, not the number of blocks, hence Blocks - 1
// in both forms.
TEST_F(SimCoreTest, ReadCapacityReportsTheConfiguredSize) {
    struct Case {
        u32 Lun;
        u64 Blocks;
    } cases[] = {{0, 2097152}, {2, 4194304}, {kVcmdb, 6144}, {kForeign, 1048576}};
    for (const Case& c : cases) {
        std::vector<u8> cap10(8), cap16(32);
        ASSERT_TRUE(IsGood(In(kBus0, kPortA, c.Lun, ReadCapacity10(), &cap10)));
        // For 2097152 blocks the bytes are 00 1F FF FF. The shifts are done in int, which holds as
        // long as the last LBA stays below 2^31.
        EXPECT_EQ((u64)(cap10[0] << 24 | cap10[1] << 16 | cap10[2] << 8 | cap10[3]), c.Blocks - 1);
        EXPECT_EQ(cap10[6] << 8 | cap10[7], 512);
        // READ CAPACITY(16) is service action 0x10 of opcode 0x9E; byte 13 is the low byte of the
        // allocation length.
        Cdb rc16(16, 0);
        rc16[0] = 0x9E;
        rc16[1] = 0x10;
        rc16[13] = 32;
        ASSERT_TRUE(IsGood(In(kBus0, kPortA, c.Lun, rc16, &cap16)));
        u64 last = 0;
        for (int i = 0; i < 8; i++) last = last << 8 | cap16[i];
        EXPECT_EQ(last, c.Blocks - 1);
    }
    Cdb badLba = ReadCapacity10();
    badLba[5] = 1;  // an LBA without PMI
    std::vector<u8> cap(8);
    EXPECT_TRUE(HasSense(In(kBus0, kPortA, 0, badLba, &cap), 5, 0x24, 0));
}

// Every opcode of the core table, at its CDB length.
struct TableRow {
    u8 Opcode;
    // Placed in CDB byte 1 as it is. Zero serves both for opcodes without a service action and for
    // action 0 itself.
    u8 ServiceAction;
    u32 Length;
};
const TableRow kRows[] = {
    {0x00, 0, 6},  {0x03, 0, 6},  {0x08, 0, 6},  {0x0A, 0, 6},  {0x12, 0, 6},  {0x15, 0, 6},  {0x16, 0, 6},
    {0x17, 0, 6},  {0x1A, 0, 6},  {0x1B, 0, 6},  {0x25, 0, 10}, {0x28, 0, 10}, {0x2A, 0, 10}, {0x55, 0, 10},
    {0x56, 0, 10}, {0x57, 0, 10}, {0x5A, 0, 10}, {0x5E, 0, 10}, {0x5E, 1, 10}, {0x5F, 0, 10}, {0x5F, 1, 10},
    {0x5F, 2, 10}, {0x5F, 3, 10}, {0x5F, 4, 10}, {0x5F, 6, 10}, {0x88, 0, 16}, {0x8A, 0, 16}, {0x9E, 0x10, 16},
    {0xA0, 0, 12}, {0xA8, 0, 12}, {0xAA, 0, 12},
};

TEST_F(SimCoreTest, ACdbOfTheWrongLengthIsRefusedBeforeAnyHandlerRuns) {
    for (const TableRow& row : kRows) {
        // One byte short, one byte long, and another standard size: a 6-byte opcode is tried at 5,
        // 7 and 16, a 16-byte one at 15, 17 and 12.
        for (u32 length : {row.Length - 1, row.Length + 1, 16u == row.Length ? 12u : 16u}) {
            Cdb cdb(length, 0);
            cdb[0] = row.Opcode;
            cdb[1] = row.ServiceAction;
            // The shortest CDB here has 5 bytes, so this index is at least 3 and never overwrites
            // the opcode or the service action.
            cdb[length - 2] = 1;  // a nonzero transfer length where the writes keep it
            std::vector<u8> data = Pattern(row.Opcode, 512);
            // The nonzero pattern goes out as write data, so a write that slipped through would
            // show in the blocks read after the loop.
            TorvTargetResult r = Run(kBus0, kPortA, 2, cdb, data.data(), 512, TORV_TARGET_DATA_OUT);
            EXPECT_TRUE(HasSense(r, 5, 0x24, 0)) << "opcode 0x" << std::hex << (int)row.Opcode << " length " << std::dec
                                                 << length;
        }
    }
    // No write ran: the LUN is still all zero where the malformed writes pointed.
    for (u32 lba : {0u, 1u, 256u, 65536u})
        EXPECT_EQ(ReadBlock(kBus0, kPortA, 2, lba), std::vector<u8>(512, 0)) << lba;
}

// An opcode absent from the table gives 0x20, and so does an empty CDB, which has no opcode at
// all. A known opcode with an unknown service action gives 0x24 instead.
TEST_F(SimCoreTest, UnknownOpcodesAndServiceActionsAreIllegalRequests) {
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, Cdb{0xC7, 0, 0, 0, 0, 0}), 5, 0x20, 0));
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, Cdb{}), 5, 0x20, 0));
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, PrIn(5)), 5, 0x24, 0));
    Cdb rc16(16, 0);
    rc16[0] = 0x9E;
    rc16[1] = 0x11;
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 0, rc16), 5, 0x24, 0));
}

// The new initiator still has its power-on attention pending. The ten-byte TEST UNIT READY is
// refused for its length without using that attention up, so the next well-formed command reports
// it.
TEST_F(SimCoreTest, ALengthCheckComesBeforeTheFirstUnitAttention) {
    u32 other = SimAddInitiator(net, "other");
    EXPECT_TRUE(HasSense(Run(other, kPortA, 0, Cdb{0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 5, 0x24, 0));
    EXPECT_TRUE(HasSense(Run(other, kPortA, 0, Tur()), 6, 0x29, 0));
}

TEST_F(SimCoreTest, ReportLunsListsEveryLunOfTheArray) {
    std::vector<u8> data(256);
    // The allocation length is big-endian in bytes 6-9, so the 1 in byte 8 asks for 256 bytes.
    Cdb cdb{0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    TorvTargetResult r = In(kBus0, kPortB, kForeign, cdb, &data);
    ASSERT_TRUE(IsGood(r));
    // An 8-byte header and six 8-byte entries make 56 bytes; the length field in the header counts
    // only the 48 bytes of entries.
    EXPECT_EQ(r.BytesTransferred, 8u + 6 * 8);
    EXPECT_EQ(data[3], 6 * 8);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(data[8 + 8 * i + 1], i);
    cdb[9] = 8;  // too small for even the header and one LUN
    cdb[8] = 0;
    EXPECT_TRUE(HasSense(In(kBus0, kPortB, kForeign, cdb, &data), 5, 0x24, 0));
}

TEST_F(SimCoreTest, AStoppedUnitIsNotReadyForMediaAccessUntilStarted) {
    // Bit 0 of byte 4 is the start bit. The last check of this test sets the upper half of that
    // byte as well, which asks for a power condition and is refused.
    Cdb stop{0x1B, 0, 0, 0, 0x00, 0}, start{0x1B, 0, 0, 0, 0x01, 0};
    ASSERT_TRUE(IsGood(Run(kBus0, kPortA, 3, stop)));
    // Sent by the other bus and port: stopping affects the LUN, not just the nexus that sent the
    // command.
    EXPECT_TRUE(HasSense(Run(kBus1, kPortB, 3, Tur()), 2, 0x04, 0x02));
    TorvTargetResult r;
    ReadBlock(kBus0, kPortA, 3, 0, &r);
    EXPECT_TRUE(HasSense(r, 2, 0x04, 0x02));
    std::vector<u8> sense(18);
    // REQUEST SENSE itself succeeds and carries the not-ready state as data, with the key in byte
    // 2 and the code in byte 12. INQUIRY is likewise answered while the unit is stopped.
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 3, RequestSense(), &sense)));
    EXPECT_EQ(sense[2], 2);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_TRUE(IsGood(In(kBus0, kPortA, 3, Inquiry(), &sense)));
    ASSERT_TRUE(IsGood(Run(kBus0, kPortA, 3, start)));
    EXPECT_TRUE(IsGood(Run(kBus1, kPortB, 3, Tur())));
    EXPECT_TRUE(HasSense(Run(kBus0, kPortA, 3, Cdb{0x1B, 0, 0, 0, 0x11, 0}), 5, 0x24, 0)) << "power condition";
}

// The page must fit in 6 bits, because control takes the top two bits of the same byte: page 0x08
// with control 3 gives 0xC8. Setting dbd leaves out the block descriptor.
Cdb ModeSense6(u8 page, u8 control = 0, bool dbd = false) {
    return {0x1A, (u8)(dbd ? 0x08 : 0), (u8)(control << 6 | page), 0, 255, 0};
}

TEST_F(SimCoreTest, ModeSenseGivesThePersonalitysPagesWithHeaderAndBlockDescriptor) {
    std::vector<u8> data(255);
    TorvTargetResult r = In(kBus0, kPortA, 0, ModeSense6(0x3F), &data);
    ASSERT_TRUE(IsGood(r));
    // Header 4, descriptor 8, caching 20, control 12.
    EXPECT_EQ(r.BytesTransferred, 4u + 8 + 20 + 12);
    // The length byte does not count itself: 44 bytes are returned and the field says 43.
    EXPECT_EQ(data[0], r.BytesTransferred - 1);
    EXPECT_EQ(data[3], 8);
    EXPECT_EQ(data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7], 2097152);
    EXPECT_EQ(data[10] << 8 | data[11], 512);
    // The caching page follows the header and descriptor at offset 12. Its length byte 0x12
    // excludes two bytes, so it takes 20 in all and the control page begins at 32.
    EXPECT_EQ(data[12], 0x08);
    EXPECT_EQ(data[13], 0x12);
    EXPECT_EQ(data[32], 0x0A);

    r = In(kBus0, kPortA, kForeign, ModeSense6(0x3F, 0, true), &data);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.BytesTransferred, 4u + 20) << "the plain disk has the caching page only";

    // The ten-byte form has an 8-byte header whose length field is two bytes wide and excludes
    // itself, so 28 bytes returned are reported as 26.
    Cdb sense10{0x5A, 0x08, 0x08, 0, 0, 0, 0, 0, 255, 0};
    r = In(kBus0, kPortA, 0, sense10, &data);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.BytesTransferred, 8u + 20);
    EXPECT_EQ(data[1], 8 + 20 - 2);

    EXPECT_TRUE(HasSense(In(kBus0, kPortA, 0, ModeSense6(0x1C), &data), 5, 0x24, 0)) << "no such page";
    EXPECT_TRUE(HasSense(In(kBus0, kPortA, 0, ModeSense6(0x08, 3), &data), 5, 0x39, 0)) << "saved values";
}

TEST_F(SimCoreTest, ModeSelectChangesOnlyChangeableBitsAndTellsTheOtherNexuses) {
    std::vector<u8> data(255);
    ASSERT_TRUE(IsGood(In(kBus0, kPortA, 1, ModeSense6(0x08, 0, true), &data)));
    // Builds the parameter list from the LUN's own answer, a 4-byte header and the 20-byte caching
    // page, so that only the bits altered below differ from the current values.
    std::vector<u8> list(data.begin(), data.begin() + 4 + 20);
    // The mode data length is reserved in MODE SELECT and must be sent as zero.
    list[0] = 0;
    list[4 + 2] &= ~0x04;  // write cache off
    Cdb select{0x15, 0x10, 0, 0, (u8)list.size(), 0};
    ASSERT_TRUE(IsGood(Out(kBus0, kPortA, 1, select, list)));
    // The attention is raised once for each other nexus: this one hears it, then gets its data on
    // the retry, and bus 1 on port A still has its own to hear.
    EXPECT_TRUE(HasSense(In(kBus1, kPortB, 1, ModeSense6(0x08, 0, true), &data), 6, 0x2A, 0x01));
    ASSERT_TRUE(IsGood(In(kBus1, kPortB, 1, ModeSense6(0x08, 0, true), &data)));
    EXPECT_EQ(data[4 + 2] & 0x04, 0);
    EXPECT_TRUE(HasSense(Run(kBus1, kPortA, 1, Tur()), 6, 0x2A, 0x01));
    EXPECT_TRUE(IsGood(Run(kBus0, kPortA, 1, Tur()))) << "the sender hears nothing";

    std::vector<u8> bad = list;
    bad[4 + 3] ^= 0x01;  // a bit that cannot change
    EXPECT_TRUE(HasSense(Out(kBus0, kPortA, 1, select, bad), 5, 0x26, 0));
    Cdb save = select;
    // Adds the save-pages bit to the page-format bit; the request to save is refused.
    save[1] = 0x11;
    EXPECT_TRUE(HasSense(Out(kBus0, kPortA, 1, save, list), 5, 0x24, 0));
    Cdb longer = select;
    longer[4] = (u8)(list.size() + 4);
    EXPECT_TRUE(HasSense(Out(kBus0, kPortA, 1, longer, list), 5, 0x1A, 0)) << "list longer than the data";
}

}  // namespace
