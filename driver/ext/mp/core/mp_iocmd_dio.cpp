// The directed SCSI command (15): one caller-built command sent down one path, its outcome
// reported in the record. A failed SCSI command is an answer, not a failure of the command.
//
// The command runs with no lock and without MpSema, so that it may block; a hold keeps the path
// from being torn down meanwhile. The record-only steps are shared with the other core
// (mp_iocmd_record.cpp).

#include "mp_core.h"
#include "mp_iocmd_record.h"

namespace MP_NS {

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
    u32 status = MpDirectedIoCheck(io, &dev, 1);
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
    return MpDirectedIoFinish(io, data, &result, status);
}

u32 MpIocmdDirectedIo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdDirectedIo size %d."), length);
    if (length != sizeof(MpDirectedIo)) {
        return MpIocmdDirectedIo32(data, length);
    }
    return MpDirectedIoRun(static_cast<MpDirectedIo*>(data));
}

u32 MpIocmdDirectedIo32(void* data, u32 length) { return MpDirectedIo32Run(data, length, MpDirectedIoRun); }

}  // namespace MP_NS
