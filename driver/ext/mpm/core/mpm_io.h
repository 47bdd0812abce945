// Requests of the active-passive core: the per-request context, owner-aware path choice, the
// gate-based dispatch with its suspend queue, completion and retry, the internal commands, the
// path test and the moves of a LUN between its storage processors.
#pragma once

#include "mp_classify.h"
#include "mp_saved_result.h"
#include "mpm_core.h"

namespace MP_NS {

// SCSI statuses and sense keys the core acts on.
enum : u32 {
    MP_SCSI_GOOD = 0x00,
    MP_SCSI_CHECK_CONDITION = 0x02,
    MP_SCSI_BUSY = 0x08,
    MP_SCSI_RESERVATION_CONFLICT = 0x18,
    MP_SCSI_TASK_SET_FULL = 0x28,
    MP_SENSE_NOT_READY = 0x02,
    MP_SENSE_UNIT_ATTENTION = 0x06,
    MP_SENSE_ABORTED_COMMAND = 0x0B,
};

// The owner page as the path test and the assignment read it.
#define MP_OWNER_PAGE 0xC0
#define MP_OWNER_PAGE_SIZE 49
enum : u32 {
    MP_OWNER_LUN_STATE = 4,     // 0 not bound, 1 bound elsewhere, 2 bound and owned here
    MP_OWNER_DEFAULT_SP = 5,
    MP_OWNER_PORT = 7,
    MP_OWNER_SP = 8,
    MP_OWNER_LUN_WWN = 10,      // 16 bytes: the volume id
    MP_OWNER_VALID = 28,        // low four bits 4: the page is valid
    MP_OWNER_UPGRADE = 48,      // 1: a non-disruptive upgrade of this SP runs
};
enum : u8 {
    MP_LUN_NOT_BOUND = 0,
    MP_LUN_NOT_ASSIGNED = 1,
    MP_LUN_OWNED = 2,
    MP_LUN_CANNOT_ASSIGN = 3,   // written into the hook's own copy only
};

// The per-request context in the request's private area.
struct MpTirp : MpRequestClass {
    Tirp* tirp;
    MpVol* vol;
    MpDevice* arrival;          // the path or volume-device record it arrived on
    MpDevice* path;             // the chosen path
    MpBus* sentBus;             // the bus whose counters the last send raised
    u32 weight;                 // the weight it added there
    u32 nAttempts;
    MpPathMask tried;           // A: every path an attempt went to
    MpPathMask done;            // B: paths whose attempt succeeded or failed for the request itself
    u32 restoreResult;          // finish with the saved outcome
    MpSavedResult* savedResult;
    u64* pagingSince;           // the paging decision's first failure, allocated by it
    u64 firstFailure;           // nanoseconds; 0 until the first failed attempt
    i32 gateWriter;             // holds its volume's gate as writer, else as reader
    i32 gateHeld;
    i32 pathSwitched;           // the LUN was moved for this request once
    i32 firstPassDone;          // a choice that found no path was retried once
    i32 heldPath;               // path carries a hold of this request until it is sent again
    i32 lastFailed;             // the last attempt failed on path
    i32 queueFull;              // the last attempt met a busy array (synchronous senders wait)
    u32 unitAttentions;         // attempts answered UNIT ATTENTION, sent again untried
    i32 bNotPathError;          // the last attempt failed for the request itself
    i32 pathRetried;            // the test daemon retested the failed path and sent it there again
    i32 pathOnlyHeld;           // path was picked only to hold, never sent to
};
static_assert(sizeof(MpTirp) <= MP_PROFILE_TIRP_PRIVATE_SIZE, "the registration declares the request area");

static inline MpTirp* MpTirpOf(Tirp* request) { return static_cast<MpTirp*>(TorvTirpPrivate(request)); }
static inline int MpIsSync(const MpTirp* r) { return r->tirp->SyncSema != nullptr; }

// The letter text of an SP ("A", "B") for event insertion strings.
const char* MpSpText(i32 sp);

// ---- Internal commands ------------------------------------------------------------------------
// Sends one command on the device: BUSY and TASK SET FULL are resent every 2 s for about a
// minute, UNIT ATTENTION retried that many times; a host request given takes the outcome.
// Nonzero when the command succeeded; the status in *statusOut when asked.
int MpSendScsiCmd(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 length, u32 direction,
                  u32 retries, Tirp* host, TorvSCSIStatus* statusOut);
// MpSendScsiCmd with a command time-out of its own (0: the default).
int MpSendScsiCmdTimed(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 length, u32 direction,
                       u32 retries, u32 timeoutSeconds, Tirp* host, TorvSCSIStatus* statusOut);
// Resends the dispatched request while the array answers BUSY or TASK SET FULL, 2 s apart and
// for about a minute at most; the status and the success returned are the last attempt's.
int MpResendWhileBusy(TorvDev* device, Tirp* request, TorvSCSIStatus* status, int succeeded);
// The 49-byte owner page on the device; 1 read.
int MpInquiryOwnerPage(TorvDev* device, u8 page[MP_OWNER_PAGE_SIZE]);
// READ(6) of block 0; nonzero when it succeeded.
int MpTestRead(TorvDev* device);

// ---- Path states ------------------------------------------------------------------------------
// Under the volume lock. Raise the path's dead and alive events as the log mask says.
void MpSetPathDead(MpDevice* path, int dead);
void MpSetPathDeferred(MpDevice* path, int deferred);
// Holds the path (under the volume lock) and drops the hold, waking a drain.
void MpHoldPathLocked(MpDevice* path);
void MpReleasePathLocked(MpDevice* path);
void MpReleasePathHold(MpDevice* path);

// ---- Path test --------------------------------------------------------------------------------
// 0 after a test, -1 when the path cannot be tested. The caller holds the volume gate as
// reader; swapHeld when it holds the volume's swap semaphore.
int MpmTestPath(MpDevice* path, MpVol* vol, int swapHeld, MpTirp* request);
// Tests the volume's paths of the selection for a failing request (flags below).
enum : u32 {
    MP_RESTORE_OTHER_SP = 0x20,  // paths whose SP differs from sp
    MP_RESTORE_SAME_SP = 0x01,   // paths of sp
    MP_RESTORE_RETEST = 0x02,    // paths tested since the request's first failure too
    MP_RESTORE_FIRST_ALIVE = 0x04,
    MP_RESTORE_SKIP_KILLED = 0x08,
    MP_RESTORE_SWAP_HELD = 0x10,
};
void MpReactiveAutoRestore(MpTirp* request, u32 flags, i32 sp, MpVol* vol);
// The path turns dead with its message (volume lock held).
void MpPathTurnsDead(MpDevice* path, int wasDead);
#if MP_PROFILE_ARRAY_MODULES
// What a succeeded test of the fork says of the path and the volume: 1 when the path revived on
// the volume's default owner, so that the volume goes back there. Volume lock held.
int MpApplyTest(MpDevice* path, MpVol* vol, const MpTestResult* result, int wasDead);
#endif

// ---- Storage-processor hang and upgrade ----------------------------------------------------------
// Read from the midrange owner page; arrays behind modules have neither probe.
#if !MP_PROFILE_ARRAY_MODULES
enum : int {
    MP_SP_HUNG = 0,
    MP_SP_NOT_HUNG = 1,
    MP_SP_NO_PROBE = 2,
};
// Asks a live path of the array on another SP whether SP sp has hung.
int MpProbeSp(MpDevice* path, i32 sp);
// 1 when the path's SP has hung: its paths are dead and the move of its LUNs is queued.
int MpCheckSpHang(MpDevice* path);
// Marks the path's SP dead and moves every LUN it owns to the peer. With no gate held: nonzero
// when the move succeeded, 1 also when no path to the SP was alive, 0 for a path without an SP.
int MpmSpCheck(MpDevice* path);
// MpmSpCheck for a caller that holds a volume gate: the move runs on the general-request daemon.
void MpQueueSpCheck(MpDevice* path);
// 1 when a path of the volume answers its owner page without the upgrade mark.
int MpProbeNdu(MpVol* vol);
#endif
// 1 when the array answers again for the volume, ending the test daemon's wait: the owner page
// without the upgrade mark, or for a fork with array modules a LUN path report through any path.
#if MP_PROFILE_ARRAY_MODULES
int MpProbeArray(MpVol* vol);
#else
static inline int MpProbeArray(MpVol* vol) { return MpProbeNdu(vol); }
#endif

// ---- Ownership --------------------------------------------------------------------------------
#if !MP_PROFILE_ARRAY_MODULES
// The result record of the owner test: the page, then four flags.
struct MpTestResult {
    u8 page[MP_OWNER_PAGE_SIZE];
    u8 pad[3];
    i32 unused;
    i32 upgrade;
    i32 ready;
    i32 notReady;
};
static_assert(sizeof(MpTestResult) == 68);
static_assert(offsetof(MpTestResult, unused) == 52);
static_assert(offsetof(MpTestResult, notReady) == 64);
#endif

// The owner test of a path: 0 succeeded (result filled), nonzero failed.
int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, int swapHeld, MpTirp* request);
// Assignment outcomes.
enum : int {
    MP_ASSIGN_DONE = 0,
    MP_ASSIGN_RETRY = 1,
    MP_ASSIGN_PATH_ERROR = 2,
    MP_ASSIGN_REFUSED = 3,
};
int MpAssign(MpDevice* path);
// The first usable live path of the volume on an SP other than sp, held; NULL when none.
MpDevice* MpFindOtherGroupPath(MpVol* vol, i32 sp);
// The first live path of the SP that the request's path choice may use (the fork's policy rules),
// not being removed and with a native device, held; NULL when none. Volume lock held.
MpDevice* MpFindGroupPath(MpTirp* r, i32 sp);
int MpSwap(MpDevice* path);
// Moves the LUN to the SP of the held path, with the volume's I/O suspended; drops the hold.
// 1 moved.
int MpTrespassVol(MpDevice* path);
// 1 when nothing was needed or the volume is back on its default SP.
int MpRestoreToDefault(MpDevice* path);
// A dead volume is alive again; the event at that level when it had been alive before. Volume
// lock held.
void MpVolTurnsAlive(MpVol* vol, u32 level);
// The owning SP as it stands now (for messages).
i32 MpOwnerNow(MpVol* vol);
// Suspend bit 0 around an ownership change; the resume queues the held requests.
void MpSuspendOwnerChange(MpVol* vol);
// The trace line names the volume and its owner: owner's text when given, else the SP letter.
void MpResumeOwnerChange(MpVol* vol, const char* traceLine, const char* owner = nullptr);

