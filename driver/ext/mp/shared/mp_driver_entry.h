// The steps of driver entry that every multipath fork takes alike: the paging values of its
// Parameters key, its log client over the multipath message table, and its registration.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"
#include "torv_base_win.h"
#include "torv_win.h"

#define MP_DEFAULT_PAGING_IO_TIMEOUT 30u
#define MP_MAX_PAGING_IO_TIMEOUT 300u
#define MP_DEFAULT_NOT_DONE_RETRY_WAIT 9u
#define MP_MAX_NOT_DONE_RETRY_WAIT 60u
#define MP_BUILTIN_NOT_DONE_WAIT 60u

namespace MP_NS {

// Where the fork keeps the paging values.
struct MpPagingValues {
    u32* pagingIoTimeout;       // <Ext>PagingIoTimeout: outside 0 to 300 it is 30
    u32* notDoneRetryWait;      // <Ext>TirpNotDoneRetryWaitTime: outside 0 to 60 it is 9
    u32* notDoneWait;           // the wait the paging retry uses
    u32* pagingRetry;           // 1: failed paging requests are kept and sent again
};

// A REG_DWORD of the Parameters key; absent, the variable keeps its value.
void MpReadParameter(const WCHAR* parametersPath, const WCHAR* name, u32* variable);
void MpReadPagingValues(const WCHAR* parametersPath, const WCHAR* timeoutName, const WCHAR* waitName,
                        const MpPagingValues* values);
// Registers the message table and hands the filter and the event lookup to the base.
void MpStartLogClient(DRIVER_OBJECT* driverObject, const char* tag, int (*filter)(u32 level, u64 eventBits),
                      int (*lookup)(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject));
// The message of a multipath event bit, raised on the driver object: 0, or 1 for a bit the
// table does not map.
int MpLookupEvent(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject, DRIVER_OBJECT* driverObject);
// The last step of driver entry; a refusal is logged, and the driver still loads.
void MpRegisterOrReport(::TorvExtension* extension, const char* entryName);

}  // namespace MP_NS
