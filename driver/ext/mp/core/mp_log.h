// Logging of the multipath core: the log-mask bits that select trace lines, the log filter and
// the event lookup handed to the base, and the trace macro.
#pragma once

#include "mp_events.h"
#include "mp_profile.h"
#include "torv_event.h"
#include "torv_win.h"

// Bits of <Ext>LogMask; each selects the trace lines named.
enum : u32 {
    MP_LOG_VOL_NOT_READY = 0x4,        // "Volume %s is not ready."
    MP_LOG_VOL_READY = 0x8,            // "Volume %s is ready."
    MP_LOG_IODONE_UP = 0x10,           // "MpIodoneUp nAttempts %d."
    MP_LOG_PATH_ALIVE = 0x20,          // the alive message for every path that comes back
    MP_LOG_PATH_DEAD = 0x40,           // the plain "Path %s to %s is dead."
    MP_LOG_PATH_DEFERRED = 0x80,       // "Path %s to %s is %sdeferred."
    MP_LOG_RECOGNIZE = 0x100,          // "MpRecognize pDevice %x."
    MP_LOG_RECOGNIZE_PATH = 0x200,     // "MpRecognize bus %d tgt %s lun %s."
    MP_LOG_ADD_DELETE_PATH = 0x400,    // "Add bus ..." and "Delete bus ..."
    MP_LOG_TEST_PATH = 0x800,          // "MpTestPath"
    MP_LOG_TEST_DIAG = 0x1000,         // path-test diagnostics and dumps
    MP_LOG_TEST_PATH_2 = 0x2000,       // "MpTestPath", as 0x800
    MP_LOG_REACTIVE_RESTORE = 0x10000, // "Attempt Reactive Auto Restore ..."
    MP_LOG_TEST_DAEMON = 0x20000,      // "MpTestDaemonCallout pMpTirp %x."
    MP_LOG_ALL_PATHS_TRIED = 0x40000,  // "all-paths-tried." and the test daemon's failures
    MP_LOG_VOL_OPEN = 0x80000,         // "MpVolOpen ..."
    MP_LOG_VOL_CREATE = 0x100000,      // "Create volume ..." and "Destroy volume ..."
    MP_LOG_IOCMD = 0x200000,           // management-command traces
    MP_LOG_DIRECTED_IO = 0x400000,     // the SCSI result of command 15
    MP_LOG_PERIODIC = 0x800000,        // "Periodic test changed ..."
    MP_LOG_IODONE_ERROR = 0x2000000,   // "MpIodone error."
    MP_LOG_IODONE_RETRY = 0x4000000,   // "bNotPathError.", "IodoneOnFailure.", "Deadlock potential!"
    MP_LOG_CHAIN_TAG = 0x80000000,     // WRITE BUFFER / READ BUFFER chain tags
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
#define MP_TRACE(maskBit, level, object, ...)                                         \
    do {                                                                              \
        if ((MP_NS::MpLogMask & (maskBit)) != 0) {                                    \
            VyreLogEvent((level), MP_TAG, MP_EVT_TRACE, (object), __VA_ARGS__);       \
        }                                                                             \
    } while (0)
