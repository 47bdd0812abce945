// Device ids and what hangs on them: the device-info records (shared by the devices created over
// one another), user device numbers and their user-visible records, the configuration of an id
// by its owner extension, and device groups.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io_internal.h"

namespace {

constexpr u32 kInfoMagic = 0x4F464E49;  // "INFO"
// Written over Magic just before a record is deleted, for info records and, in TorvIoResetDevices,
// for devices too.
constexpr u32 kDeadMagic = 0x44414544;
// The Dev value of a user device number: nonzero and distinct for every number.
constexpr u64 kUserDevBase = 0x7600000000ull;

// What UlkDeviceGroup's Impl points to. Membership is kept on both sides, here and in the device's
// Groups, and both change together under the registry mutex. An entry takes no hold on the device,
// so a device must leave its groups before it is deleted.
struct GroupRecord {
    std::vector<TorvIoDevice*> Members;
};

// Owner may fill its whole field with no terminator, hence the copy into a buffer one byte longer.
// Callers have to handle a null result.
TorvExtension* OwnerOf(const UlkDeviceId* id) {
    char name[sizeof id->Owner + 1];
    std::memcpy(name, id->Owner, sizeof id->Owner);
    name[sizeof id->Owner] = '\0';
    return TorvBaseFindExtension(name);
}

// Clears the group's side only; the caller takes the group out of the device's Groups itself. A
// device that is no member changes nothing.
void RemoveMember(GroupRecord* group, TorvIoDevice* device) {
    group->Members.erase(std::remove(group->Members.begin(), group->Members.end(), device), group->Members.end());
}

}  // namespace

// Compares every byte of the id, unused ones included, so two ids match only if those agree as
// well. No hold is added to the record found.
TorvIoInfo* TorvIoFindInfoLocked(const UlkDeviceId* id) {
    for (TorvIoInfo* info : TorvIoTheRegistry().Infos) {
        if (std::memcmp(&info->Info.Id, id, sizeof *id) == 0) {
            return info;
        }
    }
    return nullptr;
}

// ---- Info records ------------------------------------------------------------------------------
TorvIoInfo* TorvIoInfoOf(UlkDeviceInfo* info, const char* operation) {
    if (info == nullptr) {
        TorvBaseAbort("%s: NULL device info", operation);
    }
    auto* record = static_cast<TorvIoInfo*>(info->BasePrivate);
    // BasePrivate leads back to the enclosing record, whose Info must be the very object passed
    // in. A copied UlkDeviceInfo fails here, because its BasePrivate still names the original.
    if (record == nullptr || &record->Info != info || record->Magic != kInfoMagic) {
        TorvBaseAbort("%s: %p is not a device info of the base", operation, static_cast<void*>(info));
    }
    return record;
}

// Lists the record without counting a hold; the caller adds its own before it gives up the mutex.
TorvIoInfo* TorvIoInfoNewLocked(const UlkDeviceId* id, const char* name) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    auto* info = new TorvIoInfo();
    info->Info.Id = *id;
    info->Info.UserDevInfo = &info->User;
    info->Info.BasePrivate = info;
    info->Magic = kInfoMagic;
    info->User.UserDev = registry.NextUserDev++;
    // Number 5, for example, gives 0x7600000005.
    info->User.Dev = kUserDevBase + info->User.UserDev;
    info->User.DiskNumber = ~0u;
    std::strncpy(info->User.Name, name, sizeof info->User.Name - 1);
    registry.Infos.push_back(info);
    return info;
}

// Dropping the last hold unlists and frees the record, so the caller must not touch it afterwards
// unless it has another hold.
void TorvIoInfoReleaseLocked(TorvIoInfo* info) {
    if (info->Refs == 0) {
        TorvBaseAbort("device info %p: hold count went below zero", static_cast<void*>(&info->Info));
    }
    if (--info->Refs > 0) {
        return;
    }
    TorvIoRegistry& registry = TorvIoTheRegistry();
    registry.Infos.erase(std::find(registry.Infos.begin(), registry.Infos.end(), info));
    info->Magic = kDeadMagic;
    delete info;
}

// ---- User device numbers -----------------------------------------------------------------------
TorvUserDevInfo* TorvDevToTorvUserDev(TorvDev* device) {
    // The result points into the shared info record and adds no hold to it.
    return device != nullptr && device->DeviceInfo != nullptr ? device->DeviceInfo->UserDevInfo : nullptr;
}

u64 TorvUserDevToTorvDev(u32 userDev) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    for (TorvIoInfo* info : registry.Infos) {
        if (info->User.UserDev == userDev) {
            return info->User.Dev;
        }
    }
    // Zero can stand for an unknown number because kUserDevBase keeps every real value above it.
    return 0;
}

void TorvBaseSetUserDevice(TorvDev* device, const char* name, u32 diskNumber) {
    TorvIoDeviceOf(device, "TorvBaseSetUserDevice");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    if (device->DeviceInfo == nullptr) {
        return;  // gone
    }
    // The record is shared, so the change shows on every device with the same info. A null name
    // keeps the old one, while the disk number is written either way.
    TorvUserDevInfo* user = device->DeviceInfo->UserDevInfo;
    if (name != nullptr) {
        std::memset(user->Name, 0, sizeof user->Name);
        std::strncpy(user->Name, name, sizeof user->Name - 1);
    }
    user->DiskNumber = diskNumber;
}

