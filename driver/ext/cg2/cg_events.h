// The map from the extension's event bits to its event-log messages, and its message table.
#pragma once

#include "cg.h"
#include "mp_events.h"

// Ties the extension's event bits to the ids and texts of the system event log. CgLogLookup
// searches CgEventMap for a bit and gets a message id with its insertion count, while
// CgDriverEntry registers CgMessageTable, which holds the text for that id. An id used in the map
// therefore needs a row in the message table too.
#define CG_EVENT_MAP_ROWS 16
// The last column counts the insertions a text takes. Texts start at %2, because Windows fills %1
// itself for a driver's entry, so a count of 3 covers %2 to %4. The row with bit 0 closes the map.
inline constexpr MpEventMapRow CgEventMap[CG_EVENT_MAP_ROWS] = {
    {CG_EVT_OFFLINE_PENDING_FAILED, 0x800800C8, 1},
    {CG_EVT_OFFLINE_FAILED, 0x800800C9, 1},
    {CG_EVT_NO_STATE, 0xC00800CA, 1},
    {CG_EVT_TEXT, 0xC0080003, 1},
    {CG_EVT_SUSPENDED, 0x400800CC, 1},
    {CG_EVT_8133_WRITE_FAILED, 0xC00800CD, 3},
    {CG_EVT_8133_READ_FAILED, 0xC00800CE, 3},
    {CG_EVT_STATE_WRITE_FAILED, 0xC00800CF, 3},
    {CG_EVT_STATE_READ_FAILED, 0xC00800D0, 3},
    {CG_EVT_TEXT2, 0xC0080003, 1},
    {CG_EVT_DUPLICATE_META, 0x800800D2, 1},
    {CG_EVT_NO_PATH_TO_META, 0x800800D3, 1},
    {CG_EVT_SYSCALLS_FAILED, 0xC00800D4, 1},
    {CG_EVT_OUT_OF_TIME, 0xC00800D5, 1},
    {CG_EVT_RECOGNIZE, 0x400800D6, 4},
    {0, 0xFFFFFFFF, 0},
};

// Passed along at registration, so it must equal the number of rows: an extra row does not
// compile, and a missing one leaves a zeroed entry.
#define CG_MESSAGE_COUNT 16
inline constexpr TorvMessageTableEntry CgMessageTable[CG_MESSAGE_COUNT] = {
    {0x800800C8, "CgSplit: Change state of %2 to OfflinePending failed\r\n"},
    {0x800800C9, "CgSplit: Change state of %2 to Offline failed\r\n"},
    {0xC00800CA, "CgDaemon: Unable to determine CG state for %2\r\n"},
    {0xC0080003, "%2\r\n"},
    {0x400800CC, "Syncset: XLN links for %2 have been suspended\r\n"},
    {0xC00800CD, "CgSend8133: Write buffer failed, dev = %2 cmdStatus = %3 scsi status = %4\r\n"},
    {0xC00800CE, "CgSend8133: Read buffer failed, dev = %2 cmdStatus = %3 scsi status = %4\r\n"},
    {0xC00800CF, "CgGetCgState: Write buffer failed, dev = %2 cmdStatus %3 scsi status = %4\r\n"},
    {0xC00800D0, "CgGetCgState: Read buffer failed, dev = %2 cmdStatus %3 scsi status = %4\r\n"},
    {0x800800D2, "CgAddMeta: Duplicate volume Id %2\r\n"},
    {0x800800D3, "CgAddMeta: No path to meta-volume %2\r\n"},
    {0xC00800D4, "Syncset suspend of %2 could not be completed.  Failed sending syscalls to the Corvanite\r\n"},
    {0xC00800D5,
     "Syncset suspend of %2 could not be completed.  Unable to complete suspend commands within allotted time\r\n"},
    {0x400800D6, "Syncset: CgRecognize pDevice %2 dev %3 type=%4 id=%5\r\n"},
    {0x400803E6, "RERodi: NEXUS %2 %3 %4 %5 irp %6 %7 %8 Status %9\r\n"},
    {0x400803E7, "RERodi: NEXUS %2 %3 %4 %5 Function %6 Cdb[0] %7 Status %8 SrbStatus %9 ScsiStatus %10\r\n"},
};
