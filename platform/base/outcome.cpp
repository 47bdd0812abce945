// Request outcomes: what a command's end becomes in the request's records (IoStatus, the SRB's
// statuses and sense, a pass-through's SCSI status and sense), and the operations that set, test,
// read back and copy outcomes.
//
// A command's end maps to an SRB status the way a Windows port driver reports it, and back:
//
//   command status            SCSI status                    SRB status
//   0 completed               GOOD, CONDITION MET,           SRB_STATUS_SUCCESS (0x01)
//                             INTERMEDIATE
//   0 completed               CHECK CONDITION                SRB_STATUS_ERROR (0x04), with
//                                                            SRB_STATUS_AUTOSENSE_VALID (0x80)
//                                                            when sense reached the SRB's buffer
//   0 completed               BUSY, RESERVATION CONFLICT,    SRB_STATUS_ERROR with that SCSI
//                             TASK SET FULL, any other       status
//   1 device gone / not sent  -                              SRB_STATUS_SELECTION_TIMEOUT (0x0A)
//   2 time-out                -                              SRB_STATUS_TIMEOUT (0x09)
//   3 transport failure       -                              SRB_STATUS_ERROR with SCSI status GOOD
//
// Read back: SRB_STATUS_ERROR with a SCSI status is a completed command, without one a transport
// failure; SUCCESS and DATA_OVERRUN are completed commands; TIMEOUT and COMMAND_TIMEOUT are
// time-outs; PENDING, the selection, no-device, invalid-address, invalid-request, aborted,
// flushed, busy and INTERNAL_ERROR (a layer's refusal) statuses are commands not sent; every other
// status (bus reset, parity, phase, unexpected bus free ...) is a transport failure.
//
// The request's status: a command that completed GOOD is STATUS_SUCCESS, a time-out
// STATUS_IO_TIMEOUT, a command not sent STATUS_NO_SUCH_DEVICE, any other end STATUS_IO_DEVICE_ERROR;
// except that a pass-through whose command completed succeeds whatever its SCSI status, which the
// caller reads from the record.
#include <cstring>

#include "io_internal.h"

namespace {

constexpr u8 kReadWriteOpcodes[] = {0x08, 0x0A, 0x28, 0x2A, 0x88, 0x8A};

bool ScsiStatusIsGood(u8 scsiStatus) {
    return scsiStatus == SCSISTAT_GOOD || scsiStatus == SCSISTAT_CONDITION_MET || scsiStatus == SCSISTAT_INTERMEDIATE;
}

UCHAR SrbStatusFor(const TorvIoScsiEnd* end, bool senseCopied) {
    switch (end->CmdStatus) {
    case TORV_CMD_COMPLETED:
        if (ScsiStatusIsGood(end->ScsiStatus)) {
            return SRB_STATUS_SUCCESS;
        }
        return end->ScsiStatus == SCSISTAT_CHECK_CONDITION && senseCopied
                   ? static_cast<UCHAR>(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID)
                   : static_cast<UCHAR>(SRB_STATUS_ERROR);
    case TORV_CMD_NOT_SENT:
        return SRB_STATUS_SELECTION_TIMEOUT;
    case TORV_CMD_TIMEOUT:
        return SRB_STATUS_TIMEOUT;
    default:
        return SRB_STATUS_ERROR;
    }
}

u32 CmdStatusFor(UCHAR srbStatus, UCHAR scsiStatus) {
    switch (SRB_STATUS(srbStatus)) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN:
        return TORV_CMD_COMPLETED;
    case SRB_STATUS_ERROR:
        return scsiStatus != SCSISTAT_GOOD ? TORV_CMD_COMPLETED : TORV_CMD_TRANSPORT_FAILED;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return TORV_CMD_TIMEOUT;
    case SRB_STATUS_PENDING:
    case SRB_STATUS_ABORTED:
    case SRB_STATUS_BUSY:
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_NO_HBA:
    case SRB_STATUS_REQUEST_FLUSHED:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_BAD_FUNCTION:
    case SRB_STATUS_NOT_POWERED:
    case SRB_STATUS_INTERNAL_ERROR:
        return TORV_CMD_NOT_SENT;
    default:
        return TORV_CMD_TRANSPORT_FAILED;
    }
}

