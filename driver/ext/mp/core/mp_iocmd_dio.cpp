// The directed SCSI command (15): one caller-built command sent down one path, its outcome
// reported in the record. A failed SCSI command is an answer, not a failure of the command.
//
// The command runs with no lock and without MpSema, so that it may block; a hold keeps the path
// from being torn down meanwhile. The data address is the caller's (a user program's, for a
// command from user mode): the command moves its data through a buffer of its own, filled and
// emptied only by the base's copies from and to the caller.
#include <cstdint>
#include <cstring>

#include "mp_core.h"
#include "nt/nt_scsi.h"
#include "torv_iocmd.h"

namespace MP_NS {

#define MP_TAG_DIRECTED_IO_DATA MP_PROFILE_MEM_TAG('D', 'd')

// The arguments that need no lookup. A data length the base could not copy is refused before
// anything is allocated for it.
static u32 MpDirectedIoCheck(const MpDirectedIo* io, u64* dev) {
    *dev = TorvUserDevToTorvDev(io->userDev);
    if (*dev == 0 || !MpIocmdIsZero(io->reserved324, sizeof io->reserved324) || io->cdbLength == 0 ||
        io->cdbLength > MP_IOCMD_CDB_SIZE || (io->dataLength != 0 && io->dataAddress == 0) ||
        io->dataLength > VYRE_CALLER_COPY_MAX) {
        return VYRE_BAD_ARGUMENT;
    }
    return VYRE_OK;
}

static bool MpDirectedIoReadsData(const MpDirectedIo* io) { return io->dataLength != 0 && io->direction != 0; }

// The command's own data buffer, holding the caller's data for a data-out command. NULL without
// data, or when no memory was left (the command is then reported not sent).
static u32 MpDirectedIoStage(const MpDirectedIo* io, void** data) {
    *data = nullptr;
    if (io->dataLength == 0) {
        return VYRE_OK;
    }
    *data = TorvPlatformMalloc(io->dataLength, TORV_MEM_CLASS_ZERO, MP_TAG_DIRECTED_IO_DATA);
    if (*data == nullptr || MpDirectedIoReadsData(io)) {
        return VYRE_OK;
    }
    return VyreCopyFromCaller(*data, io->dataAddress, io->dataLength);
}

static void MpDirectedIoRequest(const MpDirectedIo* io, void* data, TorvSCSIRequest* request) {
    std::memset(request, 0, sizeof *request);
    request->Flags = TORV_SCSI_CALLER_CDB;
    request->CdbLength = io->cdbLength;
    std::memcpy(request->Cdb, io->cdb, io->cdbLength);
    if (io->dataLength != 0) {
        request->Flags |= io->direction == 0 ? TORV_SCSI_DATA_OUT : TORV_SCSI_DATA_IN;
        request->Data = data;
        request->DataLength = io->dataLength;
    }
    request->Timeout = io->timeoutMs / 1000;
    if (request->Timeout != 0) {
        request->Flags |= TORV_SCSI_TIMEOUT_VALID;
    }
}

static void MpDirectedIoResult(MpDirectedIo* io, const TorvSCSIStatus* status) {
    io->validMask = MP_DIO_CMD_STATUS_VALID;
    io->cmdStatus = status->CmdStatus;
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        return;
    }
    io->validMask |= MP_DIO_SCSI_STATUS_VALID | MP_DIO_BYTES_VALID;
    io->scsiStatus = static_cast<u8>(status->ScsiStatus);
    io->bytesTransferred = status->BytesTransferred;
    if (status->ScsiStatus != SCSISTAT_CHECK_CONDITION) {
        return;
    }
    // The record has room for 256 sense bytes; what the base kept beyond that is not reported.
    u32 senseLength = ULK_MIN(status->SenseLength, (u32)MP_IOCMD_SENSE_SIZE);
    io->validMask |= MP_DIO_SENSE_LENGTH_VALID;
    io->senseLength = senseLength;
    if (senseLength != 0) {
        io->validMask |= MP_DIO_SENSE_VALID;
        std::memcpy(io->sense, status->Sense, senseLength);
    }
}

