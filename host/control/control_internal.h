// What the files of the control channel share: the device a connection opened and the handlers
// of the control device and the disks. Every handler answers an NTSTATUS.
#pragma once

#include <string>
#include <vector>

#include "nt/nt_types.h"
#include "torv.h"

enum ControlDeviceKind : u32 {
    CONTROL_NONE = 0,
    CONTROL_TORV = 1,  // the control device
    CONTROL_DISK = 2,  // a disk, by its disk number
};

struct ControlDevice {
    u32 Kind = CONTROL_NONE;
    u32 DiskNumber = 0;
    u32 UserDev = 0;  // the disk's user device number: the disk it was when opened
};

// One device I/O control request. Side is the management command's data buffer, shipped beside
// the header; SideUnreadable when the sender could not read it.
struct ControlIoctl {
    u32 Code;
    std::vector<u8> In;
    u32 OutLength;
    std::vector<u8> Side;
    bool SideUnreadable;
    std::vector<u8> Out;       // the answer
    std::vector<u8> SideBack;  // the data buffer after the command
};

// The control device.
NTSTATUS ControlTorvIoctl(ControlIoctl* request);
// The host's own requests on it (the disk list, links by hand): true for their codes.
bool ControlIsHostRequest(u32 code);
NTSTATUS ControlHostIoctl(ControlIoctl* request);

// Disks. Open resolves "PhysicalDrive<N>".
NTSTATUS ControlDiskOpen(const std::string& name, ControlDevice* device);
void ControlDiskClose(ControlDevice* device);
NTSTATUS ControlDiskIoctl(ControlDevice* device, ControlIoctl* request);
NTSTATUS ControlDiskRead(ControlDevice* device, u64 offset, u32 length, std::vector<u8>* data);
NTSTATUS ControlDiskWrite(ControlDevice* device, u64 offset, const std::vector<u8>& data, u32* written);

// The physical-device-object name of a device: a native path's is the base's
// ("\Device\%08x"), any other disk's is "\Device\TorvDisk%08x" of its user device number.
std::string ControlObjectName(TorvDev* device);
// The name of the disk the base serves for a device nobody claims: "\Device\TorvDisk%08x" of its
// user device number, also for a native path no driver took (the base's disk over that path).
std::string ControlDiskObjectName(TorvDev* device);
// The native path a disk stands on: itself, the native below its layers, or the first path of
// its volume; NULL when it has none.
TorvDev* ControlDiskNative(TorvDev* device);
// The class driver's answers beside the device number and geometry: the SCSI address of the
// disk's path, and a pass-through in the 32-bit layout, carried down the stack in the 64-bit one.
bool ControlIsScsiRequest(const ControlIoctl* request);
NTSTATUS ControlScsiIoctl(TorvDev* device, ControlIoctl* request);

// The top device of an open disk, NULL when it has gone.
TorvDev* ControlDiskDevice(const ControlDevice* device);
// Every disk, by disk number, numbered afresh.
std::vector<TorvDev*> ControlDisksByNumber(void);
// The user device number of the disk with that number; false when there is none.
bool ControlFindDisk(u32 diskNumber, u32* userDev);

// Requests a Windows disk class driver would send: a read or write (split into associated IRPs
// beyond the largest transfer), an SRB of a command the class driver issues itself, and an
// IRP_MJ_* request without data (create, close).
#define CONTROL_MAX_TRANSFER (64u * 1024u)
NTSTATUS ControlSendReadWrite(TorvDev* device, bool write, u64 offset, u8* buffer, u32 length, u32* done);
NTSTATUS ControlSendScsi(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, bool dataIn);
NTSTATUS ControlSendMajor(TorvDev* device, UCHAR major);
// A device control sent down the stack with a system buffer of max(input, output) bytes; on
// success out holds the output.
NTSTATUS ControlSendDeviceControl(TorvDev* device, u32 code, const std::vector<u8>& in, u32 outLength,
                                  std::vector<u8>* out);
