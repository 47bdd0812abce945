// The objects of the active-passive multipath core: array, volume, path, bus and the link of
// an armed timer. One storage processor (SP A = 0, SP B = 1) owns a volume at a time.
#pragma once

#include "mpm_gate.h"
#include "torv.h"

namespace MP_NS {

struct MpArray;
struct MpVol;
struct MpDevice;
struct MpBus;

#define MP_MAX_PATHS 64
#define MP_PATH_BITMAP_BYTES (MP_MAX_PATHS / 8)
#define MP_MAX_BUSPORTS_ORDER 10
#define MP_MAX_BUSPORTS (1u << MP_MAX_BUSPORTS_ORDER)
// A fork's profile may set its own key sizes; the defaults are the midrange family's.
#ifdef MP_PROFILE_SERIAL_SIZE
#define MP_SERIAL_SIZE MP_PROFILE_SERIAL_SIZE
#else
#define MP_SERIAL_SIZE 16
#endif
#ifdef MP_PROFILE_VOL_ID_SIZE
#define MP_VOL_ID_SIZE MP_PROFILE_VOL_ID_SIZE
#else
#define MP_VOL_ID_SIZE 16
#endif
#ifdef MP_PROFILE_INQUIRY_SIZE
#define MP_INQUIRY_SIZE MP_PROFILE_INQUIRY_SIZE
#else
#define MP_INQUIRY_SIZE 255
#endif
#define MP_VOL_NAME_SIZE 33         // 32 hexadecimal digits and the NUL
#define MP_NAME_TEXT_SIZE 65        // array and LUN names: 64 characters and the NUL

// Suspend bits of a volume.
enum : u32 {
    MP_SUSPEND_OWNER_CHANGE = 0x1,
    MP_SUSPEND_QUEUE_FULL = 0x4,
};

// One bit per path index 0..63, index i at bit (i mod 8) of byte (i div 8).
struct MpPathMask {
    u8 bytes[MP_PATH_BITMAP_BYTES];
};
static_assert(sizeof(MpPathMask) == 8);
static inline int MpMaskTest(const MpPathMask* mask, u32 index) {
    return (mask->bytes[index / 8] >> (index % 8)) & 1;
}
static inline void MpMaskSet(MpPathMask* mask, u32 index) { mask->bytes[index / 8] |= static_cast<u8>(1u << (index % 8)); }
static inline void MpMaskClear(MpPathMask* mask, u32 index) {
    mask->bytes[index / 8] &= static_cast<u8>(~(1u << (index % 8)));
}

// The link of an armed TorvTimeout on the armed-timer list; every field under TimeoutIdsLock.
struct MpTimerLink {
    MpTimerLink* next;
    u64 id;                     // the base's timer id while armed
    i32 armed;
    i32 runOnCancel;            // stop runs the callback of a cancelled timer (a delay's wake-up)
    TorvTimeoutFunc func;
    void* arg;
};

// One array, found by its serial; shared by every path that names it.
struct MpArray {
    u8 serial[MP_SERIAL_SIZE];  // the key, zero-padded
    TorvDaemon testDaemon;      // its own, or the extension-wide one
    i32 sharedDaemon;           // 1: testDaemon is the extension-wide daemon, not destroyed here
    MpArray* next;
    TorvSema spCheckSema;       // "mpmSpCheckSema"
    i32 refs;                   // one per path that names the array; under the global lock
    i32 nameRefreshPending;
    u32 typeState;              // 0 unknown, 1 no names to fetch, 2 and 3 the two generations
    char name[MP_NAME_TEXT_SIZE];
#if MP_PROFILE_ARRAY_MODULES
    MpForkArray fork;
#endif
};

// The key of a bus beside the host bus number: {SP, port, array serial}.
struct MpBusPortKey {
    u8 sp;
    u8 port;
    u8 serial[MP_SERIAL_SIZE];
};
static_assert(sizeof(MpBusPortKey) == 2 + MP_SERIAL_SIZE);
static_assert(offsetof(MpBusPortKey, serial) == 2);

// The volume of one LUN. Zero-filled when created; it stays on the volume list after its last
// path goes, unless the extension frees idle volumes.
struct MpVol {
    u64 instance;
    u8 volId[MP_VOL_ID_SIZE];   // the LUN world-wide name: the key
    UlkDeviceId deviceId;       // kind 5 with volId
    char name[MP_VOL_NAME_SIZE];  // 32 upper-case hexadecimal digits of volId
    char lunName[MP_NAME_TEXT_SIZE];
    TorvLock MpVolLock;         // rank 9: the fields below that change at run time
    TorvSema reservationSema;   // "MpmVolReservationSema"
    TorvSema swapSema;          // "MpmVolSwapSema": ownership changes
    MpRWSema* gate;             // "MpmVolRWSema"
    TorvCondVar cv;             // a path's attempts or holds reached 0 with waiters
    MpVol* next;
    MpDevice* paths;            // through volNext; newest first
    MpDevice* pseudoPath;       // the record of the exported volume device, once exported
    UlkDeviceInfo* volumeIdInfo;
    u32 refs;                   // one per path and one while the volume device exists
    u32 policy;
    u32 priority;
    u32 modeFlags[3];           // the first three words of the volume mode, kept and reported (0/1)
    u32 logFlags;               // MP_VOL_LOG_* of the mode
    u32 lastIndex;
    u32 suspend;                // MP_SUSPEND_* bits
    TorvQueue suspended;        // requests held while a suspend bit is set
    MpTimerLink qfullTimer;
    i32 qfullWait;              // a queue-full wait is on: its timer is armed or its callback runs
    i32 dead;
    i32 unbound;
    i32 allDeadLogged;
    i32 basicFailoverAllDead;
    i32 everAlive;
    u32 reserveKey;
    u8 savedPrOutCdb[10];       // the host registration replayed on paths that come later
    u8 savedPrOutList[24];
    u32 savedPrOut;             // 1: the two above are valid
    i32 busPending[MP_MAX_BUSPORTS];
    MpPathMask pathIndexes;
    i32 outstanding;            // attempts in flight on any path
    i32 waiters;                // threads sleeping on cv
    i32 activeGroup;            // the owning SP
    i32 ownerKnown;
    i32 defaultOwner;           // -1 unknown
    UlkDeviceGroup group;
    i32 notReady;               // the array reports the LUN not ready
    TorvDaemonEntry resumeEntry;  // the resume of the suspended queue
    i32 resumeQueued;
    i32 callouts;               // its queue-full wait and its resumes that have not ended
    i32 retired;                // off the volume list: the end of its last callout frees it
    u32 errors;                 // host requests finished as failed
#if MP_PROFILE_ARRAY_MODULES
    MpForkVol fork;
#endif
};

// One native path device of a volume; the record of an exported volume device has the same
// layout with no native device and no index.
struct MpDevice {
    MpVol* vol;
    MpBus* bus;
    MpArray* array;
    TorvLock MpDeviceLock;      // rank 7
    u32 index;
    MpDevice* next;             // the global path list, or the exported-device list
    MpDevice* volNext;
    TorvDev* native;
    TorvDev* pathDevice;        // the exported native device
    TorvDev* device;            // of a volume-device record: the exported volume device
    i32 closing;
    i32 killed;
    i32 dead;
    i32 deferred;
    i32 standby;
    i32 groupMember;            // the SP this path reaches; -1 left out of the Basic Failover set
    i32 lun;                    // 16-bit LUN number
    u64 deathTime;              // nanoseconds
    u64 lastTest;               // nanoseconds; 0 = never
    u64 created;                // nanoseconds
    u64 lastActivity;           // nanoseconds of the last change of the completed count
    i32 testsRunning;
    i32 holds;
    i32 outstanding;
    i32 arrivals;
    u32 completed;              // attempts that ended on the path
    u32 completedSeen;          // completed as the periodic callout last looked
    u32* usage;                 // the arrival record's device-usage counts, from classification
    u8 inquiry[MP_INQUIRY_SIZE];
    i32 bCurrentInfoValid;
    i32 lastTestResult;
    i32 seenAlive;              // tested alive since it was created
    i32 persistent;             // configured by command 20: outlives its native device
    u32 periodicRound;          // the last periodic walk that looked at it; under the global lock
    UlkDeviceId deviceId;       // the native path's id: the path's key
#if MP_PROFILE_ARRAY_MODULES
    MpForkPath fork;
#endif
};

struct MpBus {
    u32 busNumber;
    MpBusPortKey key;
    u32 busInstance;
    u32 refs;
    TorvLock MpBusLock;         // rank 11
    u32 outstanding;
    u32 pendingWeight;          // the weight of every request outstanding on the bus
    u32 readBlocks;
    u32 writeBlocks;
    i32 killed;
    u64 deadFoundTime;          // nanoseconds of the last test that found a path on it dead
    u64 lastTest;               // nanoseconds of the last test of a path on it; 0 = never
    MpBus* next;                // descending busInstance
};

}  // namespace MP_NS