// ---- Ids ---------------------------------------------------------------------------------------
// The user-visible name of a device that an id stands for (an extension's volume): the owner, and
// the volume id of the high-end family, or the kind and the id bytes in hex for other kinds.
static void IdDisplayName(const UlkDeviceId* id, char* out, size_t size) {
    char owner[sizeof id->Owner + 1] = {};
    std::memcpy(owner, id->Owner, sizeof id->Owner);
    if (id->Kind == ULK_DEVID_CORV_VOLUME) {
        u64 volId;
        std::memcpy(&volId, id->Id, sizeof volId);
        std::snprintf(out, size, "%s volume 0x%016llx", owner, static_cast<unsigned long long>(volId));
        return;
    }
    size_t used = static_cast<size_t>(std::snprintf(out, size, "%s kind %u ", owner, id->Kind));
    // Trailing zero bytes are dropped, but one byte always stays, so an id of zeros still prints
    // "00".
    size_t last = sizeof id->Id;
    while (last > 1 && id->Id[last - 1] == 0) last--;
    // Each byte needs two digits and the terminator: with size 32 and used 30, 33 exceeds 32 and
    // the loop stops. It also never starts if the prefix alone was too long.
    for (size_t i = 0; i < last && used + 3 <= size; i++, used += 2) {
        std::snprintf(out + used, size - used, "%02x", id->Id[i]);
    }
}

UlkDeviceInfo* UlkDeviceIdOpen(const UlkDeviceId* id) {
    if (id == nullptr) {
        return nullptr;
    }
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    // Search and creation share one lock, so two callers opening the same id at once get the same
    // record.
    TorvIoInfo* info = TorvIoFindInfoLocked(id);
    if (info == nullptr) {
        char name[TORV_USER_DEV_NAME_LEN];
        IdDisplayName(id, name, sizeof name);
        info = TorvIoInfoNewLocked(id, name);
    }
    // OpenCount counts opens alone, while Refs also covers other holds, such as a running
    // configuration. The record can therefore outlive its last close.
    info->Refs++;
    info->Info.OpenCount++;
    return &info->Info;
}

void UlkDeviceIdClose(UlkDeviceInfo* info) {
    if (info == nullptr) {
        return;
    }
    TorvIoInfo* record = TorvIoInfoOf(info, "UlkDeviceIdClose");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    // Checked apart from Refs, so a surplus close aborts even while other holds keep the record
    // alive.
    if (info->OpenCount == 0) {
        TorvBaseAbort("UlkDeviceIdClose: device info %p is not open", static_cast<void*>(info));
    }
    info->OpenCount--;
    TorvIoInfoReleaseLocked(record);
}

// One configuration of an id at a time: a second caller waits and then finds the device the
// first one made. The owner runs on the caller's thread; a nested call from inside it answers
// what is there.
TorvDev* UlkConfigDeviceId(UlkDeviceInfo* info) {
    if (info == nullptr) {
        return nullptr;
    }
    TorvIoInfo* record = TorvIoInfoOf(info, "UlkConfigDeviceId");
    TorvIoRegistry& registry = TorvIoTheRegistry();
    {
        std::unique_lock<std::mutex> lock(registry.Mutex);
        // Tested again after each wake: if the first configuration made no device, another waiter
        // may have begun its own, and this one waits once more.
        while (info->Device == nullptr && record->ConfiguringThread != 0 &&
               record->ConfiguringThread != UlkGetThreadId()) {
            TorvWaiter waiter;
            TorvWaiterListAppend(&record->ConfigWaiters, &waiter);
            TorvWaiterBlock(lock, &waiter, nullptr);
        }
        // Without a device, a nonzero ConfiguringThread can only be this thread here, so a nested
        // call returns null instead of waiting for itself.
        if (info->Device != nullptr || record->ConfiguringThread != 0) {
            return info->Device;
        }
        record->ConfiguringThread = UlkGetThreadId();
        // Keeps the record alive while the mutex is released for the owner's call.
        record->Refs++;
    }
    TorvExtension* owner = OwnerOf(&info->Id);
    // Runs without the mutex, since the owner may call back into functions that lock it. An id
    // with no owner or no hook yields no device.
    TorvDev* device = owner != nullptr && owner->ConfigDeviceId != nullptr ? owner->ConfigDeviceId(info) : nullptr;
    std::lock_guard<std::mutex> guard(registry.Mutex);
    // A device recorded during the owner's call wins over the one it returned.
    if (info->Device == nullptr) {
        info->Device = device;
    }
    // Cleared before the waiters are woken, so that they can return the device or, if there is
    // none, try a configuration themselves.
    record->ConfiguringThread = 0;
    while (record->ConfigWaiters.Head != nullptr) {
        TorvWaiterWake(&record->ConfigWaiters, record->ConfigWaiters.Head, false);
    }
    // Read before the release, which may free the record that info lies in.
    TorvDev* answer = info->Device;
    TorvIoInfoReleaseLocked(record);
    return answer;
}

