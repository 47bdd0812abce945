// The active-passive multipath core: extension-wide state and the operations of its object
// model. Built once per fork (Mpm, Mpap) with the fork's "mp_fork_profile.h"; everything here
// lives in namespace MP_NS.
#pragma once

#include "mp_iocmd.h"
#include "mpm_records.h"
#include "torv_base_win.h"

namespace MP_NS {

#define MP_NAME(suffix) MP_PROFILE_NAME suffix
#define MP_VOL_COUNTER_LIMIT 0x7FFFFFFFull
#define MP_NO_PATH_INDEX MP_MAX_PATHS

// The extension's daemons, in the order they are created.
enum : u32 {
    MP_DAEMON_ASYNC_IO = 0,
    MP_DAEMON_RESUME_IO = 1,
    MP_DAEMON_PERIODIC = 2,
    MP_DAEMON_GENERAL_REQUEST = 3,
    MP_DAEMON_DISPATCH = 4,
    MP_DAEMON_TEST = 5,         // the shared test daemon of arrays that cannot have their own
    MP_DAEMON_COUNT = 6,
};

// A work item of the general-request daemon.
enum : u32 {
    MP_GR_SCAN_DEAD_VOLUMES = 1,
    MP_GR_CONFIG_VOLUME = 2,
    MP_GR_PERIODIC = 3,
    MP_GR_SP_CHECK = 4,
};
struct MpGeneralRequest {
    u32 code;
    u8 volId[MP_VOL_ID_SIZE];   // MP_GR_CONFIG_VOLUME
    MpDevice* path;             // MP_GR_SP_CHECK: the path whose SP hung, held
    TorvDaemonEntry entry;
};

struct MpExtensionState {
    MpArray* arrays;            // newest first
    MpVol* volumes;             // newest first
    MpVol* retired;             // idle volumes taken off the list whose callouts have not ended
    MpDevice* paths;            // newest first
    MpDevice* exported;         // volume-device records, newest first
    MpBus* buses;               // descending busInstance
    u64 volCounter;
    TorvLock MpLock;            // "mpmLock", rank 5: the lists above and the array counts
    MpRWSema gate;              // the extension-wide gate, lock "pMpmRWSema"
    TorvLock timeoutIdsLock;    // "TimeoutIdsLock", rank 3: the armed-timer list
    MpTimerLink* armed;         // the armed-timer list
    TorvDaemon daemons[MP_DAEMON_COUNT];
    u32 defaultPolicy;
    u32 reserveKey;
    DRIVER_OBJECT* driverObject;  // what the event lookup answers
    MpGeneralRequest* periodicRequest;  // the periodic callout's own work item, kept
    TorvCondVar configChangeCv;  // a configuration change for command 41
    TorvLock configChangeLock;  // a leaf: configChanges and configChangeStopping
    u64 configChanges;          // configuration changes since start
    u32 configChangeStopping;   // set at stop: command 41 sleeps no more
    MpExtMode mode;             // the settings of commands 12 and 13 without a field above
    i32 started;
    i32 stopping;               // no timer is armed any more; under TimeoutIdsLock
    MpTimerLink periodicTimer;
    TorvDaemonEntry periodicEntry;  // the periodic callout's place on its daemon
    u32 periodicRound;          // the periodic callout's walks, to visit each path once a walk
    u32 proactiveDeathOff;      // <Ext>DisableProactiveDeath
    i32 pseudoExport;           // export the volume device
    i32 nativeExport;           // export a device over each native path
    i32 deferExport;            // export the volume device only through a path to its owner
    i32 basicFailoverWarned;    // the Basic Failover configuration message was traced
    TorvQueue notDone;          // parked paging requests, oldest first; under mpmLock
    i32 pathsGoing;             // path removals under way: retries that wait let them in first
    TorvQueue goingWaiters;     // requests that stepped out for the removals; under mpmLock
};
extern MpExtensionState MpExt;

// Takes node off the singly linked list at *head (links in the member next); 1 when found.
template <typename T>
int MpUnlink(T** head, T* node) {
    for (T** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            return 1;
        }
    }
    return 0;
}

// ---- Object start and stop (the locks, the gate and the armed-timer list) ------------------
void MpObjectsStart(void);
// Unlinks and cancels every armed timer, then frees the locks and the gate.
void MpObjectsStop(void);
// Unlinks and cancels every armed timer; from then on none is armed, and a sleeping delay is
// woken.
void MpCancelTimers(void);

// ---- Configuration changes (commands 41 and 42) --------------------------------------------
// One change more, waking every waiter; the waits end for good at stop.
void MpSignalConfigChange(void);
void MpEndConfigChangeWaits(void);
// The settings of command 12 as the extension starts.
void MpExtModeDefaults(void);

// ---- Arrays ----------------------------------------------------------------------------------
// The array with that serial, referenced; created with its own test daemon when new. NULL
// without memory.
MpArray* MpArrayOpen(const u8 serial[MP_SERIAL_SIZE]);
// Drops a reference; the last frees the array (and its own daemon).
void MpArrayClose(MpArray* array);

