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

// The base's own commands (extension name "vyre").
enum : u32 {
    VYRE_IOC_CORE_CALL = 101,
    VYRE_IOC_REMOVE_DEVICE = 111,
    VYRE_IOC_SET_DEVICE_VALUE = 160,
    VYRE_IOC_SET_DEVICE_VALUE2 = 161,
    VYRE_IOC_CLEAR_DEVICE_VALUE = 162,
    VYRE_IOC_DEVICE_NUMBER = 0x4001,
};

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