// Sends the command down the held path; the hold keeps the native device until it is done.
static void MpDirectedIoSend(MpDevice* path, const MpDirectedIo* io, void* data, TorvSCSIStatus* result) {
    TorvSCSIRequest request;
    MpDirectedIoRequest(io, data, &request);
    Tirp* command = io->dataLength == 0 || data != nullptr ? TorvCreateSCSITirp(path->native, &request) : nullptr;
    if (command != nullptr) {
        TorvDispatch(path->native, command);
        TorvGetSCSIStatus(command, result);
        TorvDestroySCSITirp(command);
    } else {
        result->CmdStatus = TORV_CMD_NOT_SENT;
    }
    if ((MpLogMask & MP_LOG_DIRECTED_IO) != 0) {
        TorvLogSCSIResults(&request, result);
    }
}

// Command 15 on a 392-byte record. A data-in command gives the caller the bytes it transferred;
// a caller whose buffer cannot be written still finds the outcome in the record.
static u32 MpDirectedIoRun(MpDirectedIo* io) {
    u64 dev = 0;
    u32 status = MpDirectedIoCheck(io, &dev);
    MpDevice* path = nullptr;
    MpVol* vol = nullptr;
    if (status == VYRE_OK) {
        status = MpIocmdHoldPath(dev, &path, &vol);
    }
    if (status != VYRE_OK) {
        return status;
    }
    void* data = nullptr;
    status = MpDirectedIoStage(io, &data);
    TorvSCSIStatus result{};
    if (status == VYRE_OK) {
        MpDirectedIoSend(path, io, data, &result);
        MpDirectedIoResult(io, &result);
    }
    MpDropHold(vol, path);
    if (status == VYRE_OK && data != nullptr && MpDirectedIoReadsData(io) && result.CmdStatus == TORV_CMD_COMPLETED) {
        status = VyreCopyToCaller(io->dataAddress, data, ULK_MIN(result.BytesTransferred, io->dataLength));
    }
    TorvPlatformFree(data);
    return status;
}

u32 MpIocmdDirectedIo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdDirectedIo size %d."), length);
    if (length != sizeof(MpDirectedIo)) {
        return MpIocmdDirectedIo32(data, length);
    }
    return MpDirectedIoRun(static_cast<MpDirectedIo*>(data));
}

u32 MpIocmdDirectedIo32(void* data, u32 length) {
    if (length != sizeof(MpDirectedIo32)) {
        return VYRE_BAD_SIZE;
    }
    MpDirectedIo32* io32 = static_cast<MpDirectedIo32*>(data);
    // The 64-bit form on the stack: no allocation that could fail.
    MpDirectedIo wide;
    std::memset(&wide, 0, sizeof wide);
    MpDirectedIo* io = &wide;
    std::memcpy(io, io32, offsetof(MpDirectedIo32, dataAddress));
    // A 32-bit sender's pointer is an unsigned address below 4 GiB: widened by zero extension, as
    // sign extension would turn an address above 2 GiB into one the sender does not have.
    io->dataAddress = io32->dataAddress;
    io->direction = io32->direction;
    io->timeoutMs = io32->timeoutMs;
    io->validMask = io32->validMask;
    io->cmdStatus = io32->cmdStatus;
    io->scsiStatus = io32->scsiStatus;
    io->bytesTransferred = io32->bytesTransferred;
    io->senseLength = io32->senseLength;
    std::memcpy(io->sense, io32->sense, sizeof io->sense);
    std::memcpy(io->reserved324, io32->reserved316, sizeof io->reserved324);
    u32 status = MpDirectedIoRun(io);
    std::memcpy(io32, io, offsetof(MpDirectedIo32, dataAddress));
    io32->dataAddress = static_cast<u32>(io->dataAddress);
    io32->direction = io->direction;
    io32->timeoutMs = io->timeoutMs;
    io32->validMask = io->validMask;
    io32->cmdStatus = io->cmdStatus;
    io32->scsiStatus = io->scsiStatus;
    io32->bytesTransferred = io->bytesTransferred;
    io32->senseLength = io->senseLength;
    std::memcpy(io32->sense, io->sense, sizeof io32->sense);
    return status;
}

}  // namespace MP_NS