// ---- Volumes, paths and buses --------------------------------------------------------------
// The volume of that LUN world-wide name, referenced; NULL when the counter is exhausted or
// without memory.
MpVol* MpVolOpen(const u8 volId[MP_VOL_ID_SIZE]);
// The volume of that id, not referenced; NULL when there is none.
MpVol* MpFindVol(const u8 volId[MP_VOL_ID_SIZE]);
// Drops a reference. At refs 0 the volume stays on the list, or, when the extension frees idle
// volumes, leaves it and is freed once its callouts have ended. Called with the global gate held
// as writer.
void MpVolClose(MpVol* vol);
// Takes the volume off the volume list (when it is there) and frees it.
void MpVolFree(MpVol* vol);
// One of the volume's own callouts (its queue-full wait, a resume) has ended; the end of the
// last one frees a volume that has left the list. Called with no lock held.
void MpVolCalloutDone(MpVol* vol);
// The 32 upper-case hexadecimal digits of a volume id.
void MpVolIdText(const u8 volId[MP_VOL_ID_SIZE], char out[MP_VOL_NAME_SIZE]);
MpDevice* MpFindPath(const UlkDeviceId* id);
// A new path record for the native id, not linked anywhere; NULL without memory.
MpDevice* MpDeviceCreate(const UlkDeviceId* id);
void MpDeviceFree(MpDevice* path);
MpBus* MpBusOpen(u32 busNumber, const MpBusPortKey* key);
void MpBusClose(MpBus* bus);
// Gives the path the lowest free index of the volume and links it, under the volume gate as
// writer; 0 done, nonzero when all 64 indexes are taken.
int MpVolAttachPath(MpVol* vol, MpDevice* path);
// Clears the path's index and unlinks it from its volume, under the volume gate as writer;
// the volume's only path going clears owner known.
void MpVolDetachPath(MpDevice* path);
#if MP_PROFILE_ARRAY_MODULES
// A path of the volume came, went or got its native device: the fork's view of the paths
// again. Volume lock held.
void MpForkPathsChanged(MpVol* vol);
#else
static inline void MpForkPathsChanged(MpVol*) {}
#endif

// ---- The armed-timer list and cancellable delays --------------------------------------------
// Arms a timer with its link on the list unless it is armed already: 1 armed; 0 when the base
// cannot arm it, -1 once stop has begun (the link is then off the list and not armed).
int MpTimerArm(MpTimerLink* link, u64 microseconds, TorvTimeoutFunc func, void* arg);
// Takes the link off the list; 1 when it was armed. Each timer callback calls it first.
int MpTimerUnlink(MpTimerLink* link);
// Takes the link off the list and cancels its timer: 1 when it was armed and its callback will
// not run.
int MpTimerCancel(MpTimerLink* link);
// Sleeps that many seconds on the base clock; at once once stop has begun.
void MpDelay(u32 seconds);
// MpDelay that ends early once *wake is nonzero and MpWakeDelays runs (or has run).
void MpDelayUnless(u32 seconds, const i32* wake);
// Wakes every sleeping delay at once.
void MpWakeDelays(void);
// 1 once stop has begun: no timer is armed, no delay sleeps, no request waits any more.
int MpStopping(void);

// ---- The extension's entries ------------------------------------------------------------------
extern ::TorvExtension TorvExtension;
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
// 0 started: the daemons, the locks, the gate and the periodic work item; 1 with nothing left.
int MpInit(void);
// Deletes every path and volume and frees what start made.
void MpFini(void);
// The path device over a claimed native path, or the native device without native export;
// NULL when the device is not this extension's.
TorvDev* MpmRecognize(TorvDev* native);
// NULL when the path is released (drained and deleted); else the device still in use.
TorvDev* MpUnrecognize(TorvDev* native);
#if MP_PROFILE_ARRAY_MODULES
// The fork's claim of a native device through its array modules: the path of the device, known
// or added, with the global gate held as writer; NULL with it released.
MpDevice* MpClaimPath(TorvDev* native, const UlkDeviceId* id);
// The fork's module list and excluded-device list at driver entry, and their release at stop.
void MpForkEntry(void);
void MpForkFini(void);
// The fork's command entry.
u32 MpapIocmd(u32 cmd, void* data, u32 length);
#endif
// The exported volume device of a kind-5 id of this extension, or NULL.
TorvDev* MpConfigDeviceId(UlkDeviceInfo* info);
// NULL when the volume device is destroyed; else the device still in use.
TorvDev* MpUnconfigDeviceId(UlkDeviceInfo* info);
// Unexports and frees a volume-device record and drops its volume reference; the device when
// it is still in use. Called with the global gate held as writer.
TorvDev* MpReleaseVolumeDevice(MpDevice* record);

// ---- Paths of volumes ------------------------------------------------------------------------
// Reads one VPD page (255 bytes asked) on the device, retrying on UNIT ATTENTION; 1 on success.
int MpInquiryVpd(TorvDev* device, u8 page, u8* buffer);
#if !MP_PROFILE_ARRAY_MODULES
// The trace name of an owner page's LUN state.
const char* MpLunStateName(u8 state);
// A new path of the volume of volId with its bus and array, linked everywhere; NULL (and every
// object as it was) when any of them cannot be had or the volume has 64 paths. Called with the
// global gate held as writer.
MpDevice* MpmAddPath(const UlkDeviceId* id, const u8 copy[MP_INQUIRY_SIZE], const u8 volId[MP_VOL_ID_SIZE]);
#endif
// A new path record of the native id with its volume (in *vol), bus and array opened, not yet
// attached to the volume; NULL with nothing left open when one of them cannot be had.
MpDevice* MpOpenPathObjects(const UlkDeviceId* id, const u8 volId[MP_VOL_ID_SIZE], const MpBusPortKey* key,
                            MpVol** vol);
// Closes what MpOpenPathObjects opened, for a path that was not attached.
void MpClosePathObjects(MpDevice* path, MpVol* vol);
// Unlinks the path and drops its volume, bus and array references. Called with the global gate
// held as writer.
void MpDeletePath(MpDevice* path);

}  // namespace MP_NS
