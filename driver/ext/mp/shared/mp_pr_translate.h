// SCSI-2 reservations turned into persistent reservations under the package's own 64-bit key:
// a host's RESERVE registers the key, reserves with type 6 (exclusive access, registrants
// only, so that every registered path of this host may do I/O), preempts a foreign holder when
// the key is registered, and takes the registrations of the package's other hosts that compete
// for the volume away; RELEASE clears. After a bus reset the package's own reservation is
// released or registered again. Every command goes to the exported device the host request came
// in on, so that it re-enters the fork's dispatch: a registration reaches every path, the rest
// take one.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// The high 16 bits of every key of the package: the same in every build and in both cores that
// translate.
#define MP_PR_KEY_PREFIX 0x5154ull
// The low 48 bits carry the host id.
#define MP_PR_HOST_ID_MASK 0x0000FFFFFFFFFFFFull

static inline u64 MpPrKeyOfHost(u64 hostId) {
    return MP_PR_KEY_PREFIX << 48 | (hostId & MP_PR_HOST_ID_MASK);
}
static inline int MpPrKeyIsPackage(u64 key) {
    return (key >> 48) == MP_PR_KEY_PREFIX;
}

// Service actions of PERSISTENT RESERVE OUT.
enum : u8 {
    MP_PRO_REGISTER = 0x00,
    MP_PRO_RESERVE = 0x01,
    MP_PRO_RELEASE = 0x02,
    MP_PRO_CLEAR = 0x03,
    MP_PRO_PREEMPT = 0x04,
    MP_PRO_REGISTER_IGNORE = 0x06,
};

// Keys READ KEYS asks for at first, and at most: (n + 1) x 8 bytes stay within the 16-bit
// allocation length.
#define MP_PRI_KEYS_FIRST 30u
#define MP_PRI_KEYS_MAX 8190u
// Log-mask bit of the translation's traces.
#define MP_LOG_PR_TRANSLATION 0x1000000u

// One host request being translated.
struct MpPrContext {
    TorvDev* device;  // the exported device the host request came in on
    Tirp* host;
    void (*transfer)(Tirp* host, Tirp* internal);
    u64 key;          // this host's key
    u32 logMask;      // the fork's log mask
};

// One command, sent again after each UNIT ATTENTION up to 32 times; completeHost: each end also
// becomes the host request's outcome. 0 when it ended GOOD.
int MpSendPrScsiCmd(const MpPrContext* context, const u8* cdb, void* data, u32 length, u32 direction,
                    u32 completeHost, TorvSCSIStatus* status);
// PERSISTENT RESERVE OUT with type 6 in the logical-unit scope.
int MpProOut(const MpPrContext* context, u8 action, u64 key, u64 serviceActionKey, TorvSCSIStatus* status,
             u32 completeHost);
// READ KEYS into a new array (freed with TorvPlatformFree): 0 with at least one key.
int MpPriInKeys(const MpPrContext* context, u64** keys, u32* count, TorvSCSIStatus* status);
// READ RESERVATION: 0 with the holder's key, 0 when nothing is reserved.
int MpPriInReserve(const MpPrContext* context, u64* holder, TorvSCSIStatus* status, u32 completeHost);
// Preempts every other registered key: 0 when this host holds the reservation alone.
int MpCleanUpCompetition(const MpPrContext* context);
// The host's RESERVE (reserve 1) or RELEASE (0): 0 done, 1 failed (the host was left
// unregistered). A RESERVE lost to a foreign holder ends with SCSI status RESERVATION CONFLICT
// in status.
int MpScsi2Translation(const MpPrContext* context, u32 reserve, TorvSCSIStatus* status);
// The same; with reserveAfterPreempt a RESERVE that preempted a foreign holder reserves once more
// (for arrays whose PREEMPT leaves the reservation unheld).
int MpScsi2TranslationWith(const MpPrContext* context, u32 reserve, u32 reserveAfterPreempt, TorvSCSIStatus* status);
// The SCSI status a translation that failed reports in the host's SRB or pass-through record.
void MpPrReportScsiStatus(Tirp* host, u8 scsiStatus);
// Before a bus-reset request goes on: this host's reservation is released, and one of another
// host of the package is joined by registering this host's key. The host request is not touched.
void MpPrBusResetCheck(const MpPrContext* context);

// The key list of a READ KEYS reply of `length` bytes in a buffer of `size` bytes: how many whole
// keys the reply holds, by the smallest of what arrived, the buffer and the additional length.
u32 MpPrKeysInReply(const u8* reply, u32 length, u32 size);
// The holder's key of a READ RESERVATION reply of `length` bytes in a 24-byte buffer; 0 when it
// announces no reservation or did not arrive whole.
u64 MpPrHolderInReply(const u8* reply, u32 length);

}  // namespace MP_NS
