// The directed SCSI command (15): one caller-built command sent down one path, its outcome
// reported in the record. A failed SCSI command is an answer, not a failure of the command.
//
// The command runs with no lock and without MpSema, so that it may block; a hold keeps the path
// from being torn down meanwhile.
#include <cstdint>
#include <cstring>

#include "mp_core.h"
#include "nt/nt_scsi.h"
#include "torv_iocmd.h"

namespace MP_NS {

// The arguments that need no lookup. The data address is the sender's: the base copies the record
// but not the memory it points to, so only a kernel sender may name one.
static u32 MpDirectedIoCheck(const MpDirectedIo* io, u64* dev) {
    *dev = TorvUserDevToTorvDev(io->userDev);
    if (*dev == 0 || !MpIocmdIsZero(io->reserved324, sizeof io->reserved324) || io->cdbLength > MP_IOCMD_CDB_SIZE ||
        (io->dataLength != 0 && io->dataAddress == 0)) {
        return VYRE_BAD_ARGUMENT;
    }
    if (io->dataLength != 0 && VyreIocmdOrigin() != VYRE_ORIGIN_KERNEL) {
        return VYRE_NOT_PERMITTED;
    }
    return VYRE_OK;
}

static void MpDirectedIoRequest(const MpDirectedIo* io, TorvSCSIRequest* request) {
    std::memset(request, 0, sizeof *request);
    request->Flags = TORV_SCSI_CALLER_CDB;
    request->CdbLength = io->cdbLength;
    std::memcpy(request->Cdb, io->cdb, io->cdbLength);
    if (io->dataLength != 0) {
        request->Flags |= io->direction == 0 ? TORV_SCSI_DATA_OUT : TORV_SCSI_DATA_IN;
        request->Data = reinterpret_cast<void*>(static_cast<uintptr_t>(io->dataAddress));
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

// Command 15 on a 392-byte record.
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
    TorvSCSIRequest request;
    MpDirectedIoRequest(io, &request);
    TorvSCSIStatus result;
    std::memset(&result, 0, sizeof result);
    // The hold keeps the native device until the command is done.
    Tirp* command = TorvCreateSCSITirp(path->native, &request);
    if (command != nullptr) {
        TorvDispatch(path->native, command);
        TorvGetSCSIStatus(command, &result);
        TorvDestroySCSITirp(command);
    } else {
        result.CmdStatus = TORV_CMD_NOT_SENT;
    }
    if ((MpLogMask & MP_LOG_DIRECTED_IO) != 0) {
        TorvLogSCSIResults(&request, &result);
    }
    MpDirectedIoResult(io, &result);
    MpDropHold(vol, path);
    return VYRE_OK;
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
    // A 32-bit sender's address, widened as the sender's pointer type is: by sign extension.
    io->dataAddress = static_cast<u64>(static_cast<i64>(static_cast<i32>(io32->dataAddress)));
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
