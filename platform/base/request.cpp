// Requests: the Tirp's frames, sending down (TorvDispatch), completion upward (TorvIodone, Done
// answers, the finish when Dispatch returns) and the checks that keep a request from being
// completed twice.
//
// Frame k belongs to the layer that holds the request at depth k; frame 0 is the sender's (the
// base for a host request, the creating extension for an internal one). TorvDispatch from frame k
// pushes frame k + 1 for the owner of an extension device, or carries the request to the target of
// a native device. When the layer below is done, the request comes back to frame k: a sender
// waiting in TorvDispatch resumes; otherwise frame k's Done runs on a completion thread and its
// answer 1 finishes frame k upward in turn, 0 leaves frame k holding it.
//
// A send is synchronous (the sender waits, no Done runs) when the sender's frame has no Done,
// when a synchronous sender waits further up (SyncSema is set), or when the request was made
// synchronous at creation. SyncSema is set for the length of the outermost synchronous send; the
// base never takes or puts it, so the layers may use it among themselves.
#include <cstring>
#include <optional>

#include "io_internal.h"

namespace {

constexpr u32 kRequestMagic = 0x50524954;  // "TIRP"
constexpr u32 kDeadMagic = 0x44414544;

const char* StateName(TorvIoFrameState state) {
    switch (state) {
    case TorvIoFrameState::Held: return "held";
    case TorvIoFrameState::SentSync: return "sent down synchronously";
    case TorvIoFrameState::SyncReturning: return "already completed to its waiting sender";
    case TorvIoFrameState::SentAsync: return "sent down";
    case TorvIoFrameState::DonePending: return "already completed (its Done is queued)";
    case TorvIoFrameState::DoneRunning: return "in its Done";
    case TorvIoFrameState::Completed: return "already completed";
    }
    return "in an unknown state";
}

// Records of finished requests, kept by the thread that let them go for its next request: the
// record with its mutex and its frames' private areas, instead of an allocation per request.
// Under AddressSanitizer every record is freed, so that a late use of one is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kCachedRecords = 0;
#else
constexpr size_t kCachedRecords = 8;
#endif

void DeleteRecord(TorvIoRequest* request) {
    if (request->SyncSemaReady) {
        TorvFreeSema(&request->SyncSemaStorage);
    }
    delete request;
}

struct RecordCache {
    TorvIoRequest* Records[kCachedRecords + 1];
    size_t Count = 0;
    ~RecordCache() {
        while (Count > 0) {
            DeleteRecord(Records[--Count]);
        }
    }
};
thread_local RecordCache tRecords;

// A record as new: everything of the last request cleared, the private areas kept. The synthetic
// SRB and sense buffer only an internal SCSI request uses are cleared when one is built.
void ClearRecord(TorvIoRequest* request) {
    request->T = Tirp{};
    request->Irp = nullptr;
    request->OwnsIrp = false;
    request->HostOwned = false;
    request->ForceSync = false;
    request->Finished = false;
    request->Destroyed = false;
    request->Refs = 0;
    for (u32 i = 0; i < TIRP_MAX_FRAMES; i++) {
        request->InDispatch[i] = false;
        request->SentAsyncInDispatch[i] = false;
        request->SyncWaiter[i] = nullptr;
    }
    request->PassThroughSaved = false;
    request->PassThroughSenseLength = 0;
    request->PassThroughDataLength = 0;
    request->HostDone = nullptr;
    request->HostContext = nullptr;
}

TorvIoRequest* TakeRecord(void) {
    if (tRecords.Count == 0) {
        return new TorvIoRequest();
    }
    TorvIoRequest* request = tRecords.Records[--tRecords.Count];
    ClearRecord(request);
    return request;
}

// A cached record keeps its synchronous senders' semaphore, made as new.
void FreeRequest(TorvIoRequest* request) {
    if (request->OwnsIrp) {
        IoFreeIrp(request->Irp);
    }
    request->Magic = kDeadMagic;
    if (tRecords.Count < kCachedRecords) {
        if (request->SyncSemaReady) {
            TorvResetSema(&request->SyncSemaStorage, 0);
        }
        tRecords.Records[tRecords.Count++] = request;
    } else {
        DeleteRecord(request);
    }
}

// With the request's mutex held: the frame for device's owner at depth frame, zeroed private area.
void PushFrameLocked(TorvIoRequest* request, u32 frame, TorvIoDevice* device) {
    if (frame >= TIRP_MAX_FRAMES) {
        TorvBaseAbort("TorvDispatch: request %p is more than %d layers deep", static_cast<void*>(&request->T),
                      TIRP_MAX_FRAMES);
    }
    u64 size = device->Dev.Owner->TirpPrivateSize;
    if (size > request->PrivateSize[frame]) {
        request->Private[frame].reset(new u8[size]);
        request->PrivateSize[frame] = size;
    }
    if (size > 0) {
        std::memset(request->Private[frame].get(), 0, size);
    }
    request->T.Frames[frame] = TirpExtFrame{nullptr, &device->Dev, size > 0 ? request->Private[frame].get() : nullptr};
    request->State[frame] = TorvIoFrameState::Held;
    request->Generation[frame]++;
    request->InDispatch[frame] = true;
    request->SentAsyncInDispatch[frame] = false;
    request->SyncWaiter[frame] = nullptr;
    request->T.CurrentFrame = frame;
    request->T.FrameCount = frame + 1;
}

// With the request's mutex held: frame is finished; the device it arrived on lets it go.
void PopFrameLocked(TorvIoRequest* request, u32 frame) {
    TorvIoLeaveDeviceLocked(request, TorvIoDeviceOf(request->T.Frames[frame].Device, "TorvIodone"));
    request->T.Frames[frame] = TirpExtFrame{nullptr, nullptr, nullptr};
    request->T.CurrentFrame = frame - 1;
    request->T.FrameCount = frame;
}

// The Tirp's own status fields follow the IRP, which the layers may also write directly.
void MirrorIrpStatusLocked(TorvIoRequest* request) {
    if (request->Irp != nullptr) {
        request->T.Status = request->Irp->IoStatus.Status;
        request->T.Information = request->Irp->IoStatus.Information;
    }
}

struct DoneJob {
    TorvIoRequest* Request;
    u32 Frame;
    u32 Generation;
};

// The Done of the frame above, made due by the finish of a Done that answered 1: the same
// completion thread runs it next instead of posting it again.
thread_local bool tTakesNextDone = false;
thread_local bool tHasNextDone = false;
thread_local DoneJob tNextDone;

// Runs one frame's Done; answers whether it left the next one to run (tNextDone).
bool RunOneDone(DoneJob job) {
    TorvIoRequest* request = job.Request;
    Tirp* t = &request->T;
    int (*done)(Tirp*);
    {
        std::lock_guard<std::mutex> guard(request->Mutex);
        if (request->Generation[job.Frame] != job.Generation ||
            request->State[job.Frame] != TorvIoFrameState::DonePending) {
            TorvBaseAbort("request %p: completion of frame %u found it %s", static_cast<void*>(t), job.Frame,
                          StateName(request->State[job.Frame]));
        }
        request->State[job.Frame] = TorvIoFrameState::DoneRunning;
        done = t->Frames[job.Frame].Done;
    }
    // A Done cleared after the send leaves nothing to keep the request: it is finished upward.
    int answer = done != nullptr ? done(t) : 1;
    std::unique_lock<std::mutex> lock(request->Mutex);
    if (!request->Destroyed) {
        TorvIoFrameState state = request->State[job.Frame];
        bool same = request->Generation[job.Frame] == job.Generation;
        if (same && (state == TorvIoFrameState::DoneRunning || state == TorvIoFrameState::Held)) {
            if (answer == 1) {
                tTakesNextDone = true;
                TorvIoCompleteFrameLocked(request, job.Frame);
                tTakesNextDone = false;
            } else {
                request->State[job.Frame] = TorvIoFrameState::Held;
            }
        } else if (answer == 1) {
            TorvBaseAbort("request %p: Done of frame %u answered 1 for a request it had already completed "
                          "or sent down again",
                          static_cast<void*>(t), job.Frame);
        }
    }
    if (!TorvIoRequestReleaseLocked(request)) {
        lock.unlock();
    } else {
        lock.release();
    }
    return tHasNextDone;
}

void RunDone(void* arg) {
    DoneJob job = *static_cast<DoneJob*>(arg);
    delete static_cast<DoneJob*>(arg);
    while (RunOneDone(job)) {
        job = tNextDone;
        tHasNextDone = false;
    }
}

// Calls the owner's Dispatch for the frame just pushed. Returns with the request's mutex held,
// having finished a request whose outcome that Dispatch set without sending it down
// asynchronously and without finishing it itself.
void CallDispatch(TorvIoRequest* request, TorvIoDevice* device, u32 frame, u32 generation,
                  std::unique_lock<std::mutex>& lock) {
    Tirp* t = &request->T;
    TorvExtension* owner = device->Dev.Owner;
    if (owner->Dispatch != nullptr) {
        owner->Dispatch(&device->Dev, t);
        lock.lock();
    } else {
        lock.lock();
        TorvIoSetOutcomeLocked(request, STATUS_INVALID_DEVICE_REQUEST, 0, SRB_STATUS_INVALID_REQUEST);
    }
    if (request->Generation[frame] != generation) {
        return;  // finished and sent again meanwhile: that send's own Dispatch decides
    }
    request->InDispatch[frame] = false;
    if (request->State[frame] == TorvIoFrameState::Held && t->OutcomeSet && !request->SentAsyncInDispatch[frame]) {
        TorvIoCompleteFrameLocked(request, frame);
    }
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------------
TorvIoRequest* TorvIoRequestOf(Tirp* request, const char* operation) {
    if (request == nullptr) {
        TorvBaseAbort("%s: NULL request", operation);
    }
    TorvIoRequest* record = static_cast<TorvIoRequest*>(request->BasePrivate);
    if (record == nullptr || &record->T != request || record->Magic != kRequestMagic) {
        TorvBaseAbort("%s: %p is not a request of the base", operation, static_cast<void*>(request));
    }
    return record;
}

TorvIoRequest* TorvIoRequestNew(u32 kind, IRP* irp, bool ownsIrp, bool hostOwned) {
    TorvIoRequest* request = TakeRecord();
    request->T.Kind = kind;
    request->T.HostRequest = irp;
    request->T.Status = STATUS_PENDING;
    request->T.FrameCount = 1;
    request->T.BasePrivate = request;
    request->Magic = kRequestMagic;
    request->Irp = irp;
    request->OwnsIrp = ownsIrp;
    request->HostOwned = hostOwned;
    request->State[0] = TorvIoFrameState::Held;
    for (u32 i = 1; i < TIRP_MAX_FRAMES; i++) {
        request->State[i] = TorvIoFrameState::Completed;
    }
    return request;
}

bool TorvIoRequestReleaseLocked(TorvIoRequest* request) {
    if (request->Refs == 0) {
        TorvBaseAbort("request %p: hold count went below zero", static_cast<void*>(&request->T));
    }
    request->Refs--;
    if (request->Refs > 0 || !(request->Destroyed || (request->HostOwned && request->Finished))) {
        return false;
    }
    request->Mutex.unlock();
    FreeRequest(request);
    return true;
}

void TorvIoRequestRelease(TorvIoRequest* request) {
    request->Mutex.lock();
    if (!TorvIoRequestReleaseLocked(request)) {
        request->Mutex.unlock();
    }
}

// ---- Completion --------------------------------------------------------------------------------
void TorvIoDeliverLocked(TorvIoRequest* request, u32 frame) {
    MirrorIrpStatusLocked(request);
    switch (request->State[frame]) {
    case TorvIoFrameState::SentSync:
        request->State[frame] = TorvIoFrameState::SyncReturning;
        TorvWaiterWake(nullptr, request->SyncWaiter[frame], false);
        return;
    case TorvIoFrameState::SentAsync: {
        request->State[frame] = TorvIoFrameState::DonePending;
        request->Refs++;
        DoneJob job{request, frame, request->Generation[frame]};
        if (tTakesNextDone && !tHasNextDone) {
            tNextDone = job;
            tHasNextDone = true;
            return;
        }
        TorvIoPostCompletion(RunDone, new DoneJob(job));
        return;
    }
    default:
        TorvBaseAbort("request %p completed twice: frame %u is %s", static_cast<void*>(&request->T), frame,
                      StateName(request->State[frame]));
    }
}

void TorvIoCompleteFrameLocked(TorvIoRequest* request, u32 frame) {
    TorvIoFrameState state = request->State[frame];
    if (state == TorvIoFrameState::SentSync || state == TorvIoFrameState::SentAsync) {
        TorvBaseAbort("request %p completed while it is sent down from frame %u", static_cast<void*>(&request->T),
                      frame);
    }
    if (request->Finished || (state != TorvIoFrameState::Held && state != TorvIoFrameState::DoneRunning)) {
        TorvBaseAbort("request %p completed twice: frame %u is %s", static_cast<void*>(&request->T), frame,
                      request->Finished ? "already finished" : StateName(state));
    }
    request->State[frame] = TorvIoFrameState::Completed;
    if (frame == 0) {
        // Nothing above: the IRP is its sender's again and is not touched any more.
        request->Finished = true;
        return;
    }
    PopFrameLocked(request, frame);
    TorvIoDeliverLocked(request, frame - 1);  // which mirrors the IRP's status
}

void TorvIodone(Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvIodone");
    std::lock_guard<std::mutex> guard(request->Mutex);
    TorvIoCompleteFrameLocked(request, t->CurrentFrame);
}

// ---- Arrival on a device ----------------------------------------------------------------------
// The request holds the device record from its arrival until the device is done with it.
// The request holds the device record from its arrival until it leaves (TorvIoDeviceLeft). A
// device reachable for a send is held by its list or by the device over it: a hold count of 0
// means it was let go by everything.
static void ArriveOnDevice(TorvIoDevice* device, bool arrivalCounted) {
    if (device->Refs.load(std::memory_order_relaxed) == 0) {
        TorvBaseAbort("TorvDispatch: device %p was destroyed", static_cast<void*>(&device->Dev));
    }
    if (!arrivalCounted) {
        TorvIoMySlot(device).Open.fetch_add(1);
    }
    // A request counts once on an id: on the lowest of the devices that share it.
    if (device->Dev.Lower == nullptr || device->Dev.Lower->DeviceInfo != device->Dev.DeviceInfo) {
        __atomic_add_fetch(&device->Dev.DeviceInfo->UserDevInfo->Counter, 1, __ATOMIC_RELAXED);
    }
}

void TorvIoLeaveDeviceLocked(TorvIoRequest* request, TorvIoDevice* device) {
    if (TorvIoIsUsageNotification(request->Irp) && TorvIoSucceededLocked(request)) {
        std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
        TorvIoNoteUsageLocked(device, request->Irp);
    }
    TorvIoDeviceLeft(device);
}

// ---- Sending down ------------------------------------------------------------------------------
// The waiters of a thread's synchronous sends, one per level of nested dispatch: a sender's
// wait is over (it left the level) before the level is used again, so its record is reused
// rather than made and destroyed per send.
namespace {
constexpr u32 kCachedWaiterLevels = 16;

struct WaiterStack {
    TorvWaiter Levels[kCachedWaiterLevels];
    u32 Depth = 0;
};
thread_local WaiterStack tWaiters;

class SendWaiter {
public:
    SendWaiter() : level_(tWaiters.Depth++) {
        if (level_ < kCachedWaiterLevels) {
            waiter_ = &tWaiters.Levels[level_];
            waiter_->Next = nullptr;
            waiter_->Prev = nullptr;
            waiter_->Woken = false;
            waiter_->TimedOut = false;
            waiter_->Counted = false;
            waiter_->Listed = false;
            waiter_->Blocked = false;
        } else {
            waiter_ = &own_.emplace();
        }
    }
    ~SendWaiter() { tWaiters.Depth--; }
    SendWaiter(const SendWaiter&) = delete;
    SendWaiter& operator=(const SendWaiter&) = delete;
    TorvWaiter* get() { return waiter_; }

private:
    u32 level_;
    TorvWaiter* waiter_;
    std::optional<TorvWaiter> own_;  // deeper than the cached levels
};
}  // namespace

void TorvIoDispatchHeld(TorvIoRequest* request, TorvIoDevice* device, bool arrivalCounted,
                        std::unique_lock<std::mutex>& lock) {
    Tirp* t = &request->T;
    SendWaiter sendWaiter;
    TorvWaiter* waiter = sendWaiter.get();
    u32 frame;
    bool sync;
    bool setSema;
    u32 generation = 0;
    lock.lock();
    frame = t->CurrentFrame;
    TorvIoFrameState state = request->State[frame];
    if (request->Finished || request->Destroyed ||
        (state != TorvIoFrameState::Held && state != TorvIoFrameState::DoneRunning)) {
        TorvBaseAbort("TorvDispatch: request %p is %s at frame %u", static_cast<void*>(t),
                      request->Finished ? "finished" : StateName(state), frame);
    }
    TorvIoResetOutcomeLocked(request);
    sync = t->Frames[frame].Done == nullptr || t->SyncSema != nullptr || request->ForceSync;
    setSema = sync && t->SyncSema == nullptr;
    if (setSema) {
        if (!request->SyncSemaReady) {
            TorvInitializeSema(&request->SyncSemaStorage, "TirpSyncSema", 0);
            request->SyncSemaReady = true;
        }
        t->SyncSema = &request->SyncSemaStorage;
    }
    if (sync) {
        request->State[frame] = TorvIoFrameState::SentSync;
        request->SyncWaiter[frame] = waiter;
    } else {
        request->State[frame] = TorvIoFrameState::SentAsync;
        if (request->InDispatch[frame]) {
            request->SentAsyncInDispatch[frame] = true;
        }
    }
    request->Refs++;
    if (!device->Native) {
        PushFrameLocked(request, frame + 1, device);
        generation = request->Generation[frame + 1];
    }
    lock.unlock();
    ArriveOnDevice(device, arrivalCounted);
    if (!device->Native) {
        CallDispatch(request, device, frame + 1, generation, lock);
    } else {
        TorvIoNativeStart(device, request, frame, lock);
    }
    if (sync) {
        TorvWaiterBlock(lock, waiter, nullptr);
        request->State[frame] = TorvIoFrameState::Held;
        request->SyncWaiter[frame] = nullptr;
        if (setSema) {
            t->SyncSema = nullptr;
        }
    }
}

void TorvIoDispatch(TorvIoRequest* request, TorvIoDevice* device, bool arrivalCounted) {
    std::unique_lock<std::mutex> lock(request->Mutex, std::defer_lock);
    TorvIoDispatchHeld(request, device, arrivalCounted, lock);
    if (!TorvIoRequestReleaseLocked(request)) {
        lock.unlock();
    } else {
        lock.release();
    }
}

void TorvDispatch(TorvDev* device, Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "TorvDispatch");
    TorvIoDispatch(request, TorvIoDeviceOf(device, "TorvDispatch"), false);
}
