// Internal SCSI commands that the core sends down a path's native device, synchronously.
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

void MpSendCommand(TorvDev* native, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                   TorvSCSIStatus* status) {
    MpSendCommandFor(nullptr, native, cdb, cdbLength, data, dataLength, direction, status);
}

void MpSendCommandFor(Tirp* host, TorvDev* native, const u8* cdb, u32 cdbLength, void* data, u32 dataLength,
                      u32 direction, TorvSCSIStatus* status) {
    std::memset(status, 0, sizeof *status);
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    request.Flags = dataLength != 0 ? direction : 0;
    request.CdbLength = cdbLength;
    std::memcpy(request.Cdb, cdb, ULK_MIN(cdbLength, (u32)sizeof request.Cdb));
    request.Data = data;
    request.DataLength = dataLength;
    Tirp* command = native != nullptr ? TorvCreateSCSITirp(native, &request) : nullptr;
    if (command == nullptr) {
        status->CmdStatus = TORV_CMD_NOT_SENT;
        if (host != nullptr) {
            TorvFailTirp(host);
        }
        return;
    }
    TorvDispatch(native, command);
    TorvGetSCSIStatus(command, status);
    if (host != nullptr) {
        MpTransferStatus(host, command);
    }
    TorvDestroySCSITirp(command);
}

}  // namespace MP_NS
