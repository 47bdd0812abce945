// The core of the management library: the user-mode end of the management-command channel to
// the base driver's control device, the base driver's own command buffers, the conversions
// between disk names and device numbers, the core's version and its trace flags.
//
// Every operation that can fail takes a trailing status pointer (a VyreCoreStatus or a Windows
// error code; not delivered when NULL) and returns 0 success, -1 an operating-system call failed,
// -2 not open, cannot be opened or not supported, -3 the driver answered a nonzero status, or 1 a
// NULL argument reached the sender (and a failed wait of command 41).
#pragma once

#include "gqx_iocmd.h"
#include "torv_iocmd.h"
#include "win32/win_types.h"

#define VYRE_CORE_DEVICE_PATH "\\\\.\\Torv2"
#define VYRE_CORE_MAGIC 0x4F4B0004u
#define VYRE_CORE_VERSION_TEXT "4.5.0.0132"
#define VYRE_BASE_EXTENSION_NAME "vyre"

// The command that blocks in the driver until a configuration change (command 42 signals it).
#define VYRE_CORE_WAIT_COMMAND 41u

enum : u32 {
    VYRE_CORE_BAD_ARGUMENT = 0x0EBAD001,
    VYRE_CORE_NO_MEMORY = 0x0EBAD003,
    VYRE_CORE_NO_DEVICE = 0x0EBAD005,
    VYRE_CORE_NOT_OPEN = 0x0EBAD007,
    VYRE_CORE_DEVICE_NUMBER_FAILED = 0x0EBAD00B,
    VYRE_CORE_NOT_SUPPORTED = 0x0EBAD00C,
    VYRE_CORE_ALREADY_OPEN = 0x0EBAD012,
};
// What VyreCoreIsOpen answers for a record that is not open.
#define VYRE_CORE_IS_NOT_OPEN 0x00EBAD00u

enum : u32 {
    VYRE_TRACE_BASIC = 0x1,
    VYRE_TRACE_ENTER = 0x2,
    VYRE_TRACE_RETURN = 0x4,
    VYRE_TRACE_IOCMD = 0x8,
};

// Owned by the caller, filled by the core.
struct VyreCoreHandle {
    char* DevicePath;  // heap copy of "\\.\Torv2" while open
    HANDLE OsHandle;   // INVALID_HANDLE_VALUE until the first command opens the device
    u32 Reserved1;
    u32 Magic;         // VYRE_CORE_MAGIC while open
    u32 Reserved2;
};

struct VyreCoreVersion {
    i32 Major;
    i32 Minor;
    i32 Patch;
    i32 Build;
};
static_assert(sizeof(VyreCoreVersion) == 16);

int VyreCoreOpen(VyreCoreHandle* h, u32* status);
int VyreCoreClose(VyreCoreHandle* h, u32* status);
u32 VyreCoreIsOpen(const VyreCoreHandle* h);  // 0 open, else VYRE_CORE_IS_NOT_OPEN
int VyreCoreIocmd(VyreCoreHandle* h, const char* extension, u32 command, void* data, u32 length, u32* status);

// GQX: entries are sent as given (their addresses already 32-bit); at most 8.
int VyreCoreGqx(VyreCoreHandle* h, const char* name, u32 command, const void* entries, u32 count, u32* status);
int VyreCoreGqxNamedRequest(VyreCoreHandle* h, const char* name, u32 value, void* buffer, u32 length, u32* status);

// The base driver's own commands (extension "vyre").
int VyreCoreCall(VyreCoreHandle* h, void* block112, u32* status);
int VyreCoreSetDeviceValue(VyreCoreHandle* h, const char* name, const UlkDeviceId* id, i32 value, u32* status);
int VyreCoreSetDeviceValue2(VyreCoreHandle* h, const char* name, const UlkDeviceId* id, i32 value1, i32 value2,
                            u32* status);
int VyreCoreClearDeviceValue(VyreCoreHandle* h, const char* name, const UlkDeviceId* id, u32* status);

// "c<c>t<t>d<d>" <-> 0x80000000 | c << 16 | t << 8 | d; "harddisk<n>" through the base driver.
// name holds at least 32 characters.
int VyreCoreDeviceNameToNumber(const char* name, i32* number, u32* status);
int VyreCoreDeviceNumberToName(i32 number, char* name, u32* status);

int VyreCoreGetVersion(VyreCoreHandle* h, VyreCoreVersion* out, u32* status);
int VyreCoreInitVersionRecord(VyreCoreVersion* v, u32* status);

int VyreCoreAlloc(void** out, u32 size, u32* status);
int VyreCoreFree(void** p, u32* status);
// 0 copied with its NUL; 1 NULL argument, size 0 or not set; -2 the value does not fit.
int VyreCoreGetEnv(const char* variable, char* buffer, u32 size);
// "0x%x" of value into buffer (at least 12 characters), or into a static buffer when NULL.
const char* VyreCoreHexText(u32 value, char* buffer);

// Stores the flags and writes their names to the trace stream; answers the flush result.
int VyreCoreSetTrace(u32 flags);
u32 VyreCoreGetTrace(void);
