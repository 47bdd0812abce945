// The directed SCSI command of the extension through the control channel: a command met by a
// busy array is sent again and the last attempt is reported, an array that stays busy ends the
// resends, and the checks of the record.
#include <cstring>
#include <thread>
#include <vector>

#include "mpm_channel.h"

namespace {

class MpmDirectedIoTest : public MpmChannelTest {
protected:
    void SetUp() override {
        MpmChannelTest::SetUp();
        // The power-on unit attention of the path the tests use goes to a TEST UNIT READY.
        MpDirectedIo io{};
        io.userDev = UserDevOf(kPath);
        io.cdbLength = 6;
        ASSERT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &io), VYRE_OK);
    }
    static constexpr size_t kPath = ((0 * 4 + 0 * 2 + 0) * 2) + 0;  // bus 0, SP A port 0, LUN 0
    // WRITE(10) of one block of LUN 0 down a path to its owner.
    static MpDirectedIo WriteBlock(size_t path, u32 lba, const u8* data) {
        MpDirectedIo io{};
        io.userDev = UserDevOf(path);
        io.cdbLength = 10;
        const u8 cdb[10] = {0x2A, 0, 0, 0, 0, static_cast<u8>(lba), 0, 0, 1, 0};
        std::memcpy(io.cdb, cdb, sizeof cdb);
        io.dataLength = kMpmBlock;
        io.dataAddress = reinterpret_cast<uintptr_t>(data);
        io.direction = 0;
        return io;
    }
    // Sends the command on a thread of its own, moving the clock until it is answered.
    static u32 SendWhileTimePasses(void* record, u32 length) {
        std::atomic<bool> done{false};
        u32 status = ~0u;
        std::thread sender([&] {
            status = Mpm(MP_IOCMD_DIRECTED_IO, record, length);
            done = true;
        });
        for (int step = 0; !done && step < 400; step++) {
            TorvClockAdvance(kMpmSecond);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sender.join();
        return status;
    }
    static void FaultOwnerPath(size_t path, u32 kind, u32 count) {
        const SimPathInfo& info = TorvMachinePaths()[path];
        SimFaultRule rule;
        rule.Scope = SimScope{SIM_SCOPE_PATH, info.Initiator, info.Array, info.Port, info.Lun};
        rule.Opcode = 0x2A;
        rule.Kind = kind;
        rule.Count = count;
        ASSERT_NE(SimAddFault(Net(), rule), 0u);
    }
    static std::vector<u8> ReadBlock(size_t path, u32 lba) {
        std::vector<u8> data(kMpmBlock, 0);
        MpDirectedIo io{};
        io.userDev = UserDevOf(path);
        io.cdbLength = 10;
        const u8 cdb[10] = {0x28, 0, 0, 0, 0, static_cast<u8>(lba), 0, 0, 1, 0};
        std::memcpy(io.cdb, cdb, sizeof cdb);
        io.dataLength = kMpmBlock;
        io.dataAddress = reinterpret_cast<uintptr_t>(data.data());
        io.direction = 1;
        EXPECT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &io), VYRE_OK);
        EXPECT_EQ(io.scsiStatus, 0u);
        return data;
    }
};

TEST_F(MpmDirectedIoTest, AWriteMetByBusyIsSentAgainAndItsSuccessReported) {
    const size_t path = kPath;
    struct Case {
        u32 kind;
        u8 fill;
    } cases[] = {{SIM_FAULT_BUSY, 0x3C}, {SIM_FAULT_TASK_SET_FULL, 0x4D}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<u8> data(kMpmBlock, c.fill);
        FaultOwnerPath(path, c.kind, 2);
        MpDirectedIo io = WriteBlock(path, 7, data.data());
        ASSERT_EQ(SendWhileTimePasses(&io, sizeof io), VYRE_OK);
        EXPECT_EQ(io.cmdStatus, static_cast<u32>(TORV_CMD_COMPLETED));
        EXPECT_EQ(io.scsiStatus, 0u) << "the first attempt's status was reported ";
        EXPECT_EQ(io.bytesTransferred, kMpmBlock);
        EXPECT_EQ(ReadBlock(path, 7), data);
    }
}

TEST_F(MpmDirectedIoTest, AnArrayThatStaysBusyEndsTheResends) {
    const size_t path = kPath;
    std::vector<u8> data(kMpmBlock, 0x11);
    FaultOwnerPath(path, SIM_FAULT_BUSY, 0);
    MpDirectedIo io = WriteBlock(path, 3, data.data());
    ASSERT_EQ(SendWhileTimePasses(&io, sizeof io), VYRE_OK);
    EXPECT_EQ(io.scsiStatus, 0x08u);
    EXPECT_NE(io.validMask & MP_DIO_SCSI_STATUS_VALID, 0u);
}

TEST_F(MpmDirectedIoTest, TheRecordIsCheckedButItsReservedTailIsNot) {
    const size_t path = kPath;
    std::vector<u8> data(kMpmBlock, 0x5E);
    MpDirectedIo io = WriteBlock(path, 9, data.data());
    std::memset(io.reserved324, 0xFF, sizeof io.reserved324);
    ASSERT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &io), VYRE_OK);
    EXPECT_EQ(io.scsiStatus, 0u);
    EXPECT_EQ(ReadBlock(path, 9), data);

    struct Case {
        const char* what;
        void (*spoil)(MpDirectedIo*);
        u32 status;
    } cases[] = {
        {"no CDB", [](MpDirectedIo* r) { r->cdbLength = 0; }, VYRE_BAD_ARGUMENT},
        {"a CDB of 17 bytes", [](MpDirectedIo* r) { r->cdbLength = 17; }, VYRE_BAD_ARGUMENT},
        {"data without an address", [](MpDirectedIo* r) { r->dataAddress = 0; }, VYRE_BAD_ARGUMENT},
        {"an unknown device", [](MpDirectedIo* r) { r->userDev = 0xFFFFFF; }, VYRE_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MpDirectedIo bad = WriteBlock(path, 9, data.data());
        c.spoil(&bad);
        EXPECT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &bad), c.status);
    }
    EXPECT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &io, sizeof io - 1), VYRE_BAD_SIZE);
    MpDirectedIo volumeDevice = WriteBlock(path, 9, data.data());
    volumeDevice.userDev = TorvDevToTorvUserDev(VolumeDevice(0))->UserDev;
    EXPECT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &volumeDevice), VYRE_NO_SUCH_PATH);
}

TEST_F(MpmDirectedIoTest, TheThirtyTwoBitFormIsAnswered) {
    const size_t path = kPath;
    std::vector<u8> data(kMpmBlock, 0x77);
    MpDirectedIo wide = WriteBlock(path, 11, data.data());
    MpDirectedIo32 io{};
    std::memcpy(&io, &wide, offsetof(MpDirectedIo32, dataAddress));
    uintptr_t address = reinterpret_cast<uintptr_t>(data.data());
    if (address > 0xFFFFFFFFu) {
        // The channel serves the caller's memory of this process; a 32-bit address cannot name it.
        io.dataLength = 0;
        io.cdb[8] = 0;  // a WRITE of no blocks
    } else {
        io.dataAddress = static_cast<u32>(address);
    }
    ASSERT_EQ(Mpm(MP_IOCMD_DIRECTED_IO, &io), VYRE_OK);
    EXPECT_EQ(io.cmdStatus, static_cast<u32>(TORV_CMD_COMPLETED));
    EXPECT_EQ(io.scsiStatus, 0u);
}

}  // namespace
