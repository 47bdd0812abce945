// The active-active multipath core: extension-wide state, the fork's hook tables, and the
// operations of the object model, path choice and the Windows request hooks.
//
// Built once per fork (Mp, Mpaa) with the fork's "mp_fork_profile.h"; everything here lives in
// namespace MP_NS. Where the forks differ at run time the core calls MpPlatformHooks or
// MpForkHooks, which each fork defines.
#pragma once

#include "mp_driver_entry.h"
#include "mp_log.h"
#include "mp_path_cost.h"
#include "mp_reserve.h"
#include "mp_records.h"
#include "torv_base_win.h"

namespace MP_NS {

// Unlinks node from the singly linked list at *head whose links are the member next; the node
// before it, or NULL. A list that keeps a tail passes it: when the node was the tail, the tail
// moves back to that node. A node not on the list changes nothing.
template <typename T>
T* MpListUnlink(T** head, T* node, T* T::*next, T** tail = nullptr) {
    T* previous = nullptr;
    for (T** link = head; *link != nullptr; previous = *link, link = &((*link)->*next)) {
        if (*link == node) {
            *link = node->*next;
            if (tail != nullptr && *tail == node) {
                *tail = previous;
            }
            return previous;
        }
    }
    return nullptr;
}

// The multipath context in the private area of a request this extension holds.
static inline MpTirp* MpTirpOf(Tirp* request) {
    return static_cast<MpTirp*>(TorvTirpPrivate(request));
}

// The sense key of a command's sense data: the low four bits of byte 2 (the high bits are flags);
// 0 (no sense) when the data is too short to hold it.
static inline u8 MpSenseKey(const TorvSCSIStatus* status) {
    return status->SenseLength > 2 ? static_cast<u8>(status->Sense[2] & 0x0F) : 0;
}

// ---- Extension-wide state ------------------------------------------------------------------
// Lock ranks: taken in increasing order.
enum : u32 {
    MP_RANK_GLOBAL = 1,  // MpLock
    MP_RANK_DEVICE = 3,  // MpDeviceLock
    MP_RANK_VOLUME = 5,  // MpVolLock
    MP_RANK_BUS = 7,     // MpBusLock
    MP_RANK_PORT = 9,    // MpPortLock
    MP_RANK_CONFIG_CHANGE = 11,  // configChangeLock: a leaf, taken under any of the others
};

// Built-in values of the settings, before the platform start-up changes some.
#define MP_VOL_COUNTER_LIMIT 0xFFFFFFFFull
#define MP_DEFAULT_PERIODIC_INTERVAL 10u
#define MP_DEFAULT_DEAD_RETEST_INTERVAL 3600u
#define MP_DEFAULT_LIVE_RETEST_INTERVAL 3600u
#define MP_DEFAULT_DEAD_BUS_INTERVAL 300u
#define MP_DEFAULT_LIVE_BUS_INTERVAL 30u
#define MP_DEFAULT_STICKY_COEFFICIENT (-1)
#define MP_PORT_DEFAULT_LIMIT 256u

// The extension's daemons, in the order they are created.
enum : u32 {
    MP_DAEMON_ASYNC_IO = 0,         // quick retries
    MP_DAEMON_TEST = 1,             // retests after failed requests
    MP_DAEMON_TIRP_NOT_DONE = 2,
    MP_DAEMON_PERIODIC = 3,
    MP_DAEMON_DEFERRED = 4,
    MP_DAEMON_GENERAL_REQUEST = 5,  // configuration of a volume id after a test
    MP_DAEMON_COUNT = 6,
};

struct MpExtensionState {
    MpVol* volumes;             // volume list, newest first
    MpDevice* pathHead;         // path list
    MpDevice* pathTail;
    MpBus* buses;               // bus list, descending busInstance
#if MP_PROFILE_ARRAY_PORTS
    MpPort* ports;
#endif
    MpDevice* volDevHead;       // volume-device list
    MpDevice* volDevTail;
    u64 volCounter;             // instance of the next volume created
    TorvLock MpLock;            // rank 1: the path list and the volume-device list
    TorvSema MpSema;            // configuration: recognition, removal, commands, volume devices
    TorvCondVar configChangeCv; // a configuration change for command 41
    TorvLock configChangeLock;  // configChanges and configChangeStopping
    u64 configChanges;          // configuration changes since start
    u32 configChangeStopping;   // set by MpFini: command 41 sleeps no more
    TorvCondVar periodicCv;     // the end of each periodic callout
    MpExtMode mode;             // the settings, in the layout of commands 12 and 13
    u32 deadBusInterval;        // seconds a dead path's bus may go untested
    u32 liveBusInterval;        // seconds a live path's bus may go untested
#if MP_PROFILE_ACTIVE_PAIR
    i32 basicFailoverBus;       // host bus of the policy-7 active pairs, -1 when none
#endif
    DRIVER_OBJECT* driverObject;  // the event lookup's io object
    // Copies an internal command's outcome to a host request.
    void (*pTransferStatus)(Tirp* host, Tirp* internal);
    TorvQueue notDone;          // parked requests, linked through Tirp.QueueLink; under MpLock
    TorvDaemon daemons[MP_DAEMON_COUNT];
    TorvDaemonEntry periodicEntry;  // queue entry of the periodic callout
    u64 periodicTimer;          // the armed periodic timer, 0 when none; under MpLock
    u32 periodicArmInterval;    // seconds of the last arming by the callout; under MpLock
    u32 periodicStopping;       // set by MpFini: the callout arms no further timer; under MpLock
    u32 initialized;            // 1 from a successful MpInit to MpFini
    u32 forwardsInProgress;     // command 22 removals sent on to the base; under MpLock
};
extern MpExtensionState MpExt;

// Tunables read at driver entry.
extern u32 MpPagingIoTimeout;           // seconds a failed paging request keeps being retried
extern u32 MpTirpNotDoneRetryWaitTime;  // as read; used only with the paging retry on
extern u32 MpNotDoneWait;               // seconds a parked request waits before it is re-sent
extern u32 MpPagingRetry;               // 1: a failed paging request may be parked


// The registration record of the fork.
extern ::TorvExtension TorvExtension;

// ---- Hook tables ---------------------------------------------------------------------------
// Text of a number as an event-log insertion string; room for any int.
#define MP_INT_TEXT_SIZE 12

// What depends on Windows request formats and on the array family, in slot order.
struct MpPlatformHookTable {
    int (*pMpPlatformInit)(void);
    int (*pMpPlatformClassify)(MpTirp* r);
    void (*pMpPlatformFreeExtras)(MpTirp* r);
    void (*pMpPlatformUpdateSavedResult)(MpTirp* r);
    void (*pMpPlatformRestoreSavedResult)(MpTirp* r);
    void (*pMpPlatformVolName)(MpVol* vol, char* out);
    void (*pMpPlatformIntToStr)(int* value, char* out);
#if MP_PROFILE_REGISTER_HOOK
    void (*pMpPlatformRegister)(MpDevice* path, MpVol* vol, TorvSCSIStatus* status);
#endif
    int (*pMpPlatformTestPath)(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag);
#if MP_PROFILE_ACTIVE_PAIR
    void (*pMpPlatformBasicFailover)(MpVol* vol);
#endif
};
extern MpPlatformHookTable MpPlatformHooks;

// Room for the volume text and for the array and port texts of a bus, in every fork.
#define MP_VOL_TEXT_SIZE 80
#define MP_BUS_TEXT_SIZE 40

// What depends on the fork's volume key and array family.
struct MpForkHookTable {
    // The volume's device id, as the base and the management commands know it.
    void (*pMpVolKeyDeviceId)(const MpVolKey* key, UlkDeviceId* id);
    // The key as the traces print it.
    void (*pMpVolKeyText)(const MpVolKey* key, char out[MP_PROFILE_VOL_KEY_TEXT_SIZE]);
    // The key of the volume whose device id this is; nonzero when the id is not one of the
    // fork's volume ids.
    int (*pMpVolKeyFromDeviceId)(const UlkDeviceId* id, MpVolKey* key);
    // Reads the identity of a native device not yet known (into MP_PROFILE_IDENTITY_SIZE
    // zero-filled bytes) and decides whether the fork claims it: 0 and the volume key when it does.
    int (*pMpClaimPath)(TorvDev* native, u8* identity, MpVolKey* key);
    // 0 and the volume key that a test's identity data names; nonzero when it names none.
    int (*pMpIdentityVolKey)(const u8* identity, MpVolKey* key);
    // 0 and the array-port part of a bus key; nonzero when the identity data has none (0 is used).
    int (*pMpArrayPortId)(const u8* identity, MpArrayPortId* id);
    // The volume as the path and volume messages name it.
    void (*pMpVolText)(const MpVol* vol, char out[MP_VOL_TEXT_SIZE]);
    // The array and port texts of a bus for "Killing bus", found dead with a path of vol; nonzero
    // when the fork has none.
    int (*pMpBusPortText)(const MpVol* vol, const MpBus* bus, char array[MP_BUS_TEXT_SIZE],
                          char port[MP_BUS_TEXT_SIZE]);
    // Reservation commands on their way down the request's chosen path (MP_RESERVATION_*).
    int (*pMpReservationDown)(MpTirp* r);
    // The key of the volume that a management command's device id names: only the part of the
    // id that carries the key is read.
    void (*pMpVolKeyFromCommandId)(const UlkDeviceId* id, MpVolKey* key);
    // Optional slots (NULL: the fork has none).
    // The fork's own management commands: VYRE_CMD_NOT_RECOGNIZED for a command it does not have.
    u32 (*pMpIocmd)(u32 cmd, void* data, u32 length) = nullptr;
    // Decides, under MpSema and before the volume's MpVolSema, whether a path with this identity
    // data may join the volume: 0 admits it.
    int (*pMpAdmitPath)(MpVol* vol, const u8* identity) = nullptr;
    // The fork's own stop, after the core's (also when the core never started).
    void (*pMpFini)(void) = nullptr;
    // The settings of a fork whose volumes' array modules keep their own (NULL: the extension's).
    // The volume's proactive-death-off flag.
    u32 (*pMpVolProactiveDeathOff)(const MpVol* vol) = nullptr;
    // The volume's dead-path test flag and retest interval, over the extension's values.
    void (*pMpVolDeadPathTests)(const MpVol* vol, u32* noDeadPathTests, u32* deadRetestInterval) = nullptr;
    // Commands 12 and 13 under MpSema: the fields of the reply that the module named in it gives,
    // and the fields of the request kept by the modules instead of extension-wide.
    void (*pMpGetModuleExtMode)(MpExtMode* reply) = nullptr;
    void (*pMpSetModuleExtMode)(const MpExtMode* request) = nullptr;
};
extern const MpForkHookTable MpForkHooks;

// ---- Driver entry --------------------------------------------------------------------------
// Every global back to its built-in value, for a fresh entry.
void MpResetGlobals(void);
// <Ext>LogMask, <Ext>DisableProactiveDeath and MpStickyCoefficient from the Parameters key.
void MpReadTunables(const WCHAR* parametersPath);
// <Ext>PagingIoTimeout and <Ext>TirpNotDoneRetryWaitTime with their ranges, then the paging
// retry and the not-done wait they decide.
void MpReadPagingTunables(const WCHAR* parametersPath);
// The platform start-up's warning for each paging tunable the Parameters key changed.
void MpReportChangedPagingTunables(void);
// TorvRegisterExtension of the fork's record; a refusal is logged, not returned.
void MpRegisterExtension(void);

// ---- Objects (callers hold MpSema) ---------------------------------------------------------
u64 MpNowSeconds(void);
MpVol* MpFindVol(const MpVolKey* key);
// The volume of the key, created when unknown; one more reference. NULL when the volume
// counter is exhausted or memory is short.
MpVol* MpVolOpen(const MpVolKey* key);
void MpVolClose(MpVol* vol);

// The path record of a native id, or NULL. Takes MpLock; the record stays while the caller holds
// MpSema (records come and go under it).
MpDevice* MpFindPath(const UlkDeviceId* id);
// The path of the native id, created when unknown; one more reference.
MpDevice* MpDeviceOpen(const UlkDeviceId* id);
// The state of a path being added: dead, deferred (unless new paths start not deferred),
// active, never tested.
void MpDeviceInit(MpDevice* path);
void MpDeviceClose(MpDevice* path);

MpBus* MpBusOpen(u32 busNumber, const MpArrayPortId* arrayPortId);
void MpBusClose(MpBus* bus);

#if MP_PROFILE_ARRAY_PORTS
// INQUIRY bytes 8-31, the array serial, byte 123, the nibbles of byte 122, one zero byte.
void MpPortKeyFromInquiry(const u8* inquiry, u8 key[MP_PORT_KEY_SIZE]);
MpPort* MpPortOpen(const u8 key[MP_PORT_KEY_SIZE]);
void MpPortClose(MpPort* port);
#endif

// Gives the path the volume's lowest free index, or MP_NO_PATH_INDEX when all 64 are in use.
// Called under the volume's MpVolSema.
void MpPathIndexAlloc(MpVol* vol, MpDevice* path);
void MpPathIndexFree(MpVol* vol, MpDevice* path);

// ---- Path choice (volume lock held) ---------------------------------------------------------
// The policy that costs the request's candidates: the volume's, or policy 4 for a request that
// is neither a read nor a write.
u32 MpCostPolicy(const MpTirp* r, int isRw);
// The cost of a path under a policy, with the standby and deferred penalties.
i64 MpPathCost(u32 policy, const MpDevice* path, const MpTirp* r);
int MpPathUsable(const MpDevice* path, const MpTirp* r);
// The cheapest eligible path not yet tried, stored in r->path; NULL when none. A read or write
// (isRw) to a volume that is dead or not ready gets none.
MpDevice* MpSelectPath(MpTirp* r, int isRw);
// MpSelectPath for the request as the base tells a read or write apart (TorvTirpIsRw), which a
// host request's classification has already found.
MpDevice* MpChoosePath(MpTirp* r);
#if MP_PROFILE_ACTIVE_PAIR
void MpSetBasicFailoverPaths(MpVol* vol);
void MpSetAllPathsActive(MpVol* vol);
#endif

// ---- Windows request hooks -------------------------------------------------------------------
int MpPlatformClassify(MpTirp* r);
void MpPlatformFreeExtras(MpTirp* r);
void MpaaPlatformUpdateSavedResult(MpTirp* r);
void MpPlatformRestoreSavedResult(MpTirp* r);
// "%d" of the number: how numbers become event-log insertion strings.
void MpPlatformIntToStr(int* value, char* out);

// ---- Dispatch, completion and retry ----------------------------------------------------------
// A failed request goes to the quick-retry daemon while it was sent fewer times than this and
// has never been in the test daemon.
#define MP_QUICK_RETRIES 2u

void MpDispatch(TorvDev* device, Tirp* request);
// Sets up the request's context, classifies it and sends it. Takes the volume lock once the
// request is classified; released.
void MpStart(MpDevice* record, MpVol* vol, Tirp* request);
// Sends the request down its chosen path, or on to the retry when none was chosen. Volume lock
// held; released. 1 when the request was finished here (an emulated command), 0 otherwise.
int MpDispatchDown(MpTirp* r);
// Done of every request sent without a synchronous sender: 1 finished, 0 kept for a retry.
int MpIodone(Tirp* request);
// Finishes the request. Volume lock held; released.
void MpIodoneUp(MpTirp* r);
void MpAsyncIoCallout(void* arg);
void MpTransferStatus(Tirp* host, Tirp* internal);
// The paging-retry decision (installed when MpPagingRetry is 1): 1 keeps the failed request.
int MpTirpIsNotDone(MpTirp* r);
// Parks a request that found no path until the periodic re-send, arming the periodic timer when
// it is not armed. 0 when the timer cannot be armed: the request is not parked.
int MpParkRequest(MpTirp* r);
// Sends again every parked request that has waited longer than the not-done wait; the periodic
// callout runs it with no lock held.
void MpResendParkedRequests(void);
// Fails every parked request upward, when nothing will re-send them (stop).
void MpFailParkedRequests(void);

// Answers of the fork's reservation hook.
enum : int {
    MP_RESERVATION_NOT_MINE = 0,  // an ordinary command: the core sends it down
    MP_RESERVATION_SENT = 1,      // the hook sent the request down as itself
    MP_RESERVATION_EMULATED = 2,  // carried out with internal commands; the outcome is set
};

// The counter step of a completion: the load the send raised comes down. Volume lock held.
void MpLowerLoad(MpTirp* r, int succeeded);

// ---- Test daemon -------------------------------------------------------------------------------
void MpTestDaemonThunk(void* arg);
// 1 when the request was finished, 0 when it was sent again or parked.
int MpTestDaemonCallout(MpTirp* r);
void MpReactiveAutoRestore(MpTirp* r);

#if MP_PROFILE_CHAIN_TAGS
// ---- WRITE BUFFER / READ BUFFER chain tags -------------------------------------------------------
MpChainTag* MpNewChainTag(MpDevice* record, u32 tag);
// The tag step at start (no lock held): 1 when the request was refused and finished.
int MpChainTagStart(MpTirp* r);
// The tag step at the finish (no lock held).
void MpChainTagFinish(MpTirp* r);
// Frees every tag of a path or volume-device record that is going away (no request of it runs).
void MpFreeChainTags(MpDevice* record);
// Clears every pin of the volume's records to a path that is being deleted. Caller holds MpSema
// and the volume's MpVolSema.
void MpClearChainPins(MpVol* vol, MpDevice* path);
#endif

// ---- Start and stop ------------------------------------------------------------------------------
// The daemons, the platform start-up hook, MpLock, MpSema, the condition variables and the first
// periodic callout, which arms the periodic timer: 0 started, 1 failed with nothing left behind.
int MpInit(void);
// Stops the periodic work, drains the daemons, fails the parked requests, then removes every
// volume device, path and volume and frees the rest.
void MpFini(void);

// ---- Periodic work -------------------------------------------------------------------------------
// What the periodic walk reads of one path to decide whether it is due for a test.
struct MpPeriodicView {
    u32 deferred;
    u32 dead;
    u64 age;     // seconds since the path's last test, or since its creation when never tested
    u64 busAge;  // the same for its bus; 0 for a path without a bus
};
// 1 when the path is due by the intervals and flags of the settings.
int MpPeriodicDue(const MpPeriodicView* view, const MpExtMode* mode);
// Timer callback: queues the periodic callout on its daemon.
void MpPeriodicTimeout(void* arg);
// Arms the periodic timer for that many seconds unless one is armed or the stop has begun.
// MpLock held. 0 when a timer is armed (or none is wanted), 1 when arming failed.
int MpArmPeriodicLocked(u32 seconds);
// Tests the paths that are due, re-sends parked requests and re-arms the timer (unless the
// extension is stopping); arg is not used. Runs on the periodic daemon, and once inline at start.
// When the timer cannot be armed it fails the parked requests; the next parking arms it again.
void MpPeriodicCallout(void* arg);
// Tests one due path of the walk and moves it to the tail of the path list: the path to visit
// next. Called with MpLock and the path's lock held; returns with both held.
MpDevice* MpPeriodicTestPath(MpDevice* path, MpVol* vol);

// ---- Recognition and export (Recognize, Unrecognize, ConfigDeviceId, UnconfigDeviceId) --------
TorvDev* MpRecognize(TorvDev* native);
TorvDev* MpUnrecognize(TorvDev* native);
TorvDev* MpConfigDeviceId(UlkDeviceInfo* info);
TorvDev* MpUnconfigDeviceId(UlkDeviceInfo* info);
// Adds the native path id to the volume of the key, with its bus (and array port) from the
// identity data. NULL when an object cannot be opened, or when the id's record is already in a
// volume. Caller holds MpSema.
MpDevice* MpAddPath(const UlkDeviceId* id, const u8* identity, const MpVolKey* key);
// Unlinks a drained path from its volume and drops its references (port, bus, path, volume).
// Caller holds MpSema. Answers 0.
int MpDeletePath(MpDevice* path);
// Configures the volume id (the base calls MpConfigDeviceId) when the volume has no volume device
// and the path is alive. No lock or semaphore held.
void MpExportVolume(MpVol* vol, MpDevice* path);
// Unexports and destroys a volume device and drops its volume reference: NULL, or the busy
// device (requests that arrived on it are open) with nothing changed. Caller holds MpSema.
TorvDev* MpReleaseVolumeDevice(MpDevice* record);

// The bus number and the target and LUN texts of a native path id, as traces print them.
struct MpPathIdText {
    u32 bus;
    char target[24];
    char lun[24];
};
void MpPathIdTextOf(const UlkDeviceId* id, MpPathIdText* text);

// ---- Holds and drains ----------------------------------------------------------------------------
// A path's holds change under its volume's lock, its outstanding requests and arrivals also
// without it on a success (MpAtomicCount); removal of the path waits on the volume's cv until all
// three are 0.
void MpTakeHoldLocked(MpDevice* path);
// Lowers the holds and wakes the waiters of the drain at 0. Volume lock held.
void MpDrainCountDownLocked(MpVol* vol, u32* count);
// Lowers an outstanding or arrivals count and wakes the waiters of the drain at 0; locked: the
// caller holds the volume lock.
void MpDrainCountDown(MpVol* vol, MpAtomicCount* count, int locked);
// Drops a hold, taking the volume lock.
void MpDropHold(MpVol* vol, MpDevice* path);

// ---- Path test -----------------------------------------------------------------------------------
// Tests the path through the platform's test hook and sets it alive or dead: 0 tested, -1 not
// (no volume, no device, closing). flag 1 (reactive restore) re-registers a not-ready volume.
int MpTestPath(MpDevice* path, MpVol* vol, u32 flag);
// State setters with their messages; volume lock held.
void MpSetPathDead(MpDevice* path, u32 dead);
void MpSetPathDeferred(MpDevice* path, u32 deferred);
void MpSetVolReady(MpVol* vol, u32 notReady);
// The device-name text of the path's native device; "" when it has none.
const char* MpPathName(const MpDevice* path);

// ---- General requests ------------------------------------------------------------------------------
// Work for "MpGeneralRequestDaemon": the path, then the daemon's entry storage.
struct MpGeneralRequest {
    MpDevice* path;
    TorvDaemonEntry entry;
};
static_assert(sizeof(MpGeneralRequest) == 48);
static_assert(offsetof(MpGeneralRequest, entry) == 8);
// Queues the export of the path's volume; the caller's hold on the path goes with the request.
// 0 queued, 1 no memory (the hold stays the caller's).
int MpQueueGeneralRequest(MpDevice* path);
void MpGeneralRequestCallout(void* request);

// ---- Internal commands -----------------------------------------------------------------------------
// One SCSI command down a native device, waiting for its end; direction TORV_SCSI_DATA_IN or
// TORV_SCSI_DATA_OUT when there is data. The status says how it ended (not sent: CmdStatus 1).
void MpSendCommand(TorvDev* native, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                   TorvSCSIStatus* status);
// The same, carried out for a host request: the command's end also becomes the host request's
// outcome (the status-transfer hook); one that cannot be built fails it.
void MpSendCommandFor(Tirp* host, TorvDev* native, const u8* cdb, u32 cdbLength, void* data, u32 dataLength,
                      u32 direction, TorvSCSIStatus* status);

// ---- Host registrations ------------------------------------------------------------------------
// The volume's saved registration as the shared reservation code reads and changes it.
MpRegistrationView MpVolRegistration(MpVol* vol);
// Sends the request's registration (its CDB and its copy of the parameter list) to every path of
// its volume that takes registrations, under the volume's MpVolSema; save: the first path that
// takes it saves it in the volume with byte 1 savedAction.
void MpFanOutHostRegistration(MpTirp* r, u8 savedAction, u32 save);

#if MP_PROFILE_REGISTER_HOOK
// ---- Registration (platform hook slot 7) -----------------------------------------------------------
// Registers the volume's key on the path and replays the saved registration; the status of the
// last command goes to status when it is not NULL.
void MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status);
// The fork's reservation hook: RESERVE(6) and RELEASE(6) as the vendor form on every live path,
// registrations fanned out to every live path and saved.
int MpVendorReservationDown(MpTirp* r);
#endif

