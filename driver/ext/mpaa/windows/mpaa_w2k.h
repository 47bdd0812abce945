// The Windows glue of the Mpaa fork: driver entry, the platform hook table and the hooks that
// are Mpaa's own.
#pragma once

#include "mp_core.h"

namespace MP_NS {

// The host-id word: the low 32 bits of the host id, taken at start.
extern u32 MpHostIdWord;
// The key of the reservation translation: the host id under the package's key prefix, at start.
extern u64 MpReservationKey;

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
// Platform start-up: the host-id word, the hooks installed at start and the report of changed
// tunables. Answers 0.
int MpPlatformInit(void);
// "%s" of the volume's name text, made from its key.
void MpPlatformVolName(MpVol* vol, char* out);

}  // namespace MP_NS