NTSTATUS NtStatusFor(const TorvIoScsiEnd* end) {
    switch (end->CmdStatus) {
    case TORV_CMD_COMPLETED:
        return ScsiStatusIsGood(end->ScsiStatus) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
    case TORV_CMD_NOT_SENT:
        return STATUS_NO_SUCH_DEVICE;
    case TORV_CMD_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

// The length of the sense data in a buffer: fixed and descriptor formats carry it in byte 7.
u32 SenseLengthOf(const u8* sense, u32 room) {
    if (sense == nullptr || room == 0) {
        return 0;
    }
    u8 code = sense[0] & 0x7F;
    if ((code >= 0x70 && code <= 0x73) && room >= 8) {
        return ULK_MIN(room, 8u + sense[7]);
    }
    return room;
}

// Copies sense into a buffer of room bytes; answers the bytes copied.
u32 CopySense(void* to, u32 room, const u8* sense, u32 length) {
    u32 copied = to != nullptr && sense != nullptr ? ULK_MIN(room, length) : 0;
    if (copied > 0) {
        std::memcpy(to, sense, copied);
    }
    return copied;
}

ULONG_PTR OutcomeInformation(const TorvIoRequest* request) {
    return request->Irp != nullptr ? request->Irp->IoStatus.Information : request->T.Information;
}

void SetStatusLocked(TorvIoRequest* request, NTSTATUS status, ULONG_PTR information) {
    request->T.Status = status;
    request->T.Information = information;
    request->T.OutcomeSet = 1;
    if (request->Irp != nullptr) {
        request->Irp->IoStatus.Status = status;
        request->Irp->IoStatus.Information = information;
    }
}

// The end of the command a request carried, read back from its records.
void ReadScsiEndLocked(TorvIoRequest* request, TorvSCSIStatus* status) {
    std::memset(status, 0, sizeof *status);
    if (!request->T.OutcomeSet) {
        status->CmdStatus = TORV_CMD_NOT_SENT;
        return;
    }
    NTSTATUS nt = TorvIoOutcomeStatus(request);
    status->BytesTransferred = static_cast<u32>(ULK_MIN(OutcomeInformation(request), (u64)UINT32_MAX));
    const u8* sense = nullptr;
    u32 room = 0;
    bool direct;
    if (SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(request->Irp)) {
        status->CmdStatus = CmdStatusFor(srb->SrbStatus, srb->ScsiStatus);
        status->ScsiStatus = srb->ScsiStatus;
        if (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) {
            sense = static_cast<const u8*>(srb->SenseInfoBuffer);
            room = srb->SenseInfoBufferLength;
        }
    } else if (SCSI_PASS_THROUGH* passThrough = TorvIoCurrentPassThrough(request->Irp, &direct)) {
        status->CmdStatus = NT_SUCCESS(nt) ? TORV_CMD_COMPLETED
                            : nt == STATUS_IO_TIMEOUT ? TORV_CMD_TIMEOUT
                            : nt == STATUS_NO_SUCH_DEVICE ? TORV_CMD_NOT_SENT
                                                          : TORV_CMD_TRANSPORT_FAILED;
        status->ScsiStatus = passThrough->ScsiStatus;
        u32 area;
        sense = TorvIoPassThroughSense(request->Irp, passThrough, &area);
        room = ULK_MIN(area, (u32)passThrough->SenseInfoLength);
    } else {
        // A request without a SCSI record tells only its status.
        status->CmdStatus = NT_SUCCESS(nt) ? TORV_CMD_COMPLETED
                            : nt == STATUS_IO_TIMEOUT ? TORV_CMD_TIMEOUT
                            : nt == STATUS_NO_SUCH_DEVICE ? TORV_CMD_NOT_SENT
                                                          : TORV_CMD_TRANSPORT_FAILED;
    }
    status->SenseLength = ULK_MIN(SenseLengthOf(sense, room), (u32)TORV_SENSE_SIZE);
    if (status->SenseLength > 0) {
        std::memcpy(status->Sense, sense, status->SenseLength);
    }
}

// Writes a SCSI status and sense into the request's SRB or pass-through record; answers whether
// any sense reached it.
bool WriteScsiRecordLocked(TorvIoRequest* request, UCHAR scsiStatus, const u8* sense, u32 senseLength,
                           u32 bytesTransferred, SCSI_REQUEST_BLOCK** srbOut) {
    *srbOut = nullptr;
    bool direct;
    if (SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(request->Irp)) {
        *srbOut = srb;
        srb->ScsiStatus = scsiStatus;
        bool autosense = !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE);
        return autosense && CopySense(srb->SenseInfoBuffer, srb->SenseInfoBufferLength, sense, senseLength) > 0;
    }
    if (SCSI_PASS_THROUGH* passThrough = TorvIoCurrentPassThrough(request->Irp, &direct)) {
        passThrough->ScsiStatus = scsiStatus;
        passThrough->DataTransferLength = ULK_MIN(passThrough->DataTransferLength, bytesTransferred);
        u32 area;
        u8* to = TorvIoPassThroughSense(request->Irp, passThrough, &area);
        u32 copied = CopySense(to, ULK_MIN(area, (u32)passThrough->SenseInfoLength), sense, senseLength);
        passThrough->SenseInfoLength = static_cast<UCHAR>(copied);
        return copied > 0;
    }
    return false;
}

}  // namespace

