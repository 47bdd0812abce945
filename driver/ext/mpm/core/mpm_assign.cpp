// Moving a LUN between its storage processors: the assignment command with its outcomes, the
// retries and the switch to the other SP, the trespass that suspends the volume's I/O around the
// move, and the restore to the default SP. The caller holds the volume's swap semaphore.
#include <cstring>

#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_SWAP_TRIES 3
#define MP_ASSIGN_TEST_READS 3
#define MP_ASSIGN_RETRIES 2  // more tries after UNIT ATTENTION
#define MP_ASSIGN_PAGE 0x22
#define MP_ASSIGN_THIS_LUN 1

// The caller holds the volume lock, as MpOwnedThrough does. The first time a volume comes alive is
// recorded in everAlive without a message; the "is alive" line is kept for a volume that was alive
// earlier and then died.
void MpVolTurnsAlive(MpVol* vol, u32 level) {
    if (!vol->dead) {
        return;
    }
    vol->dead = 0;
    if (vol->everAlive) {
        VyreLogEvent(level, MP_PROFILE_NAME, MP_EVT_VOL_ALIVE, nullptr, "%s is alive.", vol->name);
    } else {
        vol->everAlive = 1;
        vol->allDeadLogged = 0;
    }
}

// The value is a snapshot: the owner may change as soon as the lock is dropped.
i32 MpOwnerNow(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    i32 sp = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    return sp;
}

#if !MP_PROFILE_ARRAY_MODULES
// A byte past SenseLength reads as zero, so a short sense matches neither triple in
// MpAssignFailure and ends as a path error instead of being judged on leftover bytes.
static u8 MpSenseByte(const TorvSCSIStatus* status, u32 at) {
    return status->SenseLength > at ? status->Sense[at] : 0;
}

// The outcome of an assignment command that failed.
static int MpAssignFailure(const TorvSCSIStatus* status) {
    // A command that did not complete has no usable SCSI status, so this test comes before any
    // look at status or sense. Retrying cannot help against a reservation conflict, so it too ends
    // the swap as a path error.
    if (status->CmdStatus != TORV_CMD_COMPLETED || status->ScsiStatus == MP_SCSI_RESERVATION_CONFLICT) {
        return MP_ASSIGN_PATH_ERROR;
    }
    if (status->ScsiStatus != MP_SCSI_CHECK_CONDITION) {
        return MP_ASSIGN_RETRY;
    }
    // Key, code and qualifier at bytes 2, 12 and 13 decide between the outcomes. 05/26/02 asks for
    // another try on the same SP; 02/04/03 is a refusal, which makes MpSwap turn to the other SP;
    // any other check condition gives up on the path.
    u8 key = MpSenseByte(status, 2), asc = MpSenseByte(status, 12), ascq = MpSenseByte(status, 13);
    if (key == 0x05 && asc == 0x26 && ascq == 0x02) {
        return MP_ASSIGN_RETRY;
    }
    if (key == 0x02 && asc == 0x04 && ascq == 0x03) {
        return MP_ASSIGN_REFUSED;
    }
    return MP_ASSIGN_PATH_ERROR;
}

// Returns one of the MP_ASSIGN outcomes that steer MpSwap. A command that succeeds is not proof of
// the move: it must be confirmed by a read, or failing that by the owner page.
int MpAssign(MpDevice* path) {
    TorvDev* native = path->native;
    // The fifth byte, 0x10, is the length of the 16 data bytes below, so the two must change
    // together.
    const u8 cdb[6] = {0x15, 0x01, MP_ASSIGN_PAGE, 0x00, 0x10, 0x00};
    u8 data[16] = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                   MP_ASSIGN_PAGE, 0x02, MP_ASSIGN_THIS_LUN, static_cast<u8>(path->lun & 0xFF)};
    TorvSCSIStatus status;
    if (!MpSendScsiCmd(native, cdb, sizeof cdb, data, sizeof data, TORV_SCSI_DATA_OUT, MP_ASSIGN_RETRIES, nullptr,
                       &status)) {
        return MpAssignFailure(&status);
    }
    // The move has taken effect once the LUN reads through this SP.
    for (int read = 0; read < MP_ASSIGN_TEST_READS; read++) {
        if (MpTestRead(native)) {
            return MP_ASSIGN_DONE;
        }
    }
    // No read succeeded, which alone does not tell who has the LUN. The owner page settles it:
    // owned here counts as done despite the failed reads, anything else as refused.
    u8 page[MP_OWNER_PAGE_SIZE];
    if (!MpInquiryOwnerPage(native, page)) {
        return MP_ASSIGN_PATH_ERROR;
    }
    return page[MP_OWNER_LUN_STATE] == MP_LUN_OWNED ? MP_ASSIGN_DONE : MP_ASSIGN_REFUSED;
}
#endif

