// Reservations and registrations of a midrange volume. SCSI-2 RESERVE(6) and RELEASE(6) are emulated with the array's vendor form of PERSISTENT RESERVE
// OUT: the 32-bit key of this host in CDB bytes 3..6, no parameter list. Every path must carry the
// key, so a reservation registers it on each live path of the volume first. A host's own
// vendor-form command goes down as it is and, when it succeeds, its key becomes the volume's.
// These sends are internal commands on the chosen path, serialised per volume by the reservation
// semaphore; the host request gets their outcome and is completed at once, without a completion
// callback of its own. A host registration with its parameter list goes to every live path and
// is saved for the paths that come later (the shared fan-out and replay); one that takes the
// host's key away goes to one path and marks the whole host's registration.
#include <cstring>

#include "mp_registration_vol.h"
#include "mp_reserve.h"
#include "mp_saved_result.h"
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

// ---- Host registrations with a parameter list ------------------------------------------------
#define MP_PR_UNREGISTER_EVERY 0x20   // byte 1: the array drops the key from every nexus
#define MP_PR_REPLAY_REGISTER 0x46    // byte 1 of the saved registration replayed on a path

static_assert(sizeof(MpVol::savedPrOutCdb) == MP_PR_CDB_SIZE && sizeof(MpVol::savedPrOutList) == MP_PR_OUT_LIST_SIZE);

// A live path of either SP that can carry a command. Volume lock held.
static int MpTakesRegistrationLocked(const MpDevice* path) {
    return path->dead == 0 && path->closing == 0 && path->native != nullptr;
}

static void MpRegistrationPathDone(void*, void* held, int) { MpReleasePathHold(static_cast<MpDevice*>(held)); }

static void MpTransferStatus(Tirp* host, Tirp* internal) { TorvPlatformTransferStatus(host, internal); }

// A path that took the registration makes the host request succeed, whatever the later ones say.
static void MpKeepRegistrationResult(void* request) {
    MpTirp* r = static_cast<MpTirp*>(request);
    MpSaveHostResult(r->tirp, &r->savedResult);
    r->restoreResult = 1;
}

// A registration that names a key goes to every live path of both SPs and is saved for the paths
// that come later.
static void MpFanOut(MpTirp* r) {
    MpVol* vol = r->vol;
    MpRegistrationView volume = MpVolRegistrationOf(vol);
    MpRegistrationPaths paths =
        MpVolRegistrationPaths<MpTakesRegistrationLocked, MpHoldPathLocked>(vol, MpRegistrationPathDone);
    MpRegistrationFanOut fanOut = {r->tirp, MpTransferStatus, r->cdb, r->prOutList, 1, MP_PR_REPLAY_REGISTER,
                                   MpKeepRegistrationResult, r};
    MpFanOutRegistration(&fanOut, &paths, &volume);
}

// A zero new key takes this host's registration away from every nexus at once: one send on the
// chosen path, marked in a copy of the host's CDB. After it the volume has nothing to replay.
static void MpUnregister(MpTirp* r, TorvDev* native) {
    MpVol* vol = r->vol;
    u8 cdb[MP_PR_CDB_SIZE];
    std::memcpy(cdb, r->cdb, sizeof cdb);
    cdb[1] |= MP_PR_UNREGISTER_EVERY;
    u8 list[MP_PR_OUT_LIST_SIZE];
    std::memcpy(list, r->prOutList, sizeof list);
    if (MpSendScsiCmd(native, cdb, sizeof cdb, list, sizeof list, TORV_SCSI_DATA_OUT, 0, r->tirp, nullptr)) {
        TorvGetLock(&vol->MpVolLock);
        vol->savedPrOut = 0;
        TorvPutLock(&vol->MpVolLock);
    }
}

// The key form on each pass of the replay, with the volume's key as it is then.
static void MpRegisterKeyForm(void* context, TorvDev* native, TorvSCSIStatus* status) {
    MpVol* vol = static_cast<MpVol*>(context);
    u8 cdb[MP_PR_CDB_SIZE];
    MpVendorPrOutCdb(MP_VENDOR_PR_REGISTER, vol->reserveKey, cdb);
    MpSendScsiCmd(native, cdb, sizeof cdb, nullptr, 0, 0, MP_REGISTER_RETRIES, nullptr, status);
}

int MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status) {
    return MpReplayVolRegistration(vol, path->native, MpRegisterKeyForm, status);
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

// Completes the request whose sends are over; a synchronous sender finishes it on its own thread.
// An asynchronous one is finished here with the outcome its sends gave it: the base completes a
// request whose dispatch set an outcome and sent nothing down, so a retry queued from here would
// race that completion and finish the request twice. The registration has already been tried on
// every live path, each twice.
static void MpCompleteInline(MpTirp* r) {
    if (!MpIsSync(r)) {
        MpmIodoneNoRetry(r);
        TorvIodone(r->tirp);
    }
}

int MpReservationDispatch(MpTirp* r, TorvDev* native) {
    MpVol* vol = r->vol;
    if (MpIsHostRegistration(r)) {
        TorvGetSema(&vol->reservationSema);
        if (MpRegistrationNamesKey(r)) {
            MpFanOut(r);
        } else {
            MpUnregister(r, native);
        }
        TorvPutSema(&vol->reservationSema);
        MpCompleteInline(r);
        return 1;
    }
    int reserve = MpIsScsi2Reservation(r, 0, 0);
    int release = !reserve && MpIsScsi2Reservation(r, 1, 0);
    int vendor = !reserve && !release && r->cdb != nullptr && r->cdb[0] == MP_PR_OUT && MpIsVendorKeyForm(r->cdb);
    if (!reserve && !release && !vendor) {
        return 0;
    }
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
    MpCompleteInline(r);
    return 1;
}

}  // namespace MP_NS
