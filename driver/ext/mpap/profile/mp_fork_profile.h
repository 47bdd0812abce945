// The Mpap fork of the active-passive multipath core: the values the core takes from its fork at
// compile time. Every core symbol lives in namespace MP_NS (mpap), so Mpap and Mpm link into one
// host. Mpap's arrays are known through an array module: the volume id, the owner report, the
// path test and the assignment are the module's.
#pragma once

#include "ulk_macros.h"
#include "ulk_types.h"

#define MP_NS mpap

// The extension name: the registration record's name, the log tag, and the prefix of the
// lock, semaphore, daemon and registry-value names ("MpapVolLock", "MpapLogMask").
#define MP_PROFILE_NAME "Mpap"
#define MP_PROFILE_LOWER_NAME "mpap"
// Allocation tags: "Mp" and two characters naming the object.
#define MP_PROFILE_MEM_TAG(c, d) TORV_TAG('M', 'p', c, d)
// Bytes of the per-request area the base reserves for the extension (Mpm's record).
#define MP_PROFILE_TIRP_PRIVATE_SIZE 304

// The identity of arrays, volumes and paths comes from an array module.
#define MP_PROFILE_ARRAY_MODULES 1
// The module's 40-byte volume id is the volume's key; its display name is made from id bytes
// 8-23; it sits at +24 of the volume's device id.
#define MP_PROFILE_VOL_ID_SIZE 40
#define MP_PROFILE_VOL_NAME_FROM 8
// The array serial: 16 hexadecimal digits and the terminating zero.
#define MP_PROFILE_SERIAL_SIZE 17
// The standard INQUIRY data a path keeps, as the module reads and extends it.
#define MP_PROFILE_INQUIRY_SIZE 256

// The message of a host RELEASE whose CLEAR failed.
#define MP_PROFILE_PR_RELEASE_FAILED "SCSI-2 release failed with  SCSI status 0x%x\n"

// The module descriptor is the hphsx layout (mpap_lam.h), not the shared framework's.
#define MP_PROFILE_OWN_LAM_DESCRIPTOR 1
#include "mpap_lam.h"

namespace MP_NS {
// What the fork keeps beside the core's records.
struct MpDevice;

struct MpForkArray {
    char vendor[33];                          // the vendor text of the LUN path report
    char ctlrName[2][MPAP_CTLR_NAME_SIZE];    // the report's names of controllers A and B
};
struct MpForkVol {
    MpLamDescriptor* module;    // the module of the volume's first path
    int model;                  // the module's array model of the last path added
    MpDevice* defaultPath[2];   // the default path of controllers A and B, or NULL
    int basicFailoverWarned;    // the illegal Basic Failover configuration was logged
};
struct MpForkPath {
    MpLamDescriptor* module;            // the claiming module
    u8 reportInquiry[MPAP_INQUIRY_SIZE];  // the INQUIRY data of the last LUN path report
    u32 reportValid;
    u32 reservationConflict;            // the last test met RESERVATION CONFLICT
    u32 chosenDefault;                  // the one default path that carries the volume now
};

// The array's name of a controller (of the array of path), for messages.
const char* MpapCtlrName(const MpDevice* path, i32 ctlr);
}  // namespace MP_NS
