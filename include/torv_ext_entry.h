// The steps of driver entry that every extension driver takes alike: its log client handed to
// the base, and its registration.
#pragma once

#include <cstring>

#include "torv.h"
#include "torv_event.h"
#include "torv_win.h"
#include "ulk_macros.h"
#include "vyre_types.h"

// The 40-byte log client, built on the entry's stack (the base copies what it keeps): the tag is
// the extension's name with its NUL, the lookup NULL for a driver that raises no event-log
// messages.
inline void TorvExtensionStartLogClient(const char* tag, VyreLogFilterFunc filter, VyreLogLookupFunc lookup) {
    VyreLogClient client;
    std::memset(&client, 0, sizeof client);
    client.Size = sizeof client;
    std::memcpy(client.Tag, tag, ULK_MIN(std::strlen(tag), sizeof client.Tag - 1));
    client.Filter = filter;
    client.Lookup = lookup;
    VyreLogInit(&client);
}

// Registers the extension's record: 0, or the base's refusal, which is logged.
inline int TorvExtensionRegisterOrReport(TorvExtension* extension, const char* entryName) {
    int status = TorvRegisterExtension(extension);
    if (status != 0) {
        // The driver still loads; say why the base will never call it.
        TorvWinLogMessage(VYRE_LOG_ERROR, "%s: TorvRegisterExtension failed with status %d.", entryName, status);
    }
    return status;
}
