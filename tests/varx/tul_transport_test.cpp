// One CDB through the library: the lengths it derives from the CDB, the options it takes, what
// it keeps in the device; and the capacity it decodes.
#include <string>

#include "tul_test_fixture.h"

namespace {

// The top three bits of the opcode pick the length, so both ends of a group are tried: 0x1F is
// still in group 0 and gives 6, while 0x20 starts group 1 and gives 10. Groups 3 and 6 (0x60 to
// 0x7F and 0xC0 to 0xDF) have no length and must give 0.
TEST(TulCdbLength, FollowsTheOpcodesGroup) {
    const std::pair<u8, u32> cases[] = {{0x00, 6},  {0x1F, 6},  {0x20, 10}, {0x5F, 10}, {0x60, 0},
                                        {0x7F, 0},  {0x80, 16}, {0x9F, 16}, {0xA0, 12}, {0xBF, 12},
                                        {0xC0, 0},  {0xDF, 0},  {0xE0, 10}, {0xE5, 10}, {0xFF, 10}};
    for (auto [opcode, length] : cases)
        EXPECT_EQ(TulCdbLength(opcode), length) << int(opcode);
}

class TulTransportTest : public TulTest {
protected:
    void SetUp() override {
        TulTest::SetUp();
        // The inquiry answer is set before Open, so the fake already holds it when the device is
        // opened.
        TulFake().Standard = TulFakeInquiry("OTHERCO", "DISK");
        ASSERT_EQ(Open(), TUL_OK);
    }
};

// The transfer length from the CDB and the block length the options choose; the time-out the
// options give when it is 1 to 299 seconds.
TEST_F(TulTransportTest, TheCdbAndTheOptionsGiveTheTransferAndTheTimeOut) {
    // The length field sits at a different place in each CDB: byte 4 for 0x08, bytes 7 and 8 for
    // 0x28, bytes 6 to 9 for 0xA8. Block commands multiply it: 0x08 with 2 gives 2 * 512 = 1024.
    // Byte commands take it as it is: 0x12 with 0x90 gives 144. 0x25 has no such field and still
    // gives 8. In the options, word 1 is the time-out: 1, 30 and 299 are taken, while 0, -1 and
    // 300 leave 120.
    struct Case {
        std::vector<u8> Cdb;
        std::vector<i32> Words;  // none: no options
        u32 Transfer, Timeout;
    } cases[] = {
        {{0x3B, 0x01, 0x04, 0x04, 0, 0, 0x00, 0x02, 0x00, 0}, {}, 512, 120},
        {{0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0}, {0, 0, 0, 1}, 4 * 2088, 120},
        {{0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0}, {0, 0, 1, 1}, 4 * 520, 120},
        {{0x08, 0, 0, 0, 2, 0}, {}, 1024, 120},
        {{0x12, 0, 0, 0, 0x90, 0}, {0, 30, 0, 0}, 144, 30},
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 300, 0, 0}, 8, 120},
        {{0x18, 0, 0x00, 0x01, 0x00, 0}, {0, 1, 0, 0}, 256, 1},
        {{0x1C, 0, 0, 0x01, 0x00, 0}, {0, 299, 0, 0}, 256, 299},
        {{0x4D, 0, 0, 0, 0, 0, 0, 0x00, 0x90, 0}, {0, -1, 0, 0}, 144, 120},
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, {}, 1024, 120},
        {{0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}, {}, 1536, 120},
        {{0xC5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0, 120},
        {{0x00, 0, 0, 0, 0, 0}, {}, 0, 120},
    };
    // Large enough for the biggest transfer in the table, 4 * 2088 = 8352 bytes.
    std::vector<u8> data(16384);
    for (const Case& c : cases) {
        std::vector<u8> cdb = c.Cdb;
        // Every CDB is padded to 16 bytes, so the caller's array says nothing about the real
        // length; the size check below shows that the library worked it out from the opcode. For
        // 0xC5 that size is 0.
        cdb.resize(16);
        TulCmdOptions options{};
        for (size_t i = 0; i < c.Words.size(); i++)
            options.Words[i] = c.Words[i];
        TulCdbError error;
        // Among these opcodes 0x3B is the one that sends data to the device, so it alone gets
        // direction 1.
        u8 direction = cdb[0] == 0x3B ? 1 : 0;
        ASSERT_EQ(TxCDB(cdb.data(), direction, &error, c.Words.empty() ? nullptr : &options, data.data(), &device_,
                        nullptr, 0),
                  TUL_OK)
            << int(cdb[0]);
        EXPECT_EQ(error.BytesToTransfer, c.Transfer) << int(cdb[0]);
        EXPECT_EQ(error.TimeoutSeconds, c.Timeout) << int(cdb[0]);
        EXPECT_EQ(TulFakeCdbs().back().size(), TulCdbLength(cdb[0])) << int(cdb[0]);
    }
}

