/*
 * Turns a host's SCSI-2 RESERVE and RELEASE into PERSISTENT RESERVE commands. A RESERVE reads the
 * current holder, then either registers and reserves, preempts a foreign holder, or keeps what
 * this host already holds; after that the competing keys are preempted and the own key is
 * registered once more. A failure on the way leads to an unregister before the caller hears of it.
 * The commands go through one sender that repeats them on UNIT ATTENTION, and the reply parsers
 * hand out no key that did not arrive whole. The caller's context runs through the steps
 * unchanged.
 */
#include "mp_pr_translate.h"

#include <cstring>

#include "mp_scsi_command.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_event.h"

namespace MP_NS {

#define MP_TAG_PR_KEYS MP_PROFILE_MEM_TAG('P', 'k')
#define MP_PR_TRIES 32u
#define MP_PR_LIST_SIZE 24u
#define MP_PR_CDB_LENGTH 10u
// The scope and type byte: logical unit, exclusive access for registrants only.
#define MP_PR_SCOPE_TYPE 0x06
// The message of a RELEASE whose CLEAR failed: a fork whose text differs names its own.
#ifndef MP_PROFILE_PR_RELEASE_FAILED
#define MP_PROFILE_PR_RELEASE_FAILED "SCSI-2 release failed on with  SCSI status 0x%x\n"
#endif

enum : u8 {
    MP_OP_PR_IN = 0x5E,
    MP_OP_PR_OUT = 0x5F,
    MP_PRI_READ_KEYS = 0x00,
    MP_PRI_READ_RESERVATION = 0x01,
};

// SCSI fields are big-endian, so the first byte ends up highest: six zero bytes followed by 01 02
// give 0x0102.
static u64 MpGet64(const u8* at) {
    u64 value = 0;
    for (u32 i = 0; i < 8; i++) {
        value = value << 8 | at[i];
    }
    return value;
}
static u32 MpGet32(const u8* at) {
    return static_cast<u32>(at[0]) << 24 | static_cast<u32>(at[1]) << 16 | static_cast<u32>(at[2]) << 8 | at[3];
}
// Byte i takes the eight bits that start at 56 - 8 * i: i = 0 stores the top byte, i = 7 the
// lowest.
static void MpPut64(u8* at, u64 value) {
    for (u32 i = 0; i < 8; i++) {
        at[i] = static_cast<u8>(value >> (56 - 8 * i));
    }
}

#define MP_PR_TRACE(context, ...)                                   \
    do {                                                            \
        if (((context)->logMask & MP_LOG_PR_TRANSLATION) != 0) {    \
            TorvLogMessage(VYRE_LOG_INFO, __VA_ARGS__);             \
        }                                                           \
    } while (0)

// The sense key sits in the low four bits of sense byte 2, so at least three sense bytes must have
// arrived before it may be read.
static int MpPrUnitAttention(const TorvSCSIStatus* status) {
    return status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == SCSISTAT_CHECK_CONDITION &&
           status->SenseLength > 2 && (status->Sense[2] & 0x0F) == SCSI_SENSE_UNIT_ATTENTION;
}

int MpSendPrScsiCmd(const MpPrContext* context, const u8* cdb, void* data, u32 length, u32 direction,
                    u32 completeHost, TorvSCSIStatus* status) {
    // A UNIT ATTENTION reports an event such as a reset or changed registrations and says nothing
    // against the command itself, so the same CDB goes out again. Any other bad end returns at
    // once, and status then describes the last send. The bound keeps a device that reports
    // attentions without end from holding the caller here.
    for (u32 tries = 0; tries < MP_PR_TRIES; tries++) {
        MP_PR_TRACE(context, MP_PROFILE_NAME "SendPrScsiCmd: sending CDB %x %x %x %x %x %x %x %x %x %x\n", cdb[0],
                    cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9]);
        MpScsiCommandOn(context->device, cdb, MP_PR_CDB_LENGTH, data, length, direction, status,
                        completeHost ? context->host : nullptr, context->transfer);
        if (status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == SCSISTAT_GOOD) {
            return 0;
        }
        MP_PR_TRACE(context,
                    MP_PROFILE_NAME "SendPrScsiCmd failed\n                                 pStatus->scsiStatus is "
                                    "0x%x\n                                 pStatus->arSenseKey is 0x%x\n",
                    status->ScsiStatus, status->SenseLength > 2 ? status->Sense[2] & 0x0F : 0);
        if (!MpPrUnitAttention(status)) {
            return 1;
        }
    }
    TorvLogMessage(VYRE_LOG_WARNING, "SCSI-2 Translation command failed after the maximum number of retries!");
    return 1;
}

