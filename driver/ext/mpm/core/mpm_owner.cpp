// The owner test of a path: its owner page read into the test's result, and what the page says
// of the LUN's owner: the first owner of the volume, a LUN pulled to this path's SP, a LUN moved
// away by another host (followed), or a LUN that neither SP takes.
#include <cstring>

#include "mpm_claim.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_NO_SP (-1)

// The owner the page implies, or MP_NO_SP when it implies none.
static i32 MpImpliedOwner(const u8* page) {
    switch (page[MP_OWNER_LUN_STATE]) {
    case MP_LUN_OWNED:
        return page[MP_OWNER_SP];
    case MP_LUN_NOT_ASSIGNED:
        return 1 - page[MP_OWNER_SP];
    default:
        return MP_NO_SP;
    }
}

static void MpRaise(u64 event, u32 level, const char* format, const MpVol* vol, i32 sp) {
    VyreLogEvent(level, MP_PROFILE_NAME, event, nullptr, format, vol->name, MpSpText(sp));
}

// Another host moved the LUN away from this path's SP: move the volume after it, or take the
// LUN back here when the other SP cannot have it.
static void MpFollow(MpDevice* path, MpVol* vol, MpTestResult* result, MpTirp* request) {
    MpSuspendOwnerChange(vol);
    i32 here = path->groupMember;
    MpDevice* other = MpFindOtherGroupPath(vol, here);
    if (other == nullptr) {
        MpReactiveAutoRestore(request, MP_RESTORE_OTHER_SP | MP_RESTORE_SWAP_HELD | MP_RESTORE_FIRST_ALIVE, here, vol);
        other = MpFindOtherGroupPath(vol, here);
    }
    int swapped = MP_NO_SP;
    if (other != nullptr) {
        swapped = MpSwap(other);
        if (swapped == MP_ASSIGN_DONE) {
            MpRaise(MP_EVT_FOLLOWED, VYRE_LOG_INFO, "Volume %s followed to SP%s", vol, MpOwnerNow(vol));
        }
    }
    if (swapped != MP_ASSIGN_DONE) {
        int back = MpAssign(path);
        if (back == MP_ASSIGN_DONE) {
            TorvGetLock(&vol->MpVolLock);
            vol->activeGroup = here;
            vol->ownerKnown = 1;
            MpVolTurnsAlive(vol, VYRE_LOG_WARNING);
            TorvPutLock(&vol->MpVolLock);
            MpRaise(MP_EVT_FOLLOW_FAILED, VYRE_LOG_INFO, "Unable to follow volume %s to SP%s", vol, 1 - here);
            if (other == nullptr || swapped == MP_ASSIGN_RETRY) {
                MpRaise(MP_EVT_TRESPASSED, VYRE_LOG_INFO, "Trespassed volume %s to SP%s", vol, here);
            }
        } else if ((back == MP_ASSIGN_REFUSED && swapped == MP_ASSIGN_REFUSED) ||
                   (back == MP_ASSIGN_PATH_ERROR && swapped == MP_ASSIGN_PATH_ERROR)) {
            TorvGetLock(&vol->MpVolLock);
            vol->ownerKnown = 0;
            result->page[MP_OWNER_LUN_STATE] = MP_LUN_CANNOT_ASSIGN;
            int wasDead = vol->dead;
            vol->dead = 1;
            TorvPutLock(&vol->MpVolLock);
            if (!wasDead) {
                VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_VOL_DEAD, nullptr, "%s is dead, can not assign LUN.",
                             vol->name);
            }
        } else {
            MpRaise(MP_EVT_FOLLOW_FAILED, VYRE_LOG_INFO, "Unable to follow volume %s to SP%s", vol, MpOwnerNow(vol));
        }
    }
    if (other != nullptr) {
        MpReleasePathHold(other);
    }
    MpResumeOwnerChange(vol, "(1) Resumed Vol %s on SP%s");
}

// The volume has no owner yet: this path's SP when it owns the LUN; otherwise, for a volume in
// use, the LUN is moved here.
static void MpFirstOwner(MpDevice* path, MpVol* vol, MpTestResult* result) {
    u8 state = result->page[MP_OWNER_LUN_STATE];
    TorvGetLock(&vol->MpVolLock);
    if (state == MP_LUN_OWNED) {
        vol->activeGroup = path->groupMember;
        vol->ownerKnown = 1;
        TorvPutLock(&vol->MpVolLock);
        return;
    }
    int take = vol->everAlive && vol->pseudoPath != nullptr && state == MP_LUN_NOT_ASSIGNED;
    if (take) {
        MpHoldPathLocked(path);
    }
    TorvPutLock(&vol->MpVolLock);
    if (!take) {
        return;
    }
    int moved = MpTrespassVol(path);
    TorvGetLock(&vol->MpVolLock);
    // A LUN that went to the other SP instead is owned all the same: the owner is known.
    if (!moved && !vol->ownerKnown) {
        result->page[MP_OWNER_LUN_STATE] = MP_LUN_CANNOT_ASSIGN;
        if (!vol->dead) {
            MP_TRACE(MP_LOG_TEST_DIAG, VYRE_LOG_WARNING, nullptr, "%s can not be assigned to an SP", vol->name);
        }
    }
    TorvPutLock(&vol->MpVolLock);
}