// ---- The records of a request ------------------------------------------------------------------

static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset));
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb));

SCSI_PASS_THROUGH* TorvIoCurrentPassThrough(IRP* irp, bool* direct) {
    IO_STACK_LOCATION* location = TorvIoCurrentLocation(irp);
    if (location == nullptr || location->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        return nullptr;
    }
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT) {
        return nullptr;
    }
    *direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    USHORT size = *direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH);
    auto* passThrough = static_cast<SCSI_PASS_THROUGH*>(irp->AssociatedIrp.SystemBuffer);
    if (passThrough == nullptr || location->Parameters.DeviceIoControl.InputBufferLength < size ||
        passThrough->Length != size) {
        return nullptr;
    }
    return passThrough;
}

u8* TorvIoPassThroughSense(IRP* irp, SCSI_PASS_THROUGH* passThrough, u32* room) {
    IO_STACK_LOCATION* location = TorvIoCurrentLocation(irp);
    u64 buffer = ULK_MAX(location->Parameters.DeviceIoControl.InputBufferLength,
                         location->Parameters.DeviceIoControl.OutputBufferLength);
    u64 offset = passThrough->SenseInfoOffset;
    if (passThrough->SenseInfoLength == 0 || offset < passThrough->Length || offset > buffer) {
        *room = 0;
        return nullptr;
    }
    *room = static_cast<u32>(ULK_MIN((u64)passThrough->SenseInfoLength, buffer - offset));
    return static_cast<u8*>(irp->AssociatedIrp.SystemBuffer) + offset;
}

NTSTATUS TorvIoOutcomeStatus(const TorvIoRequest* request) {
    return request->Irp != nullptr ? request->Irp->IoStatus.Status : request->T.Status;
}

