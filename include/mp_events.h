// The event bits of the multipath extensions, the map from bit to event-log message
// (MpEventMap) and the multipath message table (ids 100 to 115). All four multipath drivers
// carry these same rows word for word.
#pragma once

#include "torv_win.h"
#include "ulk_types.h"

// Event bits given to VyreLogEvent. MP_EVT_TRACE raises a trace line only.
enum : u32 {
    MP_EVT_TRACE = 0x1,
    MP_EVT_PATH_DEAD = 0x2,
    MP_EVT_PATH_ALIVE = 0x4,
    MP_EVT_VOL_DEAD = 0x8,
    MP_EVT_VOL_ALIVE = 0x10,
    MP_EVT_ALL_PATHS_DEAD = 0x20,
    MP_EVT_NOT_ALL_PATHS_DEAD = 0x40,
    MP_EVT_KILL_BUS = 0x80,
    MP_EVT_PATH_DEFERRED = 0x100,
    MP_EVT_VOL_UNBOUND = 0x200,
    MP_EVT_RESTORED_DEFAULT_SP = 0x400,
    MP_EVT_RESTORE_FAILED = 0x800,
    MP_EVT_FOLLOWED = 0x1000,
    MP_EVT_FOLLOW_FAILED = 0x2000,
    MP_EVT_TRESPASSED = 0x4000,
    MP_EVT_RESERVE_POLICY = 0x8000,
    MP_EVT_LOGGING_CHANGED = 0x10000,
};

// Message ids: severity in the top two bits, facility 8, code 100 to 115.
enum : u32 {
    MP_MSG_PATH_DEAD = 0xC0080064,
    MP_MSG_PATH_ALIVE = 0x40080065,
    MP_MSG_VOL_DEAD = 0xC0080066,
    MP_MSG_VOL_ALIVE = 0x40080067,
    MP_MSG_ALL_PATHS_DEAD = 0xC0080068,
    MP_MSG_NOT_ALL_PATHS_DEAD = 0x40080069,
    MP_MSG_KILL_BUS = 0xC008006A,
    MP_MSG_PATH_DEFERRED = 0x4008006B,
    MP_MSG_VOL_UNBOUND = 0xC008006C,
    MP_MSG_RESTORED_DEFAULT_SP = 0x4008006D,
    MP_MSG_RESTORE_FAILED = 0x4008006E,
    MP_MSG_FOLLOWED = 0x4008006F,
    MP_MSG_FOLLOW_FAILED = 0x80080070,
    MP_MSG_TRESPASSED = 0x40080071,
    MP_MSG_RESERVE_POLICY = 0x80080072,
    MP_MSG_LOGGING_CHANGED = 0x40080073,
};

// One row of an event map: the event bit, its message id and how many insertion strings the
// raiser passes. A map ends with the row whose bit is 0.
struct MpEventMapRow {
    u32 EventBit;
    u32 MessageId;
    u32 InsertionCount;
};
static_assert(sizeof(MpEventMapRow) == 12);
static_assert(offsetof(MpEventMapRow, MessageId) == 4);
static_assert(offsetof(MpEventMapRow, InsertionCount) == 8);

#define MP_EVENT_MAP_ROWS 17
#define MP_EVENT_MESSAGE_COUNT 16

inline constexpr MpEventMapRow MpEventMap[MP_EVENT_MAP_ROWS] = {
    {MP_EVT_PATH_DEAD, MP_MSG_PATH_DEAD, 2},
    {MP_EVT_PATH_ALIVE, MP_MSG_PATH_ALIVE, 2},
    {MP_EVT_VOL_DEAD, MP_MSG_VOL_DEAD, 1},
    {MP_EVT_VOL_ALIVE, MP_MSG_VOL_ALIVE, 1},
    {MP_EVT_ALL_PATHS_DEAD, MP_MSG_ALL_PATHS_DEAD, 1},
    {MP_EVT_NOT_ALL_PATHS_DEAD, MP_MSG_NOT_ALL_PATHS_DEAD, 1},
    {MP_EVT_KILL_BUS, MP_MSG_KILL_BUS, 3},
    {MP_EVT_PATH_DEFERRED, MP_MSG_PATH_DEFERRED, 3},
    {MP_EVT_VOL_UNBOUND, MP_MSG_VOL_UNBOUND, 1},
    {MP_EVT_RESTORED_DEFAULT_SP, MP_MSG_RESTORED_DEFAULT_SP, 2},
    {MP_EVT_RESTORE_FAILED, MP_MSG_RESTORE_FAILED, 1},
    {MP_EVT_FOLLOWED, MP_MSG_FOLLOWED, 2},
    {MP_EVT_FOLLOW_FAILED, MP_MSG_FOLLOW_FAILED, 2},
    {MP_EVT_TRESPASSED, MP_MSG_TRESPASSED, 2},
    {MP_EVT_RESERVE_POLICY, MP_MSG_RESERVE_POLICY, 1},
    {MP_EVT_LOGGING_CHANGED, MP_MSG_LOGGING_CHANGED, 4},
    {0, 0xFFFFFFFF, 0},
};

// The message-table resource (language 1033): %2 onwards are the insertion strings in the order
// the extension passes them.
inline constexpr TorvMessageTableEntry MpEventMessageTable[MP_EVENT_MESSAGE_COUNT] = {
    {MP_MSG_PATH_DEAD, "Path %2 to %3 is dead.\r\n"},
    {MP_MSG_PATH_ALIVE, "Path %2 to %3 is alive.\r\n"},
    {MP_MSG_VOL_DEAD, "%2 is dead.\r\n"},
    {MP_MSG_VOL_ALIVE, "%2 is alive.\r\n"},
    {MP_MSG_ALL_PATHS_DEAD, "All paths to %2 are dead.\r\n"},
    {MP_MSG_NOT_ALL_PATHS_DEAD, "Not all paths to %2 are dead.\r\n"},
    {MP_MSG_KILL_BUS, "Killing bus %2 to %3 port %4.\r\n"},
    {MP_MSG_PATH_DEFERRED, "Path %2 to %3 is %4deferred.\r\n"},
    {MP_MSG_VOL_UNBOUND, "Volume %2 is unbound.\r\n"},
    {MP_MSG_RESTORED_DEFAULT_SP, "Restored volume %2 to default: SP%3.\r\n"},
    {MP_MSG_RESTORE_FAILED, "Unable to restore volume %2 to default SP.\r\n"},
    {MP_MSG_FOLLOWED, "Volume %2 followed to SP%3.\r\n"},
    {MP_MSG_FOLLOW_FAILED, "Unable to follow volume %2 to SP%3.\r\n"},
    {MP_MSG_TRESPASSED, "Trespassed volume %2 to SP%3.\r\n"},
    {MP_MSG_RESERVE_POLICY, "scsi-2 reserve not allowed with policy other than NoRedirect. cmd = 0x%2.\r\n"},
    {MP_MSG_LOGGING_CHANGED, "Volume [%2] logging changed to: Error=%3 Warn=%4 Info=%5.\r\n"},
};

// Walks a map from its first row to the row whose bit is 0; each row's bit is compared
// sign-extended to 64 bits. 0 and the row's message id and count on a match, 1 otherwise.
inline int MpEventMapFind(const MpEventMapRow* map, u64 eventBit, u32* messageId, u32* insertionCount) {
    for (const MpEventMapRow* row = map; row->EventBit != 0; row++) {
        if (static_cast<u64>(static_cast<i64>(static_cast<i32>(row->EventBit))) == eventBit) {
            *messageId = row->MessageId;
            *insertionCount = row->InsertionCount;
            return 0;
        }
    }
    return 1;
}
