// The disk list: each disk the host serves, with what it is by the device stack (a path nobody
// took, a multipath driver's volume device or raw path, a NAS disk) and its identity, asked of the
// disk itself as a user would ask it: INQUIRY, the unit serial number page, and for a NAS disk
// whether it refuses a read.
#include <cstring>

#include "control_internal.h"
#include "jw_iocmd.h"
#include "torv_control.h"
#include "torv_devices.h"

namespace {

#define LIST_INQUIRY_LENGTH 96u
#define LIST_SERIAL_PAGE 0x80u
#define LIST_SERIAL_LENGTH 251u  // the page fits an allocation length of one byte
#define LIST_TRIES 3u  // the first command of a new nexus takes a unit attention
#define LIST_BLOCK 512u

template <size_t N>
void CopyText(char (&field)[N], const char* text, size_t length) {
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == 0))
        --length;
    length = length < N - 1 ? length : N - 1;
    std::memcpy(field, text, length);
    field[length] = 0;
}

NTSTATUS InquiryIn(TorvDev* device, u8 evpd, u8 page, u8* data, u32 length) {
    const u8 cdb[6] = {0x12, evpd, page, 0, static_cast<u8>(length), 0};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (u32 attempt = 0; attempt < LIST_TRIES && !NT_SUCCESS(status); ++attempt)
        status = ControlSendScsi(device, cdb, sizeof(cdb), data, length, true);
    return status;
}

void Identify(TorvDev* device, TorvDiskEntry* entry) {
    u8 inquiry[LIST_INQUIRY_LENGTH] = {};
    if (NT_SUCCESS(InquiryIn(device, 0, 0, inquiry, sizeof(inquiry)))) {
        CopyText(entry->Vendor, reinterpret_cast<const char*>(inquiry + 8), 8);
        CopyText(entry->Product, reinterpret_cast<const char*>(inquiry + 16), 16);
        CopyText(entry->Revision, reinterpret_cast<const char*>(inquiry + 32), 4);
    }
    u8 serial[4 + LIST_SERIAL_LENGTH] = {};
    if (NT_SUCCESS(InquiryIn(device, 1, LIST_SERIAL_PAGE, serial, sizeof(serial))) && serial[1] == LIST_SERIAL_PAGE) {
        u32 length = serial[3] < LIST_SERIAL_LENGTH ? serial[3] : LIST_SERIAL_LENGTH;
        CopyText(entry->Serial, reinterpret_cast<const char*>(serial + 4), length);
    }
}

// A native path, a device made over a path id (a raw path) or one made over a volume id.
u32 KindOf(TorvDev* device) {
    if (TorvBaseDeviceIsNative(device))
        return TORV_DISK_PATH;
    UlkDeviceInfo* info = device->DeviceInfo;
    return info != nullptr && info->Id.Kind == ULK_DEVID_NATIVE ? TORV_DISK_RAW_PATH : TORV_DISK_VOLUME;
}

template <size_t N>
void CopyName(char (&field)[N], const TorvExtension* extension) {
    CopyText(field, extension != nullptr ? extension->Name : "", extension != nullptr ? std::strlen(extension->Name) : 0);
}

// A NAS disk under protection refuses even a read of its first block.
bool RefusesRead(TorvDev* device) {
    u8 block[LIST_BLOCK];
    u32 done = 0;
    return ControlSendReadWrite(device, false, 0, block, sizeof(block), &done) == STATUS_MEDIA_WRITE_PROTECTED;
}

// False for a disk that has gone since it was listed.
bool Describe(TorvDev* device, TorvDiskEntry* out) {
    TorvDiskEntry entry{};
    TorvUserDevInfo* user = TorvDevToTorvUserDev(device);
    if (user == nullptr)
        return false;
    entry.DiskNumber = user->DiskNumber;
    CopyText(entry.Name, user->Name, strnlen(user->Name, sizeof(user->Name)));
    CopyName(entry.Driver, device->Owner);
    entry.Kind = KindOf(device);
    if (device->Owner != nullptr && std::strcmp(device->Owner->Name, JW_EXTENSION_NAME) == 0) {
        entry.Kind = TORV_DISK_NAS;
        TorvDev* lower = device->Lower;
        entry.OverKind = lower != nullptr ? KindOf(lower) : TORV_DISK_PATH;
        CopyName(entry.Over, lower != nullptr ? lower->Owner : nullptr);
        entry.Protected = RefusesRead(device) ? 1 : 0;
    }
    Identify(device, &entry);
    *out = entry;
    return true;
}

}  // namespace

std::vector<TorvDiskEntry> TorvControlListDisks(void) {
    std::vector<TorvDiskEntry> entries;
    for (TorvDev* device : ControlDisksByNumber()) {
        TorvDiskEntry entry;
        if (Describe(device, &entry))
            entries.push_back(entry);
    }
    return entries;
}
