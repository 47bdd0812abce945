// One SCSI command on a device, waiting for its end: what the cores and the array modules send.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// Builds the command on device, sends it and reads how it ended (not built: CmdStatus 1);
// direction TORV_SCSI_DATA_IN or TORV_SCSI_DATA_OUT when there is data. With host, the command's
// end also becomes the host request's outcome through transfer; one that cannot be built fails it.
void MpScsiCommandOn(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                     TorvSCSIStatus* status, Tirp* host, void (*transfer)(Tirp* host, Tirp* internal));

}  // namespace MP_NS
