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
