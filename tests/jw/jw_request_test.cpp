// Requests on JW's devices: what a protected disk refuses while protection is on, what it always
// lets through, the SRB marks of a refused read or write, split transfers judged by their
// master, and the two commands.
#include "jw_test_support.h"

namespace {

class JwRequestTest : public JwHostTest {
protected:
    void SetUp() override { Boot(); }

    // A write of one block through the device, and whether it reached the medium.
    NTSTATUS WriteBlock(u64 lun, u64 lba) { return Send(Exported(lun), JwReadWriteIrp(true, lba, 1).get()); }
};

TEST_F(JwRequestTest, AProtectedDiskRefusesReadsAndWritesButAnswersInquiry) {
    auto write = JwReadWriteIrp(true, 10, 1);
    EXPECT_EQ(Send(Exported(kNasLun), write.get()), STATUS_IO_DEVICE_ERROR);
    // A refused request never reached the medium.
    auto read = JwReadWriteIrp(false, 10, 1);
    EXPECT_EQ(Send(Exported(kNasLun), read.get()), STATUS_IO_DEVICE_ERROR);
    auto inquiry = JwScsiIrp({0x12, 0, 0, 0, 96, 0}, 96, true);
    EXPECT_EQ(Send(Exported(kNasLun), inquiry.get()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(inquiry->Data.data() + 8, "QEL     ", 8), 0);
    auto create = JwMajorIrp(IRP_MJ_CREATE);
    EXPECT_EQ(Send(Exported(kNasLun), create.get()), STATUS_SUCCESS);
}

TEST_F(JwRequestTest, ARefusedReadOrWriteMarksItsSrbAsNoPagingError) {
    for (bool write : {false, true}) {
        auto r = JwReadWriteIrp(write, 20, 1, nullptr, 0, SRB_CLASS_FLAGS_PAGING);
        EXPECT_EQ(Send(Exported(kNasLun), r.get()), STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(r->Srb.SrbStatus, SRB_STATUS_INTERNAL_ERROR);
        EXPECT_EQ(r->Srb.SrbFlags & SRB_CLASS_FLAGS_PAGING, 0u);
        EXPECT_NE(r->Srb.SrbFlags & (write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN), 0u);
    }
}

struct SrbCase {
    const char* What;
    std::vector<u8> Cdb;
    u32 Length;
    bool DataIn;
    NTSTATUS Expected;
};

// The SRBs the class driver sends on its own: READ and WRITE (6, 10, 16) refused, the rest passed.
TEST_F(JwRequestTest, ClassDriverSrbsAreJudgedByOpcode) {
    const SrbCase cases[] = {
        {"READ(6)", {0x08, 0, 0, 1, 1, 0}, 512, true, STATUS_IO_DEVICE_ERROR},
        {"READ(10)", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, true, STATUS_IO_DEVICE_ERROR},
        {"READ(16)", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, 512, true, STATUS_IO_DEVICE_ERROR},
        {"WRITE(6)", {0x0A, 0, 0, 1, 1, 0}, 512, false, STATUS_IO_DEVICE_ERROR},
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false, STATUS_IO_DEVICE_ERROR},
        {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, 512, false, STATUS_IO_DEVICE_ERROR},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 36, true, STATUS_SUCCESS},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, STATUS_SUCCESS},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, true, STATUS_SUCCESS},
    };
    for (const SrbCase& c : cases) {
        SCOPED_TRACE(c.What);
        auto r = JwScsiIrp(c.Cdb, c.Length, c.DataIn);
        EXPECT_EQ(Send(Exported(kNasLun), r.get()), c.Expected);
    }
}

struct ControlCase {
    const char* What;
    u32 Code;
    bool Refused;
};

// A device control that passes reaches the native device, which answers none but pass-through.
TEST_F(JwRequestTest, DeviceControlsPassOnlyByTheAllowList) {
    const ControlCase cases[] = {
        {"IOCTL_DISK_GET_DRIVE_GEOMETRY", IOCTL_DISK_GET_DRIVE_GEOMETRY, false},
        {"IOCTL_DISK_PERFORMANCE", IOCTL_DISK_PERFORMANCE, false},
        {"IOCTL_DISK_GET_PARTITION_INFO", IOCTL_DISK_GET_PARTITION_INFO, false},
        {"IOCTL_DISK_GET_DRIVE_LAYOUT", IOCTL_DISK_GET_DRIVE_LAYOUT, false},
        {"IOCTL_DISK_GET_CACHE_INFORMATION", IOCTL_DISK_GET_CACHE_INFORMATION, false},
        {"IOCTL_DISK_SET_DRIVE_LAYOUT", IOCTL_DISK_SET_DRIVE_LAYOUT, true},
        {"IOCTL_STORAGE_GET_MEDIA_TYPES", IOCTL_STORAGE_GET_MEDIA_TYPES, false},
        {"IOCTL_STORAGE_GET_MEDIA_TYPES_EX", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, false},
        {"IOCTL_STORAGE_GET_DEVICE_NUMBER", IOCTL_STORAGE_GET_DEVICE_NUMBER, false},
        {"IOCTL_STORAGE_QUERY_PROPERTY", IOCTL_STORAGE_QUERY_PROPERTY, false},
        {"IOCTL_STORAGE_RESET_BUS", IOCTL_STORAGE_RESET_BUS, true},
        {"IOCTL_SCSI_GET_ADDRESS", IOCTL_SCSI_GET_ADDRESS, false},
        {"IOCTL_SCSI_RESCAN_BUS", IOCTL_SCSI_RESCAN_BUS, false},
        {"a volume control (type 0x56)", 0x00560000u, true},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.What);
        auto r = JwDeviceControlIrp(c.Code);
        EXPECT_EQ(Send(Exported(kNasLun), r.get()), c.Refused ? STATUS_IO_DEVICE_ERROR : STATUS_INVALID_DEVICE_REQUEST);
    }
}

