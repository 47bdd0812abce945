// The device stack: device records, creation and destruction, export and unexport, the offers of
// new devices to the extensions, native devices' arrival and PnP removal, start and stop, and the
// device list a host reads.
//
// Offers: a native device goes to the registered extensions in registration order until one's
// Recognize claims it (answers a device); an exported device goes to the extensions registered
// after its creator, never to the creator. Offers and removals are PnP work, run in order on the
// PnP thread, never inside the call that caused them, so that no extension is re-entered while it
// holds its own locks or semaphores. Once the extensions' stop has begun nothing is offered, and
// a claim goes back only while its claimer's stop has not begun.
#include <cstdio>
#include <cstring>
#include <vector>

#include "io_internal.h"

namespace {

constexpr u32 kDeviceMagic = 0x44565244;  // "DRVD"
constexpr u64 kUsPerSecond = 1000000;

// The device being offered on this thread: a device created over the same id during its
// Recognize is created over it.
thread_local TorvIoDevice* tOffered = nullptr;

void WakeAll(TorvWaiterList* list) {
    while (list->Head != nullptr) {
        TorvWaiterWake(list, list->Head, false);
    }
}

}  // namespace

void TorvIoUnlistLocked(TorvIoRegistry& registry, TorvIoDevice* device) {
    for (auto entry = registry.Devices.begin(); entry != registry.Devices.end(); ++entry) {
        if (*entry == device) {
            registry.Devices.erase(entry);
            break;
        }
    }
    {
        TorvIoDeviceGate gate(device);
        device->Listed = false;
    }
    // An id answers no destroyed device, even while an offer still holds the record.
    UlkDeviceInfo* info = device->Dev.DeviceInfo;
    if (info != nullptr && info->Device == &device->Dev) {
        info->Device = nullptr;
    }
    TorvIoForgetGroupsLocked(device);
    TorvIoDeviceReleaseLocked(device);
}

namespace {

// ---- Offers ------------------------------------------------------------------------------------
void RunOffer(void* arg);

struct OfferJob {
    TorvIoDevice* Device;
    u32 FirstExtension;
    u32 EndExtension;  // one past the last extension asked
};

void QueueOfferJob(TorvIoDevice* device, u32 first, u32 end) {
    {
        std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
        device->Refs++;
    }
    TorvIoPostPnp(RunOffer, new OfferJob{device, first, end});
}

void RunOffer(void* arg) {
    OfferJob job = *static_cast<OfferJob*>(arg);
    delete static_cast<OfferJob*>(arg);
    TorvIoDevice* device = job.Device;
    TorvIoRegistry& registry = TorvIoTheRegistry();
    bool closed = TorvBaseOffersClosed();
    {
        std::lock_guard<std::mutex> guard(registry.Mutex);
        bool offerable = TorvIoTakesHostRequestsLocked(device) && device->Claimer == nullptr;
        if (!offerable || closed) {
            TorvIoDeviceReleaseLocked(device);
            return;
        }
        device->ClaimerThread = UlkGetThreadId();
    }
    for (u32 i = job.FirstExtension; i < TorvBaseExtensionCount() && i < job.EndExtension; i++) {
        TorvExtension* extension = TorvBaseExtensionAt(i);
        if (extension == nullptr || extension->Recognize == nullptr) {
            continue;
        }
        tOffered = device;
        TorvDev* claimed = extension->Recognize(&device->Dev);
        tOffered = nullptr;
        if (claimed != nullptr) {
            std::lock_guard<std::mutex> guard(registry.Mutex);
            device->Claimer = extension;
            device->Upper = claimed;
            break;
        }
    }
    std::lock_guard<std::mutex> guard(registry.Mutex);
    device->ClaimerThread = 0;
    WakeAll(&device->ClaimerWaiters);
    TorvIoDeviceReleaseLocked(device);
}

}  // namespace

