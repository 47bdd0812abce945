// Records of the multipath management commands, shared by the multipath extensions and the
// management library. Wire formats: little-endian, offsets and sizes binding.
#pragma once

#include "ulk_types.h"

// Load-balancing policies of MpVolMode.policy.
enum : u32 {
    MP_POLICY_ADAPTIVE = 0,
    MP_POLICY_LEAST_REQUESTS = 1,
    MP_POLICY_LEAST_BLOCKS = 2,
    MP_POLICY_ROUND_ROBIN = 3,
    MP_POLICY_ARRIVAL_FIRST = 4,
    MP_POLICY_LAST_PATH_FIRST = 5,
    MP_POLICY_ARRIVAL_ONLY = 6,
    MP_POLICY_ACTIVE_PAIR = 7,
    MP_POLICY_8 = 8,
    MP_POLICY_COUNT = 9,
};

// MpVolMode.logFlags bits.
enum : u32 {
    MP_VOL_LOG_ERROR = 0x1,
    MP_VOL_LOG_WARN = 0x2,
    MP_VOL_LOG_INFO = 0x4,
};

// The volume mode block (command 5 at offset 64; MpVolInfo at offset 68).
struct MpVolMode {
    u32 KVOZQIE;        // 0: 0/1, kept and reported
    u32 NAIAPD;         // 4: 0/1, fail at once when all paths are known dead
    u32 APDENZQI;       // 8: 0/1, kept and reported
    u32 policy;         // 12: MP_POLICY_*
    u32 reserved16;     // 16: stays 0
    u32 priority;       // 20: weight of each request in the bus load, 0-1000
    u32 flag24;         // 24: 0/1, kept and reported
    u32 logFlags;       // 28: MP_VOL_LOG_*
    u8 reserved32[32];  // 32: zero
};
static_assert(sizeof(MpVolMode) == 64);
static_assert(offsetof(MpVolMode, NAIAPD) == 4);
static_assert(offsetof(MpVolMode, APDENZQI) == 8);
static_assert(offsetof(MpVolMode, policy) == 12);
static_assert(offsetof(MpVolMode, reserved16) == 16);
static_assert(offsetof(MpVolMode, priority) == 20);
static_assert(offsetof(MpVolMode, flag24) == 24);
static_assert(offsetof(MpVolMode, logFlags) == 28);
static_assert(offsetof(MpVolMode, reserved32) == 32);

// The extension mode (commands 12 and 13): the extension-wide settings of the multipath core.
// Flags hold 0/1; intervals are seconds.
#define MP_EXT_MODE_LAM_NAME_LEN 64
struct MpExtMode {
    u32 reserveKey;                       // 0: current reservation key (Mpaa: host-id word)
    char lamName[MP_EXT_MODE_LAM_NAME_LEN]; // 4: Mpaa: array-module name, or "all"
    u32 lamApply;                         // 68: Mpaa: 1 = apply offset 100 to the named module(s)
    u32 skipFirstTest;                    // 72: do not test a new path of a volume already exported
    u32 newPathsNotDeferred;              // 76: new paths start not deferred
    u32 proactiveDeathOff;                // 80: <Ext>DisableProactiveDeath
    u32 freeIdleVolumes;                  // 84: free a volume object when its last path goes
    u32 periodicInterval;                 // 88: 1-2000
    u32 unused92;                         // 92: written 0 by command 12
    u32 deferredRetestInterval;           // 96: 0-1000000
    u32 noDeadPathTests;                  // 100
    u32 deadRetestInterval;               // 104: 0-1000000
    u32 noLivePathTests;                  // 108
    u32 liveRetestInterval;               // 112: 0-1000000
    u32 tagPinningOff;                    // 116: WRITE/READ BUFFER chain tags off (Mp)
    i32 stickyCoefficient;                // 120: MpStickyCoefficient
    i32 defaultPolicy;                    // 124: policy of new volumes, below 9
    u32 reserved128[2];                   // 128: zero
    u8 reserved136[12];                   // 136: zero
};
static_assert(sizeof(MpExtMode) == 148);
static_assert(offsetof(MpExtMode, lamName) == 4);
static_assert(offsetof(MpExtMode, lamApply) == 68);
static_assert(offsetof(MpExtMode, skipFirstTest) == 72);
static_assert(offsetof(MpExtMode, newPathsNotDeferred) == 76);
static_assert(offsetof(MpExtMode, proactiveDeathOff) == 80);
static_assert(offsetof(MpExtMode, freeIdleVolumes) == 84);
static_assert(offsetof(MpExtMode, periodicInterval) == 88);
static_assert(offsetof(MpExtMode, unused92) == 92);
static_assert(offsetof(MpExtMode, deferredRetestInterval) == 96);
static_assert(offsetof(MpExtMode, noDeadPathTests) == 100);
static_assert(offsetof(MpExtMode, deadRetestInterval) == 104);
static_assert(offsetof(MpExtMode, noLivePathTests) == 108);
static_assert(offsetof(MpExtMode, liveRetestInterval) == 112);
static_assert(offsetof(MpExtMode, tagPinningOff) == 116);
static_assert(offsetof(MpExtMode, stickyCoefficient) == 120);
static_assert(offsetof(MpExtMode, defaultPolicy) == 124);
static_assert(offsetof(MpExtMode, reserved128) == 128);
static_assert(offsetof(MpExtMode, reserved136) == 136);
