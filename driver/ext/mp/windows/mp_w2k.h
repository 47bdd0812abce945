// The Windows glue of the Mp fork: driver entry, the platform hook table and the hooks that
// are Mp's own.
#pragma once

#include "mp_core.h"

namespace MP_NS {

// The cluster service's node id as read at entry; empty when the host is not clustered.
extern UNICODE_STRING MpNodeId;

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
// Platform start-up: the reservation key, the dead-path intervals, the hooks installed at start
// and the report of changed tunables. Answers 0.
int MpPlatformInit(void);
// "0x%08lx%08lx" of the volume id (high 32 bits, low 32 bits).
void MpPlatformVolName(MpVol* vol, char* out);

}  // namespace MP_NS
