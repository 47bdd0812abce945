// What the request and device half of the base shares among its files: the records behind a
// TorvDev, a UlkDeviceInfo and a Tirp, the worker threads, and the steps one file asks of
// another. Nothing outside platform/base includes this header.
//
// Lock order: a request's mutex, then the device registry's mutex, then a work queue's. No
// extension callback and no target command runs with any of them held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_core.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_target.h"

// ---- Workers -----------------------------------------------------------------------------------
typedef void (*TorvIoWork)(void* arg);
// Runs work on a completion thread. Work may block: a thread is added while all are busy.
void TorvIoPostCompletion(TorvIoWork work, void* arg);
// Runs work on the one PnP thread, in posting order (device offers and removals).
void TorvIoPostPnp(TorvIoWork work, void* arg);
void TorvIoStopWorkers(void);
// Returns once the PnP work posted before the call has run. Never call it on the PnP thread.
void TorvIoWaitPnp(void);

// ---- Device registry ---------------------------------------------------------------------------
struct TorvIoDevice;

// A lock for a few instructions, never held across anything that blocks: its holders spin
// briefly instead of sleeping, so senders that meet on it are not put to sleep and woken.
class TorvIoSpinGate {
public:
    void lock() {
        while (mHeld.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; mHeld.load(std::memory_order_relaxed); spins++) {
                if (spins >= 64) {
                    std::this_thread::yield();  // the holder was preempted: let it run
                }
            }
        }
    }
    void unlock() { mHeld.store(false, std::memory_order_release); }

private:
    std::atomic<bool> mHeld{false};
};

// The record behind a UlkDeviceInfo, with its user-visible record.
struct TorvIoInfo {
    UlkDeviceInfo Info;
    TorvUserDevInfo User;
    u32 Magic;
    u32 Refs;               // opens, devices using it, and a native device's own hold
    TorvIoDevice* Native;   // the native device of a kind-1 id; NULL otherwise
    u64 ConfiguringThread;  // the thread inside the owner's ConfigDeviceId, 0 when none
    TorvWaiterList ConfigWaiters;
};

struct TorvIoNativeCommand;

// The record behind a TorvDev.
// What the requests on a device count, in slots that the senders' threads spread over, so that
// senders to one device do not all change one word; a reader sums the slots. A request may
// arrive counted in one slot and leave from another: only the sum means anything.
#define TORV_IO_DEVICE_SLOTS 16
struct alignas(64) TorvIoDeviceSlot {
    std::atomic<i32> Open{0};       // arrivals minus leaves
    std::atomic<i32> Executing{0};  // target commands begun minus ended (one thread each)
    TorvIoSpinGate Gate;            // a host arrival counted in this slot (TorvIoDeviceGate)
};

// A request's arrival and leave take no registry mutex: they change only the device's slots.
// The holds (Refs) and every change of the flags still happen under the registry's mutex, and a
// device whose last hold went keeps its record alive until its open requests have left.
struct TorvIoDevice {
    TorvDev Dev;
    u32 Magic;
    std::atomic<u32> Refs;  // the list's hold, devices created over it, queued PnP work
    bool Native;
    bool Listed;       // still in the registry's device list
    bool Retired;      // let go by everything; kept (without id or lower) until the base stops
    bool Exported;
    // Native: removal has begun; no command reaches the target any more. Set under the registry
    // mutex; a command's start reads it after counting itself in Executing.
    std::atomic<bool> Removing;
    TorvExtension* Claimer;
    TorvDev* Upper;    // what the claimer's Recognize answered
    // A host request's admission: whether the device takes host requests (Listed, Exported,
    // Removing) and its count among the open requests are seen together under the gate of the
    // sender's slot, so that host senders neither meet on the registry's mutex nor on one word of
    // the device. The flags change with the registry's mutex and every slot's gate held
    // (TorvIoDeviceGate), in that order.
    TorvIoDeviceSlot Slots[TORV_IO_DEVICE_SLOTS];
    u32 StartCount;
    // The thread offering the device or calling its claimer's Unrecognize, 0 when none: one
    // such call at a time.
    u64 ClaimerThread;
    TorvWaiterList ClaimerWaiters;
    std::vector<void*> Groups;
    // Native devices only.
    u32 Bus;
    u64 Target;
    u64 Lun;
    const TorvTargetOps* Ops;
    void* Context;
    TorvWaiterList ExecutingWaiters;
};