// ---- Taking back a claim -----------------------------------------------------------------------
// Calls the claimer's Unrecognize: NULL when no claim is left (the claimer let go, or there was
// none), else the device it answered (refused). A claimer whose stop has begun refuses. An offer
// or another call for the same device on another thread ends first.
TorvDev* TorvIoTakeBackClaim(TorvIoDevice* device) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::unique_lock<std::mutex> lock(registry.Mutex);
    u64 self = UlkGetThreadId();
    while (device->ClaimerThread != 0 && device->ClaimerThread != self) {
        TorvWaiter waiter;
        TorvWaiterListAppend(&device->ClaimerWaiters, &waiter);
        TorvWaiterBlock(lock, &waiter, nullptr);
    }
    TorvExtension* claimer = device->Claimer;
    if (claimer == nullptr) {
        return nullptr;
    }
    u64 outer = device->ClaimerThread;  // this thread's own offer of the device, if any
    device->ClaimerThread = self;
    lock.unlock();
    TorvDev* refused = &device->Dev;
    if (TorvBaseMayUnrecognize(claimer)) {
        refused = claimer->Unrecognize != nullptr ? claimer->Unrecognize(&device->Dev) : nullptr;
    }
    lock.lock();
    device->ClaimerThread = outer;
    WakeAll(&device->ClaimerWaiters);
    if (refused == nullptr) {
        device->Claimer = nullptr;
        device->Upper = nullptr;
    }
    return refused;
}

namespace {

// With the registry's mutex held: a claimed device whose claimer answered a device nobody claims.
bool IsTopClaimLocked(const TorvIoDevice* device) {
    if (!device->Listed || device->Claimer == nullptr) {
        return false;
    }
    if (device->Upper == nullptr) {
        return true;
    }
    const TorvIoDevice* upper = static_cast<const TorvIoDevice*>(device->Upper->BasePrivate);
    return upper == nullptr || !upper->Listed || upper->Claimer == nullptr;
}

// One pass over the claims at the top of their stacks: how many went back, and whether any was
// refused.
u32 TakeBackTopClaims(bool* refused) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::vector<TorvIoDevice*> tops;
    {
        std::lock_guard<std::mutex> guard(registry.Mutex);
        for (TorvIoDevice* device : registry.Devices) {
            if (IsTopClaimLocked(device)) {
                device->Refs++;
                tops.push_back(device);
            }
        }
    }
    u32 taken = 0;
    for (TorvIoDevice* device : tops) {
        TorvExtension* claimer = TorvBaseDeviceClaimer(&device->Dev);
        if (TorvIoTakeBackClaim(device) == nullptr) {
            taken++;
        } else {
            *refused = true;
            TorvLogMessage(VYRE_LOG_INFO, "Stop: %s keeps its claim on a device for now.",
                           claimer != nullptr ? claimer->Name : "?");
        }
        std::lock_guard<std::mutex> guard(registry.Mutex);
        TorvIoDeviceReleaseLocked(device);
    }
    return taken;
}

// ---- Removal of native devices -----------------------------------------------------------------
void RunRemoval(void* arg);

void RetryRemoval(void* arg) { TorvIoPostPnp(RunRemoval, arg); }

void RunRemoval(void* arg) {
    auto* device = static_cast<TorvIoDevice*>(arg);
    TorvExtension* claimer = TorvBaseDeviceClaimer(&device->Dev);
    if (TorvIoTakeBackClaim(device) != nullptr) {
        TorvLogMessage(VYRE_LOG_INFO, "Removal of native device bus %u: %s refused; retried in %d s.", device->Bus,
                       claimer != nullptr ? claimer->Name : "?", TORV_REMOVE_RETRY_SECONDS);
        if (TorvTimeout(TORV_REMOVE_RETRY_SECONDS * kUsPerSecond, RetryRemoval, device) == 0) {
            TorvIoPostPnp(RunRemoval, device);  // no timer: the next attempt follows the queued work
        }
        return;
    }
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    TorvIoUnlistLocked(registry, device);
    TorvIoDeviceReleaseLocked(device);  // the removal's own hold
}

