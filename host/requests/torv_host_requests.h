// The host's own requests on the control device "\\.\Torv2", beside the management commands: the
// disk list that torvdisk and vyrehost print, and the link of a host bus, an array port or a
// single path taken down or up by hand. They are this host's, not a driver's: no extension sees
// them. Both ends include this header.
#pragma once

#include "ulk_types.h"

// Device I/O control codes (device type 0x22, read and write access, buffered).
#define IOCTL_TORV_LIST_DISKS 0x22E580u
#define IOCTL_TORV_SET_LINK 0x22E584u

// What a disk is.
enum : u32 {
    TORV_DISK_PATH = 1,      // a native path no multipath driver took
    TORV_DISK_VOLUME = 2,    // the volume device a multipath driver made over its paths
    TORV_DISK_RAW_PATH = 3,  // one path of a volume, as the multipath driver exports it
    TORV_DISK_NAS = 4,       // a NAS disk held by the NAS driver, over a volume device or a raw path
};

#define TORV_DISK_DRIVER_LEN 16
#define TORV_DISK_NAME_LEN 64

// One disk ("\\.\PhysicalDriveN") as the host serves it. Texts are NUL-terminated.
struct TorvDiskEntry {
    u32 DiskNumber;                   // 0: N of "\\.\PhysicalDriveN"
    u32 Kind;                         // 4: TORV_DISK_*
    u32 Protected;                    // 8: NAS disk: 1 while it refuses reads and writes
    u32 OverKind;                     // 12: NAS disk: the kind of the device below it
    char Driver[TORV_DISK_DRIVER_LEN];  // 16: the driver that made the device; "" for a path
    char Over[TORV_DISK_DRIVER_LEN];    // 32: NAS disk: the driver of the device below it
    char Name[TORV_DISK_NAME_LEN];      // 48: the device name ("bus0:corv0:FA-7A:lun0", "Mp volume 0x...")
    char Vendor[12];                  // 112: INQUIRY vendor
    char Product[20];                 // 124: INQUIRY product
    char Revision[8];                 // 144: INQUIRY revision
    char Serial[40];                  // 152: unit serial number page; "" when the disk has none
};
static_assert(sizeof(TorvDiskEntry) == 192);
static_assert(offsetof(TorvDiskEntry, Driver) == 16);
static_assert(offsetof(TorvDiskEntry, Over) == 32);
static_assert(offsetof(TorvDiskEntry, Name) == 48);
static_assert(offsetof(TorvDiskEntry, Vendor) == 112);
static_assert(offsetof(TorvDiskEntry, Product) == 124);
static_assert(offsetof(TorvDiskEntry, Revision) == 144);
static_assert(offsetof(TorvDiskEntry, Serial) == 152);

// The answer of IOCTL_TORV_LIST_DISKS: this header, then Count entries by disk number. Total is
// how many disks the host has; Count is fewer when the output buffer has no room for all.
struct TorvDiskListHeader {
    u32 Count;  // 0
    u32 Total;  // 4
};
static_assert(sizeof(TorvDiskListHeader) == 8);

// The input of IOCTL_TORV_SET_LINK. Name is a host bus ("bus0"), an array port ("corv0:FA-7A")
// or a path ("bus0:corv0:FA-7A:lun0"), as the disk list names them. The answer is the status
// alone: STATUS_OBJECT_NAME_NOT_FOUND when the network has no such element.
#define TORV_LINK_NAME_LEN 120
struct TorvLinkRequest {
    u32 Up;                        // 0: 1 up, 0 down
    u32 Reserved;                  // 4: 0
    char Name[TORV_LINK_NAME_LEN]; // 8: NUL-terminated
};
static_assert(sizeof(TorvLinkRequest) == 128);
static_assert(offsetof(TorvLinkRequest, Name) == 8);

// ---- The device list that SetupAPI enumerates --------------------------------------------------
// IOCTL_TORV_LIST_DEVICES answers a TorvDeviceListHeader and its entries: every native path (its
// physical-device-object name is the one the base's command 0x4002 gives), started or disabled,
// then every disk an extension exported (a pseudo disk, its name holding "\Torv"). A disabled
// device is still listed, as Windows lists a disabled device as present.
// IOCTL_TORV_SET_DEVICE_STATE takes a TorvDeviceStateRequest: a pseudo disk is removed (given
// back to the driver that made it), a native path is disabled (taken away from its driver, whose
// Unrecognize runs) or enabled (offered to the drivers again). STATUS_DEVICE_BUSY when the
// device is in use, STATUS_OBJECT_NAME_NOT_FOUND for an instance the host does not have,
// STATUS_INVALID_DEVICE_REQUEST for a change the device does not take.
#define IOCTL_TORV_LIST_DEVICES 0x22E588u
#define IOCTL_TORV_SET_DEVICE_STATE 0x22E58Cu

enum : u32 {
    TORV_DEVICE_NATIVE = 1,
    TORV_DEVICE_PSEUDO = 2,
};
enum : u32 {
    TORV_DEVICE_STARTED = 1,
    TORV_DEVICE_DISABLED = 2,
};
enum : u32 {
    TORV_DEVICE_REMOVE = 1,
    TORV_DEVICE_DISABLE = 2,
    TORV_DEVICE_ENABLE = 3,
};

#define TORV_DEVICE_NAME_LEN 64
#define TORV_DEVICE_INSTANCE_LEN 64

// Texts NUL-terminated. The instance id names the device for as long as it exists, disabled or not.
struct TorvDeviceEntry {
    u32 Kind;                                // 0: TORV_DEVICE_NATIVE or _PSEUDO
    u32 State;                               // 4: TORV_DEVICE_STARTED or _DISABLED
    u32 DiskNumber;                          // 8: ~0u when it is no disk of its own
    u32 Reserved;                            // 12
    char ObjectName[TORV_DEVICE_NAME_LEN];   // 16: "\Device\..."
    char InstanceId[TORV_DEVICE_INSTANCE_LEN];  // 80: "SCSI\Disk\<bus>&<target>&<lun>", "TORV\Disk\<n>"
};
static_assert(sizeof(TorvDeviceEntry) == 144);
static_assert(offsetof(TorvDeviceEntry, ObjectName) == 16);
static_assert(offsetof(TorvDeviceEntry, InstanceId) == 80);

struct TorvDeviceListHeader {
    u32 Count;  // 0: entries that follow
    u32 Total;  // 4: entries the host has
};
static_assert(sizeof(TorvDeviceListHeader) == 8);

struct TorvDeviceStateRequest {
    u32 Action;                                 // 0: TORV_DEVICE_*
    u32 Reserved;                               // 4: 0
    char InstanceId[TORV_DEVICE_INSTANCE_LEN];  // 8
};
static_assert(sizeof(TorvDeviceStateRequest) == 72);
static_assert(offsetof(TorvDeviceStateRequest, InstanceId) == 8);
