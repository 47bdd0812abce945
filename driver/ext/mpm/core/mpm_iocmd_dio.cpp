// The directed SCSI command (15): one caller-built command sent down one path, resent while the
// array is busy, and the outcome of the last attempt reported in the record (an earlier BUSY
// would hide a command that went through). A failed SCSI command is an answer, not a failure of
// the command. The command runs with no gate or lock held, so that it may block; a hold keeps the
// path from being torn down meanwhile.
#include "mpm_commands.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

// Finds the path of dev and holds it: 0 held, 0x8170 no such path, 0x930 a path being removed
// or in no volume.
static u32 MpIocmdHoldPath(u64 dev, MpDevice** held) {
    MpRWSemaTakeReader(&MpExt.gate);
    MpDevice* path = MpIocmdFindPath(dev);
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : VYRE_OK;
    if (path != nullptr) {
        MpVol* vol = path->vol;
        if (vol == nullptr || path->native == nullptr) {
            status = VYRE_PATH_NOT_IN_VOLUME;
        } else {
            TorvGetLock(&vol->MpVolLock);
            if (path->closing != 0) {
                status = VYRE_PATH_NOT_IN_VOLUME;
            } else {
                MpHoldPathLocked(path);
                *held = path;
            }
            TorvPutLock(&vol->MpVolLock);
        }
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return status;
}

static void MpDirectedIoSend(MpDevice* path, const MpDirectedIo* io, void* data, TorvSCSIStatus* result) {
    TorvSCSIRequest request;
    MpDirectedIoRequest(io, data, &request);
    Tirp* command = io->dataLength == 0 || data != nullptr ? TorvCreateSCSITirp(path->native, &request) : nullptr;
    if (command == nullptr) {
        result->CmdStatus = TORV_CMD_NOT_SENT;
        return;
    }
    TorvDispatch(path->native, command);
    TorvGetSCSIStatus(command, result);
    MpResendWhileBusy(path->native, command, result, TorvTirpSucceeded(command));
    TorvDestroySCSITirp(command);
}

static u32 MpDirectedIoRun(MpDirectedIo* io) {
    u64 dev = 0;
    // The midrange family does not look at the reserved bytes; a module's fork wants them zero.
    u32 status = MpDirectedIoCheck(io, &dev, MP_PROFILE_ARRAY_MODULES);
    MpDevice* path = nullptr;
    if (status == VYRE_OK) {
        status = MpIocmdHoldPath(dev, &path);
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
    MpReleasePathHold(path);
    return MpDirectedIoFinish(io, data, &result, status);
}

u32 MpIocmdDirectedIo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, "MpIocmdDirectedIo size %d.", length);
    if (length != sizeof(MpDirectedIo)) {
        return MpDirectedIo32Run(data, length, MpDirectedIoRun);
    }
    return MpDirectedIoRun(static_cast<MpDirectedIo*>(data));
}

}  // namespace MP_NS