// ---- Setting and clearing outcomes -------------------------------------------------------------
void TorvIoSetScsiOutcomeLocked(TorvIoRequest* request, const TorvIoScsiEnd* end) {
    SCSI_REQUEST_BLOCK* srb;
    bool senseCopied = false;
    if (end->CmdStatus == TORV_CMD_COMPLETED) {
        senseCopied = WriteScsiRecordLocked(request, end->ScsiStatus, end->Sense, end->SenseLength,
                                            end->BytesTransferred, &srb);
    } else {
        WriteScsiRecordLocked(request, SCSISTAT_GOOD, nullptr, 0, 0, &srb);
    }
    if (srb != nullptr) {
        srb->SrbStatus = SrbStatusFor(end, senseCopied);
    }
    bool direct;
    NTSTATUS status = NtStatusFor(end);
    if (end->CmdStatus == TORV_CMD_COMPLETED && TorvIoCurrentPassThrough(request->Irp, &direct) != nullptr) {
        status = STATUS_SUCCESS;
    }
    SetStatusLocked(request, status, end->CmdStatus == TORV_CMD_COMPLETED ? end->BytesTransferred : 0);
}

void TorvIoSetOutcomeLocked(TorvIoRequest* request, NTSTATUS status, ULONG_PTR information, UCHAR srbStatus) {
    SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(request->Irp);
    if (srb != nullptr && srbStatus != SRB_STATUS_PENDING) {
        srb->SrbStatus = srbStatus;
    }
    SetStatusLocked(request, status, information);
}

void TorvIoResetOutcomeLocked(TorvIoRequest* request) {
    request->T.OutcomeSet = 0;
    request->T.Status = STATUS_PENDING;
    request->T.Information = 0;
    IRP* irp = request->Irp;
    if (irp == nullptr) {
        return;
    }
    irp->IoStatus.Status = STATUS_PENDING;
    irp->IoStatus.Information = 0;
    bool direct;
    if (SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(irp)) {
        srb->SrbStatus = SRB_STATUS_PENDING;
        srb->ScsiStatus = SCSISTAT_GOOD;
    } else if (SCSI_PASS_THROUGH* passThrough = TorvIoCurrentPassThrough(irp, &direct)) {
        // The lengths come back shortened to what moved; a request sent again asks for the first.
        if (!request->PassThroughSaved) {
            request->PassThroughSaved = true;
            request->PassThroughSenseLength = passThrough->SenseInfoLength;
            request->PassThroughDataLength = passThrough->DataTransferLength;
        }
        passThrough->SenseInfoLength = request->PassThroughSenseLength;
        passThrough->DataTransferLength = request->PassThroughDataLength;
        passThrough->ScsiStatus = SCSISTAT_GOOD;
    }
}

bool TorvIoSucceededLocked(TorvIoRequest* request) {
    NTSTATUS status = TorvIoOutcomeStatus(request);
    if (!request->T.OutcomeSet || status == STATUS_PENDING || !NT_SUCCESS(status)) {
        return false;
    }
    bool direct;
    if (SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(request->Irp)) {
        return SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS;
    }
    if (SCSI_PASS_THROUGH* passThrough = TorvIoCurrentPassThrough(request->Irp, &direct)) {
        return passThrough->ScsiStatus == SCSISTAT_GOOD;
    }
    return true;
}

// ---- The operations of the extensions ---------------------------------------------------------
void TorvSucceedTirp(Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvSucceedTirp");
    std::lock_guard<std::mutex> guard(request->Mutex);
    bool direct;
    if (SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(request->Irp)) {
        srb->ScsiStatus = SCSISTAT_GOOD;
    } else if (SCSI_PASS_THROUGH* passThrough = TorvIoCurrentPassThrough(request->Irp, &direct)) {
        passThrough->ScsiStatus = SCSISTAT_GOOD;
    }
    TorvIoSetOutcomeLocked(request, STATUS_SUCCESS, OutcomeInformation(request), SRB_STATUS_SUCCESS);
}

