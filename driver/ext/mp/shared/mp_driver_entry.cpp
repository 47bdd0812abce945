/*
 * Reads and bounds the paging settings under a driver's registry key, ties its events to the
 * message table and registers the extension. The functions keep no state of their own: results go
 * out through pointers the caller supplies, so the paging variables must hold their built-in
 * values before the first read.
 */
#include "mp_driver_entry.h"

#include "mp_events.h"
#include "torv_event.h"
#include "torv_ext_entry.h"
#include "torv_extensions.h"

namespace MP_NS {

void MpReadParameter(const WCHAR* parametersPath, const WCHAR* name, u32* variable) {
    VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, parametersPath, name, 0, variable);
}

void MpReadPagingValues(const WCHAR* parametersPath, const WCHAR* timeoutName, const WCHAR* waitName,
                        const MpPagingValues* values) {
    MpReadParameter(parametersPath, timeoutName, values->pagingIoTimeout);
    // The test also covers a value the variable held before the read. 301 becomes 30, while 0
    // passes and leaves notDoneWait and pagingRetry as the caller set them.
    if (*values->pagingIoTimeout > MP_MAX_PAGING_IO_TIMEOUT) {
        *values->pagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
    }
    MpReadParameter(parametersPath, waitName, values->notDoneRetryWait);
    if (*values->notDoneRetryWait > MP_MAX_NOT_DONE_RETRY_WAIT) {
        *values->notDoneRetryWait = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
    }
    // With no paging timeout nothing is ever parked, so the not-done wait is never consulted.
    if (*values->pagingIoTimeout != 0) {
        *values->notDoneWait = *values->notDoneRetryWait;
        *values->pagingRetry = 1;
    }
}

void MpStartLogClient(DRIVER_OBJECT* driverObject, const char* tag, int (*filter)(u32 level, u64 eventBits),
                      int (*lookup)(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject)) {
    TorvWinRegisterMessageTable(driverObject, MpEventMessageTable, MP_EVENT_MESSAGE_COUNT);
    TorvExtensionStartLogClient(tag, filter, lookup);
}

// The lookup slot of MpStartLogClient has no driver object parameter, so a fork wraps this
// function and supplies its own. ioObject is written only for a mapped bit.
int MpLookupEvent(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject, DRIVER_OBJECT* driverObject) {
    if (MpEventMapFind(MpEventMap, eventBit, messageId, insertionCount) != 0) {
        return 1;
    }
    *ioObject = driverObject;
    return 0;
}

void MpRegisterOrReport(::TorvExtension* extension, const char* entryName) {
    TorvExtensionRegisterOrReport(extension, entryName);
}

}  // namespace MP_NS
