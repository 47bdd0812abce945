// Registration of this host on one path with the array's vendor form of PERSISTENT RESERVE OUT,
// and the replay of the host's saved persistent-reservation registration. A path that was dead,
// reset or new has lost both, so every good test registers again.
#include <cstring>

#include "mp_core.h"
#include "mp_registration_vol.h"
#include "mp_reserve.h"

namespace MP_NS {

#if MP_PROFILE_REGISTER_HOOK

// The key form on each pass of the replay, with the volume's key as it is then.
static void MpRegisterKeyForm(void* context, TorvDev* native, TorvSCSIStatus* status) {
    MpVol* vol = static_cast<MpVol*>(context);
    TorvGetLock(&vol->MpVolLock);
    u32 key = vol->reserveKey;
    TorvPutLock(&vol->MpVolLock);
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    MpVendorPrOutCdb(MP_VENDOR_PR_REGISTER, key, cdb);
    MpSendCommand(native, cdb, sizeof cdb, nullptr, 0, 0, status);
}

void MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status) {
    MpReplayVolRegistration(vol, path->native, MpRegisterKeyForm, status);
}

#endif

}  // namespace MP_NS
