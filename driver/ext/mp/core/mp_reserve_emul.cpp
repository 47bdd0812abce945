// Host registrations over several paths, in both forks: a registration goes to every path of
// the volume that takes registrations (a live one, and one whose last probe met a reservation
// conflict in a fork that marks them), as internal commands whose ends become the host
// request's outcome, and the last one an array took is kept for the paths tested later.
//
// Mp also emulates SCSI-2 RESERVE and RELEASE with the array's vendor form of PERSISTENT
// RESERVE OUT carrying this host's key, with every live path registered under that key.
// Everything here runs for the path chosen for the request, under the volume's MpVolSema, and
// with internal commands only: the host request is never sent more than once, so it has one
// outcome and is finished once, by the caller.
#include <cstring>

#include "mp_core.h"
#include "mp_registration_vol.h"
#include "mp_reserve.h"
#include "nt/nt_scsi.h"

namespace MP_NS {

MpRegistrationView MpVolRegistration(MpVol* vol) { return MpVolRegistrationOf(vol); }

// The reservation-conflict mark of a fork whose paths keep one; 0 in a fork without it.
template <typename ForkPath>
static u32* MpConflictMark(ForkPath* fork) {
    if constexpr (requires { fork->reservationConflict; }) {
        return &fork->reservationConflict;
    } else {
        return nullptr;
    }
}

// A path that can carry a command and takes registrations. Volume lock held.
static int MpTakesRegistrationLocked(MpDevice* path) {
    u32* conflict = MpConflictMark(&path->fork);
    return path->native != nullptr && path->closing == 0 &&
           (path->dead == 0 || (conflict != nullptr && *conflict != 0));
}

// A path the registration reached no longer stands apart by a reservation conflict.
static void MpRegistrationPathDone(void* context, void* held, int registered) {
    MpVol* vol = static_cast<MpVol*>(context);
    MpDevice* path = static_cast<MpDevice*>(held);
    if (u32* conflict = MpConflictMark(&path->fork); conflict != nullptr && registered) {
        TorvGetLock(&vol->MpVolLock);
        *conflict = 0;
        TorvPutLock(&vol->MpVolLock);
    }
    MpDropHold(vol, path);
}

static void MpKeepRegistrationResult(void* request) {
    MpTirp* r = static_cast<MpTirp*>(request);
    MpPlatformHooks.pMpPlatformUpdateSavedResult(r);
    r->restoreResult = 1;
}

void MpFanOutHostRegistration(MpTirp* r, u8 savedAction, u32 save) {
    MpVol* vol = r->vol;
    MpRegistrationView volume = MpVolRegistration(vol);
    MpRegistrationPaths paths =
        MpVolRegistrationPaths<MpTakesRegistrationLocked, MpTakeHoldLocked>(vol, MpRegistrationPathDone);
    MpRegistrationFanOut fanOut = {r->tirp, MpTransferStatus, r->cdb, r->prOutList, save, savedAction,
                                   MpKeepRegistrationResult, r};
    TorvGetSema(&vol->MpVolSema);
    MpFanOutRegistration(&fanOut, &paths, &volume);
    TorvPutSema(&vol->MpVolSema);
}

}  // namespace MP_NS

#if MP_PROFILE_REGISTER_HOOK

namespace MP_NS {

enum : u8 {
    MP_OP_PR_OUT = 0x5F,
    MP_PR_UNREGISTER_MARK = 0x20,  // byte 1 of an unregistration as the array expects it
    MP_PR_REPLAY_REGISTER = 0x46,  // byte 1 of a saved registration replayed on a path
};

// Takes a hold on a live path that can carry a command; the volume's path list holds still
// under its MpVolSema, and the hold keeps the path's device while the command runs.
static int MpHoldLivePath(MpVol* vol, MpDevice* path) {
    TorvGetLock(&vol->MpVolLock);
    int live = path->dead == 0 && path->native != nullptr && path->closing == 0;
    if (live) {
        MpTakeHoldLocked(path);
    }
    TorvPutLock(&vol->MpVolLock);
    return live;
}

static u32 MpVolReserveKey(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    u32 key = vol->reserveKey;
    TorvPutLock(&vol->MpVolLock);
    return key;
}

// The vendor form on the request's path; its end is the host request's outcome.
static void MpSendVendorForm(MpTirp* r, u8 action, u32 key, TorvSCSIStatus* status) {
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    MpVendorPrOutCdb(action, key, cdb);
    MpSendCommandFor(r->tirp, r->path->native, cdb, sizeof cdb, nullptr, 0, 0, status);
}

// RESERVE(6): every live path registered with this host's key, then the vendor reserve on the
// request's path.
static void MpEmulateReserve(MpTirp* r) {
    MpVol* vol = r->vol;
    TorvGetSema(&vol->MpVolSema);
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (MpHoldLivePath(vol, path)) {
            MpPlatformHooks.pMpPlatformRegister(path, vol, nullptr);
            MpDropHold(vol, path);
        }
    }
    TorvSCSIStatus status;
    MpSendVendorForm(r, MP_VENDOR_PR_RESERVE, MpVolReserveKey(vol), &status);
    TorvPutSema(&vol->MpVolSema);
}

