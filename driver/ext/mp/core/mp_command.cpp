// Internal SCSI commands that the core sends down a path's native device, synchronously.
#include "mp_core.h"
#include "mp_scsi_command.h"

namespace MP_NS {

void MpSendCommand(TorvDev* native, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                   TorvSCSIStatus* status) {
    MpSendCommandFor(nullptr, native, cdb, cdbLength, data, dataLength, direction, status);
}

void MpSendCommandFor(Tirp* host, TorvDev* native, const u8* cdb, u32 cdbLength, void* data, u32 dataLength,
                      u32 direction, TorvSCSIStatus* status) {
    MpScsiCommandOn(native, cdb, cdbLength, data, dataLength, direction, status, host, MpTransferStatus);
}

}  // namespace MP_NS
