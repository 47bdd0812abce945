// The Windows glue of the Mpaa fork: its driver entry with the array-module settings of the
// "Lam" key, its platform hook table and the start-up hook.
#include "mpaa_w2k.h"

#include <cstdio>

#include "mp_excluded.h"
#include "mp_pr_translate.h"
#include "mpaa_fork.h"
#include "vyre_mpaa.h"

namespace MP_NS {

u32 MpHostIdWord;
u64 MpReservationKey;

// The table as the driver is loaded; start-up installs the request hooks and the path test.
static constexpr MpPlatformHookTable MpPlatformHooksAtLoad = {
    .pMpPlatformInit = MpPlatformInit,
    .pMpPlatformClassify = nullptr,
    .pMpPlatformFreeExtras = nullptr,
    .pMpPlatformUpdateSavedResult = nullptr,
    .pMpPlatformRestoreSavedResult = nullptr,
    .pMpPlatformVolName = MpPlatformVolName,
    .pMpPlatformIntToStr = MpPlatformIntToStr,
    .pMpPlatformTestPath = MpDefaultTestPath,
};
static_assert(sizeof(MpPlatformHookTable) == 8 * sizeof(void*), "Mpaa has eight platform hook slots");

MpPlatformHookTable MpPlatformHooks = MpPlatformHooksAtLoad;

void MpPlatformVolName(MpVol* vol, char* out) {
    char text[MP_LAM_VOL_TEXT_SIZE];
    MpLamVolIdText(&vol->volId, text);
    std::snprintf(out, MP_PROFILE_VOL_NAME_SIZE, "%s", text);
}

int MpPlatformInit(void) {
    u64 hostId = UlkPlatformGetHostId();
    MpHostIdWord = static_cast<u32>(hostId & 0xFFFFFFFFull);
    MpReservationKey = MpPrKeyOfHost(hostId);
    MpExt.mode.reserveKey = MpHostIdWord;
    MpPlatformHooks.pMpPlatformClassify = MpPlatformClassify;
    MpPlatformHooks.pMpPlatformFreeExtras = MpPlatformFreeExtras;
    MpPlatformHooks.pMpPlatformUpdateSavedResult = MpaaPlatformUpdateSavedResult;
    MpPlatformHooks.pMpPlatformRestoreSavedResult = MpPlatformRestoreSavedResult;
    MpPlatformHooks.pMpPlatformTestPath = MpPlatformTestPath;
    MpExt.pTransferStatus = TorvPlatformTransferStatus;

    MpReportChangedPagingTunables();
    return 0;
}

// The listed modules of the "Lam" key: NULL when the key is missing (every module counts as
// listed), else the entries (an empty list when the value is missing). A value of another type
// cannot name a module, so it lists none: a damaged setting must not hand every array to Mpaa.
static WCHAR* MpReadManagedLams(UNICODE_STRING* value) {
    NTSTATUS status = VyrePlatformGetRegistryMultiString(VYRE_REG_ROOT_CONTROL, MP_LAM_KEY, u"ManagedLams", 0, value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return nullptr;
    }
    static WCHAR empty[1] = {0};
    if (!NT_SUCCESS(status) || value->Buffer == nullptr) {
        if (status == STATUS_OBJECT_TYPE_MISMATCH) {
            TorvWinLogMessage(VYRE_LOG_WARNING, "%s: ManagedLams is not a multi-string; no module is listed.",
                              MP_NAME("DriverEntry"));
        }
        return empty;
    }
    return value->Buffer;
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING*) {
    MpResetGlobals();
    MpPlatformHooks = MpPlatformHooksAtLoad;
    MpHostIdWord = 0;
    MpReservationKey = 0;

    UNICODE_STRING parameters = {0, 0, nullptr};
    u32 thirdPartyArrays = 0;
    if (NT_SUCCESS(VyrePlatformGetParametersPath(&parameters))) {
        MpReadTunables(parameters.Buffer);
        VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_CONTROL, MP_LAM_KEY, u"ThirdPartyArrays", 0, &thirdPartyArrays);
        MpReadPagingTunables(parameters.Buffer);
    }
    UNICODE_STRING managed = {0, 0, nullptr};
    const WCHAR* managedLams = MpReadManagedLams(&managed);

    TorvWinInitBaseLibrary();
    MpLogInit(driverObject);

    MpLams.disableProactiveDeath = MpExt.mode.proactiveDeathOff;
    MpLams.defaultNoDeadPathTests = MpExt.mode.noDeadPathTests;
    MpLams.deadRetestInterval = MpExt.mode.deadRetestInterval;
    MpInitLams(thirdPartyArrays, managedLams);
    if (managed.Buffer != nullptr) {
        TorvPlatformFree(managed.Buffer);
    }
    MpReadExcludedDeviceList();
    // Last: the base may offer devices once the record is registered, and a claim needs the
    // module list.
    MpRegisterExtension();
    return STATUS_SUCCESS;
}

}  // namespace MP_NS

extern "C" NTSTATUS MpaaDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    return MP_NS::DriverEntry(driverObject, registryPath);
}
