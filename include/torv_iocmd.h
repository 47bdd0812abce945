// Management commands inside the kernel: routing by extension name and the base's own commands.
#pragma once

#include "torv_iocmd_prim.h"

// Routes a command to the named extension's Iocmd (0x8100 for an unknown name). Kernel callers
// pass kernel buffers; the base copies nothing for them.
u32 VyreIocmd(const char* name, u32 command, void* data, u32 length);
// The origin of the command being carried out on this thread (VYRE_ORIGIN_*).
u32 VyreIocmdOrigin(void);
// From the start of an extension's stop, before its Fini, the base refuses new commands to it
// with 0x8100. This blocks until none of its commands runs any more: a Fini calls it after
// waking what sleeps in its commands and before it frees what they use. The base waits the same
// way after the Fini before it goes on.
void VyreIocmdQuiesce(const TorvExtension* extension);

// Memory of the command's caller at an address a command record carries (a directed SCSI
// command's data buffer): for a kernel-origin command a plain copy, for a user-origin command
// served from the calling process while the command runs. Call on the command's own thread,
// with the length the record gives. VYRE_OK; VYRE_COPYIN_FAILED or VYRE_COPYOUT_FAILED when the
// caller's memory cannot be read or written there, or the length is above VYRE_CALLER_COPY_MAX.
#define VYRE_CALLER_COPY_MAX (16u << 20)
u32 VyreCopyFromCaller(void* to, u64 address, u32 length);
u32 VyreCopyToCaller(u64 address, const void* from, u32 length);

// The base's own commands: one table in the base answers them, for a driver's VyreIocmd and a
// user program's command alike. Commands not listed here answer 0x8120.
#define VYRE_IOCMD_BASE_NAME "vyre"
enum : u32 {
    VYRE_IOC_CORE_CALL = 101,
    VYRE_IOC_ADD_DEVICE = 110,
    VYRE_IOC_REMOVE_DEVICE = 111,
    VYRE_IOC_SET_DEVICE_VALUE = 160,
    VYRE_IOC_SET_DEVICE_VALUE2 = 161,
    VYRE_IOC_CLEAR_DEVICE_VALUE = 162,
    VYRE_IOC_DEVICE_NUMBER = 0x4001,
    VYRE_IOC_NATIVE_DEVICES = 0x4002,
    VYRE_IOC_RESTORE_PATH = 0x4010,
};

// Commands 110 and 111 carry one UlkDeviceId (64 bytes): 110 a path's, 111 a path's or a volume's.

struct VyreDeviceNumber {
    u8 Zero[64];     // 0
    i32 DeviceNumber; // 64
    i32 DiskNumber;  // 68
};
static_assert(sizeof(VyreDeviceNumber) == 72);
static_assert(offsetof(VyreDeviceNumber, DeviceNumber) == 64);
static_assert(offsetof(VyreDeviceNumber, DiskNumber) == 68);

// Buffers of commands 160 and 161 (88 bytes) and 162 (80 bytes).
#define VYRE_DEVICE_VALUE_NAME_LEN 16
struct VyreDeviceValue {
    UlkDeviceId Id;                        // 0
    char Name[VYRE_DEVICE_VALUE_NAME_LEN]; // 64: at most 16 characters, not necessarily terminated
    i32 Value;                             // 80
    i32 Value2;                            // 84: command 161 only; zero for 160
};
static_assert(sizeof(VyreDeviceValue) == 88);
static_assert(offsetof(VyreDeviceValue, Name) == 64);
static_assert(offsetof(VyreDeviceValue, Value) == 80);
static_assert(offsetof(VyreDeviceValue, Value2) == 84);

struct VyreDeviceValueClear {
    UlkDeviceId Id;                        // 0
    char Name[VYRE_DEVICE_VALUE_NAME_LEN]; // 64
};
static_assert(sizeof(VyreDeviceValueClear) == 80);

#define VYRE_CORE_CALL_SIZE 112

// Buffer of command 0x4002: the native disks behind a device id.
#define VYRE_NATIVE_DEVICE_NAME_LEN 1024
#define VYRE_NATIVE_DEVICES_MAX 32
struct VyreNativeDevice {
    u32 Zero;                               // 0
    char Name[VYRE_NATIVE_DEVICE_NAME_LEN]; // 4: the disk's device-object name, NUL-terminated
    u32 Zero2;                              // 1028
};
static_assert(sizeof(VyreNativeDevice) == 1032);
static_assert(offsetof(VyreNativeDevice, Name) == 4);

struct VyreNativeDeviceList {
    UlkDeviceId Id;                                    // 0: in
    u8 Zero[8];                                        // 64
    u32 Count;                                         // 72: out
    u32 Zero2;                                         // 76
    VyreNativeDevice Devices[VYRE_NATIVE_DEVICES_MAX]; // 80: out
};
static_assert(sizeof(VyreNativeDeviceList) == 33104);
static_assert(offsetof(VyreNativeDeviceList, Count) == 72);
static_assert(offsetof(VyreNativeDeviceList, Devices) == 80);

// Buffer of command 0x4010: a path handed back to its extension.
#define VYRE_RESTORE_EXTENSION_LEN 16
#define VYRE_RESTORE_INQUIRY_LEN 255
struct VyreRestorePath {
    UlkDeviceId Id;                              // 0: the path's
    char Extension[VYRE_RESTORE_EXTENSION_LEN];  // 64: NUL-terminated
    u8 Inquiry[VYRE_RESTORE_INQUIRY_LEN];        // 80
    u8 Zero;                                     // 335
};
static_assert(sizeof(VyreRestorePath) == 336);
static_assert(offsetof(VyreRestorePath, Extension) == 64);
static_assert(offsetof(VyreRestorePath, Inquiry) == 80);
static_assert(offsetof(VyreRestorePath, Zero) == 335);
