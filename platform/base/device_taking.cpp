// Native devices the base takes out and attaches again itself, for its own remove and add
// commands: unlike a PnP removal (the device disappears, so the base waits for its claimer as
// long as it takes), the base takes a device out only while nothing uses it, and keeps what it
// needs to attach the same nexus again.
#include <algorithm>

#include "io_internal.h"

int TorvIoTakeNative(TorvIoDevice* device) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.Mutex);
        if (!device->Native || !device->Listed || device->Removing) {
            return -1;
        }
        if (TorvIoOpenRequests(device) > 0) {
            return 1;
        }
        device->Refs++;
    }
    TorvDev* refused = TorvIoTakeBackClaim(device);
    std::unique_lock<std::mutex> lock(registry.Mutex);
    if (refused != nullptr || device->Removing || !device->Listed) {
        // Refused: the device stays in use. Otherwise a PnP removal began meanwhile and ends it.
        TorvIoDeviceReleaseLocked(device);
        return refused != nullptr ? 1 : 0;
    }
    {
        TorvIoDeviceGate gate(device);
        device->Removing = true;  // a host sees the released device as gone, never as a disk of its own
    }
    registry.Taken.push_back(TorvIoTakenNative{device, device->Bus, device->Target, device->Lun, device->Ops,
                                               device->Context, device->Dev.DeviceInfo->UserDevInfo->Name});
    lock.unlock();
    TorvIoNativeCut(device);
    lock.lock();
    TorvIoUnlistLocked(registry, device);
    TorvIoDeviceReleaseLocked(device);
    return 0;
}

TorvDev* TorvIoReattachNative(u32 bus, u64 target, u64 lun) {
    TorvIoTakenNative taken;
    {
        TorvIoRegistry& registry = TorvIoTheRegistry();
        std::lock_guard<std::mutex> guard(registry.Mutex);
        auto found = std::find_if(registry.Taken.begin(), registry.Taken.end(), [&](const TorvIoTakenNative& entry) {
            return entry.Bus == bus && entry.Target == target && entry.Lun == lun;
        });
        if (found == registry.Taken.end()) {
            return nullptr;
        }
        taken = *found;
        registry.Taken.erase(found);
    }
    TorvDev* device = TorvBaseAttachNative(bus, target, lun, taken.Ops, taken.Context, taken.Name.c_str());
    if (device != nullptr) {
        TorvIoWaitPnp();
    }
    return device;
}
