// The marks the active-passive core reads from classification: which host requests either
// storage processor may serve, beside the classes both cores share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mp_classify.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

using namespace mpm;

namespace {

// One host request and the anySp mark expected for it. The major code decides how code is read,
// and opcode matters just for EXECUTE SCSI; other rows leave it 0, which for TEST UNIT READY is
// the real opcode.
struct AnySpCase {
    const char* what;
    UCHAR major;
    u32 code;  // SRB function or control code
    u8 opcode; // CDB byte 0 of an EXECUTE SCSI request
    u32 anySp;
};

// Builds a minimal request for the case, runs the classifier on it and returns the marks. The
// check inside is an EXPECT, so a failure still reaches IoFreeIrp.
MpRequestClass Classify(const AnySpCase& c) {
    IRP* irp = IoAllocateIrp(1, 0);
    // The IRP has a single stack location, which must be made current before
    // IoGetCurrentIrpStackLocation can return it.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    SCSI_REQUEST_BLOCK srb{};
    stack->MajorFunction = c.major;
    // Parameters is a union, so just the member that belongs to the major code is filled in.
    if (c.major == IRP_MJ_SCSI) {
        stack->Parameters.Scsi.Srb = &srb;
        srb.Length = sizeof srb;
        srb.Function = static_cast<UCHAR>(c.code);
        srb.CdbLength = 10;
        srb.Cdb[0] = c.opcode;
    } else {
        stack->Parameters.DeviceIoControl.IoControlCode = c.code;
    }
    Tirp tirp{};
    tirp.HostRequest = irp;
    MpRequestClass out;
    EXPECT_EQ(MpClassifyHostRequest(&tirp, nullptr, &out), 0);
    IoFreeIrp(irp);
    return out;
}

TEST(MpmClassify, InquiryResetsAndTheirControlsMayUseEitherProcessor) {
    // INQUIRY and READ(10) differ only in the opcode, so the function code alone cannot decide the
    // mark. Rescan bus and flush are expected to be 0, which keeps the mark from spreading to
    // every bus control or every function other than EXECUTE SCSI.
    const AnySpCase cases[] = {
        {"INQUIRY", IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x12, 1},
        {"READ(10)", IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x28, 0},
        {"TEST UNIT READY", IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x00, 0},
        {"reset bus", IRP_MJ_SCSI, SRB_FUNCTION_RESET_BUS, 0, 1},
        {"reset device", IRP_MJ_SCSI, SRB_FUNCTION_RESET_DEVICE, 0, 1},
        {"WMI", IRP_MJ_SCSI, SRB_FUNCTION_WMI, 0, 1},
        {"flush", IRP_MJ_SCSI, SRB_FUNCTION_FLUSH, 0, 0},
        {"get inquiry data", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_GET_INQUIRY_DATA, 0, 1},
        {"storage reset bus", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_RESET_BUS, 0, 1},
        {"break reservation", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_BREAK_RESERVATION, 0, 1},
        {"older reset bus", IRP_MJ_DEVICE_CONTROL, OBSOLETE_IOCTL_STORAGE_RESET_BUS, 0, 1},
        {"rescan bus", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_RESCAN_BUS, 0, 0},
        {"pass-through", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_PASS_THROUGH, 0, 0},
    };
    for (const AnySpCase& c : cases) {
        EXPECT_EQ(Classify(c).anySp, c.anySp) << c.what;
    }
}

TEST(MpmClassify, TheResetControlsStaySentOnEveryPathAsInTheActiveActiveCore) {
    MpRequestClass c = Classify({"storage reset bus", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_RESET_BUS, 0, 1});
    EXPECT_EQ(c.everyPath, 1u);
    EXPECT_EQ(c.deadOk, 1u);
    // The contrasting case: its anySp is 1 as well, yet it is not sent on every path, so the two
    // marks are independent.
    MpRequestClass inquiry = Classify({"get inquiry data", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_GET_INQUIRY_DATA, 0, 1});
    EXPECT_EQ(inquiry.everyPath, 0u);
    EXPECT_EQ(inquiry.notPaging, 1u);
}

}  // namespace