TEST_F(JwRequestTest, ProtectionOffPassesEverythingAndOnAgainRefusesTheNextWrite) {
    ASSERT_EQ(Jw(JW_IOC_UNPROTECT_BRANTOR), 0u);
    EXPECT_EQ(WriteBlock(kNasLun, 30), STATUS_SUCCESS);
    auto layout = JwDeviceControlIrp(IOCTL_DISK_SET_DRIVE_LAYOUT);
    EXPECT_EQ(Send(Exported(kNasLun), layout.get()), STATUS_INVALID_DEVICE_REQUEST);  // passed to the bottom
    auto read = JwReadWriteIrp(false, 30, 1);
    EXPECT_EQ(Send(Exported(kNasLun), read.get()), STATUS_SUCCESS);
    EXPECT_EQ(read->Data[0], 0x5A);
    ASSERT_EQ(Jw(JW_IOC_PROTECT_BRANTOR), 0u);
    EXPECT_EQ(WriteBlock(kNasLun, 31), STATUS_IO_DEVICE_ERROR);
}

TEST_F(JwRequestTest, AnUnknownCommandAnswersZeroAndChangesNothing) {
    EXPECT_EQ(Jw(2), 0u);
    EXPECT_EQ(JwProtectionOn(), 1u);
    ASSERT_EQ(Jw(JW_IOC_UNPROTECT_BRANTOR), 0u);
    EXPECT_EQ(Jw(2), 0u);
    EXPECT_EQ(JwProtectionOn(), 0u);
}

TEST_F(JwRequestTest, AnUnprotectedDiskPassesWritesWhileProtectionIsOn) {
    EXPECT_EQ(WriteBlock(kUnreadableLun, 40), STATUS_SUCCESS);
    EXPECT_EQ(WriteBlock(kTinyNasLun, 40), STATUS_SUCCESS);
}

TEST_F(JwRequestTest, ThePieceOfASplitTransferIsJudgedByItsMaster) {
    // The master's own location carries the base's minor function, which always passes: a piece
    // judged by itself would be refused.
    auto master = JwMajorIrp(IRP_MJ_READ);
    IoGetCurrentIrpStackLocation(master->Irp)->MinorFunction = 0xED;
    auto piece = JwReadWriteIrp(false, 50, 1, master->Irp);
    EXPECT_EQ(Send(Exported(kNasLun), piece.get()), STATUS_SUCCESS);
    // Without the association the same piece stands alone and is refused.
    auto alone = JwReadWriteIrp(false, 50, 1);
    EXPECT_EQ(Send(Exported(kNasLun), alone.get()), STATUS_IO_DEVICE_ERROR);
    // A refused master refuses its piece.
    auto refusingMaster = JwMajorIrp(IRP_MJ_WRITE);
    auto writePiece = JwReadWriteIrp(true, 51, 1, refusingMaster->Irp);
    EXPECT_EQ(Send(Exported(kNasLun), writePiece.get()), STATUS_IO_DEVICE_ERROR);
}

TEST_F(JwRequestTest, TheBaseMinorFunctionAlwaysPasses) {
    auto write = JwReadWriteIrp(true, 60, 1, nullptr, 0xED);
    EXPECT_EQ(Send(Exported(kNasLun), write.get()), STATUS_SUCCESS);
}

TEST_F(JwRequestTest, TheBaseKindsSucceedUntouchedAndControlRequestsGoDown) {
    for (u32 kind : {TIRP_KIND_BASE1, TIRP_KIND_BASE2, TIRP_KIND_CONTROL})
        EXPECT_EQ(TorvHostSubmit(Exported(kNasLun), nullptr, kind, nullptr, nullptr), STATUS_SUCCESS) << kind;
}

}  // namespace