void FormatNativeName(char* out, size_t size, u32 bus, u64 target, u64 lun) {
    char targetText[24];
    char lunText[24];
    std::snprintf(out, size, "Bus %u Tgt %s Lun %s", bus, VyreGetTgtIdStr(target, targetText),
                  VyreGetLunIdStr(lun, lunText));
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------------
TorvIoRegistry& TorvIoTheRegistry(void) {
    static TorvIoRegistry* registry = new TorvIoRegistry;
    return *registry;
}

TorvIoDevice* TorvIoDeviceOf(TorvDev* device, const char* operation) {
    if (device == nullptr) {
        TorvBaseAbort("%s: NULL device", operation);
    }
    auto* record = static_cast<TorvIoDevice*>(device->BasePrivate);
    if (record == nullptr || &record->Dev != device || record->Magic != kDeviceMagic) {
        TorvBaseAbort("%s: %p is not a device of the base", operation, static_cast<void*>(device));
    }
    return record;
}

TorvIoDevice* TorvIoDeviceNewLocked(TorvIoInfo* info, TorvExtension* owner, TorvIoDevice* lower, bool native) {
    auto* device = new TorvIoDevice();
    device->Dev.DeviceInfo = &info->Info;
    device->Dev.Owner = owner;
    device->Dev.Lower = lower != nullptr ? &lower->Dev : nullptr;
    device->Dev.BasePrivate = device;
    device->Magic = kDeviceMagic;
    device->Refs = 1;  // the list's
    device->Native = native;
    device->Listed = true;
    info->Refs++;
    if (lower != nullptr) {
        lower->Refs++;
    }
    TorvIoTheRegistry().Devices.push_back(device);
    return device;
}

namespace {

void RetireLocked(TorvIoDevice* device) {
    TorvIoInfo* info = TorvIoInfoOf(device->Dev.DeviceInfo, "TorvDestroyDevice");
    if (info->Native == device) {
        info->Native = nullptr;
    }
    if (info->Info.Device == &device->Dev) {
        info->Info.Device = nullptr;
    }
    TorvIoInfoReleaseLocked(info);
    TorvDev* lower = device->Dev.Lower;
    device->Dev.DeviceInfo = nullptr;
    device->Dev.Lower = nullptr;
    device->Retired = true;
    TorvIoTheRegistry().Retired.push_back(device);
    if (lower != nullptr) {
        TorvIoDeviceReleaseLocked(TorvIoDeviceOf(lower, "TorvDestroyDevice"));
    }
}

}  // namespace

void TorvIoDeviceReleaseLocked(TorvIoDevice* device) {
    if (device->Refs == 0) {
        TorvBaseAbort("device %p: hold count went below zero", static_cast<void*>(&device->Dev));
    }
    if (--device->Refs > 0 || TorvIoOpenRequests(device) > 0) {
        return;  // the last request to leave lets it go
    }
    RetireLocked(device);
}

bool TorvIoTakesHostRequestsLocked(const TorvIoDevice* device) {
    return device->Listed && (device->Native ? !device->Removing : device->Exported);
}

namespace {
std::atomic<u32> gNextSlot{0};
}  // namespace

constinit thread_local u32 tTorvIoSlot = TORV_IO_NO_SLOT;

u32 TorvIoChooseSlot(void) {
    tTorvIoSlot = gNextSlot.fetch_add(1, std::memory_order_relaxed) % TORV_IO_DEVICE_SLOTS;
    return tTorvIoSlot;
}

TorvIoDeviceGate::TorvIoDeviceGate(TorvIoDevice* device) : mDevice(device) {
    for (TorvIoDeviceSlot& slot : mDevice->Slots) {
        slot.Gate.lock();
    }
}

TorvIoDeviceGate::~TorvIoDeviceGate() {
    for (TorvIoDeviceSlot& slot : mDevice->Slots) {
        slot.Gate.unlock();
    }
}

u32 TorvIoOpenRequests(const TorvIoDevice* device) {
    i64 sum = 0;
    for (const TorvIoDeviceSlot& slot : device->Slots) {
        sum += slot.Open.load();
    }
    return sum > 0 ? static_cast<u32>(sum) : 0;
}

u32 TorvIoExecuting(const TorvIoDevice* device) {
    i64 sum = 0;
    for (const TorvIoDeviceSlot& slot : device->Slots) {
        sum += slot.Executing.load();
    }
    return sum > 0 ? static_cast<u32>(sum) : 0;
}

void TorvIoDeviceLeft(TorvIoDevice* device) {
    TorvIoMySlot(device).Open.fetch_sub(1);
    // The hold count is read after the leave is counted, and the last release counts the open
    // requests after it dropped the hold: one of the two sees the other and lets the record go.
    if (device->Refs.load() != 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    if (!device->Retired && TorvIoOpenRequests(device) == 0) {
        RetireLocked(device);
    }
}

void TorvIoQueueOffer(TorvIoDevice* device, TorvExtension* from) {
    u32 first = 0;
    if (from != nullptr) {
        u32 index = TorvBaseExtensionIndex(from);
        first = index == ~0u ? ~0u : index + 1;
    }
    QueueOfferJob(device, first, ~0u);
}

void TorvIoOfferNativeTo(TorvIoDevice* device, TorvExtension* extension) {
    u32 index = TorvBaseExtensionIndex(extension);
    if (index == ~0u) {
        return;
    }
    QueueOfferJob(device, index, index + 1);
    TorvIoWaitPnp();
}

// ---- Devices of the extensions -----------------------------------------------------------------
TorvDev* TorvCreateDevice(UlkDeviceInfo* info, TorvExtension* owner) {
    if (info == nullptr || owner == nullptr) {
        return nullptr;
    }
    TorvIoInfo* record = TorvIoInfoOf(info, "TorvCreateDevice");
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    TorvIoDevice* lower = tOffered != nullptr && tOffered->Dev.DeviceInfo == info ? tOffered : record->Native;
    return &TorvIoDeviceNewLocked(record, owner, lower, false)->Dev;
}

void TorvDestroyDevice(TorvDev* device) {
    if (device == nullptr) {
        return;
    }
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvDestroyDevice");
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    if (record->Native) {
        TorvBaseAbort("TorvDestroyDevice: %p is a native device (the host removes those)", static_cast<void*>(device));
    }
    if (!record->Listed) {
        TorvBaseAbort("TorvDestroyDevice: device %p destroyed twice", static_cast<void*>(device));
    }
    if (record->Exported || TorvIoOpenRequests(record) > 0) {
        TorvBaseAbort("TorvDestroyDevice: device %p is %s", static_cast<void*>(device),
                      record->Exported ? "still exported" : "still carrying requests");
    }
    TorvIoUnlistLocked(registry, record);
}

TorvDev* TorvExportDevice(TorvDev* device) {
    if (device == nullptr) {
        return nullptr;
    }
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvExportDevice");
    {
        std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
        if (record->Native || !record->Listed || record->Exported) {
            return nullptr;
        }
        TorvIoDeviceGate gate(record);
        record->Exported = true;
    }
    TorvIoQueueOffer(record, device->Owner);
    return device;
}

TorvDev* TorvUnexportDevice(TorvDev* device) {
    if (device == nullptr) {
        return nullptr;
    }
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvUnexportDevice");
    TorvIoRegistry& registry = TorvIoTheRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.Mutex);
        if (!record->Exported) {
            return nullptr;
        }
        if (TorvIoOpenRequests(record) > 0) {
            return device;
        }
    }
    // An offer in progress on another thread ends first; one not yet begun finds the device gone.
    TorvDev* refused = TorvIoTakeBackClaim(record);
    if (refused != nullptr) {
        return refused;
    }
    std::lock_guard<std::mutex> guard(registry.Mutex);
    // Under the gate: no host request arrives between the count and the change.
    TorvIoDeviceGate gate(record);
    if (TorvIoOpenRequests(record) > 0) {
        return device;
    }
    record->Exported = false;
    return nullptr;
}

