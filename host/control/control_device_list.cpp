// The device list SetupAPI enumerates and the state changes it asks for. Disabling a native path
// is the base's own remove command (111), which takes the device away from its driver and keeps
// what it needs to attach it again; enabling is the base's add command (110). The host keeps the
// paths it disabled, so that they stay listed. A native path no driver claims is served as the
// base's own pseudo disk over it (listed beside the path); removing that disk takes the path out,
// as disabling it does, and is refused while requests on it are unfinished.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "control_internal.h"
#include "torv_control.h"
#include "torv_devices.h"
#include "torv_iocmd.h"

namespace {

struct DisabledPath {
    UlkDeviceId Id;
    TorvDeviceEntry Entry;
};

struct Disabled {
    std::mutex Mutex;
    std::vector<DisabledPath> Paths;
};

// The disabled paths, without those the base has attached again (a restart of the base attaches
// every path anew): a path the base offers to the drivers is not disabled.
Disabled& TheDisabled() {
    static Disabled disabled;
    return disabled;
}

void PruneLocked(Disabled* disabled) {
    std::erase_if(disabled->Paths, [](const DisabledPath& path) {
        UlkNativeId nexus;
        std::memcpy(&nexus, path.Id.Id, sizeof nexus);
        return TorvBaseFindNative(nexus.Bus, nexus.Target, nexus.Lun) != nullptr;
    });
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

TorvDeviceEntry EntryOf(TorvDev* device, u32 kind) {
    TorvDeviceEntry entry{};
    entry.Kind = kind;
    entry.State = TORV_DEVICE_STARTED;
    TorvUserDevInfo* user = TorvDevToTorvUserDev(device);
    entry.DiskNumber = user != nullptr ? user->DiskNumber : ~0u;
    Put(entry.ObjectName, kind == TORV_DEVICE_NATIVE ? ControlObjectName(device) : ControlDiskObjectName(device));
    char instance[TORV_DEVICE_INSTANCE_LEN];
    if (kind == TORV_DEVICE_NATIVE) {
        UlkNativeId nexus;
        std::memcpy(&nexus, device->DeviceInfo->Id.Id, sizeof nexus);
        std::snprintf(instance, sizeof instance, "SCSI\\Disk\\%u&%llx&%llx", nexus.Bus,
                      static_cast<unsigned long long>(nexus.Target), static_cast<unsigned long long>(nexus.Lun));
    } else {
        std::snprintf(instance, sizeof instance, "TORV\\Disk\\%08x", user != nullptr ? user->UserDev : 0u);
    }
    Put(entry.InstanceId, instance);
    return entry;
}

std::vector<TorvDev*> Devices(u32 which) {
    std::vector<TorvDev*> devices(TorvBaseListDevices(which, nullptr, 0));
    devices.resize(std::min<u32>(TorvBaseListDevices(which, devices.data(), static_cast<u32>(devices.size())),
                                 static_cast<u32>(devices.size())));
    return devices;
}

// A device the host serves as a pseudo disk: one exported, or a native path, that nobody claims.
bool ServedAsDisk(TorvDev* device) {
    return (TorvBaseDeviceIsNative(device) != 0 || TorvBaseDeviceIsExported(device) != 0) &&
           TorvBaseDeviceClaimer(device) == nullptr;
}

// The live device of an instance id, and its entry.
TorvDev* FindDevice(const char* instance, TorvDeviceEntry* found) {
    for (TorvDev* device : Devices(TORV_LIST_ALL)) {
        for (u32 kind : {TORV_DEVICE_NATIVE, TORV_DEVICE_PSEUDO}) {
            if (kind == TORV_DEVICE_NATIVE ? TorvBaseDeviceIsNative(device) == 0 : !ServedAsDisk(device))
                continue;
            TorvDeviceEntry entry = EntryOf(device, kind);
            if (std::strcmp(entry.InstanceId, instance) == 0) {
                *found = entry;
                return device;
            }
        }
    }
    return nullptr;
}

NTSTATUS StatusOfBase(u32 status) {
    return status == VYRE_OK ? STATUS_SUCCESS : status == VYRE_DELETE_REFUSED ? STATUS_DEVICE_BUSY : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS Disable(TorvDev* device, const TorvDeviceEntry& entry) {
    UlkDeviceId id = device->DeviceInfo->Id;
    NTSTATUS status = StatusOfBase(VyreIocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_REMOVE_DEVICE, &id, sizeof id));
    if (NT_SUCCESS(status)) {
        DisabledPath path{id, entry};
        path.Entry.State = TORV_DEVICE_DISABLED;
        path.Entry.DiskNumber = ~0u;
        std::lock_guard<std::mutex> guard(TheDisabled().Mutex);
        TheDisabled().Paths.push_back(path);
    }
    return status;
}

NTSTATUS Enable(const char* instance) {
    Disabled& disabled = TheDisabled();
    UlkDeviceId id;
    {
        std::lock_guard<std::mutex> guard(disabled.Mutex);
        PruneLocked(&disabled);
        auto found = std::find_if(disabled.Paths.begin(), disabled.Paths.end(),
                                  [&](const DisabledPath& p) { return std::strcmp(p.Entry.InstanceId, instance) == 0; });
        if (found == disabled.Paths.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        id = found->Id;
        disabled.Paths.erase(found);
    }
    return StatusOfBase(VyreIocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_ADD_DEVICE, &id, sizeof id));
}

bool IsDisabled(const char* instance) {
    std::lock_guard<std::mutex> guard(TheDisabled().Mutex);
    PruneLocked(&TheDisabled());
    for (const DisabledPath& path : TheDisabled().Paths)
        if (std::strcmp(path.Entry.InstanceId, instance) == 0)
            return true;
    return false;
}

}  // namespace

std::vector<TorvDeviceEntry> TorvControlListDevices(void) {
    TorvControlRefreshDisks();
    std::vector<TorvDeviceEntry> entries;
    for (TorvDev* device : Devices(TORV_LIST_ALL))
        if (TorvBaseDeviceIsNative(device))
            entries.push_back(EntryOf(device, TORV_DEVICE_NATIVE));
    {
        std::lock_guard<std::mutex> guard(TheDisabled().Mutex);
        PruneLocked(&TheDisabled());
        for (const DisabledPath& path : TheDisabled().Paths)
            entries.push_back(path.Entry);
    }
    for (TorvDev* device : Devices(TORV_LIST_TOP))
        entries.push_back(EntryOf(device, TORV_DEVICE_PSEUDO));
    return entries;
}

NTSTATUS TorvControlSetDeviceState(u32 action, const char* instance) {
    if (IsDisabled(instance)) {
        if (action == TORV_DEVICE_ENABLE)
            return Enable(instance);
        return action == TORV_DEVICE_DISABLE ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    }
    TorvDeviceEntry entry;
    TorvDev* device = FindDevice(instance, &entry);
    if (device == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (action == TORV_DEVICE_ENABLE)
        return STATUS_SUCCESS;  // a device that is there is enabled
    if (entry.Kind == TORV_DEVICE_NATIVE)
        return action == TORV_DEVICE_DISABLE ? Disable(device, entry) : STATUS_INVALID_DEVICE_REQUEST;
    if (action != TORV_DEVICE_REMOVE)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (TorvBaseDeviceIsNative(device))
        return Disable(device, EntryOf(device, TORV_DEVICE_NATIVE));
    UlkDeviceId id = device->DeviceInfo->Id;
    if (TorvBaseUnconfigDeviceId(&id) != nullptr)
        return STATUS_DEVICE_BUSY;
    // A disk whose driver does not give it back (it lays its device over a path, not over an id
    // of its own) is still there: the removal did not happen.
    return FindDevice(instance, &entry) == nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}
