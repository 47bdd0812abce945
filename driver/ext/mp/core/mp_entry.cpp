// The fork's globals, its registration record and the steps of driver entry that every
// active-active fork shares: the Parameters tunables and the registration.
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

// Holds the state that the whole extension shares and prepares it in steps: reset to built-in
// defaults, overwrite from the parameters, log what differs, register. The order matters, since a
// reset after a read discards what was read. Static initialisation leaves MpExt all zero; its
// intervals and policy get their defaults only from the reset.
MpExtensionState MpExt;
u32 MpLogMask = MP_LOG_MASK_DEFAULT;
u32 MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
u32 MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
u32 MpNotDoneWait = MP_BUILTIN_NOT_DONE_WAIT;
u32 MpPagingRetry = 0;

// The callbacks are the extension's start, recognition, volume-device, command, dispatch and
// stop entries; a slot stays NULL until its entry is part of the driver.
::TorvExtension TorvExtension = {
    .Zero = 0,
    .Name = MP_PROFILE_NAME,
    .LowerName = MP_PROFILE_LOWER_NAME,
    .Kind = TORV_EXT_MULTIPATH,
    .Init = MpInit,
    .Recognize = MpRecognize,
    .Unrecognize = MpUnrecognize,
    .ConfigDeviceId = MpConfigDeviceId,
    .UnconfigDeviceId = MpUnconfigDeviceId,
    .Iocmd = MpIocmd,
    .Dispatch = MpDispatch,
    .Fini = MpFini,
    .TirpPrivateSize = MP_PROFILE_TIRP_PRIVATE_SIZE,
    .Reserved = 0,
    .LogLevelLimit = TORV_EXT_LOG_LEVEL_LIMIT,
    .LogEventMask = TORV_EXT_LOG_EVENT_MASK,
};

void MpResetGlobals(void) {
    // Clears list heads, daemon records and the timer id without freeing anything, so this must
    // not run while the extension is started. The nonzero defaults have to follow it.
    std::memset(&MpExt, 0, sizeof MpExt);
    MpExtMode& mode = MpExt.mode;
    mode.proactiveDeathOff = 1;
    mode.periodicInterval = MP_DEFAULT_PERIODIC_INTERVAL;
    mode.deadRetestInterval = MP_DEFAULT_DEAD_RETEST_INTERVAL;
    mode.liveRetestInterval = MP_DEFAULT_LIVE_RETEST_INTERVAL;
    mode.stickyCoefficient = MP_DEFAULT_STICKY_COEFFICIENT;
    mode.defaultPolicy = MP_POLICY_ADAPTIVE;
    MpExt.deadBusInterval = MP_DEFAULT_DEAD_BUS_INTERVAL;
    MpExt.liveBusInterval = MP_DEFAULT_LIVE_BUS_INTERVAL;
#if MP_PROFILE_ACTIVE_PAIR
    MpExt.basicFailoverBus = -1;
#endif
    // These live outside MpExt, so the memset does not reach them.
    MpLogMask = MP_LOG_MASK_DEFAULT;
    MpPagingIoTimeout = MP_DEFAULT_PAGING_IO_TIMEOUT;
    MpTirpNotDoneRetryWaitTime = MP_DEFAULT_NOT_DONE_RETRY_WAIT;
    MpNotDoneWait = MP_BUILTIN_NOT_DONE_WAIT;
    MpPagingRetry = 0;
}

void MpReadTunables(const WCHAR* parametersPath) {
    MpReadParameter(parametersPath, MP_NAME_W("LogMask"), &MpLogMask);
    // Put back to 1 on each call, while the log mask and sticky coefficient enter their reads with
    // whatever they hold.
    MpExt.mode.proactiveDeathOff = 1;
    MpReadParameter(parametersPath, MP_NAME_W("DisableProactiveDeath"), &MpExt.mode.proactiveDeathOff);
    // The reader takes a u32, so the signed value makes a round trip: -1 goes in as 0xFFFFFFFF and
    // comes back as -1.
    u32 sticky = static_cast<u32>(MpExt.mode.stickyCoefficient);
    MpReadParameter(parametersPath, u"MpStickyCoefficient", &sticky);
    MpExt.mode.stickyCoefficient = static_cast<i32>(sticky);
}

void MpReadPagingTunables(const WCHAR* parametersPath) {
    // Filled by position, and all four are u32 pointers: a swapped pair would still compile.
    const MpPagingValues values = {&MpPagingIoTimeout, &MpTirpNotDoneRetryWaitTime, &MpNotDoneWait, &MpPagingRetry};
    MpReadPagingValues(parametersPath, MP_NAME_W("PagingIoTimeout"), MP_NAME_W("TirpNotDoneRetryWaitTime"), &values);
}

// A parameter set explicitly to its built-in value logs nothing.
static void MpReportChangedTunable(const char* name, u32 builtIn, u32 value) {
    if (value != builtIn) {
        TorvWinLogMessage(VYRE_LOG_WARNING, "Torvane parameter %s was changed from %d to %d", name,
                          static_cast<int>(builtIn), static_cast<int>(value));
    }
}

void MpReportChangedPagingTunables(void) {
    MpReportChangedTunable(MP_NAME("PagingIoTimeout"), MP_DEFAULT_PAGING_IO_TIMEOUT, MpPagingIoTimeout);
    MpReportChangedTunable(MP_NAME("TirpNotDoneRetryWaitTime"), MP_DEFAULT_NOT_DONE_RETRY_WAIT,
                           MpTirpNotDoneRetryWaitTime);
}

void MpRegisterExtension(void) { MpRegisterOrReport(&TorvExtension, MP_NAME("DriverEntry")); }

}  // namespace MP_NS
