// Logging of the active-passive core: the log-mask bits that select its trace lines, the log
// filter and event lookup handed to the base, and the trace macro.
#pragma once

#include "mp_events.h"
#include "mp_fork_profile.h"
#include "torv_event.h"
#include "torv_win.h"

// Bits of <Ext>LogMask used so far; each selects the trace lines named.
enum : u32 {
    MP_LOG_SCSI_ERROR = 0x2,           // "ScsiEr ..." after a failed internal command
    MP_LOG_VOL_NOT_READY = 0x4,        // "Volume %s is not ready."
    MP_LOG_PATH_ALIVE = 0x20,          // the alive message for every path that comes back
    MP_LOG_PATH_DEAD = 0x40,           // the plain "Path %s to %s is dead."
    MP_LOG_PATH_DEFERRED = 0x80,       // "Path %s to %s is %sdeferred."
    MP_LOG_IODONE_UP = 0x10,           // "<Ext>IodoneUp nAttempts %d."
    MP_LOG_RECOGNIZE = 0x100,          // "<Ext>Recognize(pDevice 0x%lx)"
    MP_LOG_RECOGNIZE_PATH = 0x200,     // the recognition, add-path and export detail lines
    MP_LOG_ADD_DELETE_PATH = 0x400,    // "Add bus ..." and "Delete bus ..."
    MP_LOG_TEST_PATH = 0x800,          // "<Ext>TestPath %s devGrp ..."
    MP_LOG_TEST_DIAG = 0x1000,         // the path test's failures and dumps
    MP_LOG_TEST_PATH_2 = 0x2000,       // as 0x800
    MP_LOG_SUSPEND = 0x8000,           // every suspend and resume line, and the BUSY resend
    MP_LOG_REACTIVE_RESTORE = 0x10000, // "Attempt Reactive Auto Restore ..."
    MP_LOG_TEST_DAEMON = 0x20000,      // "<Ext>TestDaemonCallout pMpTirp ..."
    MP_LOG_ALL_PATHS_TRIED = 0x40000,  // the test daemon's guts lines and "all-paths-tried."
    MP_LOG_VOL_CREATE = 0x100000,      // "Create volume %s." and "Destroy volume %s."
    MP_LOG_PERIODIC = 0x800000,        // "Periodic test changed ..."
    MP_LOG_DISPATCH = 0x1000000,       // "<Ext>Dispatch pDevice ..."
    MP_LOG_IODONE = 0x2000000,         // "<Ext>Iodone ..."
    MP_LOG_IODONE_ON_FAILURE = 0x4000000,  // "IodoneOnFailure.", the not-path error lines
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