int MpProOut(const MpPrContext* context, u8 action, u64 key, u64 serviceActionKey, TorvSCSIStatus* status,
             u32 completeHost) {
    // Bytes 7 and 8 are the big-endian parameter list length, here 0 and 24. The scope and type
    // byte goes along with every action, though registering and clearing do not depend on it.
    u8 cdb[MP_PR_CDB_LENGTH] = {MP_OP_PR_OUT, action, MP_PR_SCOPE_TYPE, 0, 0, 0, 0, 0, MP_PR_LIST_SIZE, 0};
    u8 list[MP_PR_LIST_SIZE] = {};
    // The list starts with the key this host is registered under, followed by the key the action
    // works on: the new key of a registration or the victim of a PREEMPT. The last eight bytes
    // stay zero.
    MpPut64(list, key);
    MpPut64(list + 8, serviceActionKey);
    return MpSendPrScsiCmd(context, cdb, list, sizeof list, TORV_SCSI_DATA_OUT, completeHost, status);
}

// The reply opens with an 8-byte header whose second half is the length of the key list. With size
// 248, 248 bytes arrived and 400 announced, room is 240 and the result is 30 keys. With 30 bytes
// arrived, room is 22 and the result is 2, because the division drops the key that was cut off.
u32 MpPrKeysInReply(const u8* reply, u32 length, u32 size) {
    u32 arrived = length < size ? length : size;
    if (arrived < 8) {
        return 0;
    }
    u32 listed = MpGet32(reply + 4);
    u32 room = arrived - 8;
    return (listed < room ? listed : room) / 8;
}

// For a reply of 24 bytes with an additional length of 16, the key is taken from bytes 8 to 15. A
// reply too short to hold it reads the same as no reservation.
u64 MpPrHolderInReply(const u8* reply, u32 length) {
    // An additional length of 0 announces no reservation; a holder's key needs all 16 bytes.
    if (length < 16 || MpGet32(reply + 4) < 16) {
        return 0;
    }
    return MpGet64(reply + 8);
}

static void MpPriInFailed(const MpPrContext* context, const char* what, const TorvSCSIStatus* status) {
    MP_PR_TRACE(context,
                "%s failed\n                 pStatus->cmdStatus is 0x%x\n                 pStatus->scsiStatus is 0x%x\n",
                what, status->CmdStatus, status->ScsiStatus);
}

// One READ KEYS with room for `room` keys into a new zero-filled buffer of (room + 1) x 8 bytes.
static u8* MpReadKeys(const MpPrContext* context, u32 room, u32* size, TorvSCSIStatus* status) {
    *size = (room + 1) * 8;
    u8* reply = static_cast<u8*>(TorvPlatformMalloc(*size, TORV_MEM_CLASS_ZERO, MP_TAG_PR_KEYS));
    // Without a buffer nothing is sent, so status is filled in here; the callers read it after a
    // failure and would otherwise find it unset.
    if (reply == nullptr) {
        std::memset(status, 0, sizeof *status);
        status->CmdStatus = TORV_CMD_NOT_SENT;
        return nullptr;
    }
    // The allocation length goes big-endian into bytes 7 and 8: room for 30 keys makes 248 bytes,
    // stored as 0x00 and 0xF8.
    u8 cdb[MP_PR_CDB_LENGTH] = {MP_OP_PR_IN, MP_PRI_READ_KEYS, 0, 0, 0, 0, 0, static_cast<u8>(*size >> 8),
                                static_cast<u8>(*size), 0};
    if (MpSendPrScsiCmd(context, cdb, reply, *size, TORV_SCSI_DATA_IN, 1, status) != 0) {
        TorvPlatformFree(reply);
        return nullptr;
    }
    return reply;
}