// A small integer stands for no options: it is never read.
TEST_F(TulTransportTest, ASmallIntegerForOptionsIsNotRead) {
    const u8 read[10] = {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0};
    u8 data[512];
    TulCdbError error;
    // Reading through the address 1 would crash, so coming back at all is part of the proof. The
    // values must equal those for a null pointer: one block of 512 bytes and 120 seconds.
    ASSERT_EQ(TxCDB(read, 0, &error, reinterpret_cast<const TulCmdOptions*>(uintptr_t{1}), data, &device_, nullptr, 0),
              TUL_OK);
    EXPECT_EQ(error.BytesToTransfer, 512u);
    EXPECT_EQ(error.TimeoutSeconds, 120u);
}

TEST_F(TulTransportTest, TheDeviceKeepsWhatSucceededAndWhenACommandFailed) {
    struct Case {
        std::vector<u8> Cdb;
        u8 History;
    } cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, TUL_HISTORY_CDB},
        {{0x3C, 0x01, 0x04, 0x04, 0, 0, 0, 0, 0x10, 0}, TUL_HISTORY_CDB | TUL_HISTORY_BUFFER},
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, TUL_HISTORY_CDB | TUL_HISTORY_READ_CAPACITY},
        {{0x12, 0, 0, 0, 0x24, 0}, TUL_HISTORY_CDB | TUL_HISTORY_INQUIRY},
    };
    u8 data[64];
    for (const Case& c : cases) {
        // A success adds its bits to what is already there, so the field is cleared before each
        // command to see that command's bits alone.
        device_.History = 0;
        // The error record and the options are both null here: TxCDB has to work without either.
        ASSERT_EQ(TxCDB(c.Cdb.data(), 0, nullptr, nullptr, data, &device_, nullptr, 0), TUL_OK);
        EXPECT_EQ(device_.History, c.History) << int(c.Cdb[0]);
    }
    // One busy answer for opcode 0x00: the failed command must add no history bit, and the status
    // is kept with the retry bit joined to it.
    device_.History = 0;
    TulFake().FailOpcode = 0x00;
    TulFake().FailCount = 1;
    TulFake().FailStatus = TUL_STATUS_BUSY;
    EXPECT_EQ(TxCDB(cases[0].Cdb.data(), 0, nullptr, nullptr, data, &device_, nullptr, 0), TUL_ERR_FAILED);
    EXPECT_EQ(device_.History, 0);
    EXPECT_EQ(device_.FailStatus, TUL_STATUS_BUSY | TUL_STATUS_RETRY);
    EXPECT_EQ(device_.FailTime, 1000u);
}

// A name that fills all 101 bytes of the device's field, unterminated, is cut to fit the error
// record's 100 and terminated there, also in the failure report.
TEST_F(TulTransportTest, AFullDeviceNameIsCutToTheErrorRecord) {
    // No zero byte is left in the name, so a copy that looked for the terminator would run past
    // the field.
    std::memset(device_.Name, 'N', sizeof device_.Name);
    TulReadDebugOptions("DBG1");
    TulFake().FailOpcode = 0x00;
    TulFake().FailCount = 1;
    const u8 unit[6] = {};
    TulCdbError error;
    // The record is filled with a non-zero byte so that a missing terminator shows: the string
    // built from DeviceName would then run on past its 99 letters.
    std::memset(&error, 0xEE, sizeof error);
    EXPECT_EQ(TxCDB(unit, 0, &error, nullptr, nullptr, &device_, nullptr, 0), TUL_ERR_FAILED);
    EXPECT_EQ(std::string(error.DeviceName), std::string(sizeof error.DeviceName - 1, 'N'));
    EXPECT_EQ(error.TimeoutSeconds, 120u);
    bool reported = false;
    for (const std::string& line : TulFakeOutput())
        reported |= line == "  pcdbErr->raw_device_fn    = " + std::string(99, 'N') + "\n";
    EXPECT_TRUE(reported);
}

// A capacity in KiB too large for its field is held at the field's largest value.
TEST_F(TulTransportTest, TheCapacityIsDecodedFromReadCapacityData) {
    // The first four bytes hold the last block's address, high byte first, so the count is one
    // more: 0x0FFF gives 4096 blocks, and 4096 * 512 / 1024 = 2048 KiB. A last address of 0 is the
    // exception and gives 0 blocks, not 1. In the last row 0xFFFFFFFF blocks of 4 KiB do not fit
    // in 32 bits, so the KiB value stops at 0xFFFFFFFF.
    struct Case {
        std::vector<u8> Data;
        u64 Blocks;
        u32 BlockLength, KiB;
    } cases[] = {
        {{0x00, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00}, 4096, 512, 2048},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 0, 512, 0},
        {{0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00}, 0x400000, 4096, 0x1000000},
        {{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x10, 0x00}, 0xFFFFFFFFull, 4096, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        TulFake().Capacity = c.Data;
        // Cleared on each pass, so the 1 checked below was set by this call and not by the row
        // before.
        device_.CapacityValid = 0;
        ASSERT_EQ(TUL_ReadCapacity(&device_), TUL_OK);
        EXPECT_EQ(device_.CapacityValid, 1);
        EXPECT_EQ(device_.Blocks, c.Blocks);
        EXPECT_EQ(device_.BlockLength, c.BlockLength);
        EXPECT_EQ(device_.CapacityKiB, c.KiB);
    }
}

}  // namespace
