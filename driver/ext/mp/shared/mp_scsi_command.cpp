/*
 * Builds one SCSI request, dispatches it, reads its end into the caller's status and destroys it,
 * optionally passing the outcome to a host request.
 */
#include "mp_scsi_command.h"

#include <cstring>

namespace MP_NS {

void MpScsiCommandOn(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                     TorvSCSIStatus* status, Tirp* host, void (*transfer)(Tirp* host, Tirp* internal)) {
    std::memset(status, 0, sizeof *status);
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    // A command without data carries no direction flag, whatever the caller passed.
    request.Flags = dataLength != 0 ? direction : 0;
    request.CdbLength = cdbLength;
    std::memcpy(request.Cdb, cdb, ULK_MIN(cdbLength, (u32)sizeof request.Cdb));
    request.Data = data;
    request.DataLength = dataLength;
    // A null device ends like a failed build: not sent.
    Tirp* command = device != nullptr ? TorvCreateSCSITirp(device, &request) : nullptr;
    if (command == nullptr) {
        status->CmdStatus = TORV_CMD_NOT_SENT;
        if (host != nullptr) {
            TorvFailTirp(host);
        }
        return;
    }
    TorvDispatch(device, command);
    TorvGetSCSIStatus(command, status);
    // The transfer reads the internal command, so it must come before the destroy.
    if (host != nullptr) {
        transfer(host, command);
    }
    TorvDestroySCSITirp(command);
}

}  // namespace MP_NS
