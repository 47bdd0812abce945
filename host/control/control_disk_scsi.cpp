// What the disk class driver and the port driver below it answer on a disk beside its reads and
// writes: the SCSI address of the path the disk stands on, and a pass-through sent in the 32-bit
// layout by a 32-bit program, which goes down the stack in the 64-bit layout and comes back as
// it was sent. The names the host gives its disks in the device namespace live here too.
#include <cstdio>
#include <cstring>

#include "control_internal.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "torv_devices.h"

namespace {

// The 64-bit record is 12 bytes longer; the areas after the record move by as much.
constexpr u32 kGrowth = sizeof(SCSI_PASS_THROUGH) - sizeof(SCSI_PASS_THROUGH32);

bool Is32BitPassThrough(const ControlIoctl* request) {
    if (request->Code != IOCTL_SCSI_PASS_THROUGH || request->In.size() < sizeof(SCSI_PASS_THROUGH32))
        return false;
    USHORT length;
    std::memcpy(&length, request->In.data(), sizeof length);
    return length == sizeof(SCSI_PASS_THROUGH32);
}

// An area offset of the 32-bit record in the 64-bit one; one inside the record stays inside it,
// so the port driver refuses it as it would have.
ULONG Moved(ULONG offset) { return offset >= sizeof(SCSI_PASS_THROUGH32) ? offset + kGrowth : offset; }

NTSTATUS PassThrough32(TorvDev* device, ControlIoctl* request) {
    if (request->OutLength < sizeof(SCSI_PASS_THROUGH32))
        return STATUS_INVALID_PARAMETER;
    SCSI_PASS_THROUGH32 small;
    std::memcpy(&small, request->In.data(), sizeof small);
    SCSI_PASS_THROUGH wide{};
    wide.Length = sizeof wide;
    wide.PathId = small.PathId;
    wide.TargetId = small.TargetId;
    wide.Lun = small.Lun;
    wide.CdbLength = small.CdbLength;
    wide.SenseInfoLength = small.SenseInfoLength;
    wide.DataIn = small.DataIn;
    wide.DataTransferLength = small.DataTransferLength;
    wide.TimeOutValue = small.TimeOutValue;
    wide.DataBufferOffset = Moved(small.DataBufferOffset);
    wide.SenseInfoOffset = Moved(small.SenseInfoOffset);
    std::memcpy(wide.Cdb, small.Cdb, sizeof wide.Cdb);
    std::vector<u8> in(request->In.size() + kGrowth);
    std::memcpy(in.data(), &wide, sizeof wide);
    std::memcpy(in.data() + sizeof wide, request->In.data() + sizeof small, request->In.size() - sizeof small);
    u32 outLength = request->OutLength + kGrowth;
    std::vector<u8> out;
    NTSTATUS status = ControlSendDeviceControl(device, request->Code, in, outLength, &out);
    if (!NT_SUCCESS(status) || out.size() < sizeof wide)
        return status;
    std::memcpy(&wide, out.data(), sizeof wide);
    small.ScsiStatus = wide.ScsiStatus;
    small.SenseInfoLength = wide.SenseInfoLength;
    small.DataTransferLength = wide.DataTransferLength;
    request->Out.assign(request->OutLength, 0);
    std::memcpy(request->Out.data(), &small, sizeof small);
    std::memcpy(request->Out.data() + sizeof small, out.data() + sizeof wide, request->OutLength - sizeof small);
    return status;
}

// The port, path, target and LUN of a path's nexus as the port driver numbers them: the bus is
// port + 256 x path.
NTSTATUS ScsiAddress(TorvDev* device, ControlIoctl* request) {
    if (request->OutLength < sizeof(SCSI_ADDRESS))
        return STATUS_BUFFER_TOO_SMALL;
    TorvDev* native = ControlDiskNative(device);
    if (native == nullptr || native->DeviceInfo == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    UlkNativeId nexus;
    std::memcpy(&nexus, native->DeviceInfo->Id.Id, sizeof nexus);
    SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), static_cast<UCHAR>(nexus.Bus & 0xFF),
                         static_cast<UCHAR>((nexus.Bus >> 8) & 0xFF), static_cast<UCHAR>(nexus.Target & 0xFF),
                         static_cast<UCHAR>(nexus.Lun & 0xFF)};
    request->Out.resize(sizeof address);
    std::memcpy(request->Out.data(), &address, sizeof address);
    return STATUS_SUCCESS;
}

}  // namespace

std::string ControlObjectName(TorvDev* device) {
    if (!TorvBaseDeviceIsNative(device))
        return ControlDiskObjectName(device);
    char name[64];
    TorvBaseNativeObjectName(device, name, sizeof name);
    return name;
}

std::string ControlDiskObjectName(TorvDev* device) {
    char name[64];
    TorvUserDevInfo* user = TorvDevToTorvUserDev(device);
    std::snprintf(name, sizeof name, "\\Device\\TorvDisk%08x", user != nullptr ? user->UserDev : 0u);
    return name;
}

TorvDev* ControlDiskNative(TorvDev* device) {
    while (device != nullptr && !TorvBaseDeviceIsNative(device) && device->Lower != nullptr)
        device = device->Lower;
    if (device == nullptr || TorvBaseDeviceIsNative(device))
        return device;
    TorvDev* first = nullptr;
    return TorvBaseNativesOf(device, &first, 1) > 0 ? first : nullptr;
}

bool ControlIsScsiRequest(const ControlIoctl* request) {
    return request->Code == IOCTL_SCSI_GET_ADDRESS || Is32BitPassThrough(request);
}

NTSTATUS ControlScsiIoctl(TorvDev* device, ControlIoctl* request) {
    return request->Code == IOCTL_SCSI_GET_ADDRESS ? ScsiAddress(device, request) : PassThrough32(device, request);
}