int UlkStartDevice(TorvDev* device) {
    TorvIoDevice* record = TorvIoDeviceOf(device, "UlkStartDevice");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    if (!record->Listed || record->Removing) {
        return 1;
    }
    record->StartCount++;
    return 0;
}

void UlkStopDevice(TorvDev* device) {
    TorvIoDevice* record = TorvIoDeviceOf(device, "UlkStopDevice");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    if (record->StartCount > 0) {
        record->StartCount--;
    }
}

int UlkInquiry(TorvDev* device, u8* data, TorvSCSIStatus* status) {
    const u32 length = 255;
    std::memset(data, 0, length);
    TorvSCSIRequest request{};
    request.Flags = TORV_SCSI_DATA_IN;
    request.CdbLength = 6;
    request.Cdb[0] = 0x12;
    request.Cdb[4] = length;
    request.Data = data;
    request.DataLength = length;
    Tirp* t = TorvCreateSCSITirp(device, &request);
    TorvSCSIStatus result{};
    if (t == nullptr) {
        result.CmdStatus = TORV_CMD_NOT_SENT;
    } else {
        TorvDispatch(device, t);
        TorvGetSCSIStatus(t, &result);
        TorvDestroySCSITirp(t);
    }
    if (status != nullptr) {
        *status = result;
    }
    return result.CmdStatus == TORV_CMD_COMPLETED && result.ScsiStatus == SCSISTAT_GOOD ? 0 : 1;
}

