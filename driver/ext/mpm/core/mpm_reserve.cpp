// SCSI-2 RESERVE(6) and RELEASE(6) emulated with the array's vendor form of PERSISTENT RESERVE
// OUT: the 32-bit key of this host in CDB bytes 3..6, no parameter list. Every path must carry the
// key, so a reservation registers it on each live path of the volume first. A host's own
// vendor-form command goes down as it is and, when it succeeds, its key becomes the volume's.
// These sends are internal commands on the chosen path, serialised per volume by the reservation
// semaphore; the host request gets their outcome and is completed at once, without a completion
// callback of its own.
#include <cstring>

#include "mp_reserve.h"
#include "mpm_io.h"
#include "nt/nt_kernel.h"

namespace MP_NS {

#define MP_PR_OUT 0x5F
#define MP_REGISTER_RETRIES 2
// The key takes the performance counter above its low byte, which stays 0.
#define MP_KEY_SHIFT 8
#define MP_KEY_FALLBACK 0x100u

u32 MpReserveKeyFromCounter(void) {
    LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
    u32 key = static_cast<u32>(counter.QuadPart) << MP_KEY_SHIFT;
    // A zero key is refused by the array: no reservation could ever be made with it.
    return key != 0 ? key : MP_KEY_FALLBACK;
}

int MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status) {
    u8 cdb[MP_PR_CDB_SIZE];
    MpVendorPrOutCdb(MP_VENDOR_PR_REGISTER, vol->reserveKey, cdb);
    return MpSendScsiCmd(path->native, cdb, sizeof cdb, nullptr, 0, 0, MP_REGISTER_RETRIES, nullptr, status);
}

// The key on every live path of the volume. The request in flight holds the volume gate, so the
// path list stands still; a hold keeps each path's device while its command runs.
static void MpRegisterLivePaths(MpVol* vol) {
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        TorvGetLock(&vol->MpVolLock);
        int live = path->dead == 0 && path->closing == 0 && path->native != nullptr;
        if (live) {
            MpHoldPathLocked(path);
        }
        TorvPutLock(&vol->MpVolLock);
        if (live) {
            MpRegister(path, vol, nullptr);
            MpReleasePathHold(path);
        }
    }
}

int MpReservationDispatch(MpTirp* r, TorvDev* native) {
    int reserve = MpIsScsi2Reservation(r, 0, 0);
    int release = !reserve && MpIsScsi2Reservation(r, 1, 0);
    int vendor = !reserve && !release && r->cdb != nullptr && r->cdb[0] == MP_PR_OUT && MpIsVendorKeyForm(r->cdb);
    if (!reserve && !release && !vendor) {
        return 0;
    }
    MpVol* vol = r->vol;
    u8 cdb[MP_PR_CDB_SIZE];
    TorvGetSema(&vol->reservationSema);
    if (vendor) {
        std::memcpy(cdb, r->cdb, sizeof cdb);
    } else if (reserve) {
        vol->reserveKey = MpExt.reserveKey;
        MpRegisterLivePaths(vol);
        MpVendorPrOutCdb(MP_VENDOR_PR_RESERVE, vol->reserveKey, cdb);
    } else {
        MpVendorPrOutCdb(MP_VENDOR_PR_RELEASE, 0, cdb);
    }
    if (MpSendScsiCmd(native, cdb, sizeof cdb, nullptr, 0, 0, 0, r->tirp, nullptr) && vendor) {
        vol->reserveKey = MpVendorPrOutKey(cdb);
    }
    TorvPutSema(&vol->reservationSema);
    // A synchronous sender finishes the request on its own thread.
    if (!MpIsSync(r) && MpmIodone(r->tirp) == 1) {
        TorvIodone(r->tirp);
    }
    return 1;
}

}  // namespace MP_NS
