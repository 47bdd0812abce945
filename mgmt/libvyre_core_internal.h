// What the core's files share: the result values, the senders behind the public operations, the
// trace stream and the device-number channel.
#pragma once

#include <cstdio>

#include "libvyre_core.h"

enum : int {
    VYRE_CORE_OS_FAILED = -1,
    VYRE_CORE_NOT_AVAILABLE = -2,
    VYRE_CORE_DRIVER_STATUS = -3,
    VYRE_CORE_NULL_ARGUMENT = 1,
};

// The senders, after the public operation's checks of the record.
int VyreCoreSend(VyreCoreHandle* h, const char* extension, u32 command, void* data, u32 length, u32* status);
int VyreCoreSendGqx(VyreCoreHandle* h, const char* name, u32 command, const void* entries, u32 count, u32* status);

void VyreCoreSelectTraceStream(FILE* stream);
// Closes the device-number channel; it opens again on its next use.
void VyreCoreForgetNumberChannel(void);
