/*
 * Recognises reservation and registration commands, sends a host's registration down the paths of
 * a volume, and replays the saved one on a single native device. The fan-out stores what a path
 * accepted in the volume's record; a replay copies that record, sends it, and may drop it or
 * change its service action according to the array's sense. The record is touched under the
 * volume's lock, which is let go while commands run, so a replay compares its copy with the record
 * before changing it.
 */
#include "mp_reserve.h"

#include <cstring>

#include "mp_scsi_command.h"
#include "nt/nt_scsi.h"
#include "torv_event.h"

namespace MP_NS {

// Sense of a registration the array refuses: key 5 (ILLEGAL REQUEST), ASC 0x80.
#define MP_ASC_REGISTRATION 0x80
#define MP_ASCQ_REGISTER_AGAIN 0x20  // the path lost its registration: replay again
#define MP_ASCQ_REFUSED 0x21         // another host took the registration away: drop it
#define MP_ASCQ_ZERO_KEY 0x22

// A sense byte that did not arrive reads as 0, so short sense data matches none of the codes
// tested here.
static u8 MpPrSenseByte(const TorvSCSIStatus* status, u32 at) {
    return status->SenseLength > at ? status->Sense[at] : 0;
}

// The sense key: the low four bits of byte 2.
static u8 MpPrSenseKey(const TorvSCSIStatus* status) {
    return static_cast<u8>(MpPrSenseByte(status, 2) & 0x0F);
}

// A request already classified as SCSI-2 is judged by that classification alone; otherwise the CDB
// decides. The ten-byte opcodes count only when tenByte is set.
int MpIsScsi2Reservation(const MpRequestClass* r, u32 release, u32 tenByte) {
    if (r->scsi2 != 0) {
        return r->scsi2Release == release;
    }
    const u8* cdb = r->cdb;
    if (cdb == nullptr) {
        return 0;
    }
    u8 opcode6 = release ? 0x17 : 0x16;    // RESERVE(6), RELEASE(6)
    u8 opcode10 = release ? 0x57 : 0x56;   // RESERVE(10), RELEASE(10)
    if (cdb[0] != opcode6 && (tenByte == 0 || cdb[0] != opcode10)) {
        return 0;
    }
    // Only the plain whole-unit form passes: third-party and extent variants set bits in these
    // bytes.
    return cdb[1] == 0 && cdb[2] == 0 && cdb[3] == 0 && cdb[4] == 0 && cdb[5] == 0;
}

// The key travels inside the CDB, high byte first: 0x11223344 puts 11 22 33 44 into bytes 3 to 6.
// Bytes 7 and 8 stay zero, which MpIsVendorKeyForm checks.
void MpVendorPrOutCdb(u8 action, u32 key, u8 cdb[MP_PR_CDB_SIZE]) {
    std::memset(cdb, 0, MP_PR_CDB_SIZE);
    cdb[0] = 0x5F;
    cdb[1] = action;
    cdb[2] = 0x04;
    cdb[3] = static_cast<u8>(key >> 24);
    cdb[4] = static_cast<u8>(key >> 16);
    cdb[5] = static_cast<u8>(key >> 8);
    cdb[6] = static_cast<u8>(key);
}

// The opcode is not looked at, so the caller must already know this is a PERSISTENT RESERVE OUT.
int MpIsVendorKeyForm(const u8* cdb) {
    return (cdb[1] == MP_VENDOR_PR_REGISTER || cdb[1] == MP_VENDOR_PR_RESERVE) && cdb[2] == 0x04 && cdb[7] == 0 &&
           cdb[8] == 0;
}

u32 MpVendorPrOutKey(const u8* cdb) {
    return static_cast<u32>(cdb[3]) << 24 | static_cast<u32>(cdb[4]) << 16 | static_cast<u32>(cdb[5]) << 8 | cdb[6];
}

int MpIsHostRegistration(const MpRequestClass* r) {
    const u8* cdb = r->cdb;
    if (cdb == nullptr || cdb[0] != 0x5F || r->prOutList == nullptr) {
        return 0;
    }
    // The service action fills the low five bits of byte 1; the upper three are masked off.
    u8 action = cdb[1] & 0x1F;
    return (action == 0x00 || action == MP_PR_ACTION_REGISTER_IGNORE) && cdb[7] == 0 && cdb[8] == MP_PR_OUT_LIST_SIZE;
}

// The list is read without a null check, so MpIsHostRegistration must have accepted the request
// first. Byte order does not matter for a comparison with zero; a zero key here asks to
// unregister.
int MpRegistrationNamesKey(const MpRequestClass* r) {
    u64 serviceActionKey;
    std::memcpy(&serviceActionKey, r->prOutList + 8, sizeof serviceActionKey);
    return serviceActionKey != 0;
}

int MpPrCommandGood(const TorvSCSIStatus* status) {
    return status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == SCSISTAT_GOOD;
}

// A command that did not complete may not have reached the array, and a UNIT ATTENTION reports an
// earlier event, so neither is an answer to the registration itself.
int MpPrWorthAnotherSend(const TorvSCSIStatus* status) {
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        return 1;
    }
    return status->ScsiStatus == SCSISTAT_CHECK_CONDITION && MpPrSenseKey(status) == SCSI_SENSE_UNIT_ATTENTION;
}

