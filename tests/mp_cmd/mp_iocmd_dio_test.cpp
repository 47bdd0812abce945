// Mp's directed SCSI command end to end: one command down one path, its outcome in the record
// (the SCSI failure is an answer, the command still succeeds), the 32-bit form, and the refusals.
#include <cstring>

#include "mp_cmd_support.h"
#include "nt/nt_scsi.h"

using namespace mp;

namespace {

class MpIocmdDirectedIoTest : public MpCmdTest {
protected:
    static void Fault(size_t path, int opcode, u32 kind) {
        SimFaultRule rule;
        rule.Scope = PathScope(path);
        rule.Opcode = opcode;
        rule.Kind = kind;
        rule.SenseKey = 0x05;
        rule.Asc = 0x24;
        rule.Count = 1;
        ASSERT_NE(SimAddFault(Net(), rule), 0u);
    }
    static std::unique_ptr<MpDirectedIo> Command(size_t path, std::initializer_list<u8> cdb) {
        auto io = Zeroed<MpDirectedIo>();
        io->userDev = PathUserDev(path);
        io->cdbLength = static_cast<u32>(cdb.size());
        std::memcpy(io->cdb, cdb.begin(), cdb.size());
        return io;
    }
};

TEST_F(MpIocmdDirectedIoTest, AnInquiryReadsIntoTheSendersBuffer) {
    const size_t i = MpE2ePath(0, 1, 0);
    u8 data[96] = {};
    auto io = Command(i, {0x12, 0, 0, 0, sizeof data, 0});
    io->dataLength = sizeof data;
    io->dataAddress = reinterpret_cast<uintptr_t>(data);
    io->direction = 1;
    io->timeoutMs = 999;  // 0 seconds: the base's default applies
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_OK);
    EXPECT_EQ(io->validMask, 14u);
    EXPECT_EQ(io->cmdStatus, (u32)TORV_CMD_COMPLETED);
    EXPECT_EQ(io->scsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(io->bytesTransferred, sizeof data);
    EXPECT_EQ(std::memcmp(data + 8, PathOf(i)->inquiry + 8, 24), 0) << "vendor and product as the path knows them";
    EXPECT_EQ(PathOf(i)->holds, 0u);
}

TEST_F(MpIocmdDirectedIoTest, ACheckConditionAndATransportFailureAreReportedInTheRecord) {
    const size_t i = MpE2ePath(1, 0, 1);
    Fault(i, 0x00, SIM_FAULT_CHECK_CONDITION);
    auto io = Command(i, {0x00, 0, 0, 0, 0, 0});
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_OK);
    EXPECT_EQ(io->validMask, 62u);
    EXPECT_EQ(io->scsiStatus, SCSISTAT_CHECK_CONDITION);
    ASSERT_GE(io->senseLength, 14u);
    EXPECT_EQ(io->sense[2] & 0x0F, 0x05);
    EXPECT_EQ(io->sense[12], 0x24);

    Fault(i, 0x00, SIM_FAULT_TRANSPORT);
    auto failed = Command(i, {0x00, 0, 0, 0, 0, 0});
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, failed.get()), (u32)VYRE_OK);
    EXPECT_EQ(failed->validMask, 2u);
    EXPECT_EQ(failed->cmdStatus, (u32)TORV_CMD_TRANSPORT_FAILED);
    EXPECT_EQ(failed->senseLength, 0u) << "nothing more is written";
}

TEST_F(MpIocmdDirectedIoTest, TheThirtyTwoBitFormCarriesTheSameCommand) {
    const size_t i = MpE2ePath(0, 0, 2);
    Fault(i, 0x00, SIM_FAULT_CHECK_CONDITION);
    MpDirectedIo32 io{};
    io.userDev = PathUserDev(i);
    io.cdbLength = 6;
    io.unused49[0] = 0x5A;
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io), (u32)VYRE_OK);
    EXPECT_EQ(io.validMask, 62u);
    EXPECT_EQ(io.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(io.sense[12], 0x24);
    EXPECT_EQ(io.unused49[0], 0x5A);

    io.reserved316[63] = 1;
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io), (u32)VYRE_BAD_ARGUMENT);
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io, sizeof io - 1), (u32)VYRE_BAD_SIZE);
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io, sizeof io + 1), (u32)VYRE_BAD_SIZE);
}

TEST_F(MpIocmdDirectedIoTest, ACommandThatCannotBeSentSafelyIsRefused) {
    const size_t i = MpE2ePath(1, 1, 3);
    const std::pair<const char*, void (*)(MpDirectedIo*)> cases[] = {
        {"unknown device", [](MpDirectedIo* io) { io->userDev = kMpCmdUnknownUserDev; }},
        {"byte 387", [](MpDirectedIo* io) { io->reserved324[63] = 1; }},
        {"CDB of 17 bytes", [](MpDirectedIo* io) { io->cdbLength = 17; }},
        {"data without an address", [](MpDirectedIo* io) { io->dataLength = 512; }},
    };
    for (const auto& [what, spoil] : cases) {
        auto io = Command(i, {0x00, 0, 0, 0, 0, 0});
        spoil(io.get());
        EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_BAD_ARGUMENT) << what;
        EXPECT_EQ(io->validMask, 0u) << what;
    }
    auto foreign = Command(MpE2ePath(1, 1, kMpE2eForeignLun), {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, foreign.get()), (u32)VYRE_NO_SUCH_PATH);
}

TEST_F(MpIocmdDirectedIoTest, AUserSenderMayNotNameADataAddressButMaySendACommandWithoutData) {
    const size_t i = MpE2ePath(0, 1, 3);
    u8 data[36] = {};
    auto io = Command(i, {0x12, 0, 0, 0, sizeof data, 0});
    io->dataLength = sizeof data;
    io->dataAddress = reinterpret_cast<uintptr_t>(data);
    io->direction = 1;
    // The base copies the record for a user sender, never the memory its address points to.
    EXPECT_EQ(VyreIocmdFromOrigin("Mp", MP_IOCMD_DIRECTED_IO, io.get(), sizeof *io, VYRE_ORIGIN_USER),
              (u32)VYRE_NOT_PERMITTED);
    EXPECT_EQ(io->validMask, 0u);
    EXPECT_EQ(data[0], 0u);

    auto unit = Command(i, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(VyreIocmdFromOrigin("Mp", MP_IOCMD_DIRECTED_IO, unit.get(), sizeof *unit, VYRE_ORIGIN_USER),
              (u32)VYRE_OK);
    EXPECT_EQ(unit->validMask, 14u);
}

}  // namespace
