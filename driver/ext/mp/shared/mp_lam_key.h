// The volume key and array-port id that array modules give; included by the profile of a fork
// whose volumes the modules name (after it defines MP_NS), so the core keys on them.
#pragma once

#include "ulk_types.h"

namespace MP_NS {

// The volume key of a volume an array module names: kind 6, 7 or 9 (8 is named by none).
struct MpLamVolId {
    u32 kind;    // 0
    u32 zero;    // 4
    u8 id[32];   // 8
};
static_assert(sizeof(MpLamVolId) == 40);
static_assert(offsetof(MpLamVolId, id) == 8);

// The array-port part of a bus key.
struct MpLamPortId {
    u8 bytes[32];
};
static_assert(sizeof(MpLamPortId) == 32);

}  // namespace MP_NS