void MpSaveRegistration(const MpRegistrationView* volume, const u8* cdb, u8 action, const u8* list) {
    // CDB, list and flag change under one hold of the lock, so a replay cannot copy half of an old
    // registration and half of a new one.
    TorvGetLock(volume->lock);
    std::memcpy(volume->cdb, cdb, MP_PR_CDB_SIZE);
    // The saved action may differ from the one sent, so that a later replay can use another form
    // of registering.
    volume->cdb[1] = action;
    std::memcpy(volume->list, list, MP_PR_OUT_LIST_SIZE);
    *volume->saved = 1;
    TorvPutLock(volume->lock);
}

void MpFanOutRegistration(const MpRegistrationFanOut* fanOut, const MpRegistrationPaths* paths,
                          const MpRegistrationView* volume) {
    u8 cdb[MP_PR_CDB_SIZE];
    u8 list[MP_PR_OUT_LIST_SIZE];
    std::memcpy(cdb, fanOut->cdb, sizeof cdb);
    std::memcpy(list, fanOut->list, sizeof list);
    TorvDev* native = nullptr;
    // next returns each path already held, so every turn has to end in done, whether the path
    // registered or not.
    for (void* path = paths->next(paths->context, nullptr, &native); path != nullptr;
         path = paths->next(paths->context, path, &native)) {
        int registered = 0;
        for (u32 send = 0; send < 2; send++) {
            TorvSCSIStatus status;
            // Each send gets its own copy: the array may not change the list it was given.
            u8 data[MP_PR_OUT_LIST_SIZE];
            std::memcpy(data, list, sizeof data);
            MpScsiCommandOn(native, cdb, sizeof cdb, data, sizeof data, TORV_SCSI_DATA_OUT, &status, fanOut->host,
                            fanOut->transfer);
            // Runs once for each path that accepted, so succeeded may be called several times for
            // one request and the record is saved again with the same bytes.
            if (MpPrCommandGood(&status)) {
                registered = 1;
                fanOut->succeeded(fanOut->request);
                if (fanOut->save) {
                    MpSaveRegistration(volume, cdb, fanOut->savedAction, list);
                }
                break;
            }
            // The path's state is asked again because it may have changed while the command ran
            // without the lock. At most two sends go to a path.
            if (send != 0 || !MpPrWorthAnotherSend(&status) || !paths->takes(paths->context, path)) {
                break;
            }
        }
        paths->done(paths->context, path, registered);
    }
}

// What one replay pass sends, read under the volume's lock.
struct MpRegistrationCopy {
    u32 saved;
    u8 cdb[MP_PR_CDB_SIZE];
    u8 list[MP_PR_OUT_LIST_SIZE];
};

static void MpReadRegistration(const MpRegistrationView* volume, MpRegistrationCopy* copy) {
    TorvGetLock(volume->lock);
    copy->saved = *volume->saved;
    std::memcpy(copy->cdb, volume->cdb, sizeof copy->cdb);
    std::memcpy(copy->list, volume->list, sizeof copy->list);
    TorvPutLock(volume->lock);
}