// A native device the base took out itself (the base's remove command): what attaching it again
// needs. The device record is the old one, kept so that the host's removal can forget the entry.
struct TorvIoTakenNative {
    TorvIoDevice* Device;
    u32 Bus;
    u64 Target;
    u64 Lun;
    const TorvTargetOps* Ops;
    void* Context;
    std::string Name;
};

struct TorvIoRegistry {
    std::mutex Mutex;
    std::vector<TorvIoDevice*> Devices;  // live devices in creation order
    // Devices let go by everything. Their records stay until the base stops, so that a pointer
    // a host took from the list before the device left answers "gone" instead of pointing at
    // freed memory, and a layer that sends to a destroyed device is caught.
    std::vector<TorvIoDevice*> Retired;
    std::vector<TorvIoInfo*> Infos;
    std::vector<TorvIoTakenNative> Taken;
    u32 NextUserDev = 1;
    // Native commands whose answer is due later on the base clock, by the id their timer carries.
    std::map<u64, TorvIoNativeCommand*> PendingCommands;
    u64 NextCommandId = 1;
};
TorvIoRegistry& TorvIoTheRegistry(void);

// The records of a device and a device info; abort on anything the base did not make.
TorvIoDevice* TorvIoDeviceOf(TorvDev* device, const char* operation);
TorvIoInfo* TorvIoInfoOf(UlkDeviceInfo* info, const char* operation);
// With the registry's mutex held: drops one hold, freeing the record at the last.
void TorvIoDeviceReleaseLocked(TorvIoDevice* device);
// The calling thread's slot index, chosen at its first request: a constant initial value spares
// every access the check that a thread-local with a dynamic initializer costs.
#define TORV_IO_NO_SLOT (~0u)
extern constinit thread_local u32 tTorvIoSlot;
u32 TorvIoChooseSlot(void);
// The calling thread's slot of a device.
inline TorvIoDeviceSlot& TorvIoMySlot(TorvIoDevice* device) {
    u32 slot = tTorvIoSlot;
    if (slot == TORV_IO_NO_SLOT) [[unlikely]] {
        slot = TorvIoChooseSlot();
    }
    return device->Slots[slot];
}
// Every slot's gate of a device, held for a change of the flags a host admission reads.
class TorvIoDeviceGate {
public:
    explicit TorvIoDeviceGate(TorvIoDevice* device);
    ~TorvIoDeviceGate();
    TorvIoDeviceGate(const TorvIoDeviceGate&) = delete;
    TorvIoDeviceGate& operator=(const TorvIoDeviceGate&) = delete;

private:
    TorvIoDevice* mDevice;
};
// Requests that arrived on the device and are unfinished (the sum of the slots, never below 0).
u32 TorvIoOpenRequests(const TorvIoDevice* device);
// Target commands in progress on the device on sender threads.
u32 TorvIoExecuting(const TorvIoDevice* device);
// A request that arrived on the device has left it: the device's record is let go when that
// was the last thing holding it.
void TorvIoDeviceLeft(TorvIoDevice* device);
void TorvIoInfoReleaseLocked(TorvIoInfo* info);
// With the registry's mutex held: a new device record over info (holds on info and lower).
TorvIoDevice* TorvIoDeviceNewLocked(TorvIoInfo* info, TorvExtension* owner, TorvIoDevice* lower, bool native);
// With the registry's mutex held: a new info for id with its user-visible record.
TorvIoInfo* TorvIoInfoNewLocked(const UlkDeviceId* id, const char* name);
// With the registry's mutex held: whether the device takes requests from a host, by its flags.
// Changed only with the device's gate held too.
bool TorvIoTakesHostRequestsLocked(const TorvIoDevice* device);
// With the registry's mutex held: takes the device out of the list (and drops the list's hold).
void TorvIoUnlistLocked(TorvIoRegistry& registry, TorvIoDevice* device);
// Queues the offer of a device to the extensions registered after from (all when from is NULL).
void TorvIoQueueOffer(TorvIoDevice* device, TorvExtension* from);
void TorvIoForgetGroupsLocked(TorvIoDevice* device);
// With the registry's mutex held: the native devices in the groups the device is in, once each.
std::vector<TorvIoDevice*> TorvIoGroupedNativesLocked(TorvIoDevice* device);
// With the registry's mutex held: the info of exactly that id, NULL when none.
TorvIoInfo* TorvIoFindInfoLocked(const UlkDeviceId* id);

