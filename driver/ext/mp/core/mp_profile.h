// The fork profile as the core sees it: the fork's own "mp_fork_profile.h" (found through the
// fork's include directory) and the names the core derives from it.
#pragma once

#include "mp_fork_profile.h"
#include "torv_extensions.h"

#if !defined(MP_NS) || !defined(MP_PROFILE_NAME) || !defined(MP_PROFILE_LOWER_NAME) || \
    !defined(MP_PROFILE_TIRP_PRIVATE_SIZE) || !defined(MP_PROFILE_MEM_TAG) ||             \
    !defined(MP_PROFILE_VOL_NAME_SIZE) || !defined(MP_PROFILE_VOL_KEY_TEXT_SIZE) ||       \
    !defined(MP_PROFILE_IDENTITY_SIZE) || !defined(MP_PROFILE_CORV_IDENTITY) ||           \
    !defined(MP_PROFILE_ACTIVE_PAIR) || !defined(MP_PROFILE_CHAIN_TAGS) ||                \
    !defined(MP_PROFILE_ARRAY_PORTS) || !defined(MP_PROFILE_REGISTER_HOOK) ||               \
    !defined(MP_PROFILE_ALL_DEAD_NEEDS_ALIVE)
#error "mp_fork_profile.h must define every MP_PROFILE_* value and MP_NS"
#endif

// The tag of every message the fork raises, and of its log client.
#define MP_TAG MP_PROFILE_NAME

// A name with the fork's prefix: MP_NAME("VolLock") is "MpVolLock" in Mp, "MpaaVolLock" in Mpaa.
#define MP_NAME(suffix) MP_PROFILE_NAME suffix
// The same as a UTF-16 literal, for registry value names.
#define MP_WIDE_(text) u##text
#define MP_WIDE(text) MP_WIDE_(text)
#define MP_NAME_W(suffix) MP_WIDE(MP_PROFILE_NAME) MP_WIDE(suffix)

// The fork's registration record must agree with the table of all seven records.
#define MP_PROFILE_ROW TorvExtensionProfiles[TorvExtensionProfileIndex(MP_PROFILE_NAME)]
static_assert(TorvExtensionProfileIndex(MP_PROFILE_NAME) < TORV_EXT_PROFILE_COUNT);
static_assert(std::string_view(MP_PROFILE_ROW.LowerName) == MP_PROFILE_LOWER_NAME);
static_assert(MP_PROFILE_ROW.TirpPrivateSize == MP_PROFILE_TIRP_PRIVATE_SIZE);
static_assert(MP_PROFILE_ROW.Kind == TORV_EXT_MULTIPATH);
static_assert(MP_PROFILE_ROW.HasConfigDeviceId == 1);
#undef MP_PROFILE_ROW
