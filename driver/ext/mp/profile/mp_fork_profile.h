// The Mp fork of the active-active multipath core: the values the core takes from its fork at
// compile time. Every core symbol lives in namespace MP_NS, so each fork built from the core
// has its own functions and globals and several forks link into one host.
#pragma once

#include "ulk_macros.h"
#include "ulk_types.h"

#define MP_NS mp

// The extension name: the registration record's name, the log tag, and the prefix of every
// lock, semaphore, daemon and registry-value name ("MpVolLock", "MpLogMask").
#define MP_PROFILE_NAME "Mp"
#define MP_PROFILE_LOWER_NAME "mp"
#define MP_PROFILE_TIRP_PRIVATE_SIZE 248
// Allocation tags: "Mp" and two characters naming the object.
#define MP_PROFILE_MEM_TAG(c, d) TORV_TAG('M', 'p', c, d)

// Display name of a volume ("0x%08lx%08lx" of the volume id), with its NUL.
#define MP_PROFILE_VOL_NAME_SIZE 36
// The volume key as traces print it ("%08lx%08lx"), with its NUL.
#define MP_PROFILE_VOL_KEY_TEXT_SIZE 17
// Bytes of identity data kept per path: the standard INQUIRY data.
#define MP_PROFILE_IDENTITY_SIZE 255

// Optional parts of the design that this fork has.
#define MP_PROFILE_CORV_IDENTITY 1  // the path keeps INQUIRY bytes 108, 122 and 123
#define MP_PROFILE_ACTIVE_PAIR 1    // policy 7 restricts a volume to an active pair of paths
#define MP_PROFILE_CHAIN_TAGS 1     // WRITE BUFFER / READ BUFFER chain tags
#define MP_PROFILE_ARRAY_PORTS 1    // MpPort objects keyed by the 44-byte port key
#define MP_PROFILE_REGISTER_HOOK 1  // platform hook slot 7 re-registers the host on a path
// "All paths to ... are dead." whenever the last live path dies, also of a volume never reached.
#define MP_PROFILE_ALL_DEAD_NEEDS_ALIVE 0

namespace MP_NS {
// The volume's key: the high-end volume id.
typedef u64 MpVolKey;
// The array-port part of a bus key.
typedef u64 MpArrayPortId;
// Mp keeps nothing beside the core's records.
struct MpForkVol {};
struct MpForkPath {};
}  // namespace MP_NS
