// The base's own management commands (extension name "vyre"), one table for every caller: a
// driver's VyreIocmd and a user program's command through the control device reach the same
// code. The length is checked first; a command the table does not hold answers 0x8120.
//
// A device id names either a native path (kind 1, the base's own name as owner: the form the
// base gives its native devices and the management library builds) or a device an extension
// exported for the id (a volume).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "io_internal.h"
#include "torv_iocmd.h"

namespace {

std::atomic<TorvBaseDiskNumberingFunc> gDiskNumbering{nullptr};

struct Nexus {
    u32 Bus;
    u64 Target;
    u64 Lun;
};

// The word at 56 is not compared: the management library sets it to 1, the base leaves it 0.
bool NexusOf(const UlkDeviceId* id, Nexus* nexus) {
    char owner[sizeof id->Owner] = {};
    std::strncpy(owner, TORV_NATIVE_ID_OWNER, sizeof owner);
    if (std::memcmp(id->Owner, owner, sizeof owner) != 0 || id->Format != 1 || id->Kind != ULK_DEVID_NATIVE) {
        return false;
    }
    UlkNativeId native;
    std::memcpy(&native, id->Id, sizeof native);
    *nexus = Nexus{native.Bus, native.Target, native.Lun};
    return true;
}

TorvDev* FindNative(const Nexus& nexus) { return TorvBaseFindNative(nexus.Bus, nexus.Target, nexus.Lun); }

// The device exported for exactly that id, NULL when none.
TorvDev* ExportedDeviceOf(const UlkDeviceId* id) {
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    TorvIoInfo* info = TorvIoFindInfoLocked(id);
    return info != nullptr ? info->Info.Device : nullptr;
}

u32 NotFound(const UlkDeviceId* id) { return id->Kind == ULK_DEVID_NATIVE ? VYRE_NO_SUCH_PATH : VYRE_NO_SUCH_VOLUME; }

// ---- 110 and 111 -----------------------------------------------------------------------------
// Attaches again the path's native device that the base took out; a device already attached is
// there.
u32 AddDevice(void* data) {
    UlkDeviceId id;
    std::memcpy(&id, data, sizeof id);
    Nexus nexus;
    if (!NexusOf(&id, &nexus)) {
        return VYRE_BAD_ARGUMENT;
    }
    if (FindNative(nexus) != nullptr) {
        return VYRE_OK;
    }
    return TorvIoReattachNative(nexus.Bus, nexus.Target, nexus.Lun) != nullptr ? VYRE_OK : VYRE_NO_SUCH_PATH;
}

// Removes the device while nothing uses it: a path's native device is taken out (and can be
// added again), a volume's device is given back to its owner.
u32 RemoveDevice(void* data) {
    UlkDeviceId id;
    std::memcpy(&id, data, sizeof id);
    Nexus nexus;
    if (NexusOf(&id, &nexus)) {
        TorvDev* native = FindNative(nexus);
        int taken = native != nullptr ? TorvIoTakeNative(TorvIoDeviceOf(native, "VYRE_IOC_REMOVE_DEVICE")) : -1;
        return taken == 0 ? VYRE_OK : taken == 1 ? VYRE_DELETE_REFUSED : VYRE_NO_SUCH_PATH;
    }
    if (ExportedDeviceOf(&id) == nullptr) {
        return NotFound(&id);
    }
    TorvBaseUnconfigDeviceId(&id);
    return ExportedDeviceOf(&id) == nullptr ? VYRE_OK : VYRE_DELETE_REFUSED;
}

// ---- 0x4001 ----------------------------------------------------------------------------------
// Fills whichever of the two numbers is -1: the device of a disk the host serves, or the disk of
// any device (-1 for a device that is no disk of its own).
u32 DeviceNumber(void* data) {
    VyreDeviceNumber query;
    std::memcpy(&query, data, sizeof query);
    if (TorvBaseDiskNumberingFunc numbering = gDiskNumbering.load()) {
        numbering();
    }
    bool byDisk = query.DeviceNumber == -1 && query.DiskNumber >= 0;
    bool byDevice = query.DiskNumber == -1 && query.DeviceNumber >= 0;
    if (byDisk || byDevice) {
        std::vector<TorvDev*> devices(TorvBaseListDevices(byDisk ? TORV_LIST_TOP : TORV_LIST_ALL, nullptr, 0));
        devices.resize(TorvBaseListDevices(byDisk ? TORV_LIST_TOP : TORV_LIST_ALL, devices.data(),
                                           static_cast<u32>(devices.size())));
        for (TorvDev* device : devices) {
            TorvUserDevInfo* user = TorvDevToTorvUserDev(device);
            if (user == nullptr) {
                continue;
            }
            if (byDisk && user->DiskNumber == static_cast<u32>(query.DiskNumber)) {
                query.DeviceNumber = static_cast<i32>(user->UserDev);
                break;
            }
            if (byDevice && user->UserDev == static_cast<u32>(query.DeviceNumber)) {
                query.DiskNumber = static_cast<i32>(user->DiskNumber);  // ~0u reads as -1
                break;
            }
        }
    }
    std::memcpy(data, &query, sizeof query);
    return VYRE_OK;
}

// ---- 0x4002 ----------------------------------------------------------------------------------
// The native disks behind a path (its own device) or a volume (the native devices grouped with
// the volume's device), at most VYRE_NATIVE_DEVICES_MAX of them.
u32 NativeDevices(void* data) {
    auto* list = static_cast<VyreNativeDeviceList*>(data);
    UlkDeviceId id = list->Id;
    std::vector<TorvDev*> natives;
    Nexus nexus;
    if (NexusOf(&id, &nexus)) {
        if (TorvDev* native = FindNative(nexus)) {
            natives.push_back(native);
        }
    } else {
        TorvDev* device = ExportedDeviceOf(&id);
        if (device == nullptr) {
            return VYRE_NO_SUCH_VOLUME;
        }
        natives.resize(VYRE_NATIVE_DEVICES_MAX);
        natives.resize(std::min<u32>(TorvBaseNativesOf(device, natives.data(), VYRE_NATIVE_DEVICES_MAX),
                                     VYRE_NATIVE_DEVICES_MAX));
    }
    if (natives.empty() && id.Kind == ULK_DEVID_NATIVE) {
        return VYRE_NO_SUCH_PATH;
    }
    std::memset(&list->Zero, 0, sizeof *list - offsetof(VyreNativeDeviceList, Zero));
    for (TorvDev* native : natives) {
        if (list->Count == VYRE_NATIVE_DEVICES_MAX) {
            break;
        }
        VyreNativeDevice* entry = &list->Devices[list->Count++];
        TorvBaseNativeObjectName(native, entry->Name, sizeof entry->Name);
    }
    return VYRE_OK;
}

// ---- 0x4010 ----------------------------------------------------------------------------------
// Hands a path back to its extension: the native device at the path's nexus (attached again when
// the base had taken it out) is offered to that extension when nobody holds it. The extension
// reads the device's identity itself as it claims it; the saved INQUIRY data is the caller's
// record of it and is not compared.
u32 RestorePath(void* data) {
    VyreRestorePath restore;
    std::memcpy(&restore, data, sizeof restore);
    Nexus nexus;
    if (restore.Zero != 0 || std::memchr(restore.Extension, 0, sizeof restore.Extension) == nullptr ||
        !NexusOf(&restore.Id, &nexus)) {
        return VYRE_BAD_ARGUMENT;
    }
    TorvExtension* extension = TorvBaseFindExtension(restore.Extension);
    if (extension == nullptr) {
        return VYRE_NO_SUCH_EXTENSION;
    }
    TorvDev* native = FindNative(nexus);
    if (native == nullptr) {
        native = TorvIoReattachNative(nexus.Bus, nexus.Target, nexus.Lun);
    }
    if (native == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    TorvExtension* claimer = TorvBaseDeviceClaimer(native);
    if (claimer == nullptr) {
        TorvIoOfferNativeTo(TorvIoDeviceOf(native, "VYRE_IOC_RESTORE_PATH"), extension);
        claimer = TorvBaseDeviceClaimer(native);
    }
    if (claimer == extension) {
        return VYRE_OK;
    }
    return claimer == nullptr ? VYRE_BAD_ARGUMENT : VYRE_DELETE_REFUSED;
}

struct BaseCommand {
    u32 Command;
    u32 Length;
    u32 (*Run)(void* data);
};

const BaseCommand kBaseCommands[] = {
    {VYRE_IOC_ADD_DEVICE, sizeof(UlkDeviceId), AddDevice},
    {VYRE_IOC_REMOVE_DEVICE, sizeof(UlkDeviceId), RemoveDevice},
    {VYRE_IOC_DEVICE_NUMBER, sizeof(VyreDeviceNumber), DeviceNumber},
    {VYRE_IOC_NATIVE_DEVICES, sizeof(VyreNativeDeviceList), NativeDevices},
    {VYRE_IOC_RESTORE_PATH, sizeof(VyreRestorePath), RestorePath},
};

}  // namespace

u32 TorvBaseIocmd(u32 command, void* data, u32 length) {
    for (const BaseCommand& entry : kBaseCommands) {
        if (entry.Command != command) {
            continue;
        }
        if (length != entry.Length) {
            return VYRE_BAD_SIZE;
        }
        return data != nullptr ? entry.Run(data) : VYRE_BAD_ARGUMENT;
    }
    // The core call and the device values (101, 160 to 162) have no use on this host.
    return VYRE_CMD_NOT_RECOGNIZED;
}

void TorvBaseSetDiskNumbering(TorvBaseDiskNumberingFunc numbering) { gDiskNumbering.store(numbering); }

void TorvBaseNativeObjectName(TorvDev* native, char* out, u32 size) {
    TorvUserDevInfo* user = TorvDevToTorvUserDev(native);
    std::snprintf(out, size, "\\Device\\%08x", user != nullptr ? user->UserDev : 0u);
}

u32 TorvBaseNativesOf(TorvDev* device, TorvDev** out, u32 max) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    u32 count = 0;
    for (TorvIoDevice* native : TorvIoGroupedNativesLocked(TorvIoDeviceOf(device, "TorvBaseNativesOf"))) {
        if (native->Listed && !native->Removing) {
            if (count < max) {
                out[count] = &native->Dev;
            }
            count++;
        }
    }
    return count;
}
