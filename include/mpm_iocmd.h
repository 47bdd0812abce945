// Records of the active-passive extension's own management commands, shared by the extension
// and the management library. Wire formats: little-endian, offsets and sizes binding.
#pragma once

#include "mp_iocmd.h"

enum : u32 {
    MPM_IOCMD_GET_ARRAY_VOL_INFO = 259,
    MPM_IOCMD_GET_MERIDANE_PATH_INFO = 260,
    MPM_IOCMD_ENABLE_DEFER_EXPORT = 261,
    MPM_IOCMD_REFRESH_ARRAY_NAMES = 262,
};
// The length command 17 answers with 0x8131 (no trace history is kept).
#define MPM_IOCMD_TRACE_DUMP_SIZE 4120u
#define MPM_IOCMD_NAME_SIZE 65

// One path of command 259.
struct MpmArrayVolPath {
    u32 userDev;      // 0: of the path's device; MP_IOCMD_NO_USER_DEV without one
    i32 groupMember;  // 4: 0 SP A, 1 SP B, -1 left out of the Basic Failover set
    u32 zero8;        // 8: 0
    u32 unused12;     // 12: not written
};
static_assert(sizeof(MpmArrayVolPath) == 16);

// Command 259: array and ownership information of one volume.
struct MpmArrayVolInfo {
    u8 unused0[32];                     // 0: not looked at
    u8 volId[16];                       // 32: in: the LUN world-wide name
    u8 unused48[20];                    // 48: not looked at
    u8 reserved68[16];                  // 68: zero
    u32 unused84;                       // 84: not looked at
    UlkDeviceId deviceId;               // 88: out: the volume's device id
    i32 defaultOwner;                   // 152: out: 0, 1, or -1 unknown
    i32 currentOwner;                   // 156: out: the owning SP when known, else -1
    u32 pathCount;                      // 160: out: entries in paths
    u32 zero164;                        // 164: out: 0
    u32 unused168;                      // 168: not written
    char lunName[MPM_IOCMD_NAME_SIZE];  // 172: out
    char arrayName[MPM_IOCMD_NAME_SIZE]; // 237: out when a path of the volume is alive
    u8 unused302[2];                    // 302: not written
    MpmArrayVolPath paths[MP_IOCMD_MAX_PATHS];  // 304: out, in the volume's path order
};
static_assert(sizeof(MpmArrayVolInfo) == 1328);
static_assert(offsetof(MpmArrayVolInfo, volId) == 32);
static_assert(offsetof(MpmArrayVolInfo, reserved68) == 68);
static_assert(offsetof(MpmArrayVolInfo, deviceId) == 88);
static_assert(offsetof(MpmArrayVolInfo, defaultOwner) == 152);
static_assert(offsetof(MpmArrayVolInfo, currentOwner) == 156);
static_assert(offsetof(MpmArrayVolInfo, pathCount) == 160);
static_assert(offsetof(MpmArrayVolInfo, zero164) == 164);
static_assert(offsetof(MpmArrayVolInfo, lunName) == 172);
static_assert(offsetof(MpmArrayVolInfo, arrayName) == 237);
static_assert(offsetof(MpmArrayVolInfo, paths) == 304);

// Command 260: the SP of one path.
struct MpMeridanePathInfo {
    u32 userDev;        // 0: in: user device number of the path
    u32 status;         // 4: out: the command's result
    u8 reserved8[8];    // 8: zero
    u32 deviceUserDev;  // 16: out: user device number of the path's device
    i32 groupMember;    // 20: out
    u32 zero24;         // 24: out: 0
    u32 unused28;       // 28: not written
};
static_assert(sizeof(MpMeridanePathInfo) == 32);
static_assert(offsetof(MpMeridanePathInfo, status) == 4);
static_assert(offsetof(MpMeridanePathInfo, reserved8) == 8);
static_assert(offsetof(MpMeridanePathInfo, deviceUserDev) == 16);
static_assert(offsetof(MpMeridanePathInfo, groupMember) == 20);
static_assert(offsetof(MpMeridanePathInfo, zero24) == 24);
