// The Mpaa fork of the active-active multipath core: the values the core takes from its fork at
// compile time. Every core symbol lives in namespace MP_NS (mpaa), so Mpaa and Mp link into one
// host.
#pragma once

#include "ulk_macros.h"
#include "ulk_types.h"

#define MP_NS mpaa

// The extension name: the registration record's name, the log tag, and the prefix of every
// lock, semaphore, daemon and registry-value name ("MpaaVolLock", "MpaaLogMask").
#define MP_PROFILE_NAME "Mpaa"
#define MP_PROFILE_LOWER_NAME "mpaa"
#define MP_PROFILE_TIRP_PRIVATE_SIZE 232
// Allocation tags: "Ma" and two characters naming the object.
#define MP_PROFILE_MEM_TAG(c, d) TORV_TAG('M', 'a', c, d)

// The volume's name text from its key (at most 64 characters), with its NUL.
#define MP_PROFILE_VOL_NAME_SIZE 65
#define MP_PROFILE_VOL_KEY_TEXT_SIZE 65
// Bytes of identity data kept per path: standard INQUIRY data and the module's page data.
#define MP_PROFILE_IDENTITY_SIZE 256

// Optional parts of the design: Mpaa has none of them.
#define MP_PROFILE_CORV_IDENTITY 0
#define MP_PROFILE_ACTIVE_PAIR 0
#define MP_PROFILE_CHAIN_TAGS 0
#define MP_PROFILE_ARRAY_PORTS 0
#define MP_PROFILE_REGISTER_HOOK 0
// "All paths to ... are dead." only for a volume of which some path was once found alive.
#define MP_PROFILE_ALL_DEAD_NEEDS_ALIVE 1

#include "mp_lam_key.h"

namespace MP_NS {
struct MpLamDescriptor;
// The volume's key: the module's volume id.
typedef MpLamVolId MpVolKey;
// The array-port part of a bus key: the module's port id.
typedef MpLamPortId MpArrayPortId;

// What the fork keeps beside the core's records.
struct MpForkVol {
    MpLamDescriptor* module;  // the module that claimed the volume's first path
};
struct MpForkPath {
    u32 reservationConflict;  // the last probe after a good test met RESERVATION CONFLICT
};
}  // namespace MP_NS
