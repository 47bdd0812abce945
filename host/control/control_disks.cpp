// The disks the host serves: every device claimed by nobody (a native path no extension took,
// or the device an extension exported on top) is "\\.\PhysicalDriveN". The host numbers them as
// the disk class driver would and plays that driver for user programs: reads and writes become
// class-driver requests; the drive geometry and the device number are the class driver's own
// answers (the geometry from a READ CAPACITY it sends down the stack); every other device control
// goes down the disk's stack, whose answer is final.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "control_internal.h"
#include "nt/nt_ioctl.h"
#include "torv_control.h"
#include "torv_devices.h"
#include "torv_iocmd.h"
#include "win32/win_disk.h"

namespace {

#define CONTROL_MAX_DEVICES 1024
#define CONTROL_NO_DISK (~0u)
// The geometry a disk class driver reports for a disk of any size: 255 heads, 63 sectors.
#define CONTROL_TRACKS_PER_CYLINDER 255u
#define CONTROL_SECTORS_PER_TRACK 63u
#define CONTROL_BYTES_PER_SECTOR 512u
#define CONTROL_CAPACITY_TRIES 3u

// Disk numbers by user device number: the disk keeps its number while a layer is added over it,
// since the devices created over one another share their user-visible record.
struct DiskTable {
    std::mutex Mutex;
    std::map<u32, u32> NumberOf;
};

DiskTable& TheDisks() {
    static DiskTable table;
    return table;
}

std::vector<TorvDev*> TopDevices() {
    std::vector<TorvDev*> devices(CONTROL_MAX_DEVICES);
    u32 count = TorvBaseListDevices(TORV_LIST_TOP, devices.data(), CONTROL_MAX_DEVICES);
    devices.resize(count < CONTROL_MAX_DEVICES ? count : CONTROL_MAX_DEVICES);
    return devices;
}

// With the table's mutex held.
TorvDev* FindTopLocked(bool byDisk, u32 number) {
    for (TorvDev* device : TopDevices()) {
        TorvUserDevInfo* user = TorvDevToTorvUserDev(device);
        if (user != nullptr && (byDisk ? user->DiskNumber == number : user->UserDev == number))
            return device;
    }
    return nullptr;
}

void RefreshLocked(DiskTable* table) {
    std::vector<TorvDev*> devices = TopDevices();
    std::set<u32> present;
    for (TorvDev* device : devices)
        present.insert(TorvDevToTorvUserDev(device)->UserDev);
    for (auto it = table->NumberOf.begin(); it != table->NumberOf.end();)
        it = present.count(it->first) == 0 ? table->NumberOf.erase(it) : std::next(it);
    std::set<u32> used;
    for (const auto& entry : table->NumberOf)
        used.insert(entry.second);
    for (TorvDev* device : devices) {
        TorvUserDevInfo* user = TorvDevToTorvUserDev(device);
        auto found = table->NumberOf.find(user->UserDev);
        u32 number;
        if (found != table->NumberOf.end()) {
            number = found->second;
        } else {
            number = 0;
            while (used.count(number) != 0)
                ++number;
            used.insert(number);
            table->NumberOf.emplace(user->UserDev, number);
        }
        if (user->DiskNumber != number)
            TorvBaseSetUserDevice(device, nullptr, number);
    }
}

// "PhysicalDrive<N>", any case, N decimal.
bool ParseDiskName(const std::string& name, u32* number) {
    static const char kPrefix[] = "physicaldrive";
    size_t prefix = sizeof(kPrefix) - 1;
    if (name.size() <= prefix || name.size() > prefix + 9)
        return false;
    for (size_t i = 0; i < prefix; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i])
            return false;
    }
    u32 value = 0;
    for (size_t i = prefix; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
        value = value * 10 + static_cast<u32>(name[i] - '0');
    }
    *number = value;
    return true;
}