// Keeps a failure already recorded (a lower layer's status, or an SRB status the layer chose).
void TorvFailTirp(Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvFailTirp");
    std::lock_guard<std::mutex> guard(request->Mutex);
    NTSTATUS status = TorvIoOutcomeStatus(request);
    if (NT_SUCCESS(status)) {
        status = STATUS_IO_DEVICE_ERROR;
    }
    UCHAR srbStatus = SRB_STATUS_PENDING;
    SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(request->Irp);
    if (srb != nullptr && (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_PENDING ||
                           SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS)) {
        srbStatus = SRB_STATUS_ERROR;
    }
    TorvIoSetOutcomeLocked(request, status, OutcomeInformation(request), srbStatus);
}

// Asked by the layer that holds the request: the layer below handed it back under the request's
// mutex, which orders this read after every write of the outcome, and nothing else writes it
// until this layer sends the request again or finishes it. So no lock round trip here.
int TorvTirpSucceeded(Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvTirpSucceeded");
    return TorvIoSucceededLocked(request) ? 1 : 0;
}

int TorvTirpIsRw(Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvTirpIsRw");
    IO_STACK_LOCATION* location = TorvIoCurrentLocation(request->Irp);
    if (location == nullptr) {
        return 0;
    }
    if (location->MajorFunction == IRP_MJ_READ || location->MajorFunction == IRP_MJ_WRITE) {
        return 1;
    }
    SCSI_REQUEST_BLOCK* srb = TorvIoSrbAt(location);
    if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->CdbLength == 0) {
        return 0;
    }
    for (u8 opcode : kReadWriteOpcodes) {
        if (srb->Cdb[0] == opcode) {
            return 1;
        }
    }
    return 0;
}

void TorvGetSCSIStatus(Tirp* t, TorvSCSIStatus* status) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvGetSCSIStatus");
    std::lock_guard<std::mutex> guard(request->Mutex);
    ReadScsiEndLocked(request, status);
}

void TorvPlatformTransferStatus(Tirp* host, Tirp* internal) {
    if (host == internal) {
        return;
    }
    TorvIoRequest* to = TorvIoRequestOf(host, "TorvPlatformTransferStatus");
    TorvIoRequest* from = TorvIoRequestOf(internal, "TorvPlatformTransferStatus");
    TorvSCSIStatus end;
    NTSTATUS status;
    ULONG_PTR information;
    bool fromSrb = false;
    UCHAR srbStatus = SRB_STATUS_PENDING;
    {
        std::lock_guard<std::mutex> guard(from->Mutex);
        ReadScsiEndLocked(from, &end);
        status = from->T.OutcomeSet ? TorvIoOutcomeStatus(from) : STATUS_NO_SUCH_DEVICE;
        information = from->T.OutcomeSet ? OutcomeInformation(from) : 0;
        if (SCSI_REQUEST_BLOCK* srb = TorvIoCurrentSrb(from->Irp); srb != nullptr && from->T.OutcomeSet) {
            fromSrb = true;
            srbStatus = srb->SrbStatus;
        }
    }
    std::lock_guard<std::mutex> guard(to->Mutex);
    SCSI_REQUEST_BLOCK* srb;
    bool senseCopied = WriteScsiRecordLocked(to, static_cast<UCHAR>(end.ScsiStatus), end.Sense, end.SenseLength,
                                             end.BytesTransferred, &srb);
    if (srb != nullptr) {
        if (!fromSrb) {
            TorvIoScsiEnd scsiEnd{end.CmdStatus, static_cast<u8>(end.ScsiStatus), end.BytesTransferred, end.Sense,
                                  end.SenseLength};
            srbStatus = SrbStatusFor(&scsiEnd, senseCopied);
        }
        srbStatus = static_cast<UCHAR>(senseCopied ? srbStatus | SRB_STATUS_AUTOSENSE_VALID
                                                   : srbStatus & ~SRB_STATUS_AUTOSENSE_VALID);
    }
    bool direct;
    if (TorvIoCurrentPassThrough(to->Irp, &direct) != nullptr && end.CmdStatus == TORV_CMD_COMPLETED) {
        status = STATUS_SUCCESS;  // the caller reads the SCSI status from the record
    }
    TorvIoSetOutcomeLocked(to, status, information, srbStatus);
}