static void MpEmulateRelease(MpTirp* r) {
    MpVol* vol = r->vol;
    TorvGetSema(&vol->MpVolSema);
    TorvSCSIStatus status;
    MpSendVendorForm(r, MP_VENDOR_PR_RELEASE, 0, &status);
    TorvPutSema(&vol->MpVolSema);
}

// A registration with a zero new key takes this host's registration away: sent on the
// request's path with the unregistration mark in a copy of the host's CDB.
static void MpUnregister(MpTirp* r) {
    MpVol* vol = r->vol;
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    std::memcpy(cdb, r->cdb, sizeof cdb);
    cdb[1] |= MP_PR_UNREGISTER_MARK;
    u8 list[MP_PR_OUT_LIST_SIZE];
    std::memcpy(list, r->prOutList, sizeof list);
    TorvGetSema(&vol->MpVolSema);
    for (u32 send = 0; send < 2; send++) {
        TorvSCSIStatus status;
        MpSendCommandFor(r->tirp, r->path->native, cdb, sizeof cdb, list, sizeof list, TORV_SCSI_DATA_OUT, &status);
        if (MpPrCommandGood(&status)) {
            TorvGetLock(&vol->MpVolLock);
            vol->savedPrOut = 0;
            TorvPutLock(&vol->MpVolLock);
            break;
        }
        if (!MpPrWorthAnotherSend(&status)) {
            break;
        }
    }
    TorvPutSema(&vol->MpVolSema);
}

// The vendor form with a key, sent by the host itself: its key becomes the volume's when the
// array takes it. It runs as an internal command so that its end is known here.

static void MpHostVendorKeyForm(MpTirp* r) {
    MpVol* vol = r->vol;
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    std::memcpy(cdb, r->cdb, sizeof cdb);
    TorvGetSema(&vol->MpVolSema);
    TorvSCSIStatus status;
    MpSendCommandFor(r->tirp, r->path->native, cdb, sizeof cdb, nullptr, 0, 0, &status);
    if (MpPrCommandGood(&status)) {
        TorvGetLock(&vol->MpVolLock);
        vol->reserveKey = MpVendorPrOutKey(cdb);
        TorvPutLock(&vol->MpVolLock);
    }
    TorvPutSema(&vol->MpVolSema);
}

static int MpPrOutDown(MpTirp* r) {
    const u8* cdb = r->cdb;
    if (MpIsHostRegistration(r)) {
        if (MpRegistrationNamesKey(r)) {
            MpFanOutHostRegistration(r, MP_PR_REPLAY_REGISTER, 1);
        } else {
            MpUnregister(r);
        }
        return MP_RESERVATION_EMULATED;
    }
    if (MpIsVendorKeyForm(cdb)) {
        MpHostVendorKeyForm(r);
        return MP_RESERVATION_EMULATED;
    }
    MpVol* vol = r->vol;
    TorvGetSema(&vol->MpVolSema);
    TorvDispatch(r->path->native, r->tirp);
    TorvPutSema(&vol->MpVolSema);
    return MP_RESERVATION_SENT;
}

int MpVendorReservationDown(MpTirp* r) {
    if (MpIsScsi2Reservation(r, 0, 0)) {
        MpEmulateReserve(r);
        return MP_RESERVATION_EMULATED;
    }
    if (MpIsScsi2Reservation(r, 1, 0)) {
        MpEmulateRelease(r);
        return MP_RESERVATION_EMULATED;
    }
    if (r->cdb != nullptr && r->cdb[0] == MP_OP_PR_OUT) {
        return MpPrOutDown(r);
    }
    return MP_RESERVATION_NOT_MINE;
}

}  // namespace MP_NS

#endif