// Finds the first live path whose SP is known and differs from sp. It comes back held, with the
// hold taken under the same lock as the search so the path cannot go away in between; the caller
// must give it to MpReleasePathHold. With sp -1, a path of either SP will do.
MpDevice* MpFindOtherGroupPath(MpVol* vol, i32 sp) {
    TorvGetLock(&vol->MpVolLock);
    MpDevice* path = vol->paths;
    while (path != nullptr &&
           (path->dead || path->killed || path->native == nullptr || path->groupMember == -1 || path->groupMember == sp)) {
        path = path->volNext;
    }
    if (path != nullptr) {
        MpHoldPathLocked(path);
    }
    TorvPutLock(&vol->MpVolLock);
    return path;
}

// Owner and ownerKnown change under one lock, so a reader holding it never sees one without the
// other.
static void MpOwnedThrough(MpDevice* path) {
    MpVol* vol = path->vol;
    TorvGetLock(&vol->MpVolLock);
    vol->activeGroup = path->groupMember;
    vol->ownerKnown = 1;
    MpVolTurnsAlive(vol, VYRE_LOG_INFO);
    TorvPutLock(&vol->MpVolLock);
}

// The caller keeps path held during the call. Up to three tries go to path; when it refuses or its
// tries run out, the other SP's path takes over. MP_ASSIGN_DONE means the volume is on the SP of
// path, not merely on some SP.
int MpSwap(MpDevice* path) {
    MpVol* vol = path->vol;
    MpDevice* switched = nullptr;  // the other SP's path, held
    int result = MP_ASSIGN_RETRY;
    int previous = MP_ASSIGN_RETRY;
    for (int count = 0; count < MP_SWAP_TRIES; count++) {
        MpDevice* current = switched != nullptr ? switched : path;
        result = MpAssign(current);
#if MP_PROFILE_ARRAY_MODULES
        MP_TRACE(MP_LOG_TEST_PATH_2, VYRE_LOG_INFO, nullptr, "Swap(vol %s to %s): retry=%d status=%d", vol->name,
                 MpapCtlrName(current, current->groupMember), count, result);
#endif
        if (result == MP_ASSIGN_DONE) {
            MpOwnedThrough(current);
            // A move through the other SP's path does set the owner, but the caller asked for this
            // SP, so it gets the earlier refusal or retry back instead of success.
            result = switched == nullptr ? MP_ASSIGN_DONE : previous;
            break;
        }
        if (result == MP_ASSIGN_PATH_ERROR || (result == MP_ASSIGN_REFUSED && switched != nullptr)) {
            break;
        }
        // With three tries, a retry answer at count 0 or 1 waits and repeats on the same path; at
        // count 2 it falls through to the switch. A refusal falls through at once, whatever the
        // count.
        int last = count == MP_SWAP_TRIES - 1;
        if (result == MP_ASSIGN_RETRY && !last) {
            MpDelay(1);
            continue;
        }
        if (switched != nullptr) {
            break;  // the retries on the other SP's path are used up
        }
        // This SP refuses the LUN, or keeps asking to retry: the other SP's path gets the tries left.
        switched = MpFindOtherGroupPath(vol, path->groupMember);
        if (switched == nullptr) {
            if (result == MP_ASSIGN_RETRY) {
                MpDelay(1);
            }
            break;
        }
        previous = result;
        // The loop's increment makes the next pass count 1, so the other SP's path gets two tries,
        // at counts 1 and 2. Since switched is now set, no second switch can follow and the loop
        // ends.
        count = 0;
    }
    if (switched != nullptr) {
        MpReleasePathHold(switched);
    }
    return result;
}