// Steps the owner logic takes once the swap semaphore is held.
static void MpOwnerStep(MpDevice* path, MpVol* vol, MpTestResult* result, MpTirp* request, int knownAtEntry,
                        i32 activeAtEntry) {
    TorvGetLock(&vol->MpVolLock);
    int known = vol->ownerKnown;
    i32 active = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    if (!known) {
        MpFirstOwner(path, vol, result);
        return;
    }
    if (!knownAtEntry || active != activeAtEntry) {
        return;  // another test moved the owner meanwhile
    }
    i32 implied = MpImpliedOwner(result->page);
    if (implied == MP_NO_SP || implied == active) {
        return;
    }
    if (implied == path->groupMember) {
        TorvGetLock(&vol->MpVolLock);
        vol->activeGroup = implied;
        TorvPutLock(&vol->MpVolLock);
        MpRaise(MP_EVT_FOLLOWED, VYRE_LOG_INFO, "Volume %s pulled to SP%s", vol, implied);
        return;
    }
    MpFollow(path, vol, result, request);
}

static u8 MpSense(const TorvSCSIStatus* status, u32 at) { return status->SenseLength > at ? status->Sense[at] : 0; }

// The key registered again on the path (every path must carry it for a reservation), and what
// the answer says of the LUN's readiness there. A reset is answered by registering once more.
static void MpNoteReadiness(MpDevice* path, MpVol* vol, MpTestResult* result) {
    TorvSCSIStatus status;
    std::memset(&status, 0, sizeof status);
    MpRegister(path, vol, &status);
    int reset = status.ScsiStatus == MP_SCSI_CHECK_CONDITION && (MpSense(&status, 2) & 0x0F) == 0x06 &&
                MpSense(&status, 12) == 0x29;
    if (status.CmdStatus != TORV_CMD_COMPLETED || reset) {
        std::memset(&status, 0, sizeof status);
        MpRegister(path, vol, &status);
    }
    if (status.CmdStatus != TORV_CMD_COMPLETED) {
        return;
    }
    if (status.ScsiStatus == MP_SCSI_GOOD) {
        result->ready = 1;
    } else if (status.ScsiStatus == MP_SCSI_CHECK_CONDITION && (MpSense(&status, 2) & 0x0F) == 0x02) {
        u8 ascq = MpSense(&status, 13);
        if (MpSense(&status, 12) == 0x04 && (ascq == 0x01 || ascq == 0x03)) {
            VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "Vol %s on SP%s sense %d/%d", vol->name,
                         MpSpText(path->groupMember), 4, ascq);
        } else {
            result->notReady = 1;
        }
    }
}

int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, int swapHeld, MpTirp* request) {
    TorvGetLock(&vol->MpVolLock);
    int knownAtEntry = vol->ownerKnown;
    i32 activeAtEntry = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    u8* page = result->page;
    if (!MpInquiryOwnerPage(path->native, page)) {
        return 1;
    }
    if (std::memcmp(page + MP_OWNER_LUN_WWN, vol->volId, MP_VOL_ID_SIZE) != 0) {
        return 0;  // the path test finds the other LUN's id
    }
    if (page[MP_OWNER_UPGRADE] == 1) {
        result->upgrade = 1;
        return 1;
    }
    TorvGetLock(&vol->MpVolLock);
    if (page[MP_OWNER_LUN_STATE] == MP_LUN_OWNED) {
        MpVolTurnsAlive(vol, VYRE_LOG_INFO);
    }
    if (path->dead && path->groupMember != page[MP_OWNER_SP]) {
        path->groupMember = page[MP_OWNER_SP];
    }
    std::memcpy(path->inquiry + MP_COPY_OWNER_PAGE, page, MP_COPY_OWNER_PAGE_48 - MP_COPY_OWNER_PAGE + 1);
    TorvPutLock(&vol->MpVolLock);
    if (!swapHeld) {
        TorvGetSema(&vol->swapSema);
    }
    MpOwnerStep(path, vol, result, request, knownAtEntry, activeAtEntry);
    if (!swapHeld) {
        TorvPutSema(&vol->swapSema);
    }
    MpNoteReadiness(path, vol, result);
    return 0;
}

}  // namespace MP_NS
