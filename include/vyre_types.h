// Status codes and the log-client record shared by the base and the extensions.
#pragma once

#include "ulk_types.h"

// Kernel statuses returned to the base and to management commands.
enum : u32 {
    VYRE_OK = 0,
    VYRE_NO_SUCH_EXTENSION = 0x8100,
    VYRE_CMD_NOT_RECOGNIZED = 0x8120,
    VYRE_BAD_SIZE = 0x8140,
    VYRE_BAD_ARGUMENT = 0x8150,
    VYRE_COPYIN_FAILED = 0x8159,
    VYRE_COPYOUT_FAILED = 0x8160,
    VYRE_NO_SUCH_PATH = 0x8170,
    VYRE_NOT_PERMITTED = 0x8180,
    VYRE_NO_SUCH_VOLUME = 0x8190,
    VYRE_DELETE_REFUSED = 0x81C0,
    // Extension codes.
    VYRE_PATH_ALREADY_IN_VOLUME = 0x920,
    VYRE_PATH_NOT_IN_VOLUME = 0x930,
    VYRE_PATH_DEAD = 0x940,
};

// Log levels.
enum : u32 {
    VYRE_LOG_ERROR = 1,
    VYRE_LOG_WARNING = 2,
    VYRE_LOG_INFO = 3,
    VYRE_LOG_TRACE = 4,
};

// Filter: 1 suppresses the message. Lookup: 0 maps eventBit to a message-table entry.
typedef int (*VyreLogFilterFunc)(u32 level, u64 eventBits);
typedef int (*VyreLogLookupFunc)(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject);

struct VyreLogClient {
    u32 Size;                 // 0: 40
    char Tag[20];             // 4: extension name, NUL-terminated
    VyreLogFilterFunc Filter; // 24
    VyreLogLookupFunc Lookup; // 32: NULL when the extension raises no event-log entries
};
static_assert(sizeof(VyreLogClient) == 40);
static_assert(offsetof(VyreLogClient, Tag) == 4);
static_assert(offsetof(VyreLogClient, Filter) == 24);
static_assert(offsetof(VyreLogClient, Lookup) == 32);