// Whether the volume still saves the registration a pass read: a fan-out may have saved another
// meanwhile, which an answer to the old one must not change. Volume lock held.
static int MpSameRegistrationLocked(const MpRegistrationView* volume, const MpRegistrationCopy* copy) {
    return *volume->saved == copy->saved && std::memcmp(volume->cdb, copy->cdb, sizeof copy->cdb) == 0 &&
           std::memcmp(volume->list, copy->list, sizeof copy->list) == 0;
}

// Clears the flag only while the record still equals the copy that was refused; a registration
// saved since then stays.
static void MpDropRegistration(const MpRegistrationView* volume, const MpRegistrationCopy* copy) {
    TorvGetLock(volume->lock);
    if (MpSameRegistrationLocked(volume, copy)) {
        *volume->saved = 0;
    }
    TorvPutLock(volume->lock);
}

// Changes the record itself, so the next pass and later replays send the new action too.
static void MpRegisterIgnoringExisting(const MpRegistrationView* volume, const MpRegistrationCopy* copy) {
    TorvGetLock(volume->lock);
    if (MpSameRegistrationLocked(volume, copy)) {
        volume->cdb[1] = MP_PR_ACTION_REGISTER_IGNORE;
    }
    TorvPutLock(volume->lock);
}

void MpReplayRegistration(const MpRegistrationReplay* replay, TorvSCSIStatus* status) {
    // When nothing is saved and there is no prelude, the caller gets this zeroed record back.
    std::memset(status, 0, sizeof *status);
    for (u32 pass = 0; pass < 2; pass++) {
        MpRegistrationCopy copy;
        // Read afresh on each pass, so the second one picks up a changed service action or a
        // registration saved in between.
        MpReadRegistration(replay->volume, &copy);
        // The prelude runs even when no registration is saved; its outcome then stays in status as
        // the result.
        if (replay->prelude != nullptr) {
            replay->prelude(replay->context, replay->native, status);
        }
        if (copy.saved == 0) {
            return;
        }
        MpScsiCommandOn(replay->native, copy.cdb, sizeof copy.cdb, copy.list, sizeof copy.list, TORV_SCSI_DATA_OUT,
                        status, nullptr, nullptr);
        if (replay->judge == 0 || status->ScsiStatus != SCSISTAT_CHECK_CONDITION) {
            return;
        }
        u8 key = MpPrSenseKey(status);
        u8 asc = MpPrSenseByte(status, 12);
        u8 ascq = MpPrSenseByte(status, 13);
        int registration = key == SCSI_SENSE_ILLEGAL_REQUEST && asc == MP_ASC_REGISTRATION;
        // On the first pass, 0x5/0x80/0x20 or a UNIT ATTENTION leads to one more send. The same
        // answer on the second pass falls through and returns with the registration still saved.
        if (pass == 0 && (key == SCSI_SENSE_UNIT_ATTENTION || (registration && ascq == MP_ASCQ_REGISTER_AGAIN))) {
            TorvLogMessage(VYRE_LOG_TRACE, MP_PROFILE_NAME "Register: PRO re-Register failed, 0x5/0x80/0x%x\n", ascq);
            continue;
        }
        if (registration) {
            if (ascq == MP_ASCQ_REFUSED) {
                TorvLogMessage(VYRE_LOG_TRACE, MP_PROFILE_NAME "Register: PRO re-Register failed, 0x5/0x80/0x%x\n",
                               ascq);
                MpDropRegistration(replay->volume, &copy);
            } else if (ascq == MP_ASCQ_ZERO_KEY) {
                TorvLogMessage(VYRE_LOG_ERROR, MP_PROFILE_NAME "Register: PRO re-Register failed, zero key\n");
            }
            return;
        }
        if (key != SCSI_SENSE_ILLEGAL_REQUEST) {
            return;
        }
        TorvLogMessage(VYRE_LOG_ERROR, MP_PROFILE_NAME "Register: PRO service action %x failed, 0x5/0x%x/0x%x\n",
                       copy.cdb[1], asc, ascq);
        // After the second pass the changed action has had its turn, so the record is left alone.
        if (pass != 0) {
            return;
        }
        // The array refused the saved service action: replay it as REGISTER AND IGNORE EXISTING KEY.
        MpRegisterIgnoringExisting(replay->volume, &copy);
    }
}

}  // namespace MP_NS