// On success the caller owns the array and frees it. On failure keys is null and count is 0, so
// there is nothing to free.
int MpPriInKeys(const MpPrContext* context, u64** keys, u32* count, TorvSCSIStatus* status) {
    *keys = nullptr;
    *count = 0;
    u32 size;
    u8* reply = MpReadKeys(context, MP_PRI_KEYS_FIRST, &size, status);
    if (reply != nullptr) {
        // This is the count the array claims, not what fitted: an additional length of 400 means
        // 50 keys, and the second read then asks for 51 * 8 = 408 bytes. A short reply does no
        // harm here, since the buffer began zero-filled.
        u32 announced = MpGet32(reply + 4) / 8;
        if (announced > MP_PRI_KEYS_FIRST) {
            // Read once more with room for every key the array announced, within the 16-bit
            // allocation length.
            TorvPlatformFree(reply);
            reply = MpReadKeys(context, announced < MP_PRI_KEYS_MAX ? announced : MP_PRI_KEYS_MAX, &size, status);
        }
    }
    if (reply == nullptr) {
        MpPriInFailed(context, MP_PROFILE_NAME "PriInKeys", status);
        return 1;
    }
    // Counted from whichever reply is in hand, since the list may have grown or shrunk between the
    // two reads.
    u32 n = MpPrKeysInReply(reply, status->BytesTransferred, size);
    MP_PR_TRACE(context, MP_PROFILE_NAME "PriInKeys: keySize is 0x%x\n", n * 8);
    u64* list = n != 0 ? static_cast<u64*>(TorvPlatformMalloc(n * sizeof(u64), TORV_MEM_CLASS_ZERO, MP_TAG_PR_KEYS))
                       : nullptr;
    // A reply without keys takes this way too and counts as a failure, although status still says
    // the command ended GOOD. Callers may therefore rely on at least one key after a 0.
    if (list == nullptr) {
        TorvPlatformFree(reply);
        return 1;
    }
    for (u32 i = 0; i < n; i++) {
        list[i] = MpGet64(reply + 8 + 8 * i);
        MP_PR_TRACE(context, MP_PROFILE_NAME "PriInKeys: key %d is 0x%llx\n", static_cast<int>(i),
                    static_cast<unsigned long long>(list[i]));
    }
    TorvPlatformFree(reply);
    *keys = list;
    *count = n;
    return 0;
}

// The holder is set to 0 before the command goes out, so after a failure it reads like an
// unreserved unit; the return value has to be checked first.
int MpPriInReserve(const MpPrContext* context, u64* holder, TorvSCSIStatus* status, u32 completeHost) {
    *holder = 0;
    u8 reply[MP_PR_LIST_SIZE] = {};
    u8 cdb[MP_PR_CDB_LENGTH] = {MP_OP_PR_IN, MP_PRI_READ_RESERVATION, 0, 0, 0, 0, 0, 0, MP_PR_LIST_SIZE, 0};
    if (MpSendPrScsiCmd(context, cdb, reply, sizeof reply, TORV_SCSI_DATA_IN, completeHost, status) != 0) {
        MpPriInFailed(context, MP_PROFILE_NAME "PriInReserve", status);
        return 1;
    }
    *holder = MpPrHolderInReply(reply, status->BytesTransferred);
    return 0;
}

static void MpTraceKeys(const MpPrContext* context, const char* title, const u64* keys, u32 count) {
    MP_PR_TRACE(context, "%s", title);
    for (u32 i = 0; i < count; i++) {
        MP_PR_TRACE(context, "key %d is 0x%llx\n", static_cast<int>(i), static_cast<unsigned long long>(keys[i]));
    }
}

// Each key once: from the last down to the second, a key seen before it gives its place to the
// last key of the list.
static u32 MpDropRepeatedKeys(u64* keys, u32 count) {
    // With A, B, A, C the third entry matches the first, C moves into its place and count drops to
    // 3, leaving A, B, C. The key moved in needs no second look: it comes from index i or above,
    // where the walk has already compared it with everything before it. The order of the keys is
    // not kept.
    for (u32 i = count; i-- > 1;) {
        for (u32 j = 0; j < i; j++) {
            if (keys[j] == keys[i]) {
                keys[i] = keys[count - 1];
                count--;
                break;
            }
        }
    }
    return count;
}

// A zero service action key takes the registration away, and the ignoring form does so whatever
// key is registered. The host request does not get this command's outcome.
static int MpUnregister(const MpPrContext* context, TorvSCSIStatus* status) {
    return MpProOut(context, MP_PRO_REGISTER_IGNORE, 0, 0, status, 0);
}

// A competitor's PREEMPT met RESERVATION CONFLICT: 0 when this host holds the reservation after all.
static int MpCompetitorHolds(const MpPrContext* context) {
    TorvSCSIStatus status;
    u64 holder;
    // Sent with completeHost, so a GOOD end of this read takes the place of the conflict as the
    // host request's outcome.
    if (MpPriInReserve(context, &holder, &status, 1) != 0) {
        TorvLogMessage(VYRE_LOG_ERROR, "Unable to send cmd (cleanup PRI) to device. SCSI status 0x%x\n",
                       status.ScsiStatus);
        return 1;
    }
    if (holder == context->key) {
        return 0;
    }
    // Another key, or none, holds the unit, so this host withdraws its own registration. The
    // result is a loss whether or not that succeeds.
    if (MpUnregister(context, &status) != 0) {
        TorvLogMessage(VYRE_LOG_ERROR, "Unable to send cmd (cleanup PRO) to device. SCSI status 0x%x\n",
                       status.ScsiStatus);
    }
    return 1;
}

