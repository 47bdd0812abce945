// The registration records of the seven extension drivers, as data: what each driver puts in
// its TorvExtension and what the others (and the base's tests) may rely on about it.
#pragma once

#include <string_view>

#include "torv.h"

// Every record carries the same log-filter values.
#define TORV_EXT_LOG_LEVEL_LIMIT 3u
#define TORV_EXT_LOG_EVENT_MASK 0xFFFFFFFFull

struct TorvExtensionProfile {
    const char* Name;       // TorvExtension.Name: the routing name of management commands
    const char* LowerName;  // TorvExtension.LowerName
    u32 Kind;               // TORV_EXT_*
    u64 TirpPrivateSize;    // bytes of the extension's private area in every request
    u32 HasConfigDeviceId;  // 1: ConfigDeviceId and UnconfigDeviceId are present
};

enum : u32 {
    TORV_EXT_PROFILE_MP = 0,
    TORV_EXT_PROFILE_MPAA = 1,
    TORV_EXT_PROFILE_MPM = 2,
    TORV_EXT_PROFILE_MPAP = 3,
    TORV_EXT_PROFILE_VARX = 4,
    TORV_EXT_PROFILE_CG = 5,
    TORV_EXT_PROFILE_JW = 6,
    TORV_EXT_PROFILE_COUNT = 7,
};

inline constexpr TorvExtensionProfile TorvExtensionProfiles[TORV_EXT_PROFILE_COUNT] = {
    {"Mp", "mp", TORV_EXT_MULTIPATH, 248, 1},
    {"Mpaa", "mpaa", TORV_EXT_MULTIPATH, 232, 1},
    {"Mpm", "mpm", TORV_EXT_MULTIPATH, 304, 1},
    {"Mpap", "mpap", TORV_EXT_MULTIPATH, 304, 1},
    {"Varx", "varx", TORV_EXT_VARX, 24, 0},
    {"Cg", "cg", TORV_EXT_CG, 48, 0},
    {"JW", "JW", TORV_EXT_JW, 168, 0},
};

// The index of the named extension's profile (exact name), TORV_EXT_PROFILE_COUNT when none.
constexpr u32 TorvExtensionProfileIndex(std::string_view name) {
    for (u32 i = 0; i < TORV_EXT_PROFILE_COUNT; i++) {
        if (name == TorvExtensionProfiles[i].Name) {
            return i;
        }
    }
    return TORV_EXT_PROFILE_COUNT;
}

// The profile of the named extension, or NULL.
inline const TorvExtensionProfile* TorvFindExtensionProfile(std::string_view name) {
    u32 index = TorvExtensionProfileIndex(name);
    return index < TORV_EXT_PROFILE_COUNT ? &TorvExtensionProfiles[index] : nullptr;
}

// A name fits TorvExtension.Name (16) and its lower-case form LowerName (32), each with its NUL.
constexpr bool TorvExtensionProfileFits(const TorvExtensionProfile& profile) {
    return std::string_view(profile.Name).size() < sizeof(TorvExtension::Name) &&
           std::string_view(profile.LowerName).size() < sizeof(TorvExtension::LowerName);
}

static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_MP].TirpPrivateSize == 248);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_MPAA].TirpPrivateSize == 232);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_MPM].TirpPrivateSize == 304);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_MPAP].TirpPrivateSize == 304);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_VARX].TirpPrivateSize == 24);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_CG].TirpPrivateSize == 48);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_JW].TirpPrivateSize == 168);
static_assert(TorvExtensionProfileIndex("Mp") == TORV_EXT_PROFILE_MP);
static_assert(TorvExtensionProfileIndex("JW") == TORV_EXT_PROFILE_JW);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_JW].Kind == TORV_EXT_JW);
static_assert(TorvExtensionProfiles[TORV_EXT_PROFILE_VARX].HasConfigDeviceId == 0);
static_assert(TorvExtensionProfileIndex("mp") == TORV_EXT_PROFILE_COUNT);
static_assert(TorvExtensionProfileFits(TorvExtensionProfiles[TORV_EXT_PROFILE_MPAA]));
