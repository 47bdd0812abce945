// Logging through the extension's filter and event lookup.
#pragma once

#include "vyre_types.h"

struct TorvSCSIRequest;
struct TorvSCSIStatus;

// Copies what it keeps of the client record.
void VyreLogInit(const VyreLogClient* client);
// A trace line, and for a mapped event bit an event-log entry whose insertion strings are the
// first arguments (all text). Never blocks; callable with locks held.
void VyreLogEvent(u32 level, const char* tag, u64 eventBits, void* object, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void TorvLogMessage(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TorvLogDump(u32 level, const char* title, const void* data, u32 length);
void TorvLogSCSIResults(const TorvSCSIRequest* request, const TorvSCSIStatus* status);