// ---- The base's own device commands --------------------------------------------------------------
// Takes a native device out at once, when nothing uses it: no request open on it, and its
// claimer's Unrecognize lets it go. 0 taken out (kept in Taken); 1 in use; -1 not an attached
// native device (or its PnP removal runs).
// Calls the device's claimer's Unrecognize: NULL when no claim is left (the claimer let go, or
// there was none), else the device it answered (refused). A claimer whose stop has begun refuses.
// An offer or another call for the same device on another thread ends first.
TorvDev* TorvIoTakeBackClaim(TorvIoDevice* device);
int TorvIoTakeNative(TorvIoDevice* device);
// Attaches again the native device the base took out at that nexus and waits until it was offered.
// The new device; NULL when the base took out none there.
TorvDev* TorvIoReattachNative(u32 bus, u64 target, u64 lun);
// Offers an attached native device that nobody claims to that one extension, and waits until the
// offer ran.
void TorvIoOfferNativeTo(TorvIoDevice* device, TorvExtension* extension);
void TorvIoResetDevices(void);

// ---- Requests ----------------------------------------------------------------------------------
enum class TorvIoFrameState : u8 {
    Held,           // the layer of this frame holds the request
    SentSync,       // sent down by a sender that waits in TorvDispatch
    SyncReturning,  // completed to a waiting sender that has not resumed yet
    SentAsync,      // sent down; the frame's Done runs at completion
    DonePending,    // completed; Done is queued on a completion thread
    DoneRunning,
    Completed,      // finished upward; the frame is gone
};

struct TorvIoRequest {
    Tirp T;
    u32 Magic;
    std::mutex Mutex;
    IRP* Irp;       // the host request, or the synthetic IRP of an internal request
    bool OwnsIrp;
    bool HostOwned; // freed by the base once finished
    bool ForceSync; // an internal request made synchronous at creation
    bool Finished;
    bool Destroyed;
    u32 Refs;       // calls and queued work that still look at the record
    TorvIoFrameState State[TIRP_MAX_FRAMES];
    u32 Generation[TIRP_MAX_FRAMES];
    bool InDispatch[TIRP_MAX_FRAMES];
    bool SentAsyncInDispatch[TIRP_MAX_FRAMES];
    TorvWaiter* SyncWaiter[TIRP_MAX_FRAMES];
    std::unique_ptr<u8[]> Private[TIRP_MAX_FRAMES];
    u64 PrivateSize[TIRP_MAX_FRAMES];
    TorvSema SyncSemaStorage;
    bool SyncSemaReady;
    // A pass-through's lengths as sent, restored when its outcome is reset.
    bool PassThroughSaved;
    UCHAR PassThroughSenseLength;
    ULONG PassThroughDataLength;
    // The synthetic SRB and sense buffer of an internal SCSI request.
    SCSI_REQUEST_BLOCK Srb;
    u8 Sense[TORV_TARGET_SENSE_SIZE];
    // A host request's completion.
    TorvHostDoneFunc HostDone;
    void* HostContext;
};

TorvIoRequest* TorvIoRequestOf(Tirp* request, const char* operation);
// A request record with its Tirp: kind, IRP, frame 0 held by its sender.
TorvIoRequest* TorvIoRequestNew(u32 kind, IRP* irp, bool ownsIrp, bool hostOwned);
// Sends from the holding frame to device; arrivalCounted when the caller already counted the
// request as open on the device.
void TorvIoDispatch(TorvIoRequest* request, TorvIoDevice* device, bool arrivalCounted);
// The same, returning with the request's mutex held by lock (made over it, not locked) and the
// send's own hold still on the record: the caller drops it (TorvIoRequestReleaseLocked).
void TorvIoDispatchHeld(TorvIoRequest* request, TorvIoDevice* device, bool arrivalCounted,
                        std::unique_lock<std::mutex>& lock);
