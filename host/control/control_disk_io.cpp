// The requests the host sends to a disk's top device, shaped as a Windows disk class driver sends
// them: a read or write is an IRP whose top-most stack location is the class driver's
// IRP_MJ_READ or IRP_MJ_WRITE and whose current location is IRP_MJ_SCSI with the SRB of a
// READ or WRITE; a transfer beyond CONTROL_MAX_TRANSFER is split into associated IRPs of a
// master IRP, sent at once and finished when all are.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "control_internal.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_devices.h"

namespace {

#define CONTROL_SENSE_SIZE 32u
#define CONTROL_BLOCK_SIZE 512u

struct IrpDeleter {
    void operator()(IRP* irp) const { IoFreeIrp(irp); }
};
typedef std::unique_ptr<IRP, IrpDeleter> IrpPtr;

// One IRP with the SRB its current location carries.
struct ScsiIrp {
    IrpPtr Irp;
    SCSI_REQUEST_BLOCK Srb;
    u8 Sense[CONTROL_SENSE_SIZE];
    NTSTATUS Status = STATUS_PENDING;
};

// Fills the next stack location and steps onto it, as each driver level does.
IO_STACK_LOCATION* PushLocation(IRP* irp, UCHAR major) {
    IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
    std::memset(location, 0, sizeof(*location));
    location->MajorFunction = major;
    IoSetNextIrpStackLocation(irp);
    return location;
}

void FillCdb(SCSI_REQUEST_BLOCK* srb, bool write, u64 lba, u32 blocks) {
    if (lba + blocks <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
        u8 cdb[10] = {static_cast<u8>(write ? 0x2A : 0x28), 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16),
                      static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0, static_cast<u8>(blocks >> 8),
                      static_cast<u8>(blocks), 0};
        std::memcpy(srb->Cdb, cdb, sizeof(cdb));
        srb->CdbLength = sizeof(cdb);
        return;
    }
    u8 cdb[16] = {static_cast<u8>(write ? 0x8A : 0x88)};
    for (int i = 0; i < 8; ++i)
        cdb[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        cdb[10 + i] = static_cast<u8>(blocks >> (24 - 8 * i));
    std::memcpy(srb->Cdb, cdb, sizeof(cdb));
    srb->CdbLength = sizeof(cdb);
}

void FillSrb(ScsiIrp* request, void* data, u32 length, ULONG direction) {
    SCSI_REQUEST_BLOCK* srb = &request->Srb;
    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->SrbFlags = length > 0 ? direction : SRB_FLAGS_NO_DATA_TRANSFER;
    srb->DataTransferLength = length;
    srb->DataBuffer = length > 0 ? data : nullptr;
    srb->SenseInfoBuffer = request->Sense;
    srb->SenseInfoBufferLength = sizeof(request->Sense);
    srb->TimeOutValue = TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
    srb->OriginalRequest = request->Irp.get();
}

// A read or write of one piece: the class driver's location, then the SRB's.
std::unique_ptr<ScsiIrp> BuildReadWrite(bool write, u64 offset, u8* buffer, u32 length, IRP* master) {
    auto request = std::make_unique<ScsiIrp>();
    request->Irp.reset(IoAllocateIrp(2, 0));
    if (request->Irp == nullptr)
        return nullptr;
    IRP* irp = request->Irp.get();
    irp->Flags = IRP_NOCACHE;
    if (master != nullptr) {
        irp->Flags |= IRP_ASSOCIATED_IRP;
        irp->AssociatedIrp.MasterIrp = master;
    }
    irp->UserBuffer = buffer;
    IO_STACK_LOCATION* top = PushLocation(irp, write ? IRP_MJ_WRITE : IRP_MJ_READ);
    top->Parameters.Read.Length = length;
    top->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    IO_STACK_LOCATION* current = PushLocation(irp, IRP_MJ_SCSI);
    current->Parameters.Scsi.Srb = &request->Srb;
    FillSrb(request.get(), buffer, length, write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
    FillCdb(&request->Srb, write, offset / CONTROL_BLOCK_SIZE, length / CONTROL_BLOCK_SIZE);
    return request;
}

#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_ASC_LBA_OUT_OF_RANGE 0x21

// What the sense data says, as a disk class driver reads it; STATUS_IO_DEVICE_ERROR for anything
// else. Fixed and descriptor formats.
NTSTATUS SenseStatus(const u8* sense) {
    bool descriptor = (sense[0] & 0x7F) == 0x72 || (sense[0] & 0x7F) == 0x73;
    u8 key = (descriptor ? sense[1] : sense[2]) & 0x0F;
    u8 asc = descriptor ? sense[2] : sense[12];
    if (key == SCSI_SENSE_NOT_READY)
        return STATUS_DEVICE_NOT_READY;
    if (key == SCSI_SENSE_DATA_PROTECT)
        return STATUS_MEDIA_WRITE_PROTECTED;
    if (key == SCSI_SENSE_ILLEGAL_REQUEST && asc == SCSI_ASC_LBA_OUT_OF_RANGE)
        return STATUS_NONEXISTENT_SECTOR;
    return STATUS_IO_DEVICE_ERROR;
}

// A request that moved data succeeded only when its SRB says so too. A failure is told by its
// sense data when there is some; a layer that refused the request itself (a NAS disk under
// protection) leaves SRB_STATUS_INTERNAL_ERROR, which reads as a protected medium.
NTSTATUS ScsiOutcome(const ScsiIrp& request, NTSTATUS status) {
    UCHAR srbStatus = request.Srb.SrbStatus;
    if (NT_SUCCESS(status) && SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS)
        return STATUS_SUCCESS;
    if (SRB_STATUS(srbStatus) == SRB_STATUS_INTERNAL_ERROR)
        return STATUS_MEDIA_WRITE_PROTECTED;
    if ((srbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0)
        return SenseStatus(request.Sense);
    return NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
}

// A read or write that failed without saying why (a multipath driver fails the media access of a
// volume that is not ready without sending it) is followed by a TEST UNIT READY, whose sense
// tells a unit that is not ready.
NTSTATUS ExplainFailure(TorvDev* device, NTSTATUS status) {
    if (status != STATUS_IO_DEVICE_ERROR)
        return status;
    const u8 testUnitReady[6] = {0x00};
    return ControlSendScsi(device, testUnitReady, sizeof(testUnitReady), nullptr, 0, false) == STATUS_DEVICE_NOT_READY
               ? STATUS_DEVICE_NOT_READY
               : status;
}

// The pieces of a split transfer still out.
struct SplitWait {
    std::mutex Mutex;
    std::condition_variable Cond;
    u32 Outstanding = 0;
};

struct PieceContext {
    SplitWait* Wait;
    ScsiIrp* Piece;
};

void PieceDone(IRP* /*irp*/, NTSTATUS status, void* context) {
    auto* piece = static_cast<PieceContext*>(context);
    std::lock_guard<std::mutex> guard(piece->Wait->Mutex);
    piece->Piece->Status = status;
    if (--piece->Wait->Outstanding == 0)
        piece->Wait->Cond.notify_all();
}

NTSTATUS SendSplit(TorvDev* device, bool write, u64 offset, u8* buffer, u32 length, u32* done) {
    IrpPtr master(IoAllocateIrp(1, 0));
    if (master == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    master->UserBuffer = buffer;
    master->Flags = IRP_NOCACHE;
    IO_STACK_LOCATION* top = PushLocation(master.get(), write ? IRP_MJ_WRITE : IRP_MJ_READ);
    top->Parameters.Read.Length = length;
    top->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    u32 count = (length + CONTROL_MAX_TRANSFER - 1) / CONTROL_MAX_TRANSFER;
    master->AssociatedIrp.IrpCount = static_cast<LONG>(count);

    std::vector<std::unique_ptr<ScsiIrp>> pieces;
    for (u32 at = 0; at < length; at += CONTROL_MAX_TRANSFER) {
        u32 piece = length - at < CONTROL_MAX_TRANSFER ? length - at : CONTROL_MAX_TRANSFER;
        pieces.push_back(BuildReadWrite(write, offset + at, buffer + at, piece, master.get()));
        if (pieces.back() == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    SplitWait wait;
    std::vector<PieceContext> contexts(pieces.size());
    wait.Outstanding = static_cast<u32>(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        contexts[i] = PieceContext{&wait, pieces[i].get()};
        NTSTATUS started = TorvHostSubmit(device, pieces[i]->Irp.get(), TIRP_KIND_HOST, PieceDone, &contexts[i]);
        if (started != STATUS_PENDING) {
            // Not taken: no callback will come for this piece.
            std::lock_guard<std::mutex> guard(wait.Mutex);
            pieces[i]->Status = started;
            wait.Outstanding--;
        }
    }
    {
        std::unique_lock<std::mutex> lock(wait.Mutex);
        wait.Cond.wait(lock, [&wait] { return wait.Outstanding == 0; });
    }
    // The pieces before the first that failed were transferred: a failed transfer still says how
    // far it got, as a short one does.
    NTSTATUS status = STATUS_SUCCESS;
    *done = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        NTSTATUS outcome = ScsiOutcome(*pieces[i], pieces[i]->Status);
        if (!NT_SUCCESS(outcome) && NT_SUCCESS(status))
            status = outcome;
        if (NT_SUCCESS(status))
            *done += pieces[i]->Srb.DataTransferLength;
    }
    return status;
}

}  // namespace

NTSTATUS ControlSendReadWrite(TorvDev* device, bool write, u64 offset, u8* buffer, u32 length, u32* done) {
    *done = 0;
    if (offset % CONTROL_BLOCK_SIZE != 0 || length % CONTROL_BLOCK_SIZE != 0)
        return STATUS_INVALID_PARAMETER;
    if (length == 0)
        return STATUS_SUCCESS;
    if (length > CONTROL_MAX_TRANSFER)
        return ExplainFailure(device, SendSplit(device, write, offset, buffer, length, done));
    std::unique_ptr<ScsiIrp> request = BuildReadWrite(write, offset, buffer, length, nullptr);
    if (request == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ScsiOutcome(*request, TorvHostSubmit(device, request->Irp.get(), TIRP_KIND_HOST, nullptr, nullptr));
    *done = NT_SUCCESS(status) ? length : 0;
    return ExplainFailure(device, status);
}

NTSTATUS ControlSendScsi(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, bool dataIn) {
    auto request = std::make_unique<ScsiIrp>();
    request->Irp.reset(IoAllocateIrp(1, 0));
    if (request->Irp == nullptr || cdbLength > sizeof(request->Srb.Cdb))
        return request->Irp == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
    IO_STACK_LOCATION* current = PushLocation(request->Irp.get(), IRP_MJ_SCSI);
    current->Parameters.Scsi.Srb = &request->Srb;
    FillSrb(request.get(), data, dataLength, dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT);
    std::memcpy(request->Srb.Cdb, cdb, cdbLength);
    request->Srb.CdbLength = static_cast<UCHAR>(cdbLength);
    return ScsiOutcome(*request, TorvHostSubmit(device, request->Irp.get(), TIRP_KIND_HOST, nullptr, nullptr));
}

NTSTATUS ControlSendMajor(TorvDev* device, UCHAR major) {
    IrpPtr irp(IoAllocateIrp(1, 0));
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PushLocation(irp.get(), major);
    return TorvHostSubmit(device, irp.get(), TIRP_KIND_HOST, nullptr, nullptr);
}

NTSTATUS ControlSendDeviceControl(TorvDev* device, u32 code, const std::vector<u8>& in, u32 outLength,
                                  std::vector<u8>* out) {
    IrpPtr irp(IoAllocateIrp(1, 0));
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::vector<u8> system(in.size() > outLength ? in.size() : outLength);
    if (system.empty())
        system.resize(1);
    if (!in.empty())
        std::memcpy(system.data(), in.data(), in.size());
    irp->Flags = IRP_BUFFERED_IO;
    irp->AssociatedIrp.SystemBuffer = system.data();
    IO_STACK_LOCATION* current = PushLocation(irp.get(), IRP_MJ_DEVICE_CONTROL);
    current->Parameters.DeviceIoControl.IoControlCode = code;
    current->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(in.size());
    current->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    NTSTATUS status = TorvHostSubmit(device, irp.get(), TIRP_KIND_HOST, nullptr, nullptr);
    if (NT_SUCCESS(status))
        out->assign(system.begin(), system.begin() + outLength);
    return status;
}
