// A path's own device over its native device: what a multipath core exports for a path it claims
// and destroys when the path goes. It takes the path's device slot, never a core's path record.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// Creates the path's device with the path as its creator and exports it: the device, or NULL
// when none could be made or the base did not export it. A device made stays in the slot, for
// the path's release to destroy.
TorvDev* MpExportPathDevice(UlkDeviceInfo* info, ::TorvExtension* extension, void* path, TorvDev** slot);

// Destroys the path's device, when there is one, and takes the native device out of its
// volume's device group.
void MpRemovePathDevice(TorvDev** slot, UlkDeviceGroup group, TorvDev* native);

}  // namespace MP_NS