// With the request's mutex held: device is done with the request that arrived on it.
void TorvIoLeaveDeviceLocked(TorvIoRequest* request, TorvIoDevice* device);
// With the request's mutex held: the layer of the current frame finishes the request upward.
void TorvIoCompleteFrameLocked(TorvIoRequest* request, u32 frame);
// With the request's mutex held: the layer below frame (or the target) is done with the request.
void TorvIoDeliverLocked(TorvIoRequest* request, u32 frame);
// With the request's mutex held: drops a hold, freeing a finished or destroyed record at the last.
// Answers true when the record is gone (the caller must not unlock it).
bool TorvIoRequestReleaseLocked(TorvIoRequest* request);
void TorvIoRequestRelease(TorvIoRequest* request);

// ---- Outcomes ----------------------------------------------------------------------------------
// The current stack location of an IRP, NULL when it has none. Inline: every layer's send and
// completion asks for it several times.
inline IO_STACK_LOCATION* TorvIoCurrentLocation(IRP* irp) {
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) {
        return nullptr;
    }
    return IoGetCurrentIrpStackLocation(irp);
}
// The SRB of a stack location, NULL when it is not a SCSI request or there is no location.
inline SCSI_REQUEST_BLOCK* TorvIoSrbAt(IO_STACK_LOCATION* location) {
    return location != nullptr && location->MajorFunction == IRP_MJ_SCSI ? location->Parameters.Scsi.Srb : nullptr;
}
inline SCSI_REQUEST_BLOCK* TorvIoCurrentSrb(IRP* irp) { return TorvIoSrbAt(TorvIoCurrentLocation(irp)); }
// The pass-through record (either 64-bit form; both share the fields up to the CDB) of a valid
// IOCTL_SCSI_PASS_THROUGH(_DIRECT) request, NULL otherwise; *direct tells which.
SCSI_PASS_THROUGH* TorvIoCurrentPassThrough(IRP* irp, bool* direct);
// Where a pass-through's sense goes and how many bytes fit, 0 when the area lies outside the buffer.
u8* TorvIoPassThroughSense(IRP* irp, SCSI_PASS_THROUGH* passThrough, u32* room);

// How one SCSI command ended, as a target or an internal request reports it.
struct TorvIoScsiEnd {
    u32 CmdStatus;
    u8 ScsiStatus;
    u32 BytesTransferred;
    const u8* Sense;
    u32 SenseLength;
};
// With the request's mutex held: the request's outcome is that command's end.
void TorvIoSetScsiOutcomeLocked(TorvIoRequest* request, const TorvIoScsiEnd* end);
// With the request's mutex held: the outcome is this status (and SRB status when the request has
// an SRB and srbStatus is not SRB_STATUS_PENDING).
void TorvIoSetOutcomeLocked(TorvIoRequest* request, NTSTATUS status, ULONG_PTR information, UCHAR srbStatus);
// With the request's mutex held: clears the outcome before the request is sent again.
void TorvIoResetOutcomeLocked(TorvIoRequest* request);
bool TorvIoSucceededLocked(TorvIoRequest* request);
// The request's status: the IRP's when it has one.
NTSTATUS TorvIoOutcomeStatus(const TorvIoRequest* request);

// ---- Native devices ----------------------------------------------------------------------------
// Carries the request held at frame to the target behind a native device. Called with lock (over
// the request's mutex) not held; returns with it held, the answer of a command the target gave at
// once already delivered.
void TorvIoNativeStart(TorvIoDevice* device, TorvIoRequest* request, u32 frame, std::unique_lock<std::mutex>& lock);
// Ends every command of a native device that waits for a later answer, as not sent, after the
// commands in progress on sender threads have returned. The target is not called again.
void TorvIoNativeCut(TorvIoDevice* device);
// Drops every command waiting for a later answer, without ending it (the base is stopping).
void TorvIoNativeForgetPending(void);
// The request is a device-usage notification (of any type). Asked at every leave of a device.
inline bool TorvIoIsUsageNotification(IRP* irp) {
    IO_STACK_LOCATION* location = TorvIoCurrentLocation(irp);
    return location != nullptr && location->MajorFunction == IRP_MJ_PNP &&
           location->MinorFunction == IRP_MN_DEVICE_USAGE_NOTIFICATION;
}
// With the registry's mutex held: counts a device-usage notification that succeeded on device.
void TorvIoNoteUsageLocked(TorvIoDevice* device, IRP* irp);
