// The management commands of the consistency-group extension "Cg": numbers, statuses and the
// buffers a management tool sends. Every buffer starts with the 88-byte CgIocRequest.
#pragma once

#include "ulk_types.h"

enum : u32 {
    CG_IOC_CREATE = 0,
    CG_IOC_DELETE = 1,
    CG_IOC_ADD_VOLUME = 2,
    CG_IOC_REMOVE_VOLUME = 3,
    CG_IOC_SHOW = 4,
    CG_IOC_LIST = 5,
    CG_IOC_SPLIT = 6,
    CG_IOC_GET_VOL_ID = 7,
    CG_IOC_FIND = 8,
    CG_IOC_ENABLE = 9,
    CG_IOC_ADD_META = 10,
    CG_IOC_REMOVE_VOLUME2 = 11,  // the same as CG_IOC_REMOVE_VOLUME
    CG_IOC_SET_TIMEOUT = 12,
    CG_IOC_GET_TIMEOUT = 13,
    CG_IOC_LIST_DEVICES = 14,
    CG_IOC_LAST = 14,
};

// Statuses of the extension (beside 0, 0x8120, 0x8140, 0x8150 and 0x8180 of the base's set).
enum : u32 {
    CG_NO_PATH_TO_META = 0x1013,
    CG_GROUP_EXISTS = 0x1020,
    CG_WRITES_IN_FLIGHT = 0x1021,
    CG_NO_SUCH_GROUP = 0x1022,
    CG_GROUP_NOT_EMPTY = 0x1023,
    CG_VOLUME_IN_GROUP = 0x1030,
    CG_NO_SUCH_VOLUME = 0x1031,
    CG_VOLUME_NOT_IN_GROUP = 0x1032,
    CG_DUPLICATE_VOLUME = 0x1033,
    CG_SPLIT_FAILED = 0xFFFFFFFF,
};

#define CG_NAME_LEN 65
#define CG_VOLID_LEN 17

// CG_IOC_DELETE flags: remove the members first.
#define CG_DELETE_FORCE 0x1u

// The head of every command buffer. Texts need not carry a NUL.
struct CgIocRequest {
    char Name[CG_NAME_LEN];    // 0: group name
    char VolId[CG_VOLID_LEN];  // 65: volume id text (16 upper-case hexadecimal digits)
    u8 Reserved[2];            // 82
    u32 Flags;                 // 84
};
static_assert(sizeof(CgIocRequest) == 88);
static_assert(offsetof(CgIocRequest, VolId) == 65);
static_assert(offsetof(CgIocRequest, Reserved) == 82);
static_assert(offsetof(CgIocRequest, Flags) == 84);
#define CG_IOC_REQUEST_SIZE 88u

// CG_IOC_SHOW: V and M in, the totals found out, then V + M entries; the length is
// 28 x (V + M + 4).
enum : u32 {
    CG_SHOW_VOLUME = 1,
    CG_SHOW_META = 2,
};
struct CgShowEntry {
    u32 Kind;                  // 0: CG_SHOW_*
    u32 UserDev;               // 4: user device number, 0 for a meta volume
    char VolId[CG_VOLID_LEN];  // 8
    u8 Pad[3];                 // 25
};
static_assert(sizeof(CgShowEntry) == 28);
static_assert(offsetof(CgShowEntry, VolId) == 8);
struct CgShowHead {
    CgIocRequest Request;  // 0
    u32 Volumes;           // 88: V
    u32 Metas;             // 92: M
    // CgShowEntry entries from 96
};
static_assert(sizeof(CgShowHead) == 96);
#define CG_SHOW_ENTRIES_OFFSET 96u
#define CG_SHOW_MIN_LENGTH 96u  // more than 95

// CG_IOC_LIST: N in, the number of groups out, then N names of 65 bytes from 92; the length
// is 65 x N + 108.
#define CG_LIST_COUNT_OFFSET 88u
#define CG_LIST_NAMES_OFFSET 92u
#define CG_LIST_EXTRA 108u

// CG_IOC_GET_VOL_ID (176 bytes): the user device number at 88 in, the volume id at 65 out.
#define CG_GET_VOL_ID_SIZE 176u
#define CG_GET_VOL_ID_USERDEV_OFFSET 88u

// CG_IOC_ENABLE (4 bytes): the write-interception switch.
#define CG_ENABLE_SIZE 4u

// CG_IOC_SET_TIMEOUT and CG_IOC_GET_TIMEOUT (76 bytes).
struct CgIocTimeout {
    char Name[CG_NAME_LEN];  // 0
    u8 Pad[3];               // 65
    i32 Timeout;             // 68: seconds; 0 or less: no limit
    i32 Policy;              // 72: 0 re-send and hold again, 1 complete as failed
};
static_assert(sizeof(CgIocTimeout) == 76);
static_assert(offsetof(CgIocTimeout, Timeout) == 68);
static_assert(offsetof(CgIocTimeout, Policy) == 72);

// CG_IOC_LIST_DEVICES: N in at 0, the number of volumes with a device out, user device numbers
// (u32) from 8; the length is more than 7.
#define CG_LIST_DEVICES_ENTRIES_OFFSET 8u
#define CG_LIST_DEVICES_MIN_LENGTH 8u
