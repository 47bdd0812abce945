// Windows-specific services of the base that the extensions' Windows glue calls.
#pragma once

#include "nt/nt_types.h"
#include "torv_base_win.h"
#include "ulk_types.h"

// Readies the base library for the calling driver; called once from each DriverEntry.
void TorvWinInitBaseLibrary(void);
// A message to the trace log and, for levels 1 and 2, to the system event log.
void TorvWinLogMessage(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A driver's event-log message table (its message-table resource on Windows): the text of each
// message id, ending with "\r\n", with %1 for the driver's name and %2 onwards for the insertion
// strings. The base keeps a copy; the driver object is the one its entry was given.
struct TorvMessageTableEntry {
    u32 MessageId;
    const char* Text;
};
void TorvWinRegisterMessageTable(DRIVER_OBJECT* driver, const TorvMessageTableEntry* entries, u32 count);

// The entry every extension driver exports.
typedef NTSTATUS (*TorvDriverEntryFunc)(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