// ---- Reservations --------------------------------------------------------------------------------
// This host's reservation key from the performance counter (its low byte 0).
u32 MpReserveKeyFromCounter(void);
// Registers the volume's key on the path and replays the saved host registration; nonzero when
// the last command went through, its status when asked (the array's refusal of the replay then
// decides a second pass and what becomes of the saved registration).
int MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status);
// A RESERVE(6), RELEASE(6), host vendor-form command or host registration with its list,
// carried out with internal commands and completed at once: 1 handled, 0 an ordinary request.
int MpReservationDispatch(MpTirp* r, TorvDev* native);

// ---- Basic Failover ----------------------------------------------------------------------------
// Works out the volume's Basic Failover pair and leaves every other path out (SP -1); sets the
// volume's Basic Failover all-dead flag. Volume lock held (or the global gate as writer).
void MpSetBasicFailoverPaths(MpVol* vol);
// Every path's SP again from its owner page, as when the volume leaves Basic Failover.
void MpRestorePathSps(MpVol* vol);

// ---- Path choice and dispatch -------------------------------------------------------------------
// Under the volume lock.
MpDevice* MpChoosePath(MpTirp* r, int keepTried);
MpDevice* MpRechoosePath(MpTirp* r);
int MpPathUsable(const MpDevice* path, const MpTirp* r);
// The request's load on the bus it was sent to (sentBus): added (1) or taken off (-1).
void MpChangeBusLoad(MpTirp* r, i32 sign);
void MpmDispatch(TorvDev* device, Tirp* request);
#if MP_PROFILE_ARRAY_MODULES
// The fork's reservation step before the gate: 1 when it answered the request (finished unsent
// by its succeedUnsent), 0 when the request goes on.
int MpForkReservation(MpTirp* r);
#endif
// Called with the volume lock held; return with it released.
void MpSelectAndDispatch(MpTirp* r);
void MpDispatchDown(MpTirp* r);
void MpResumeIoCallout(void* arg);
// Queues the volume's suspended requests to be sent again.
void MpQueueResume(MpVol* vol);