TorvDev* TorvBaseUnconfigDeviceId(const UlkDeviceId* id) {
    // Opening serves as a hold during the owner's call. An unknown id gets a temporary record,
    // which the close frees again if nothing else holds it.
    UlkDeviceInfo* info = UlkDeviceIdOpen(id);
    if (info == nullptr) {
        return nullptr;
    }
    TorvDev* device;
    {
        std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
        device = info->Device;
    }
    TorvExtension* owner = OwnerOf(&info->Id);
    TorvDev* refused = nullptr;
    if (device != nullptr && owner != nullptr && owner->UnconfigDeviceId != nullptr) {
        // Called without the mutex, as in UlkConfigDeviceId. A null result means either that the
        // owner refused nothing or that there was nothing to undo.
        refused = owner->UnconfigDeviceId(info);
    }
    UlkDeviceIdClose(info);
    return refused;
}

// ---- Device groups -----------------------------------------------------------------------------
UlkDeviceGroup UlkCreateDeviceGroup(void) { return UlkDeviceGroup{new GroupRecord}; }

void UlkDestroyDeviceGroup(UlkDeviceGroup group) {
    auto* record = static_cast<GroupRecord*>(group.Impl);
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    // Each member drops its pointer to the group before the record is freed; the devices
    // themselves stay.
    for (TorvIoDevice* device : record->Members) {
        device->Groups.erase(std::remove(device->Groups.begin(), device->Groups.end(), record), device->Groups.end());
    }
    delete record;
}

void UlkAddDeviceToGroup(UlkDeviceGroup group, TorvDev* device) {
    auto* record = static_cast<GroupRecord*>(group.Impl);
    if (record == nullptr || device == nullptr) {
        return;
    }
    TorvIoDevice* member = TorvIoDeviceOf(device, "UlkAddDeviceToGroup");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    // A device off the list has already left its groups, so it may not join one again. The
    // duplicate check keeps a single entry on each side.
    if (!member->Listed || std::find(record->Members.begin(), record->Members.end(), member) != record->Members.end()) {
        return;
    }
    record->Members.push_back(member);
    member->Groups.push_back(record);
}

void UlkRemoveDeviceFromGroup(UlkDeviceGroup group, TorvDev* device) {
    auto* record = static_cast<GroupRecord*>(group.Impl);
    if (record == nullptr || device == nullptr) {
        return;
    }
    TorvIoDevice* member = TorvIoDeviceOf(device, "UlkRemoveDeviceFromGroup");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    RemoveMember(record, member);
    member->Groups.erase(std::remove(member->Groups.begin(), member->Groups.end(), record), member->Groups.end());
}

u32 TorvBaseGroupDevices(UlkDeviceGroup group, TorvDev** out, u32 max) {
    auto* record = static_cast<GroupRecord*>(group.Impl);
    if (record == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    // The result is the full member count, not the number written: five members with max 3 fill
    // three slots and return 5. A null out just asks for the count.
    u32 count = static_cast<u32>(record->Members.size());
    for (u32 i = 0; i < count && i < max && out != nullptr; i++) {
        out[i] = &record->Members[i]->Dev;
    }
    return count;
}

// A device that leaves the list leaves its groups.
void TorvIoForgetGroupsLocked(TorvIoDevice* device) {
    for (void* group : device->Groups) {
        RemoveMember(static_cast<GroupRecord*>(group), device);
    }
    // Cleared only after the loop, which walks this list while RemoveMember changes the groups'
    // own lists.
    device->Groups.clear();
}

std::vector<TorvIoDevice*> TorvIoGroupedNativesLocked(TorvIoDevice* device) {
    std::vector<TorvIoDevice*> natives;
    for (void* group : device->Groups) {
        for (TorvIoDevice* member : static_cast<GroupRecord*>(group)->Members) {
            // The device itself is included if it is native and grouped, and a member of several
            // shared groups appears once. The pointers carry no holds.
            if (member->Native && std::find(natives.begin(), natives.end(), member) == natives.end()) {
                natives.push_back(member);
            }
        }
    }
    return natives;
}

// ---- Stop --------------------------------------------------------------------------------------
void TorvIoResetDevices(void) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    for (std::vector<TorvIoDevice*>* list : {&registry.Devices, &registry.Retired}) {
        for (TorvIoDevice* device : *list) {
            // Group records outlive the reset, so each device must be taken out of them before it
            // is deleted.
            TorvIoForgetGroupsLocked(device);
            device->Magic = kDeadMagic;
            delete device;
        }
        list->clear();
    }
    // Records are freed whatever their hold count, so every UlkDeviceInfo pointer still held
    // outside ends here.
    for (TorvIoInfo* info : registry.Infos) {
        info->Magic = kDeadMagic;
        delete info;
    }
    registry.Infos.clear();
    registry.Taken.clear();
    // Numbering can start over because no record with an earlier number is left.
    registry.NextUserDev = 1;
}
