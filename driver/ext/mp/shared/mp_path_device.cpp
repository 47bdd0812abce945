/*
 * Pairs the making and removal of a path's own device through the caller's slot, which the removal
 * reads to learn whether there is a device to destroy.
 */
#include "mp_path_device.h"

namespace MP_NS {

TorvDev* MpExportPathDevice(UlkDeviceInfo* info, ::TorvExtension* extension, void* path, TorvDev** slot) {
    TorvDev* device = TorvCreateDevice(info, extension);
    if (device == nullptr) {
        return nullptr;
    }
    device->CreatorObject = path;
    *slot = device;
    return TorvExportDevice(device) == device ? device : nullptr;
}

void MpRemovePathDevice(TorvDev** slot, UlkDeviceGroup group, TorvDev* native) {
    if (TorvDev* device = *slot) {
        // Creator and slot are cleared first, so neither still leads anywhere while the device is
        // destroyed.
        device->CreatorObject = nullptr;
        *slot = nullptr;
        TorvDestroyDevice(device);
    }
    UlkRemoveDeviceFromGroup(group, native);
}

}  // namespace MP_NS