// After a path test that left the path dead or alive anew (no lock held): its bus is killed or
// cleared, and the paths beside it die proactively or are deferred.
void MpProactiveAfterTest(MpDevice* path, MpVol* vol, int wasDead);

// ---- What a fork with array modules adds to path choice and retry -------------------------------
#if MP_PROFILE_ARRAY_MODULES
// Whether the volume's policy lets the request use the path. Volume lock held.
int MpForkPolicyAllows(const MpDevice* path, const MpTirp* r);
// Whether a failed request may still be retried. No lock held.
int MpCanRetry(MpTirp* r);
// Moves the volume to the controller the request must use before it is tried again. No lock held.
void MpapSetAssignment(MpTirp* r);
static inline void MpForkSetAssignment(MpTirp* r) { MpapSetAssignment(r); }
// 1 for a request that goes to each path once and is finished when no path is left for it
// (a host registration), rather than waiting for paths to come back. Volume lock held.
int MpForkEndsWithoutPath(const MpTirp* r);
// 1 when the volume's array module (or the extension's default without one) wants no periodic
// tests of its paths but the deferred ones.
int MpForkNoPeriodicTests(const MpVol* vol);
// After a path test (no lock held): the bus and the paths beside a path that died or revived.
void MpForkAfterTest(MpDevice* path, MpVol* vol, int wasDead, const MpTestResult* result);
// The vendor text that names an array in the bus-kill message.
const char* MpForkArrayVendor(const MpArray* array);
#else
// The midrange family adds no rule of its own: its arrival-only policy stays in the path choice,
// and the test daemon counts every live path of the owner as found.
static inline int MpForkPolicyAllows(const MpDevice*, const MpTirp*) { return 1; }
static inline int MpCanRetry(MpTirp*) { return 1; }
static inline void MpForkSetAssignment(MpTirp*) {}
static inline int MpForkEndsWithoutPath(const MpTirp*) { return 0; }
static inline int MpForkNoPeriodicTests(const MpVol*) { return 0; }
static inline void MpForkAfterTest(MpDevice* path, MpVol* vol, int wasDead, const MpTestResult*) {
    MpProactiveAfterTest(path, vol, wasDead);
}
static inline const char* MpForkArrayVendor(const MpArray*) { return "Meridane"; }
#endif

