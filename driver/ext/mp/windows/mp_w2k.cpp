// The Windows glue of the Mp fork: its driver entry, its platform hook table and the start-up
// hook that derives this host's reservation key.
#include "mp_w2k.h"

#include <cstdio>

#include "mp_corv.h"
#include "nt/nt_kernel.h"
#include "vyre_mp.h"

namespace MP_NS {

#define MP_DEAD_RETEST_INTERVAL 600u

static WCHAR MpNodeIdBuffer[64];
UNICODE_STRING MpNodeId = {0, sizeof MpNodeIdBuffer, MpNodeIdBuffer};

// The table as the driver is loaded; start-up installs the request hooks.
static constexpr MpPlatformHookTable MpPlatformHooksAtLoad = {
    .pMpPlatformInit = MpPlatformInit,
    .pMpPlatformClassify = nullptr,
    .pMpPlatformFreeExtras = nullptr,
    .pMpPlatformUpdateSavedResult = nullptr,
    .pMpPlatformRestoreSavedResult = nullptr,
    .pMpPlatformVolName = MpPlatformVolName,
    .pMpPlatformIntToStr = MpPlatformIntToStr,
    .pMpPlatformRegister = nullptr,
    .pMpPlatformTestPath = nullptr,
    .pMpPlatformBasicFailover = MpSetBasicFailoverPaths,
};
static_assert(sizeof(MpPlatformHookTable) == 10 * sizeof(void*), "Mp has ten platform hook slots");

MpPlatformHookTable MpPlatformHooks = MpPlatformHooksAtLoad;

void MpPlatformVolName(MpVol* vol, char* out) {
    std::snprintf(out, MP_PROFILE_VOL_NAME_SIZE, "0x%08lx%08lx", static_cast<unsigned long>(vol->volId >> 32),
                  static_cast<unsigned long>(vol->volId & 0xFFFFFFFFull));
}

int MpPlatformInit(void) {
    LARGE_INTEGER frequency;
    u32 counter = KeQueryPerformanceCounter(&frequency).u.LowPart;
    u32 node = MpNodeId.Length >= sizeof(WCHAR) ? MpNodeId.Buffer[0] : 0;

    MpExt.mode.deadRetestInterval = MP_DEAD_RETEST_INTERVAL;
    MpExt.deadBusInterval = MpExt.liveBusInterval;

    // The node id keeps the cluster's hosts apart; the counter keeps one host's boots apart.
    MpExt.mode.reserveKey = node | (counter << 8);

    MpPlatformHooks.pMpPlatformClassify = MpPlatformClassify;
    MpPlatformHooks.pMpPlatformFreeExtras = MpPlatformFreeExtras;
    MpPlatformHooks.pMpPlatformUpdateSavedResult = MpaaPlatformUpdateSavedResult;
    MpPlatformHooks.pMpPlatformRestoreSavedResult = MpPlatformRestoreSavedResult;
    MpPlatformHooks.pMpPlatformRegister = MpRegister;
    MpPlatformHooks.pMpPlatformTestPath = MpPlatformTestPath;
    MpExt.pTransferStatus = TorvPlatformTransferStatus;

    MpReportChangedPagingTunables();
    return 0;
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING*) {
    MpResetGlobals();
    MpPlatformHooks = MpPlatformHooksAtLoad;
    MpNodeId.Length = 0;

    UNICODE_STRING parameters = {0, 0, nullptr};
    if (NT_SUCCESS(VyrePlatformGetParametersPath(&parameters))) {
        MpReadTunables(parameters.Buffer);
        MpReadPagingTunables(parameters.Buffer);
    }
    // Absent (no cluster service): the key is built without a node id.
    VyrePlatformGetRegistryString(VYRE_REG_ROOT_SERVICES, u"ClusSvc\\Parameters", u"NodeId", 0, &MpNodeId);

    TorvWinInitBaseLibrary();
    MpLogInit(driverObject);
    MpRegisterExtension();
    return STATUS_SUCCESS;
}

}  // namespace MP_NS

extern "C" NTSTATUS MpDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    return MP_NS::DriverEntry(driverObject, registryPath);
}
