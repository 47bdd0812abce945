// The driver's entry, its registration record, its start and stop, and its traces.
#include "torv_base_win.h"
#include "torv_ext_entry.h"
#include "torv_ext_shared.h"
#include "torv_extensions.h"
#include "varx.h"
#include "vyre_varx.h"

VarxState VarxExt;
u32 VarxLogMask = 0;

::TorvExtension VarxExtension = {
    .Zero = 0,
    .Name = VARX_NAME,
    .LowerName = VARX_LOWER_NAME,
    .Kind = TORV_EXT_VARX,
    .Init = VarxInit,
    .Recognize = VarxRecognize,
    .Unrecognize = VarxUnrecognize,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = VarxIocmd,
    .Dispatch = VarxDispatch,
    .Fini = VarxFini,
    .TirpPrivateSize = VARX_TIRP_PRIVATE_SIZE,
    .Reserved = 0,
    .LogLevelLimit = TORV_EXT_LOG_LEVEL_LIMIT,
    .LogEventMask = TORV_EXT_LOG_EVENT_MASK,
};
static_assert(VARX_TIRP_PRIVATE_SIZE == TorvExtensionProfiles[TORV_EXT_PROFILE_VARX].TirpPrivateSize);

namespace {

int VarxLogFilter(u32 level, u64 eventBits) { return TorvExtensionLogFilter(&VarxExtension, level, eventBits); }

}  // namespace

void VarxTraceEnter(const char* routine) {
    if (VarxLogMask & VARX_LOG_ENTER)
        TorvLogMessage(VYRE_LOG_TRACE, "Enter: %s", routine);
}

extern "C" NTSTATUS VarxDriverEntry(DRIVER_OBJECT* /*driverObject*/, UNICODE_STRING* /*registryPath*/) {
    // A host may boot more than once in one process: every entry starts from the load state.
    VarxLogMask = 0;
    UNICODE_STRING path{};
    if (NT_SUCCESS(VyrePlatformGetParametersPath(&path)))
        VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, path.Buffer, u"VarxLogMask", 0, &VarxLogMask);
    TorvWinInitBaseLibrary();
    TorvExtensionStartLogClient(VARX_NAME, VarxLogFilter, nullptr);
    if (!VarxExt.Registered) {
        TorvExtensionRegisterOrReport(&VarxExtension, "VarxDriverEntry");
        VarxExt.Registered = 1;
    }
    return STATUS_SUCCESS;
}

// Without its daemon the driver could not finish a READ BUFFER from an asynchronous sender, so a
// start that cannot create it fails (1) and a later start tries again.
int VarxInit(void) {
    if (VarxExt.Started)
        return 0;
    TorvInitializeLock(&VarxExt.ChainCodeLock, "VarxChainCodeLock", VARX_CHAIN_CODE_LOCK_RANK);
    if (TorvCreateDaemon(&VarxExt.Daemon, "VarxDaemon") != 0) {
        TorvFreeLock(&VarxExt.ChainCodeLock);
        VarxExt.Daemon.Impl = nullptr;
        VarxExt.Registered = 0;  // the base drops an extension whose start failed
        return 1;
    }
    VarxExt.Started = 1;
    VarxStartLibrary();
    if (VarxExt.ListsNotReady) {
        InitDevStates();
        InitVolStates();
        VarxExt.ListsNotReady = 0;
    }
    return 0;
}

void VarxFini(void) {
    if (VarxExt.Started) {
        TorvDestroyDaemon(&VarxExt.Daemon);
        VarxExt.Daemon.Impl = nullptr;
        if (!VarxExt.ListsNotReady) {
            FiniStates();
            VarxExt.ListsNotReady = 1;
        }
        VarxStopLibrary();
        TorvFreeLock(&VarxExt.ChainCodeLock);
        VarxExt.Started = 0;
    }
    VarxExt.Registered = 0;
    VarxExt.ChainCode = 0x8000;
}
