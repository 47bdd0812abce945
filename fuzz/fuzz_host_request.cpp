// Host requests on every disk of the machine, as a Windows disk stack would send them: IRPs of any
// major function, SCSI request blocks of any function and CDB, device controls (SCSI
// pass-through records in the 64-bit and the 32-bit layout among them), reads and writes and
// usage notifications. They enter where the host's disk requests enter (TorvHostSubmit on the
// disk's top device), so they meet the multipath classifier and the NAS driver's checks the way
// a real request does.
//
// What the kernel guarantees stays true here: every buffer a record points at is real memory of
// at least the length the record gives it (the data and sense buffers of an SRB, the system buffer
// of a device control, the user buffer of a read or write, the data buffer of a direct
// pass-through). Everything inside the records is the input's.
#include "fuzz_host_request.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "control_internal.h"
#include "fuzz_machine.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_devices.h"

namespace {

#define FUZZ_MAX_DATA (64u * 1024u)
#define FUZZ_MAX_SYSTEM_BUFFER 4096u

std::vector<TorvDev*> gDisks;

struct IrpDeleter {
    void operator()(IRP* irp) const { IoFreeIrp(irp); }
};
typedef std::unique_ptr<IRP, IrpDeleter> IrpPtr;

// Everything a request points at lives here until the request is finished.
struct Request {
    IrpPtr Irp;
    IrpPtr Master;
    SCSI_REQUEST_BLOCK Srb{};
    std::vector<u8> UserData;  // of a read or write location
    std::vector<u8> Data;      // of an SRB or a direct pass-through
    std::vector<u8> Sense;
    std::vector<u8> System;
};

IO_STACK_LOCATION* PushLocation(IRP* irp, UCHAR major) {
    IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
    std::memset(location, 0, sizeof *location);
    location->MajorFunction = major;
    IoSetNextIrpStackLocation(irp);
    return location;
}

std::vector<u8> Tail(const u8* tail, size_t given, u32 length) {
    std::vector<u8> bytes(length, 0);
    if (length != 0 && given != 0) {
        std::memcpy(bytes.data(), tail, given < length ? given : length);
    }
    return bytes;
}

void FillReadWrite(const FuzzHostRequestInput& head, Request* request, IO_STACK_LOCATION* location) {
    u32 length = head.RwLength % (FUZZ_MAX_DATA + 1);
    request->UserData.assign(length, 0);
    request->Irp->UserBuffer = length != 0 ? request->UserData.data() : nullptr;
    location->Parameters.Read.Length = length;
    location->Parameters.Read.ByteOffset.QuadPart = head.ByteOffset;
}

// An SRB with buffers as long as it says; an associated IRP gets a master whose location is a
// read or write, as a split transfer has.
bool FillSrb(const FuzzHostRequestInput& head, const u8* tail, size_t given, Request* request,
             IO_STACK_LOCATION* location) {
    SCSI_REQUEST_BLOCK* srb = &request->Srb;
    location->Parameters.Scsi.Srb = srb;
    srb->Length = head.SrbLength;
    srb->Function = head.Function;
    srb->SrbStatus = head.SrbStatus;
    srb->ScsiStatus = head.ScsiStatus;
    srb->SrbFlags = head.SrbFlags;
    srb->TimeOutValue = head.TimeOut % 121;
    srb->CdbLength = head.CdbLength % (sizeof srb->Cdb + 1);
    std::memcpy(srb->Cdb, head.Cdb, sizeof srb->Cdb);
    srb->DataTransferLength = head.DataLength % (FUZZ_MAX_DATA + 1);
    request->Data = Tail(tail, given, srb->DataTransferLength);
    srb->DataBuffer = srb->DataTransferLength != 0 ? request->Data.data() : nullptr;
    srb->SenseInfoBufferLength = head.SenseLength;
    request->Sense.assign(srb->SenseInfoBufferLength, 0);
    srb->SenseInfoBuffer = srb->SenseInfoBufferLength != 0 ? request->Sense.data() : nullptr;
    srb->OriginalRequest = request->Irp.get();
    if ((head.Shape & FUZZ_SHAPE_ASSOCIATED) == 0) {
        return true;
    }
    request->Master.reset(IoAllocateIrp(1, 0));
    if (request->Master == nullptr) {
        return false;
    }
    PushLocation(request->Master.get(), (head.Shape & FUZZ_SHAPE_ABOVE_WRITE) != 0 ? IRP_MJ_WRITE : IRP_MJ_READ);
    request->Master->AssociatedIrp.IrpCount = 1;
    request->Irp->Flags |= IRP_ASSOCIATED_IRP;
    request->Irp->AssociatedIrp.MasterIrp = request->Master.get();
    return true;
}

// A direct pass-through names its data by address: make it one of at least its length.
void PointDirectData(Request* request, u32 inputLength) {
    if (inputLength < sizeof(SCSI_PASS_THROUGH_DIRECT)) {
        return;
    }
    auto* direct = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(request->System.data());
    if (direct->DataTransferLength > FUZZ_MAX_DATA) {
        direct->DataTransferLength = FUZZ_MAX_DATA;
    }
    request->Data.assign(direct->DataTransferLength, 0);
    direct->DataBuffer = direct->DataTransferLength != 0 ? request->Data.data() : nullptr;
}

void FillDeviceControl(const FuzzHostRequestInput& head, const u8* tail, size_t given, Request* request,
                       IO_STACK_LOCATION* location) {
    u32 inputLength = head.DataLength % (FUZZ_MAX_SYSTEM_BUFFER + 1);
    u32 outputLength = head.OutputLength % (FUZZ_MAX_SYSTEM_BUFFER + 1);
    request->System = Tail(tail, given, inputLength > outputLength ? inputLength : outputLength);
    if (request->System.empty()) {
        request->System.resize(1);
    }
    if (head.IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
        PointDirectData(request, inputLength);
    }
    request->Irp->Flags = IRP_BUFFERED_IO;
    request->Irp->AssociatedIrp.SystemBuffer = request->System.data();
    location->Parameters.DeviceIoControl.IoControlCode = head.IoControlCode;
    location->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
}

// The request's IRP: an optional read or write location of a class driver above, then the
// current location of the input's major function.
bool Build(const FuzzHostRequestInput& head, const u8* tail, size_t given, Request* request) {
    bool classAbove = (head.Shape & FUZZ_SHAPE_CLASS_ABOVE) != 0;
    request->Irp.reset(IoAllocateIrp(classAbove ? 2 : 1, 0));
    if (request->Irp == nullptr) {
        return false;
    }
    IRP* irp = request->Irp.get();
    irp->Flags = head.IrpFlags & (IRP_NOCACHE | IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO);
    if (classAbove) {
        bool write = (head.Shape & FUZZ_SHAPE_ABOVE_WRITE) != 0;
        FillReadWrite(head, request, PushLocation(irp, write ? IRP_MJ_WRITE : IRP_MJ_READ));
    }
    IO_STACK_LOCATION* location = PushLocation(irp, head.Major);
    location->MinorFunction = head.Minor;
    switch (head.Major) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return FillSrb(head, tail, given, request, location);
    case IRP_MJ_DEVICE_CONTROL:
        FillDeviceControl(head, tail, given, request, location);
        return true;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        if (!classAbove) {
            FillReadWrite(head, request, location);
        }
        return true;
    case IRP_MJ_PNP:
        location->Parameters.UsageNotification.InPath = head.InPath;
        location->Parameters.UsageNotification.Type = static_cast<DEVICE_USAGE_NOTIFICATION_TYPE>(head.UsageType);
        return true;
    default:
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBoot();
    gDisks = ControlDisksByNumber();
    if (gDisks.empty()) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzHostRequestInput head{};
    if (size < sizeof head) {
        return 0;
    }
    std::memcpy(&head, input, sizeof head);
    Request request;
    if (Build(head, input + sizeof head, size - sizeof head, &request)) {
        TorvHostSubmit(gDisks[head.Disk % gDisks.size()], request.Irp.get(), TIRP_KIND_HOST, nullptr, nullptr);
    }
    FuzzMachineSettle();
    return 0;
}
