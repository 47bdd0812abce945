// The second user-to-kernel channel, GQX: one 140-byte request record as input and output of
// IOCTL_TORV_GQX. Its handler is outside this system; only the record is fixed.
#pragma once

#include "ulk_types.h"

#define GQX_CHANNEL_NAME "GQX"
#define GQX_NAME_LEN 32
#define GQX_MAX_ENTRIES 8

enum : i32 {
    GQX_ENTRY_NAMED_VALUE = 1,  // Value: 32-bit address of a GqxNamedValue
    GQX_ENTRY_BUFFER = 3,       // Value: 32-bit address of the caller's buffer
};

struct GqxEntry {
    i32 Type;    // 0
    u32 Value;   // 4: a value, or a buffer address in the sender's 32-bit address space
    i32 Length;  // 8
};
static_assert(sizeof(GqxEntry) == 12);
static_assert(offsetof(GqxEntry, Length) == 8);

struct GqxRequest {
    char Name[GQX_NAME_LEN];         // 0: channel name, NUL-terminated, the rest zero
    u32 Command;                     // 32
    u32 Status;                      // 36: written by the handler, 0 = success
    u32 Count;                       // 40: entries used, at most 8
    GqxEntry Entries[GQX_MAX_ENTRIES]; // 44: the unused ones zero
};
static_assert(sizeof(GqxRequest) == 140);
static_assert(offsetof(GqxRequest, Command) == 32);
static_assert(offsetof(GqxRequest, Status) == 36);
static_assert(offsetof(GqxRequest, Count) == 40);
static_assert(offsetof(GqxRequest, Entries) == 44);

// The block a named request's first entry points at.
struct GqxNamedValue {
    char Name[8];  // 0: at most 7 characters and the NUL
    u32 Value;     // 8
};
static_assert(sizeof(GqxNamedValue) == 12);