// ---- Native devices ----------------------------------------------------------------------------
TorvDev* TorvBaseAttachNative(u32 bus, u64 target, u64 lun, const TorvTargetOps* ops, void* context,
                              const char* name) {
    if (ops == nullptr || ops->Execute == nullptr || TorvBaseFindNative(bus, target, lun) != nullptr) {
        return nullptr;
    }
    UlkDeviceId id{};
    std::strncpy(id.Owner, TORV_NATIVE_ID_OWNER, sizeof id.Owner);
    id.Format = 1;
    id.Kind = ULK_DEVID_NATIVE;
    UlkNativeId nexus{};
    nexus.Bus = bus;
    nexus.Target = target;
    nexus.Lun = lun;
    std::memcpy(id.Id, &nexus, sizeof nexus);
    char defaultName[TORV_USER_DEV_NAME_LEN];
    if (name == nullptr) {
        FormatNativeName(defaultName, sizeof defaultName, bus, target, lun);
        name = defaultName;
    }
    TorvIoDevice* device;
    {
        TorvIoRegistry& registry = TorvIoTheRegistry();
        std::lock_guard<std::mutex> guard(registry.Mutex);
        std::erase_if(registry.Taken, [&](const TorvIoTakenNative& taken) {
            return taken.Bus == bus && taken.Target == target && taken.Lun == lun;
        });
        TorvIoInfo* info = TorvIoInfoNewLocked(&id, name);
        device = TorvIoDeviceNewLocked(info, nullptr, nullptr, true);
        info->Native = device;
        info->Info.Device = &device->Dev;
        device->Bus = bus;
        device->Target = target;
        device->Lun = lun;
        device->Ops = ops;
        device->Context = context;
    }
    TorvIoQueueOffer(device, nullptr);
    return &device->Dev;
}

