// The Mpm fork of the active-passive multipath core: the values the core takes from its fork at
// compile time. Every core symbol lives in namespace MP_NS, so the forks built from the core
// (Mpm, Mpap) have their own functions and globals and link into one host.
#pragma once

#include "ulk_macros.h"
#include "ulk_types.h"

#define MP_NS mpm

// The extension name: the registration record's name, the log tag, and the prefix of the
// lock, semaphore, daemon and registry-value names ("MpmVolLock", "MpmLogMask").
#define MP_PROFILE_NAME "Mpm"
#define MP_PROFILE_LOWER_NAME "mpm"
// Allocation tags: "Mm" and two characters naming the object.
#define MP_PROFILE_MEM_TAG(c, d) TORV_TAG('M', 'm', c, d)
// Bytes of the per-request area the base reserves for the extension.
#define MP_PROFILE_TIRP_PRIVATE_SIZE 304
// Identity from the midrange family's own pages, not from an array module.
#define MP_PROFILE_ARRAY_MODULES 0
