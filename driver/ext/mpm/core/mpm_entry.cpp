// The fork's registration record and driver entry: the Parameters tunables, the log client
// over the multipath message table, and the registration, which comes last.
#include <cstring>

#include "mpm_core.h"
#include "mpm_io.h"
#include "mpm_commands.h"
#include "mp_driver_entry.h"
#include "mpm_log.h"
#include "torv_ext_shared.h"
#include "torv_extensions.h"

namespace MP_NS {

#define MP_NAME_W(suffix) u"" MP_PROFILE_NAME suffix

u32 MpLogMask = MP_LOG_MASK_DEFAULT;
u32 MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
u32 MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
u32 MpNotDoneWait = MP_BUILTIN_NOT_DONE_WAIT;
u32 MpPagingRetry = 0;

::TorvExtension TorvExtension = {
    .Zero = 0,
    .Name = MP_PROFILE_NAME,
    .LowerName = MP_PROFILE_LOWER_NAME,
    .Kind = TORV_EXT_MULTIPATH,
    .Init = MpInit,
    .Recognize = MpmRecognize,
    .Unrecognize = MpUnrecognize,
    .ConfigDeviceId = MpConfigDeviceId,
    .UnconfigDeviceId = MpUnconfigDeviceId,
#if MP_PROFILE_ARRAY_MODULES
    .Iocmd = MpapIocmd,
#else
    .Iocmd = MpmIocmd,
#endif
    .Dispatch = MpmDispatch,
    .Fini = MpFini,
    .TirpPrivateSize = MP_PROFILE_TIRP_PRIVATE_SIZE,
    .Reserved = 0,
    .LogLevelLimit = TORV_EXT_LOG_LEVEL_LIMIT,
    .LogEventMask = TORV_EXT_LOG_EVENT_MASK,
};

// ---- Logging -----------------------------------------------------------------------------------
int MpLogFilter(u32 level, u64 eventBits) { return TorvExtensionLogFilter(&TorvExtension, level, eventBits); }

int MpLogLookup(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject) {
    return MpLookupEvent(eventBit, messageId, insertionCount, ioObject, MpExt.driverObject);
}

void MpLogInit(DRIVER_OBJECT* driverObject) {
    MpExt.driverObject = driverObject;
    static_assert(sizeof(MP_PROFILE_NAME) <= sizeof(VyreLogClient::Tag));
    MpStartLogClient(driverObject, MP_PROFILE_NAME, MpLogFilter, MpLogLookup);
}

// ---- Driver entry ------------------------------------------------------------------------------
// The globals as the driver is loaded: a host boots more than once in one process.
static void MpResetGlobals(void) {
    std::memset(&MpExt, 0, sizeof MpExt);
    MpExt.proactiveDeathOff = 1;
    MpExt.pseudoExport = 1;
    MpExt.nativeExport = 1;
    MpExt.deferExport = 1;
    MpExtModeDefaults();
    MpLogMask = MP_LOG_MASK_DEFAULT;
    MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
    MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
    MpNotDoneWait = MP_BUILTIN_NOT_DONE_WAIT;
    MpPagingRetry = 0;
}

// A value that is absent leaves its default; out-of-range paging values take theirs.
static void MpReadTunables(const WCHAR* parametersPath) {
    MpReadParameter(parametersPath, MP_NAME_W("LogMask"), &MpLogMask);
    MpExt.proactiveDeathOff = 1;
    MpReadParameter(parametersPath, MP_NAME_W("DisableProactiveDeath"), &MpExt.proactiveDeathOff);
    const MpPagingValues values = {&MpPagingIoTimeout, &MpTirpNotDoneRetryWaitTime, &MpNotDoneWait, &MpPagingRetry};
    MpReadPagingValues(parametersPath, MP_NAME_W("PagingIoTimeout"), MP_NAME_W("TirpNotDoneRetryWaitTime"), &values);
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING*) {
    MpResetGlobals();
#if MP_PROFILE_ARRAY_MODULES
    // The word command 12 reports at offset 0: the host id's low 32 bits (the reservation key
    // of the module's arrays is derived from the whole id and fixed at start).
    MpExt.reserveKey = static_cast<u32>(UlkPlatformGetHostId());
#else
    MpExt.reserveKey = MpReserveKeyFromCounter();
#endif
    UNICODE_STRING parameters = {0, 0, nullptr};
    if (NT_SUCCESS(VyrePlatformGetParametersPath(&parameters))) {
        MpReadTunables(parameters.Buffer);
    }
    TorvWinInitBaseLibrary();
    MpLogInit(driverObject);
#if MP_PROFILE_ARRAY_MODULES
    MpForkEntry();
#endif
    MpRegisterOrReport(&TorvExtension, MP_NAME("DriverEntry"));
    return STATUS_SUCCESS;
}

}  // namespace MP_NS
