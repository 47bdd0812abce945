// The fork's registration record and driver entry: the Parameters tunables, the log client
// over the multipath message table, and the registration, which comes last.
#include <cstring>

#include "mpm_core.h"
#include "mpm_io.h"
#include "mpm_log.h"
#include "torv_ext_shared.h"
#include "torv_extensions.h"

namespace MP_NS {

#define MP_NAME_W(suffix) u"" MP_PROFILE_NAME suffix
#define MP_DEFAULT_PAGING_IO_TIMEOUT 30u
#define MP_MAX_PAGING_IO_TIMEOUT 300u
#define MP_DEFAULT_NOT_DONE_RETRY_WAIT 9u
#define MP_MAX_NOT_DONE_RETRY_WAIT 60u
#define MP_BUILTIN_NOT_DONE_WAIT 60u

u32 MpLogMask = MP_LOG_MASK_DEFAULT;
u32 MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
u32 MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
u32 MpNotDoneWait = MP_BUILTIN_NOT_DONE_WAIT;
u32 MpPagingRetry = 0;

// The command entry stays NULL until commands are part of the driver: the base refuses commands
// to an extension without it.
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
    .Iocmd = nullptr,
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
    if (MpEventMapFind(MpEventMap, eventBit, messageId, insertionCount) != 0) {
        return 1;
    }
    *ioObject = MpExt.driverObject;
    return 0;
}

void MpLogInit(DRIVER_OBJECT* driverObject) {
    MpExt.driverObject = driverObject;
    TorvWinRegisterMessageTable(driverObject, MpEventMessageTable, MP_EVENT_MESSAGE_COUNT);
    VyreLogClient client;
    std::memset(&client, 0, sizeof client);
    client.Size = sizeof client;
    static_assert(sizeof(MP_PROFILE_NAME) <= sizeof client.Tag);
    std::memcpy(client.Tag, MP_PROFILE_NAME, sizeof(MP_PROFILE_NAME));
    client.Filter = MpLogFilter;
    client.Lookup = MpLogLookup;
    VyreLogInit(&client);
}

// ---- Driver entry ------------------------------------------------------------------------------
// The globals as the driver is loaded: a host boots more than once in one process.
static void MpResetGlobals(void) {
    std::memset(&MpExt, 0, sizeof MpExt);
    MpExt.proactiveDeathOff = 1;
    MpExt.pseudoExport = 1;
    MpExt.nativeExport = 1;
    MpExt.deferExport = 1;
    MpLogMask = MP_LOG_MASK_DEFAULT;
    MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
    MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
    MpNotDoneWait = MP_BUILTIN_NOT_DONE_WAIT;
    MpPagingRetry = 0;
}

static void MpReadDword(const WCHAR* path, const WCHAR* name, u32* variable) {
    VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, path, name, 0, variable);
}

// A value that is absent leaves its default; out-of-range paging values take theirs.
static void MpReadTunables(const WCHAR* parametersPath) {
    MpReadDword(parametersPath, MP_NAME_W("LogMask"), &MpLogMask);
    MpExt.proactiveDeathOff = 1;
    MpReadDword(parametersPath, MP_NAME_W("DisableProactiveDeath"), &MpExt.proactiveDeathOff);
    MpReadDword(parametersPath, MP_NAME_W("PagingIoTimeout"), &MpPagingIoTimeout);
    if (MpPagingIoTimeout > MP_MAX_PAGING_IO_TIMEOUT) {
        MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
    }
    MpReadDword(parametersPath, MP_NAME_W("TirpNotDoneRetryWaitTime"), &MpTirpNotDoneRetryWaitTime);
    if (MpTirpNotDoneRetryWaitTime > MP_MAX_NOT_DONE_RETRY_WAIT) {
        MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
    }
    // With no paging timeout nothing is ever parked, so the not-done wait is never consulted.
    if (MpPagingIoTimeout != 0) {
        MpNotDoneWait = MpTirpNotDoneRetryWaitTime;
        MpPagingRetry = 1;
    }
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING*) {
    MpResetGlobals();
    UNICODE_STRING parameters = {0, 0, nullptr};
    if (NT_SUCCESS(VyrePlatformGetParametersPath(&parameters))) {
        MpReadTunables(parameters.Buffer);
    }
    TorvWinInitBaseLibrary();
    MpLogInit(driverObject);
    int status = TorvRegisterExtension(&TorvExtension);
    if (status != 0) {
        // The driver still loads; say why the base will never call it.
        TorvWinLogMessage(VYRE_LOG_ERROR, "%s: TorvRegisterExtension failed with status %d.", MP_NAME("DriverEntry"),
                          status);
    }
    return STATUS_SUCCESS;
}

}  // namespace MP_NS
