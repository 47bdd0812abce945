// The module list of Mpap at driver entry: the "Lam" key's ThirdPartyArrays and ManagedLams, the
// hphsx descriptor and its enabling, the excluded-device list; the claim loop; and their release
// at stop.
#include <cstring>

#include "mpap_fork.h"
#include "mpm_log.h"
#include "torv_base_win.h"

namespace MP_NS {

#define MP_TAG_DESCRIPTOR MP_PROFILE_MEM_TAG('L', 'd')

void MpWinEnableLams(u32 thirdPartyArrays, const WCHAR* managedLams) {
    MpLamDescriptor* hphsx = MpFindLam(MPAP_HPHSX_NAME);
    if (hphsx == nullptr) {
        return;
    }
    TorvGetSema(&hphsx->sema);
    hphsx->thirdPartyArrays = thirdPartyArrays != 0;
    hphsx->state = thirdPartyArrays != 0 && MpLamListed(managedLams, MPAP_HPHSX_NAME) ? MP_LAM_MANAGED : MP_LAM_DISABLED;
    TorvPutSema(&hphsx->sema);
}

int MpForkNoPeriodicTests(const MpVol* vol) {
    const MpLamDescriptor* module = vol->fork.module;
    const u32* flag = module != nullptr ? &module->noDeadPathTests : &MpLams.defaultNoDeadPathTests;
    return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

void MpInitLams(u32 thirdPartyArrays, const WCHAR* managedLams) {
    TorvInitializeSema(&MpLams.sema, MP_NAME("LamSema"), 1);
    MpLams.created = 1;
    TorvGetSema(&MpLams.sema);
    auto* hphsx = static_cast<MpLamDescriptor*>(
        TorvPlatformMalloc(sizeof(MpLamDescriptor), TORV_MEM_CLASS_ZERO, MP_TAG_DESCRIPTOR));
    if (hphsx != nullptr) {
        MpapHphsxFillDescriptor(hphsx);
        hphsx->refs = 1;
        hphsx->state = MP_LAM_DISABLED;
        hphsx->noDeadPathTests = MpLams.defaultNoDeadPathTests;
        TorvInitializeSema(&hphsx->sema, MP_NAME("LamDescriptorSema"), 1);
        MpLams.head = hphsx;
        MpWinEnableLams(thirdPartyArrays, managedLams);
    }
    TorvPutSema(&MpLams.sema);
}

int MpapClaimDevice(TorvDev* native, u8 inquiry[MPAP_INQUIRY_SIZE], MpLamDescriptor** claiming) {
    std::memset(inquiry, 0, MPAP_INQUIRY_SIZE);
    if (UlkInquiry(native, inquiry, nullptr) != 0) {
        return 1;
    }
    TorvGetSema(&MpLams.sema);
    int claimed = 0;
    for (MpLamDescriptor* module = MpLams.head; module != nullptr && !claimed; module = module->next) {
        TorvGetSema(&module->sema);
        // The hphsx identity lies beyond byte 140 of the INQUIRY data.
        int usable = module->state != MP_LAM_DISABLED && inquiry[4] > MPAP_HPHSX_MIN_ADDITIONAL_LENGTH;
        if (usable && module->ops.claim(native, inquiry, 0)) {
            *claiming = module;
            claimed = 1;
        }
        TorvPutSema(&module->sema);
    }
    TorvPutSema(&MpLams.sema);
    return claimed ? 0 : 1;
}

// The listed modules: an absent value lists none (the empty default), and so does a value that
// cannot be read as a list, so that a damaged setting never hands every array to Mpap.
static const WCHAR* MpapReadManagedLams(UNICODE_STRING* value) {
    static WCHAR empty[1] = {0};
    NTSTATUS status = VyrePlatformGetRegistryMultiString(VYRE_REG_ROOT_CONTROL, MP_LAM_KEY, u"ManagedLams", 0, value);
    if (!NT_SUCCESS(status) || value->Buffer == nullptr) {
        return empty;
    }
    return value->Buffer;
}

void MpForkEntry(void) {
    u32 thirdPartyArrays = 0;
    VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_CONTROL, MP_LAM_KEY, u"ThirdPartyArrays", 0, &thirdPartyArrays);
    UNICODE_STRING managed = {0, 0, nullptr};
    const WCHAR* managedLams = MpapReadManagedLams(&managed);
    MpapBindModule();
    MpapSetReservationKey();
    MpLams.disableProactiveDeath = MpExt.proactiveDeathOff;
    MpInitLams(thirdPartyArrays, managedLams);
    if (managed.Buffer != nullptr) {
        TorvPlatformFree(managed.Buffer);
    }
    MpReadExcludedDeviceList();
}

void MpForkFini(void) {
    if (MpLams.created == 0) {
        return;
    }
    TorvGetSema(&MpLams.sema);
    MpFreeExcludedDevices();
    TorvPutSema(&MpLams.sema);
    MpFreeLams();
}

}  // namespace MP_NS