int MpCleanUpCompetition(const MpPrContext* context) {
    TorvSCSIStatus status;
    u64* keys;
    u32 count;
    if (MpPriInKeys(context, &keys, &count, &status) != 0) {
        return 1;
    }
    MpTraceKeys(context, MP_PROFILE_NAME "CleanUpCompetition: The keys we got are:\n", keys, count);
    // A host registered over several paths shows up with the same key several times, and one
    // PREEMPT removes all registrations under a key. Repeats would meet a conflict because their
    // key is already gone.
    count = MpDropRepeatedKeys(keys, count);
    MpTraceKeys(context, MP_PROFILE_NAME "CleanUpCompetition: The remaining keys are:\n", keys, count);
    int failed = 0;
    for (u32 i = 0; i < count && !failed; i++) {
        if (keys[i] == context->key) {
            continue;
        }
        // A RESERVATION CONFLICT has two readings: the competitor's key vanished in the meantime,
        // or this host's own registration was taken. The reservation is therefore read to tell
        // them apart, and a loss ends the loop with failed set.
        if (MpProOut(context, MP_PRO_PREEMPT, context->key, keys[i], &status, 1) != 0 &&
            status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == SCSISTAT_RESERVATION_CONFLICT) {
            MP_PR_TRACE(context, MP_PROFILE_NAME "CleanUpCompetition: Got Res Conflict\n");
            failed = MpCompetitorHolds(context);
        }
    }
    TorvPlatformFree(keys);
    return failed;
}

static int MpKeyListed(const u64* keys, u32 count, u64 key) {
    for (u32 i = 0; i < count; i++) {
        if (keys[i] == key) {
            return 1;
        }
    }
    return 0;
}

// The way to the reservation when another key holds it: with this host's key registered, the
// holder is preempted. 0 preempted; 1 failed; 2 this host is not registered (lost, no event).
static int MpPreemptHolder(const MpPrContext* context, u64 holder, TorvSCSIStatus* status) {
    u64* keys;
    u32 count;
    if (MpPriInKeys(context, &keys, &count, status) != 0) {
        return 1;
    }
    MpTraceKeys(context, MP_PROFILE_NAME "Scsi2Translation: The keys we got are:\n", keys, count);
    // The answer is kept as a flag so that the array can be freed before the next command, on both
    // ways out.
    int registered = MpKeyListed(keys, count, context->key);
    TorvPlatformFree(keys);
    // A PREEMPT needs a registered sender. Status still holds the good end of READ KEYS at this
    // point, which is why the caller puts the conflict in itself on a 2.
    if (!registered) {
        return 2;
    }
    return MpProOut(context, MP_PRO_PREEMPT, context->key, holder, status, 1) != 0 ? 1 : 0;
}

// The ignoring form succeeds whether or not a key is registered already, so this can be run again
// after the reservation stands.
static int MpRegisterOurKey(const MpPrContext* context, TorvSCSIStatus* status) {
    if (MpProOut(context, MP_PRO_REGISTER_IGNORE, 0, context->key, status, 1) != 0) {
        MP_PR_TRACE(context, MP_PROFILE_NAME "Scsi2Translation: " MP_PROFILE_NAME
                    "ProRegister failed with SCSI status 0x%x\n", status->ScsiStatus);
        return 1;
    }
    return 0;
}

// 0 reserved; 1 failed (with the event); 2 lost to a foreign holder without an event.
static int MpTranslateReserve(const MpPrContext* context, u32 reserveAfterPreempt, TorvSCSIStatus* status) {
    u64 holder;
    if (MpPriInReserve(context, &holder, status, 1) != 0) {
        return 1;
    }
    MP_PR_TRACE(context, MP_PROFILE_NAME "Scsi2Translation: ReservationKey is 0x%llx\n",
                static_cast<unsigned long long>(holder));
    // Nobody holds the unit: the key has to be registered first, because a RESERVE from an
    // unregistered sender meets a conflict. When the holder is already this host's key, both
    // branches are passed over and the cleanup follows directly.
    if (holder == 0) {
        if (MpRegisterOurKey(context, status) != 0) {
            return 1;
        }
        if (MpProOut(context, MP_PRO_RESERVE, context->key, 0, status, 1) != 0) {
            MP_PR_TRACE(context, MP_PROFILE_NAME "Scsi2Translation: " MP_PROFILE_NAME
                        "ProReserve failed with SCSI status 0x%x\n", status->ScsiStatus);
            return 1;
        }
    } else if (holder != context->key) {
        int preempted = MpPreemptHolder(context, holder, status);
        if (preempted != 0) {
            return preempted;
        }
        // Arrays that do not hand the preempted reservation over are reserved once more.
        if (reserveAfterPreempt && MpProOut(context, MP_PRO_RESERVE, context->key, 0, status, 1) != 0) {
            return 1;
        }
    }
    if (MpCleanUpCompetition(context) != 0) {
        return 1;
    }
    // Once more, for the paths that joined while the competition was cleaned up.
    return MpRegisterOurKey(context, status);
}