bool SameWithoutCase(const std::string& text, size_t at, const char* word) {
    size_t length = std::strlen(word);
    if (text.size() < at + length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// A name of the native object namespace: "\Device\Harddisk<N>\Partition0", a disk's own
// object name, or the name of the base's disk over a path nobody claims; any case. The disk's number.
bool ParseNtName(const std::string& name, u32* number) {
    static const char kDevice[] = "\\device\\";
    static const char kHarddisk[] = "harddisk";
    static const char kPartition0[] = "\\partition0";
    if (!SameWithoutCase(name, 0, kDevice))
        return false;
    size_t at = sizeof(kDevice) - 1;
    size_t digits = at + sizeof(kHarddisk) - 1;
    size_t end = digits;
    while (end < name.size() && end - digits < 9 && std::isdigit(static_cast<unsigned char>(name[end])))
        ++end;
    if (SameWithoutCase(name, at, kHarddisk) && end > digits && name.size() == end + sizeof(kPartition0) - 1 &&
        SameWithoutCase(name, end, kPartition0)) {
        *number = static_cast<u32>(std::strtoul(name.substr(digits, end - digits).c_str(), nullptr, 10));
        return true;
    }
    for (TorvDev* device : ControlDisksByNumber()) {
        for (const std::string& object : {ControlObjectName(device), ControlDiskObjectName(device)}) {
            if (object.size() == name.size() && SameWithoutCase(name, 0, object.c_str())) {
                *number = TorvDevToTorvUserDev(device)->DiskNumber;
                return true;
            }
        }
    }
    return false;
}

// READ CAPACITY(10) through the disk's stack: the blocks and the block length. Tried as a class
// driver tries it, so that a unit attention (the first command of a new nexus) is taken in passing.
NTSTATUS ReadCapacity(TorvDev* device, u64* blocks, u32* blockLength) {
    const u8 cdb[10] = {0x25};
    u8 data[8] = {};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (u32 attempt = 0; attempt < CONTROL_CAPACITY_TRIES && !NT_SUCCESS(status); ++attempt)
        status = ControlSendScsi(device, cdb, sizeof(cdb), data, sizeof(data), true);
    if (!NT_SUCCESS(status))
        return status;
    u32 last = static_cast<u32>(data[0]) << 24 | static_cast<u32>(data[1]) << 16 | static_cast<u32>(data[2]) << 8 | data[3];
    *blocks = static_cast<u64>(last) + 1;
    *blockLength = static_cast<u32>(data[4]) << 24 | static_cast<u32>(data[5]) << 16 | static_cast<u32>(data[6]) << 8 | data[7];
    return STATUS_SUCCESS;
}

template <typename Record>
NTSTATUS Answer(const Record& record, ControlIoctl* request) {
    if (request->OutLength < sizeof(Record))
        return STATUS_BUFFER_TOO_SMALL;
    request->Out.resize(sizeof(Record));
    std::memcpy(request->Out.data(), &record, sizeof(Record));
    return STATUS_SUCCESS;
}

bool AnsweredByClassDriver(u32 code) {
    return code == IOCTL_STORAGE_GET_DEVICE_NUMBER || code == IOCTL_DISK_GET_DRIVE_GEOMETRY;
}

NTSTATUS AnswerAsClassDriver(const ControlDevice* disk, TorvDev* device, ControlIoctl* request) {
    switch (request->Code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, disk->DiskNumber, 0};
        return Answer(number, request);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        if (request->OutLength < sizeof(DISK_GEOMETRY))
            return STATUS_BUFFER_TOO_SMALL;
        u64 blocks = 0;
        u32 blockLength = 0;
        NTSTATUS status = ReadCapacity(device, &blocks, &blockLength);
        if (!NT_SUCCESS(status))
            return status;
        DISK_GEOMETRY geometry{};
        geometry.MediaType = FixedMedia;
        geometry.TracksPerCylinder = CONTROL_TRACKS_PER_CYLINDER;
        geometry.SectorsPerTrack = CONTROL_SECTORS_PER_TRACK;
        geometry.BytesPerSector = blockLength != 0 ? blockLength : CONTROL_BYTES_PER_SECTOR;
        geometry.Cylinders.QuadPart =
            static_cast<LONGLONG>(blocks / (CONTROL_TRACKS_PER_CYLINDER * CONTROL_SECTORS_PER_TRACK));
        return Answer(geometry, request);
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

void TorvControlRefreshDisks(void) {
    DiskTable& table = TheDisks();
    std::lock_guard<std::mutex> guard(table.Mutex);
    RefreshLocked(&table);
}

std::vector<TorvDev*> ControlDisksByNumber(void) {
    DiskTable& table = TheDisks();
    std::lock_guard<std::mutex> guard(table.Mutex);
    RefreshLocked(&table);
    std::vector<TorvDev*> devices = TopDevices();
    std::sort(devices.begin(), devices.end(), [](TorvDev* a, TorvDev* b) {
        return TorvDevToTorvUserDev(a)->DiskNumber < TorvDevToTorvUserDev(b)->DiskNumber;
    });
    return devices;
}

bool ControlFindDisk(u32 diskNumber, u32* userDev) {
    DiskTable& table = TheDisks();
    std::lock_guard<std::mutex> guard(table.Mutex);
    RefreshLocked(&table);
    TorvDev* device = FindTopLocked(true, diskNumber);
    if (device == nullptr)
        return false;
    *userDev = TorvDevToTorvUserDev(device)->UserDev;
    return true;
}

TorvDev* ControlDiskDevice(const ControlDevice* disk) {
    DiskTable& table = TheDisks();
    std::lock_guard<std::mutex> guard(table.Mutex);
    TorvDev* device = FindTopLocked(false, disk->UserDev);
    return device != nullptr && TorvDevToTorvUserDev(device)->DiskNumber == disk->DiskNumber ? device : nullptr;
}

NTSTATUS ControlDiskOpen(const std::string& name, ControlDevice* disk) {
    u32 number, userDev;
    if (!(ParseDiskName(name, &number) || ParseNtName(name, &number)) || !ControlFindDisk(number, &userDev))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    disk->Kind = CONTROL_DISK;
    disk->DiskNumber = number;
    disk->UserDev = userDev;
    TorvDev* device = ControlDiskDevice(disk);
    NTSTATUS status = device != nullptr ? ControlSendMajor(device, IRP_MJ_CREATE) : STATUS_NO_SUCH_DEVICE;
    if (!NT_SUCCESS(status))
        disk->Kind = CONTROL_NONE;
    return status;
}

void ControlDiskClose(ControlDevice* disk) {
    if (TorvDev* device = ControlDiskDevice(disk))
        ControlSendMajor(device, IRP_MJ_CLOSE);
    disk->Kind = CONTROL_NONE;
}

NTSTATUS ControlDiskRead(ControlDevice* disk, u64 offset, u32 length, std::vector<u8>* data) {
    TorvDev* device = ControlDiskDevice(disk);
    if (device == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    data->assign(length, 0);
    u32 done = 0;
    NTSTATUS status = ControlSendReadWrite(device, false, offset, data->data(), length, &done);
    data->resize(done);
    return status;
}

NTSTATUS ControlDiskWrite(ControlDevice* disk, u64 offset, const std::vector<u8>& data, u32* written) {
    *written = 0;
    TorvDev* device = ControlDiskDevice(disk);
    if (device == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    std::vector<u8> buffer(data);
    return ControlSendReadWrite(device, true, offset, buffer.data(), static_cast<u32>(buffer.size()), written);
}

NTSTATUS ControlDiskIoctl(ControlDevice* disk, ControlIoctl* request) {
    TorvDev* device = ControlDiskDevice(disk);
    if (device == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    // The data of a direct pass-through lies in the caller's address space, out of the host's reach.
    if (request->Code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (AnsweredByClassDriver(request->Code))
        return AnswerAsClassDriver(disk, device, request);
    if (ControlIsScsiRequest(request))
        return ControlScsiIoctl(device, request);
    return ControlSendDeviceControl(device, request->Code, request->In, request->OutLength, &request->Out);
}
