// Logging of the active-passive core: the log-mask bits that select its trace lines, the log
// filter and event lookup handed to the base, and the trace macro.
#pragma once

#include "mp_events.h"
#include "mp_fork_profile.h"
#include "torv_event.h"
#include "torv_win.h"

// Bits of <Ext>LogMask used so far; each selects the trace lines named.
enum : u32 {
    MP_LOG_PATH_ALIVE = 0x20,          // the alive message for every path that comes back
    MP_LOG_PATH_DEAD = 0x40,           // the plain "Path %s to %s is dead."
    MP_LOG_RECOGNIZE = 0x100,          // "<Ext>Recognize(pDevice 0x%lx)"
    MP_LOG_RECOGNIZE_PATH = 0x200,     // the recognition, add-path and export detail lines
    MP_LOG_ADD_DELETE_PATH = 0x400,    // "Add bus ..." and "Delete bus ..."
    MP_LOG_VOL_CREATE = 0x100000,      // "Create volume %s." and "Destroy volume %s."
};
#define MP_LOG_MASK_DEFAULT (MP_LOG_PATH_ALIVE | MP_LOG_PATH_DEAD)

namespace MP_NS {

extern u32 MpLogMask;

// 1 suppresses: a level above the record's limit, or event bits none of which the record passes.
int MpLogFilter(u32 level, u64 eventBits);
// 0 and the message id, the insertion count and the driver object for a mapped bit; 1 otherwise.
int MpLogLookup(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject);
// Remembers the driver object, registers the message table and hands the filter and the lookup
// to the base.
void MpLogInit(DRIVER_OBJECT* driverObject);

}  // namespace MP_NS

// A trace line when the log-mask bit is set.
#define MP_TRACE(maskBit, level, object, ...)                                           \
    do {                                                                                \
        if ((MP_NS::MpLogMask & (maskBit)) != 0) {                                      \
            VyreLogEvent((level), MP_PROFILE_NAME, MP_EVT_TRACE, (object), __VA_ARGS__); \
        }                                                                               \
    } while (0)
