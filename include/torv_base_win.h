// Driver-side registry reads of the base, over the machine's registry store.
#pragma once

#include "nt/nt_types.h"
#include "ulk_types.h"

// Roots of VyrePlatformGetRegistry*.
enum : u32 {
    VYRE_REG_ROOT_PATH = 0,      // path is a full key path
    VYRE_REG_ROOT_SERVICES = 1,  // relative to System\CurrentControlSet\Services
    VYRE_REG_ROOT_CONTROL = 2,   // relative to System\CurrentControlSet\Control
};

// The Parameters key of the driver whose entry is running; a negative status when none.
NTSTATUS VyrePlatformGetParametersPath(UNICODE_STRING* path);
// A REG_DWORD value. A missing key or value leaves *value as the caller preset it.
NTSTATUS VyrePlatformGetRegistryInteger(u32 root, const WCHAR* path, const WCHAR* name, u32 flags, u32* value);
// A REG_SZ value into out (its buffer allocated by the base with TorvPlatformMalloc when
// out->Buffer is NULL, the caller frees it with TorvPlatformFree; else filled up to
// MaximumLength). A missing key or value leaves out unchanged.
NTSTATUS VyrePlatformGetRegistryString(u32 root, const WCHAR* path, const WCHAR* name, u32 flags, UNICODE_STRING* out);
// A REG_MULTI_SZ value into out, allocated or filled as VyrePlatformGetRegistryString does. out
// receives the entries up to the first empty one, each ending with its NUL, then one more NUL;
// Length counts all of them, so a walk from entry to entry always stops inside the buffer, even
// when the stored value lacked its terminators. The key without the value gives the empty list
// (one NUL) and STATUS_SUCCESS; a missing key answers STATUS_OBJECT_NAME_NOT_FOUND and a value
// of another type STATUS_OBJECT_TYPE_MISMATCH, both leaving out unchanged.
NTSTATUS VyrePlatformGetRegistryMultiString(u32 root, const WCHAR* path, const WCHAR* name, u32 flags,
                                            UNICODE_STRING* out);