int MpScsi2Translation(const MpPrContext* context, u32 reserve, TorvSCSIStatus* status) {
    return MpScsi2TranslationWith(context, reserve, 0, status);
}

int MpScsi2TranslationWith(const MpPrContext* context, u32 reserve, u32 reserveAfterPreempt, TorvSCSIStatus* status) {
    // A RELEASE returns 0 even when the CLEAR failed; the failure shows in the event and in
    // status. CLEAR drops the reservation together with the registrations of all hosts, so no
    // unregister has to follow.
    if (!reserve) {
        if (MpProOut(context, MP_PRO_CLEAR, context->key, 0, status, 1) != 0) {
            TorvLogMessage(VYRE_LOG_ERROR, MP_PROFILE_PR_RELEASE_FAILED, status->ScsiStatus);
        }
        return 0;
    }
    int result = MpTranslateReserve(context, reserveAfterPreempt, status);
    if (result == 0) {
        return 0;
    }
    if (result == 1) {
        TorvLogMessage(VYRE_LOG_ERROR, "SCSI-2 reservation failed with  SCSI status 0x%x\n", status->ScsiStatus);
    }
    // The host is never left registered after a failed RESERVE.
    TorvSCSIStatus unregister;
    // The unregister has a status record of its own, so that the caller's still tells why the
    // RESERVE failed.
    if (MpUnregister(context, &unregister) != 0) {
        MP_PR_TRACE(context, MP_PROFILE_NAME "Scsi2Translation: Cleanup unregister failed with SCSI status 0x%x\n",
                    unregister.ScsiStatus);
    }
    if (result == 2) {
        // Another host holds the volume: what a SCSI-2 RESERVE meets then.
        status->ScsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    }
    return 1;
}

// The status goes where the request's sender looks for it: the SRB of an internal request, or the
// pass-through record in the system buffer of a device control. A request with neither, or with a
// buffer shorter than the 32-bit record, is left as it is.
void MpPrReportScsiStatus(Tirp* host, u8 scsiStatus) {
    IRP* irp = static_cast<IRP*>(host->HostRequest);
    IO_STACK_LOCATION* stack = irp != nullptr ? IoGetCurrentIrpStackLocation(irp) : nullptr;
    if (stack == nullptr) {
        return;
    }
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && stack->Parameters.Scsi.Srb != nullptr) {
        stack->Parameters.Scsi.Srb->ScsiStatus = scsiStatus;
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->AssociatedIrp.SystemBuffer != nullptr &&
               stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(SCSI_PASS_THROUGH32)) {
        // Both layouts of the pass-through record keep the status at the same offset.
        static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == offsetof(SCSI_PASS_THROUGH32, ScsiStatus));
        static_cast<SCSI_PASS_THROUGH*>(irp->AssociatedIrp.SystemBuffer)->ScsiStatus = scsiStatus;
    }
}

void MpPrBusResetCheck(const MpPrContext* context) {
    MP_PR_TRACE(context, MP_PROFILE_NAME "Start: PRI InResv for bus reset.\n");
    TorvSCSIStatus status;
    u64 holder;
    if (MpPriInReserve(context, &holder, &status, 0) != 0) {
        MP_PR_TRACE(context, MP_PROFILE_NAME "Start: PRI InResv failed with 0x%x\n", status.ScsiStatus);
        return;
    }
    // Keys whose high 16 bits differ from the package prefix belong to other software and are left
    // alone, as is an unreserved unit.
    if (holder == 0 || !MpPrKeyIsPackage(holder)) {
        return;
    }
    if (holder == context->key) {
        // RELEASE gives up the reservation but leaves the registrations in place, unlike the CLEAR
        // of a host's RELEASE. The outcome is not looked at in either branch, since the bus reset
        // goes on regardless.
        MpProOut(context, MP_PRO_RELEASE, context->key, 0, &status, 0);
    } else {
        MpProOut(context, MP_PRO_REGISTER_IGNORE, 0, context->key, &status, 0);
    }
}

}  // namespace MP_NS