// A volume already suspended for an owner change is left as it is and not traced again. The format
// in line must take two strings, the volume name and the owner.
static void MpSuspendForSwap(MpVol* vol, const char* line) {
    TorvGetLock(&vol->MpVolLock);
    if ((vol->suspend & MP_SUSPEND_OWNER_CHANGE) == 0) {
        vol->suspend |= MP_SUSPEND_OWNER_CHANGE;
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, line, vol->name, MpSpText(vol->activeGroup));
    }
    TorvPutLock(&vol->MpVolLock);
}

void MpSuspendOwnerChange(MpVol* vol) { MpSuspendForSwap(vol, "Suspended Vol %s on SP%s"); }

// The flag is tested and cleared under the lock, so of two callers just one queues the resume.
// MpQueueResume runs after the lock is dropped. A null owner means the volume's own active group
// is named in the trace.
void MpResumeOwnerChange(MpVol* vol, const char* line, const char* owner) {
    TorvGetLock(&vol->MpVolLock);
    int resume = (vol->suspend & MP_SUSPEND_OWNER_CHANGE) != 0;
    vol->suspend &= ~MP_SUSPEND_OWNER_CHANGE;
    i32 group = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    if (resume) {
        MpQueueResume(vol);
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, line, vol->name, owner != nullptr ? owner : MpSpText(group));
    }
}

// Takes over the caller's hold on path and releases it, so path must not be used afterwards; vol
// is read first for that reason. The resume follows on failure too, or the volume's requests would
// stay suspended.
int MpTrespassVol(MpDevice* path) {
    MpVol* vol = path->vol;
    MpSuspendOwnerChange(vol);
    int result = MpSwap(path);
    MpReleasePathHold(path);
    MpResumeOwnerChange(vol, "Resumed Vol %s on SP%s");
    return result == MP_ASSIGN_DONE;
}

#if !MP_PROFILE_ARRAY_MODULES
// The path of the default SP to move the volume through, held; NULL when nothing is to be done.
static MpDevice* MpRestorePath(MpDevice* path, const u8* page) {
    MpVol* vol = path->vol;
    u8 here = page[MP_OWNER_SP], home = page[MP_OWNER_DEFAULT_SP];
    int owned = page[MP_OWNER_LUN_STATE] == MP_LUN_OWNED;
    // This path leads to the default SP. If the LUN is already owned here there is nothing to
    // move; otherwise the path itself serves, and is held because MpTrespassVol will release a
    // hold.
    if (here == home) {
        if (owned || path->groupMember == -1) {
            return nullptr;
        }
        TorvGetLock(&vol->MpVolLock);
        MpHoldPathLocked(path);
        TorvPutLock(&vol->MpVolLock);
        return path;
    }
    if (owned) {
        return path->groupMember == -1 ? nullptr : MpFindOtherGroupPath(vol, path->groupMember);
    }
    // Neither owned here nor on the default SP by this page: ask the other SP's path.
    MpDevice* other = MpFindOtherGroupPath(vol, path->groupMember);
    if (other == nullptr) {
        return nullptr;
    }
    u8 otherPage[MP_OWNER_PAGE_SIZE];
    // The move is worth making if the other path really leads to the default SP and the LUN is not
    // owned there. In the usual case, here 0, home 1 and not owned here, the other SP already owns
    // it, and the hold is dropped again.
    if (!MpInquiryOwnerPage(other->native, otherPage) || otherPage[MP_OWNER_SP] != otherPage[MP_OWNER_DEFAULT_SP] ||
        otherPage[MP_OWNER_LUN_STATE] == MP_LUN_OWNED) {
        MpReleasePathHold(other);
        return nullptr;
    }
    return other;
}

// Returns 1 after a completed move and also when MpRestorePath names no path; 0 when the owner
// page cannot be read or the move fails.
int MpRestoreToDefault(MpDevice* path) {
    MpVol* vol = path->vol;
    u8 page[MP_OWNER_PAGE_SIZE];
    if (!MpInquiryOwnerPage(path->native, page)) {
        return 0;
    }
    MpDevice* through = MpRestorePath(path, page);
    if (through == nullptr) {
        return 1;
    }
    if (MpTrespassVol(through)) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_RESTORED_DEFAULT_SP, nullptr,
                     "Restored volume %s to: default SP%s", vol->name, MpSpText(MpOwnerNow(vol)));
        return 1;
    }
    VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_RESTORE_FAILED, nullptr, "Unable to restore volume %s to SP",
                 vol->name);
    return 0;
}

#endif

}  // namespace MP_NS
