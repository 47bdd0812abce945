// Fixed-width types and the device records shared by the base and every extension.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

struct TorvDev;
struct TorvExtension;

// Device id kinds.
enum : u32 {
    ULK_DEVID_NATIVE = 1,      // a native path: bus at 32, target at 40, LUN at 48
    ULK_DEVID_CORV_VOLUME = 2, // a high-end volume made by Mp: volume id at 32
    ULK_DEVID_MERIDANE_LUN = 5,
    ULK_DEVID_LAM_FIRST = 6,
    ULK_DEVID_LAM_LAST = 9,
};

// The 64-byte device id: a wire format shared by the base, the extensions, the management
// commands and the ExcludedDeviceList registry value.
struct UlkDeviceId {
    u32 Zero;      // 0
    char Owner[16]; // 4: owner extension name, NUL-padded
    u32 Format;    // 20: always 1
    u32 Kind;      // 24
    u32 Reserved;  // 28
    u8 Id[32];     // 32: kind-specific
};
static_assert(sizeof(UlkDeviceId) == 64);
static_assert(offsetof(UlkDeviceId, Owner) == 4);
static_assert(offsetof(UlkDeviceId, Format) == 20);
static_assert(offsetof(UlkDeviceId, Kind) == 24);
static_assert(offsetof(UlkDeviceId, Id) == 32);

// Kind-1 (native path) view of the id bytes.
struct UlkNativeId {
    u32 Bus;      // id offset 32
    u32 Pad;      // 36
    u64 Target;   // 40
    u64 Lun;      // 48
    u64 Reserved; // 56
};
static_assert(sizeof(UlkNativeId) == 32);
static_assert(offsetof(UlkNativeId, Target) == 8);
static_assert(offsetof(UlkNativeId, Lun) == 16);

// The user-visible record of a device: what management commands and user programs see.
#define TORV_USER_DEV_NAME_LEN 256
struct TorvUserDevInfo {
    u64 Dev;                            // 0: the base's device value (TorvUserDevToTorvDev)
    u64 Reserved0;                      // 8
    u32 UserDev;                        // 16: user device number
    u32 DiskNumber;                     // 20: "\\.\PhysicalDriveN" of the device, -1 when none
    char Name[TORV_USER_DEV_NAME_LEN];  // 24: device-name text, NUL-terminated
    u8 Reserved1[28];                   // 280
    u32 Counter;                        // 308: requests that arrived on the device
};
static_assert(sizeof(TorvUserDevInfo) == 312);
static_assert(offsetof(TorvUserDevInfo, UserDev) == 16);
static_assert(offsetof(TorvUserDevInfo, Name) == 24);
static_assert(offsetof(TorvUserDevInfo, Counter) == 308);

// The base's record per device id. Devices created over one another share it.
struct UlkDeviceInfo {
    UlkDeviceId Id;                 // 0
    TorvUserDevInfo* UserDevInfo;   // 64
    TorvDev* Device;                // 72: the device exported for this id by its owner
    u32 OpenCount;                  // 80: UlkDeviceIdOpen references
    u32 Reserved;                   // 84
    void* BasePrivate;              // 88
};
static_assert(sizeof(UlkDeviceInfo) == 96);
static_assert(offsetof(UlkDeviceInfo, UserDevInfo) == 64);
static_assert(offsetof(UlkDeviceInfo, Device) == 72);

// The device identity of a high-end array volume as the base decodes it from the standard
// INQUIRY data (TorvRetrieveCorvDeviceIdInfo); a wire format, reported by the multipath path
// records. All zero when the data is not the array's or carries no volume id.
struct TorvCorvDeviceIdInfo {
    u32 Valid;           // 0: 1 when decoded
    u32 MicrocodeLevel;  // 4: the revision (bytes 32-35) read as hexadecimal, e.g. 0x5669
    u64 VolId;           // 8: the packed volume id (VyreGetCorvVolId)
    u8 Serial[16];       // 16: the 12 serial digits as text, NUL-filled (TorvRetrieveCorvQXRN)
    u32 DeviceNumber;    // 32: the volume's device number on the array
    u8 SystemModel;      // 36: INQUIRY byte 48
    u8 Model;            // 37: INQUIRY byte 108, the model flags
    u8 Director;         // 38: INQUIRY byte 122, the director that answered
    u8 Port;             // 39: INQUIRY byte 123, its port
    u8 ProductId[16];    // 40: INQUIRY bytes 16-31
    u8 Revision[4];      // 56: INQUIRY bytes 32-35
    u8 Reserved[12];     // 60: zero
};
static_assert(sizeof(TorvCorvDeviceIdInfo) == 72);
static_assert(offsetof(TorvCorvDeviceIdInfo, MicrocodeLevel) == 4);
static_assert(offsetof(TorvCorvDeviceIdInfo, VolId) == 8);
static_assert(offsetof(TorvCorvDeviceIdInfo, Serial) == 16);
static_assert(offsetof(TorvCorvDeviceIdInfo, DeviceNumber) == 32);
static_assert(offsetof(TorvCorvDeviceIdInfo, SystemModel) == 36);
static_assert(offsetof(TorvCorvDeviceIdInfo, Model) == 37);
static_assert(offsetof(TorvCorvDeviceIdInfo, Director) == 38);
static_assert(offsetof(TorvCorvDeviceIdInfo, Port) == 39);
static_assert(offsetof(TorvCorvDeviceIdInfo, ProductId) == 40);
static_assert(offsetof(TorvCorvDeviceIdInfo, Revision) == 56);
static_assert(offsetof(TorvCorvDeviceIdInfo, Reserved) == 60);

// Device-usage notification kinds as counted by the base per device.
enum : u32 {
    TORV_USAGE_PAGING = 0,
    TORV_USAGE_HIBERNATION = 1,
    TORV_USAGE_DUMP = 2,
    TORV_USAGE_KINDS = 3,
};

// The base's device record.
struct TorvDev {
    UlkDeviceInfo* DeviceInfo;   // 0
    TorvExtension* Owner;        // 8: the creating extension; NULL for a native device
    TorvDev* Lower;              // 16: the device this one was created over
    void* CreatorObject;         // 24: set by the creating extension
    void* ClaimerObject;         // 32: set by the extension that claimed this device
    u32 Usage[TORV_USAGE_KINDS]; // 40: usage notifications in path, by TORV_USAGE_*
    u32 Flags;                   // 52
    void* BasePrivate;           // 56
};
static_assert(sizeof(TorvDev) == 64);
static_assert(offsetof(TorvDev, CreatorObject) == 24);
static_assert(offsetof(TorvDev, ClaimerObject) == 32);
static_assert(offsetof(TorvDev, Usage) == 40);

// A group of devices that belong together (the paths and exported device of one volume).
struct UlkDeviceGroup {
    void* Impl;
};