// ---- Management commands (the Iocmd slot) ---------------------------------------------------------
u32 MpIocmd(u32 cmd, void* data, u32 length);
// 1 when the field holds only zero bytes (size at most 64).
int MpIocmdIsZero(const void* field, u32 size);
// The path whose device has the base's value dev (TorvUserDevToTorvDev), or NULL. Caller holds
// MpSema.
MpDevice* MpIocmdFindPath(u64 dev);
// The volume of a command's device id, or NULL when none is listed or its open count is 0.
// Caller holds MpSema.
MpVol* MpIocmdFindVol(const UlkDeviceId* id);
// Finds the path of dev under MpSema and takes a hold on it, for work that runs with no lock
// held: 0 with the path and its volume, 0x8170 no such path, 0x930 a path being removed or in no
// volume. The caller drops the hold (MpDropHold).
u32 MpIocmdHoldPath(u64 dev, MpDevice** heldPath, MpVol** heldVol);
void MpFillPathInfo(MpPathInfo* out, MpDevice* path);
void MpFillVolInfo(MpVolInfo* out, MpVol* vol);

// The handlers and their switch are declared in mp_iocmd_record.h.
u32 MpIocmdDirectedIo32(void* data, u32 length);

// ---- Configuration changes (command 41) --------------------------------------------------------
// The changes are counted under configChangeLock, and a waiter sleeps only while the count is the
// one it saw, so a change between its look and its sleep is not lost.
void MpSignalConfigChange(void);  // one change more; wakes every waiter
u64 MpConfigChangeCount(void);
// Returns once the count differs from seen, or at stop.
void MpWaitConfigChange(u64 seen);
// Stop: every waiter wakes and answers, and no later wait sleeps.
void MpEndConfigChangeWaits(void);

}  // namespace MP_NS