// ---- Completion ---------------------------------------------------------------------------------
int MpmIodone(Tirp* request);
// Finishes the request; volume lock held, released.
void MpmIodoneUp(MpTirp* r);
// Finishes a request whose own sends are over with the outcome they gave it, with no retry.
void MpmIodoneNoRetry(MpTirp* r);
// The quick retry on another path (the async-I/O daemon).
void MpAsyncIoCallout(void* arg);
// The retry of the test daemon: retest the failed path, re-choose, restore and move the LUN,
// wait out an upgrade; 1 when the request is finished, 0 when it was sent again or parked.
int MpmTestDaemonCallout(MpTirp* r);
// Queues the request for its failed path's array test daemon. Volume lock held, released.
void MpQueueTestDaemon(MpTirp* r);
// 1 keeps a failed paging request (parked and sent again later).
int MpTirpIsNotDone(MpTirp* r);
// The request lets go of the volume gate it holds (as reader or writer), if it holds it.
void MpLeaveGate(MpTirp* r);
// Parks the request on the not-done queue without its gate; the periodic callout sends it
// again through the dispatch daemon.
void MpParkRequest(MpTirp* r);
// Sends again the parked requests that have waited long enough.
void MpResendParkedRequests(void);
// The request, holding no gate, waits for its volume gate (queued on the gate, no thread
// waits), then the dispatch daemon chooses its path and sends it.
void MpQueueDispatch(MpTirp* r);
// A path removal begins (retries that wait are woken and let it in) or has ended (the requests
// that stepped out for the removals are sent again once none is left).
void MpPathGoingBegin(void);
void MpPathGoingEnd(void);
int MpPathsGoing(void);
// The request, holding no gate, waits for the path removals under way to end: 1 queued, 0 when
// none runs.
int MpWaitPathsGone(MpTirp* r);
// Fails every parked request, and every request suspended on the volume (stop).
void MpFailParkedRequests(void);
void MpFailSuspendedRequests(MpVol* vol);

// The all-paths-dead decision: no live path at all says "All paths to %s are dead." once; under
// Basic Failover, live paths all outside the set say it of the set once and mark the set dead.
// 1 when a message was raised. Volume lock held.
int MpAllPathsDead(MpVol* vol);
// The volume turns dead ("%s is dead."). Volume lock held.
void MpMarkVolDead(MpVol* vol);
// The general-request daemon looks at every volume for all its paths being dead.
void MpQueueDeadScan(void);

// ---- Periodic work ------------------------------------------------------------------------------
void MpPeriodicTimeout(void* arg);
void MpGeneralRequestThunk(void* arg);
// Queues the export of the volume's device through the general-request daemon.
void MpQueueConfigVolume(MpVol* vol);
// Exports the volume device through a path that may carry it; entered with the global gate held
// as writer, returns with it released.
void MpConfigVolDeviceId(MpVol* vol);

}  // namespace MP_NS
