// The driver's entry, its registration record, start and stop, its log filter and its two
// management commands.
#include "jw.h"
#include "jw_iocmd.h"
#include "torv_base_win.h"
#include "torv_event.h"
#include "torv_ext_entry.h"
#include "torv_ext_shared.h"
#include "torv_extensions.h"
#include "vyre_jw.h"

// Starts the extension and holds the state and tunables its other code shares. Driver entry sets
// the tunables, starts the log client and registers JwExtension, the record through which the base
// reaches the handlers. JwInit prepares the lock that claiming a disk needs and turns protection
// on; JwIocmd switches it on or off, and JwCheckRequest reads it for requests to protected disks.
JwState JwExt;
u32 JwLogMask = JW_DEFAULT_LOG_MASK;
u32 BrantorConfigSector = JW_DEFAULT_CONFIG_SECTOR;

::TorvExtension JwExtension = {
    .Zero = 0,
    .Name = JW_NAME,
    .LowerName = JW_NAME,
    .Kind = TORV_EXT_JW,
    .Init = JwInit,
    .Recognize = JwRecognize,
    .Unrecognize = JwUnrecognize,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = JwIocmd,
    .Dispatch = JwDispatch,
    .Fini = JwFini,
    .TirpPrivateSize = JW_TIRP_PRIVATE_SIZE,
    .Reserved = 0,
    .LogLevelLimit = TORV_EXT_LOG_LEVEL_LIMIT,
    .LogEventMask = TORV_EXT_LOG_EVENT_MASK,
};
// A size that differs from the shared profile table stops the build.
static_assert(JW_TIRP_PRIVATE_SIZE == TorvExtensionProfiles[TORV_EXT_PROFILE_JW].TirpPrivateSize);

namespace {

// The log client's callback has no extension argument, so this supplies the record.
int JwLogFilter(u32 level, u64 eventBits) { return TorvExtensionLogFilter(&JwExtension, level, eventBits); }

void JwReadTunables(void) {
    // Without a parameters path both tunables keep the values the caller gave them.
    UNICODE_STRING path{};
    if (!NT_SUCCESS(VyrePlatformGetParametersPath(&path)))
        return;
    VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, path.Buffer, u"JwLogMask", 0, &JwLogMask);
    VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, path.Buffer, u"BrantorConfigSector", 0, &BrantorConfigSector);
}

}  // namespace

extern "C" NTSTATUS JwDriverEntry(DRIVER_OBJECT* /*driverObject*/, UNICODE_STRING* /*registryPath*/) {
    // A host may boot more than once in one process: every entry starts from the defaults.
    JwLogMask = JW_DEFAULT_LOG_MASK;
    BrantorConfigSector = JW_DEFAULT_CONFIG_SECTOR;
    // Must follow the resets, which would otherwise wipe out the registry's values.
    JwReadTunables();
    TorvWinInitBaseLibrary();
    TorvExtensionStartLogClient(JW_NAME, JwLogFilter, nullptr);  // no event-log messages
    TorvExtensionRegisterOrReport(&JwExtension, "JwDriverEntry");
    return STATUS_SUCCESS;
}

int JwInit(void) {
    TorvInitializeLock(&JwExt.JwLock, "JwLock", JW_LOCK_RANK);
    JwExt.DeviceCount = 0;
    // Each start turns protection on again, whatever the last command left.
    __atomic_store_n(&JwExt.ProtectionOn, 1u, __ATOMIC_RELAXED);
    JwExt.Started = 1;
    return 0;
}

void JwFini(void) {
    // Keeps a stop without a start, or a second stop, from freeing a lock that is not there.
    if (!JwExt.Started)
        return;
    TorvFreeLock(&JwExt.JwLock);
    JwExt.Started = 0;
}

u32 JwIocmd(u32 command, void* /*data*/, u32 /*length*/) {
    switch (command) {
    case JW_IOC_PROTECT_BRANTOR:
        if (JwLogMask & JW_LOG_COMMAND)
            TorvLogMessage(VYRE_LOG_TRACE, "JwIocmd : command is %d, JW_IOC_PROTECT_BRANTOR\n", command);
        __atomic_store_n(&JwExt.ProtectionOn, 1u, __ATOMIC_RELAXED);
        break;
    case JW_IOC_UNPROTECT_BRANTOR:
        if (JwLogMask & JW_LOG_COMMAND)
            TorvLogMessage(VYRE_LOG_TRACE, "JwIocmd : command is %d, JW_IOC_UNPROTECT_BRANTOR\n", command);
        // The disks keep their own deny settings, so switching protection on again restores them
        // without a new claim.
        __atomic_store_n(&JwExt.ProtectionOn, 0u, __ATOMIC_RELAXED);
        break;
    // An unknown command changes nothing and returns 0 like the others.
    default:
        if (JwLogMask & JW_LOG_BAD_COMMAND)
            TorvLogMessage(VYRE_LOG_TRACE, "JwIocmd : command %d INVALID!!!\n", command);
        break;
    }
    return 0;
}
