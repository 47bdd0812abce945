// The objects of the active-active multipath core: volume, path, bus, array port, chain tag and
// the per-request context kept in the private area the base reserves in every request.
#pragma once

#include "mp_classify.h"
#include "mp_iocmd.h"
#include "mp_profile.h"
#include "mp_saved_result.h"
#include "torv.h"

namespace MP_NS {

struct MpVol;
struct MpDevice;
struct MpBus;
struct MpPort;
struct MpTirp;
struct MpChainTag;
struct MpTestResult;

// Path indexes 0-63 carry I/O; MP_NO_PATH_INDEX marks a path beyond the 64th, never chosen.
#define MP_MAX_PATHS 64
#define MP_NO_PATH_INDEX 64u
// Per-volume load slots, one per bus instance; instances above share slot (instance AND 1023).
#define MP_MAX_BUSPORTS_ORDER 10
#define MP_MAX_BUSPORTS (1u << MP_MAX_BUSPORTS_ORDER)
#define MP_PORT_KEY_SIZE 44
#define MP_PR_OUT_CDB_SIZE 10

// A count that a request's completion changes without the volume lock. Every change and every
// read is a sequentially consistent atomic, so that a drain that raises MpVol.waiters before it
// reads its counts and a completion that lowers a count before it reads waiters never both
// miss each other. Read as a plain number; a reader needs no two of them to agree.
struct MpAtomicCount {
    u32 value;
    operator u32() const { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
    MpAtomicCount& operator=(u32 v) {
        __atomic_store_n(&value, v, __ATOMIC_SEQ_CST);
        return *this;
    }
    u32 operator+=(u32 n) { return __atomic_add_fetch(&value, n, __ATOMIC_SEQ_CST); }
    u32 operator-=(u32 n) { return __atomic_sub_fetch(&value, n, __ATOMIC_SEQ_CST); }
    u32 operator++() { return *this += 1; }
    u32 operator--() { return *this -= 1; }
    u32 operator++(int) { return (*this += 1) - 1; }
    u32 operator--(int) { return (*this -= 1) + 1; }
};

// One array volume reached over up to 64 paths. Zero-filled when created, never moved; it stays
// on the volume list with refs 0 after its last path goes unless freeIdleVolumes is set.
struct MpVol {
    u64 instance;               // creation number from the volume counter
    MpVolKey volId;             // the volume's key
    TorvLock MpVolLock;         // rank 5; the fields below that change at run time
    TorvSema MpVolSema;         // path addition and deletion, reservations, reactive restore
    UlkDeviceInfo* volumeIdInfo;  // the base's record of the volume id once exported
    MpDevice* volumeDevice;     // the volume-device record once exported
    UlkDeviceId deviceId;       // the volume's own device id
    MpDevice* paths;            // the volume's paths through volNext; newest first
    MpVol* next;                // volume list
    MpVolMode mode;             // as command 5 stores it
    u32 notReady;               // the array reports the volume not ready
    u32 dead;                   // volume-dead mark; cleared by command 11
    u32 allPathsDead;           // "All paths to %s are dead." raised, until a path comes back
    u64 readyTime;              // nanoseconds of the last ready-state change
    u32 reserveKey;             // this host's reservation key for the volume
    u8 savedPrOutCdb[MP_PR_OUT_CDB_SIZE];    // the last registration that succeeded
    u8 savedPrOutList[MP_PR_OUT_LIST_SIZE];  // its parameter list
    u32 savedPrOut;             // 1: the two fields above are valid
    i32 busPending[MP_MAX_BUSPORTS];  // this volume's outstanding weight per bus instance slot
    u64 pathIndexes;            // one bit per path index in use
    TorvCondVar cv;             // a path's outstanding or hold count reached 0 with waiters
    u32 lastIndex;              // index of the path the last request went to
    MpDevice* lastPath;         // that path
    u32 refs;                   // one per path and one while the volume device exists
    u32 errors;
    u32 errorsAsync;
    u32 writeErrors;
    MpAtomicCount waiters;      // threads draining a path, raised before they read its counts
    char name[MP_PROFILE_VOL_NAME_SIZE];  // display name, written by the volume-name hook
    UlkDeviceGroup group;
    [[no_unique_address]] MpForkVol fork;  // the fork's own fields
};

// One native path device of a volume. The volume-device record has the same layout and uses
// only vol, the lock and semaphore, next, pathDevice and the arrival fields; its index is 0 and
// native is NULL, so it is never chosen as a path.
struct MpDevice {
    MpVol* vol;                 // owning volume; NULL once unlinked
    u32 closing;                // the base device is being removed
    MpBus* bus;
    TorvLock MpDeviceLock;      // rank 3
    TorvSema MpDeviceSema;      // guards tags
    u32 index;                  // 0-63 within the volume, MP_NO_PATH_INDEX when none
    MpDevice* next;             // path list (volume-device list for the volume-device record)
    MpDevice* volNext;          // the volume's path list
    TorvDev* pathDevice;        // the device this extension created over native and exported
    TorvDev* native;            // the native path device; NULL while the path has none
    u32 dead;
    u32 seenAlive;              // a test found the path good at least once
    u64 lastTest;               // seconds; 0 = never
    u64 created;                // seconds
    u32 testsRunning;
    u32 deferred;
    u32 bCurrentInfoValid;      // the last good test read a volume id
    u32 lastTestResult;         // 1 good, 0 failed
    u8 inquiry[MP_PROFILE_IDENTITY_SIZE];  // identity data of the last good test
#if MP_PROFILE_CORV_IDENTITY
    u32 inquiryWord108;         // INQUIRY bytes 108-111 of the last good test, little-endian
    u8 inquiry122;
    u8 inquiry123;
#endif
    MpVolKey addVolId;          // the key with which the path was added
#if MP_PROFILE_CORV_IDENTITY
    u8 model;                   // INQUIRY byte 108 at addition
    u8 director;                // INQUIRY byte 122 at addition
    u8 portByte;                // INQUIRY byte 123 at addition
#endif
    u32 standby;                // command 6
#if MP_PROFILE_ACTIVE_PAIR
    u32 active;                 // 0: left out of the active pair of policy 7
#endif
    u32 reported[2];            // zero; reported by command 4
#if MP_PROFILE_CHAIN_TAGS
    TorvQueue tags;             // chain tags of requests that arrived here
#endif
    u32* usage;                 // MP_USAGE_SLOTS counts, allocated on first notification
    u32 refs;                   // one per addition
#if MP_PROFILE_ARRAY_PORTS
    MpPort* port;
#endif
    // A request's success changes these without the volume lock (see MpAtomicCount).
    MpAtomicCount arrivals;     // requests that arrived here and are not finished
    MpAtomicCount outstanding;  // requests sent down this path and not completed
    u32 holds;                  // holds of tests, retries and commands; under the volume lock
    MpAtomicCount arrivalsDone;
    MpAtomicCount pathDone;
    MpAtomicCount arrivalBlocks;  // 512-byte blocks of finished arrivals
    MpAtomicCount pathBlocks;     // 512-byte blocks that succeeded on this path
    u32 deadCount;              // alive-to-dead transitions
    u32 errors;
    u32 errorsAsync;
    u32 writeErrors;
    u32 configured;             // command 20: the record stays while its device is absent
    u8 addInquiry[MP_PROFILE_IDENTITY_SIZE];  // identity data at addition, renewed by good tests
    UlkDeviceId deviceId;       // the native path's id: the path's key
    [[no_unique_address]] MpForkPath fork;  // the fork's own fields
};

// One pair of host bus and array port, carrying the load counters that path choice reads.
struct MpBus {
    u32 busNumber;              // host bus (offset 32 of the path id)
    MpArrayPortId arrayPortId;
    u32 busInstance;            // smallest free instance at creation
    u32 refs;                   // one per path
    TorvLock MpBusLock;         // rank 7; killed, arrayPortId and lastTest
    // The load counters are atomics, changed and read one at a time without the bus lock: no
    // reader needs two of them to agree.
    u32 outstanding;
    u32 readBlocks;
    u32 writeBlocks;
    u64 lastTest;               // seconds, any path on the bus; 0 = never
    u64 created;                // seconds
    u32 pendingWeight;          // weight of every request outstanding on the bus
    MpBus* next;                // bus list, descending busInstance
    u32 killed;                 // "Killing bus" raised, until a path on it is reported alive
};

#if MP_PROFILE_ARRAY_PORTS
// One array port. Its limit is stored and reported; dispatch does not consult it.
struct MpPort {
    u8 key[MP_PORT_KEY_SIZE];
    TorvLock MpPortLock;        // rank 9
    u32 refs;                   // one per path
    u32 limit;                  // outstanding requests allowed, 256 at creation
    MpPort* next;
};
#endif

#if MP_PROFILE_CHAIN_TAGS
// A WRITE BUFFER / READ BUFFER chain on the tag list of its arrival record.
struct MpChainTag {
    TorvQueueLink link;
    u32 tag;
    MpDevice* pinned;           // the path the chain goes to, or the arrival record
    MpTirp* request;            // the command in flight, or NULL
};
#endif

// What one path test found, zero-filled per test.
struct MpTestResult {
    u8 inquiry[MP_PROFILE_IDENTITY_SIZE];  // identity data read through the path
    u32 skip;                   // set: the test changes nothing and answers -1
    u32 ready;                  // the registration found the volume ready
    u32 notReady;               // the array holds the volume not ready
};

// The private area of a request, zero-filled for every request at start; its classes are
// what classification of the host request found.
struct MpTirp : MpRequestClass {
    Tirp* tirp;
    MpVol* vol;
#if MP_PROFILE_CHAIN_TAGS
    MpChainTag* tag;            // the chain the request belongs to
#endif
    MpDevice* arrival;          // the path or volume-device record it arrived on
    u32 bNotPathError;
    u64 tried;                  // one bit per path index already tried
    u32 nAttempts;
    u32 restoreResult;          // restore the saved outcome at completion
    MpSavedResult* savedResult;
    u32 inTestDaemon;
    u32 retrySamePath;
    u64 firstFailure;           // seconds
    MpDevice* path;             // the chosen path
    MpBus* sentBus;             // the bus whose counters this request raised
    u32 weight;                 // the weight it added
    u64* pagingSince;           // nanoseconds of the first paging failure
};
static_assert(sizeof(MpTirp) <= MP_PROFILE_TIRP_PRIVATE_SIZE,
              "the request context must fit the private area the registration record asks for");

}  // namespace MP_NS