int TorvBaseRemoveNative(TorvDev* native) {
    if (native == nullptr) {
        return 1;
    }
    TorvIoDevice* device = TorvIoDeviceOf(native, "TorvBaseRemoveNative");
    {
        TorvIoRegistry& registry = TorvIoTheRegistry();
        std::lock_guard<std::mutex> guard(registry.Mutex);
        if (std::erase_if(registry.Taken, [&](const TorvIoTakenNative& taken) { return taken.Device == device; }) > 0) {
            return 0;  // the base had taken it out: it cannot come back any more
        }
        if (!device->Native || device->Removing || !device->Listed) {
            return 1;
        }
        device->Refs++;  // the removal's own hold, until the device is released
    }
    TorvIoNativeCut(device);
    TorvIoPostPnp(RunRemoval, device);
    return 0;
}

TorvDev* TorvBaseFindNative(u32 bus, u64 target, u64 lun) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    for (TorvIoDevice* device : registry.Devices) {
        if (device->Native && !device->Removing && device->Bus == bus && device->Target == target &&
            device->Lun == lun) {
            return &device->Dev;
        }
    }
    return nullptr;
}

// ---- The device list ---------------------------------------------------------------------------
u32 TorvBaseListDevices(u32 which, TorvDev** out, u32 max) {
    TorvIoRegistry& registry = TorvIoTheRegistry();
    std::lock_guard<std::mutex> guard(registry.Mutex);
    u32 count = 0;
    for (TorvIoDevice* device : registry.Devices) {
        bool top = (device->Native ? !device->Removing : device->Exported) && device->Claimer == nullptr;
        if (which == TORV_LIST_TOP && !top) {
            continue;
        }
        if (out != nullptr && count < max) {
            out[count] = &device->Dev;
        }
        count++;
    }
    return count;
}

int TorvBaseDeviceIsNative(TorvDev* device) { return TorvIoDeviceOf(device, "TorvBaseDeviceIsNative")->Native; }

int TorvBaseDeviceIsExported(TorvDev* device) {
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvBaseDeviceIsExported");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    return record->Exported ? 1 : 0;
}

TorvExtension* TorvBaseDeviceClaimer(TorvDev* device) {
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvBaseDeviceClaimer");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    return record->Claimer;
}

TorvDev* TorvBaseDeviceUpper(TorvDev* device) {
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvBaseDeviceUpper");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    return record->Upper;
}

u32 TorvBaseDeviceOpenRequests(TorvDev* device) {
    return TorvIoOpenRequests(TorvIoDeviceOf(device, "TorvBaseDeviceOpenRequests"));
}

u32 TorvBaseDeviceStartCount(TorvDev* device) {
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvBaseDeviceStartCount");
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    return record->StartCount;
}

// ---- Stop --------------------------------------------------------------------------------------
// Offers and removals already asked for end first; then passes over the top claims until none is
// left. A refusal (requests still open on the device above) is asked again once the host is idle,
// on the real clock also after a while; what is still refused then stays with its claimer, whose
// Unrecognize is not called once its stop has begun.
void TorvIoTakeBackClaims(void) {
    constexpr u32 kStalledPasses = 50;
    constexpr u64 kStalledWaitNs = 100000000ull;
    TorvIoWaitPnp();
    u32 stalled = 0;
    for (;;) {
        bool refused = false;
        u32 taken = TakeBackTopClaims(&refused);
        if (!refused && taken == 0) {
            return;
        }
        if (taken != 0) {
            stalled = 0;
            continue;
        }
        if (++stalled == kStalledPasses) {
            TorvLogMessage(VYRE_LOG_WARNING, "Stop: claims still refused are left to their claimers.");
            return;
        }
        TorvBaseWaitIdle();
        if (!TorvClockIsVirtual()) {
            TorvClockSleep(kStalledWaitNs);
        }
    }
}

void TorvBaseIoStop(void) {
    TorvIoStopWorkers();
    TorvIoNativeForgetPending();
    TorvIoResetDevices();
}
