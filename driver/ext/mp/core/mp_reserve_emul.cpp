// Reservations over several paths with the array's vendor form of PERSISTENT RESERVE OUT: a
// SCSI-2 RESERVE or RELEASE would bind the volume to one path, so it becomes the vendor form
// carrying this host's key, with every live path registered under that key; a host
// registration goes to every live path and is kept, so that paths tested later get it again.
//
// Everything here runs for the path chosen for the request, under the volume's MpVolSema, and
// with internal commands only: the host request is never sent more than once, so it has one
// outcome and is finished once, by the caller.
#include <cstring>

#include "mp_core.h"
#include "nt/nt_scsi.h"

#if MP_PROFILE_REGISTER_HOOK

namespace MP_NS {

enum : u8 {
    MP_OP_RESERVE6 = 0x16,
    MP_OP_RELEASE6 = 0x17,
    MP_OP_PR_OUT = 0x5F,
    MP_PR_REGISTER = 0x00,
    MP_PR_REGISTER_IGNORE = 0x06,
    MP_PR_UNREGISTER_MARK = 0x20,  // byte 1 of an unregistration as the array expects it
    MP_PR_REPLAY_REGISTER = 0x46,  // byte 1 of a saved registration replayed on a path
};

// RESERVE(6) and RELEASE(6) are emulated from an SRB whatever their other bytes say; a CDB of a
// pass-through only in its plain form (a third-party or extent reservation goes unchanged).
static int MpIsScsi2(const MpTirp* r, u8 opcode, u32 release) {
    if (r->scsi2 != 0) {
        return r->scsi2Release == release;
    }
    const u8* cdb = r->cdb;
    return cdb != nullptr && cdb[0] == opcode && cdb[1] == 0 && cdb[2] == 0 && cdb[3] == 0 && cdb[4] == 0 &&
           cdb[5] == 0;
}

static int MpCommandGood(const TorvSCSIStatus* status) {
    return status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == SCSISTAT_GOOD;
}

// A send worth repeating on the same path: it never completed, or the path had a unit attention
// to report first.
static int MpWorthAnotherSend(const TorvSCSIStatus* status) {
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        return 1;
    }
    return status->ScsiStatus == SCSISTAT_CHECK_CONDITION && MpSenseKey(status) == SCSI_SENSE_UNIT_ATTENTION;
}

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

static int MpPathAlive(MpVol* vol, const MpDevice* path) {
    TorvGetLock(&vol->MpVolLock);
    int alive = path->dead == 0;
    TorvPutLock(&vol->MpVolLock);
    return alive;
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

// The saved registration: the host's command as the array takes a replay, and its list.
static void MpSaveRegistration(MpVol* vol, const u8* cdb, const u8* list) {
    TorvGetLock(&vol->MpVolLock);
    std::memcpy(vol->savedPrOutCdb, cdb, MP_PR_OUT_CDB_SIZE);
    vol->savedPrOutCdb[1] = MP_PR_REPLAY_REGISTER;
    std::memcpy(vol->savedPrOutList, list, MP_PR_OUT_LIST_SIZE);
    vol->savedPrOut = 1;
    TorvPutLock(&vol->MpVolLock);
}

// A registration with a new key: sent to every live path as an internal command, once more on
// a path that did not complete it or had a unit attention. Each success is saved, and the
// request is finished with the last one; with none, with the end of the last send.
static void MpFanOutRegistration(MpTirp* r) {
    MpVol* vol = r->vol;
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    u8 list[MP_PR_OUT_LIST_SIZE];
    std::memcpy(cdb, r->cdb, sizeof cdb);
    std::memcpy(list, r->prOutList, sizeof list);
    TorvGetSema(&vol->MpVolSema);
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (!MpHoldLivePath(vol, path)) {
            continue;
        }
        for (u32 send = 0; send < 2; send++) {
            TorvSCSIStatus status;
            MpSendCommandFor(r->tirp, path->native, cdb, sizeof cdb, list, sizeof list, TORV_SCSI_DATA_OUT, &status);
            if (MpCommandGood(&status)) {
                MpPlatformHooks.pMpPlatformUpdateSavedResult(r);
                r->restoreResult = 1;
                MpSaveRegistration(vol, cdb, list);
                break;
            }
            if (send != 0 || !MpWorthAnotherSend(&status) || !MpPathAlive(vol, path)) {
                break;
            }
        }
        MpDropHold(vol, path);
    }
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
        if (MpCommandGood(&status)) {
            TorvGetLock(&vol->MpVolLock);
            vol->savedPrOut = 0;
            TorvPutLock(&vol->MpVolLock);
            break;
        }
        if (!MpWorthAnotherSend(&status)) {
            break;
        }
    }
    TorvPutSema(&vol->MpVolSema);
}

// The vendor form with a key, sent by the host itself: its key becomes the volume's when the
// array takes it. It runs as an internal command so that its end is known here.
static int MpIsVendorKeyForm(const u8* cdb) {
    return (cdb[1] == MP_VENDOR_PR_REGISTER || cdb[1] == MP_VENDOR_PR_RESERVE) && cdb[2] == 0x04 && cdb[7] == 0 &&
           cdb[8] == 0;
}

static void MpHostVendorKeyForm(MpTirp* r) {
    MpVol* vol = r->vol;
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    std::memcpy(cdb, r->cdb, sizeof cdb);
    TorvGetSema(&vol->MpVolSema);
    TorvSCSIStatus status;
    MpSendCommandFor(r->tirp, r->path->native, cdb, sizeof cdb, nullptr, 0, 0, &status);
    if (MpCommandGood(&status)) {
        TorvGetLock(&vol->MpVolLock);
        vol->reserveKey = static_cast<u32>(cdb[3]) << 24 | static_cast<u32>(cdb[4]) << 16 |
                          static_cast<u32>(cdb[5]) << 8 | cdb[6];
        TorvPutLock(&vol->MpVolLock);
    }
    TorvPutSema(&vol->MpVolSema);
}

static int MpPrOutDown(MpTirp* r) {
    const u8* cdb = r->cdb;
    u8 action = cdb[1] & 0x1F;
    // A registration with its 24-byte list. Only an SRB's list was kept at classification; a
    // pass-through registration has none and goes down unchanged.
    if ((action == MP_PR_REGISTER || action == MP_PR_REGISTER_IGNORE) && cdb[7] == 0 &&
        cdb[8] == MP_PR_OUT_LIST_SIZE && r->prOutList != nullptr) {
        u64 newKey;
        std::memcpy(&newKey, r->prOutList + 8, sizeof newKey);
        if (newKey != 0) {
            MpFanOutRegistration(r);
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
    if (MpIsScsi2(r, MP_OP_RESERVE6, 0)) {
        MpEmulateReserve(r);
        return MP_RESERVATION_EMULATED;
    }
    if (MpIsScsi2(r, MP_OP_RELEASE6, 1)) {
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
