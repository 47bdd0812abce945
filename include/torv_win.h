// Windows-specific services of the base that the extensions' Windows glue calls.
#pragma once

#include "nt/nt_types.h"
#include "torv_base_win.h"
#include "ulk_types.h"

// Readies the base library for the calling driver; called once from each DriverEntry.
void TorvWinInitBaseLibrary(void);
// A message to the trace log and, for levels 1 and 2, to the system event log.
void TorvWinLogMessage(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The entry every extension driver exports.
typedef NTSTATUS (*TorvDriverEntryFunc)(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
