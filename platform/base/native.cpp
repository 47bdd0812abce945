// Native path devices carry requests to their target: the request's current stack location
// becomes one SCSI command (an SRB's CDB, a pass-through's CDB, READ(10)/WRITE(10) for
// IRP_MJ_READ/WRITE) run by the target on the sender's thread, or is answered here when no command
// is needed. An answer the target gives for later (DelayNs) arrives on the base clock; a command
// the target never answers (Hang) ends as a time-out when its command time-out passes.
#include <cstring>

#include "io_internal.h"

struct TorvIoNativeCommand {
    TorvIoRequest* Request;
    TorvIoDevice* Device;
    u32 Frame;
    u32 DataLength;
    u64 Id;
    u64 Timer;
    TorvTargetResult Result;
};

namespace {

constexpr u64 kUsPerSecond = 1000000;

// One command for the target, or the request's outcome at once.
struct Plan {
    bool Execute;
    // Execute: the command.
    u8 Cdb[16];
    u32 CdbLength;
    void* Data;
    u32 DataLength;
    u32 Direction;
    u32 TimeoutSeconds;
    // Otherwise: the outcome.
    NTSTATUS Status;
    UCHAR SrbStatus;
};

void Answer(Plan* plan, NTSTATUS status, UCHAR srbStatus) {
    plan->Execute = false;
    plan->Status = status;
    plan->SrbStatus = srbStatus;
}

void Command(Plan* plan, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction, u32 timeout) {
    plan->Execute = true;
    std::memset(plan->Cdb, 0, sizeof plan->Cdb);
    std::memcpy(plan->Cdb, cdb, cdbLength);
    plan->CdbLength = cdbLength;
    plan->Data = dataLength > 0 ? data : nullptr;
    plan->DataLength = plan->Data != nullptr ? dataLength : 0;
    plan->Direction = plan->Data != nullptr ? direction : TORV_TARGET_NO_DATA;
    plan->TimeoutSeconds = timeout != 0 ? timeout : TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
}

void PlanSrb(SCSI_REQUEST_BLOCK* srb, Plan* plan) {
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        break;
    // Queue and bus management: the port driver's own business, nothing for the target.
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_FLUSH_QUEUE:
    case SRB_FUNCTION_LOCK_QUEUE:
    case SRB_FUNCTION_UNLOCK_QUEUE:
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_RELEASE_RECOVERY:
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_TERMINATE_IO:
        Answer(plan, STATUS_SUCCESS, SRB_STATUS_SUCCESS);
        return;
    default:
        Answer(plan, STATUS_INVALID_DEVICE_REQUEST, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ULONG direction = srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (srb->CdbLength == 0 || srb->CdbLength > sizeof srb->Cdb || direction == SRB_FLAGS_UNSPECIFIED_DIRECTION ||
        (direction != 0 && srb->DataTransferLength > 0 && srb->DataBuffer == nullptr)) {
        Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    Command(plan, srb->Cdb, srb->CdbLength, direction != 0 ? srb->DataBuffer : nullptr, srb->DataTransferLength,
            direction == SRB_FLAGS_DATA_IN ? TORV_TARGET_DATA_IN : TORV_TARGET_DATA_OUT, srb->TimeOutValue);
}

void PlanReadWrite(IRP* irp, IO_STACK_LOCATION* location, Plan* plan) {
    bool read = location->MajorFunction == IRP_MJ_READ;
    ULONG length = read ? location->Parameters.Read.Length : location->Parameters.Write.Length;
    LONGLONG offset = read ? location->Parameters.Read.ByteOffset.QuadPart : location->Parameters.Write.ByteOffset.QuadPart;
    u64 lba = static_cast<u64>(offset) / TORV_NATIVE_BLOCK_SIZE;
    u64 blocks = length / TORV_NATIVE_BLOCK_SIZE;
    if (offset < 0 || offset % TORV_NATIVE_BLOCK_SIZE != 0 || length % TORV_NATIVE_BLOCK_SIZE != 0 ||
        lba > 0xFFFFFFFFull || blocks > 0xFFFF || (length > 0 && irp->UserBuffer == nullptr)) {
        Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
        return;
    }
    u8 cdb[10] = {static_cast<u8>(read ? 0x28 : 0x2A), 0,
                  static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8), static_cast<u8>(lba),
                  0, static_cast<u8>(blocks >> 8), static_cast<u8>(blocks), 0};
    Command(plan, cdb, sizeof cdb, irp->UserBuffer, length, read ? TORV_TARGET_DATA_IN : TORV_TARGET_DATA_OUT, 0);
}

// A pass-through is outside input: its lengths and offsets must lie inside the caller's buffer.
void PlanPassThrough(IRP* irp, IO_STACK_LOCATION* location, Plan* plan) {
    bool direct;
    SCSI_PASS_THROUGH* passThrough = TorvIoCurrentPassThrough(irp, &direct);
    if (passThrough == nullptr || passThrough->CdbLength == 0 || passThrough->CdbLength > sizeof passThrough->Cdb ||
        passThrough->DataIn > SCSI_IOCTL_DATA_UNSPECIFIED) {
        Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
        return;
    }
    u64 buffer = ULK_MAX(location->Parameters.DeviceIoControl.InputBufferLength,
                         location->Parameters.DeviceIoControl.OutputBufferLength);
    u32 length = passThrough->DataTransferLength;
    void* data;
    if (direct) {
        data = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(passThrough)->DataBuffer;
        if (length > 0 && data == nullptr) {
            Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
            return;
        }
    } else {
        u64 offset = passThrough->DataBufferOffset;
        if (length > 0 && (offset < passThrough->Length || offset > buffer || length > buffer - offset)) {
            Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
            return;
        }
        // The offset of a transfer without data is never checked, so no address is formed from it.
        data = length > 0 ? static_cast<u8*>(irp->AssociatedIrp.SystemBuffer) + offset : nullptr;
    }
    u32 senseRoom;
    if (passThrough->SenseInfoLength > 0 && TorvIoPassThroughSense(irp, passThrough, &senseRoom) == nullptr) {
        Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
        return;
    }
    u32 direction = passThrough->DataIn == SCSI_IOCTL_DATA_IN    ? TORV_TARGET_DATA_IN
                    : passThrough->DataIn == SCSI_IOCTL_DATA_OUT ? TORV_TARGET_DATA_OUT
                                                                 : TORV_TARGET_NO_DATA;
    Command(plan, passThrough->Cdb, passThrough->CdbLength, direction != TORV_TARGET_NO_DATA ? data : nullptr, length,
            direction, passThrough->TimeOutValue);
}

void PlanRequest(TorvIoRequest* request, Plan* plan) {
    if (request->T.Kind != TIRP_KIND_HOST) {
        Answer(plan, STATUS_SUCCESS, SRB_STATUS_PENDING);  // base and control kinds need no command
        return;
    }
    IO_STACK_LOCATION* location = TorvIoCurrentLocation(request->Irp);
    if (location == nullptr) {
        Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
        return;
    }
    switch (location->MajorFunction) {
    case IRP_MJ_SCSI:
        if (location->Parameters.Scsi.Srb == nullptr) {
            Answer(plan, STATUS_INVALID_PARAMETER, SRB_STATUS_PENDING);
            return;
        }
        PlanSrb(location->Parameters.Scsi.Srb, plan);
        return;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        PlanReadWrite(request->Irp, location, plan);
        return;
    case IRP_MJ_DEVICE_CONTROL:
        if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_PASS_THROUGH ||
            location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
            PlanPassThrough(request->Irp, location, plan);
        } else {
            Answer(plan, STATUS_INVALID_DEVICE_REQUEST, SRB_STATUS_PENDING);
        }
        return;
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_POWER:
    case IRP_MJ_SYSTEM_CONTROL:
    case IRP_MJ_PNP:
        Answer(plan, STATUS_SUCCESS, SRB_STATUS_PENDING);
        return;
    default:
        Answer(plan, STATUS_INVALID_DEVICE_REQUEST, SRB_STATUS_PENDING);
        return;
    }
}

// With the request's mutex held: the command's end becomes the request's outcome; the request
// goes back to its sender's frame.
void FinishLocked(TorvIoRequest* request, TorvIoDevice* device, u32 frame, const TorvTargetResult* result,
                  u32 dataLength) {
    TorvIoScsiEnd end{result->CmdStatus, static_cast<u8>(result->ScsiStatus),
                      ULK_MIN(result->BytesTransferred, dataLength), result->Sense,
                      ULK_MIN(result->SenseLength, (u32)TORV_TARGET_SENSE_SIZE)};
    TorvIoSetScsiOutcomeLocked(request, &end);
    TorvIoLeaveDeviceLocked(request, device);
    TorvIoDeliverLocked(request, frame);
}

void Finish(TorvIoRequest* request, TorvIoDevice* device, u32 frame, const TorvTargetResult* result, u32 dataLength) {
    std::lock_guard<std::mutex> guard(request->Mutex);
    FinishLocked(request, device, frame, result, dataLength);
}

void FinishAnsweredLocked(TorvIoRequest* request, TorvIoDevice* device, u32 frame, const Plan* plan) {
    TorvIoSetOutcomeLocked(request, plan->Status, 0, plan->SrbStatus);
    TorvIoLeaveDeviceLocked(request, device);
    TorvIoDeliverLocked(request, frame);
}

// Whoever takes a command out of the pending map ends it: its timer, or the device's removal.
// The timer carries the command's id, never its address, so a late timer finds nothing.
void TimerFired(void* arg) {
    u64 id = reinterpret_cast<uintptr_t>(arg);
    TorvIoNativeCommand* command;
    {
        TorvIoRegistry& registry = TorvIoTheRegistry();
        std::lock_guard<std::mutex> guard(registry.Mutex);
        auto found = registry.PendingCommands.find(id);
        if (found == registry.PendingCommands.end()) {
            return;
        }
        command = found->second;
        registry.PendingCommands.erase(found);
    }
    Finish(command->Request, command->Device, command->Frame, &command->Result, command->DataLength);
    delete command;
}

// With the registry's mutex held, for an answer due later: arms its timer. Answers false when
// no timer could be armed; the caller then takes the answer at once.
bool Defer(TorvIoRegistry& registry, TorvIoNativeCommand* command, u32 timeoutSeconds) {
    u64 microseconds;
    if (command->Result.Hang) {
        command->Result = TorvTargetResult{};
        command->Result.CmdStatus = TORV_CMD_TIMEOUT;
        microseconds = static_cast<u64>(timeoutSeconds) * kUsPerSecond;
    } else {
        microseconds = (command->Result.DelayNs + 999) / 1000;
    }
    command->Id = registry.NextCommandId++;
    registry.PendingCommands.emplace(command->Id, command);
    command->Timer = TorvTimeout(microseconds, TimerFired, reinterpret_cast<void*>(static_cast<uintptr_t>(command->Id)));
    if (command->Timer == 0) {
        registry.PendingCommands.erase(command->Id);
        TorvLogMessage(VYRE_LOG_WARNING, "Native device: no timer for a delayed answer; answered at once.");
        return false;
    }
    return true;
}

void EndExecuting(TorvIoDevice* device) {
    TorvIoMySlot(device).Executing.fetch_sub(1);
    if (!device->Removing.load()) {
        return;
    }
    // A removal may be waiting for this command: it counts again.
    std::lock_guard<std::mutex> guard(TorvIoTheRegistry().Mutex);
    while (device->ExecutingWaiters.Head != nullptr) {
        TorvWaiterWake(&device->ExecutingWaiters, device->ExecutingWaiters.Head, false);
    }
}

// Counts a command in progress on the sender's thread, unless removal has begun. Removal sets
// Removing before it reads Executing, a start counts itself before it reads Removing: either the
// start sees the removal, or the removal waits for the command.
bool BeginExecuting(TorvIoDevice* device) {
    TorvIoMySlot(device).Executing.fetch_add(1);
    if (!device->Removing.load()) {
        return true;
    }
    EndExecuting(device);
    return false;
}

}  // namespace

void TorvIoNativeStart(TorvIoDevice* device, TorvIoRequest* request, u32 frame, std::unique_lock<std::mutex>& lock) {
    Plan plan;
    PlanRequest(request, &plan);
    if (!plan.Execute) {
        lock.lock();
        FinishAnsweredLocked(request, device, frame, &plan);
        return;
    }
    TorvTargetResult result{};
    if (!BeginExecuting(device)) {
        result.CmdStatus = TORV_CMD_NOT_SENT;
    } else {
        device->Ops->Execute(device->Context, plan.Cdb, plan.CdbLength, plan.Data, plan.DataLength, plan.Direction,
                             &result);
        EndExecuting(device);
        if (result.Hang != 0 || result.DelayNs > 0) {
            // An answer for later: only then does the command need a record of its own.
            auto* command = new TorvIoNativeCommand{request, device, frame, plan.DataLength, 0, 0, result};
            TorvIoRegistry& registry = TorvIoTheRegistry();
            bool deferred;
            {
                std::lock_guard<std::mutex> guard(registry.Mutex);
                deferred = !device->Removing && Defer(registry, command, plan.TimeoutSeconds);
                if (!deferred && device->Removing) {
                    command->Result = TorvTargetResult{};
                    command->Result.CmdStatus = TORV_CMD_NOT_SENT;
                }
            }
            if (deferred) {
                lock.lock();  // the command is its timer's now
                return;
            }
            result = command->Result;
            delete command;
        }
    }
    lock.lock();
    FinishLocked(request, device, frame, &result, plan.DataLength);
}

void TorvIoNativeCut(TorvIoDevice* device) {
    std::vector<TorvIoNativeCommand*> ended;
    {
        TorvIoRegistry& registry = TorvIoTheRegistry();
        std::unique_lock<std::mutex> lock(registry.Mutex);
        {
            TorvIoDeviceGate gate(device);
            device->Removing = true;
        }
        while (TorvIoExecuting(device) > 0) {
            TorvWaiter waiter;
            TorvWaiterListAppend(&device->ExecutingWaiters, &waiter);
            TorvWaiterBlock(lock, &waiter, nullptr);
        }
        for (auto entry = registry.PendingCommands.begin(); entry != registry.PendingCommands.end();) {
            if (entry->second->Device == device) {
                ended.push_back(entry->second);
                entry = registry.PendingCommands.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (TorvIoNativeCommand* command : ended) {
        TorvTimeoutCancel(command->Timer);  // a callback that runs anyway finds nothing to do
        command->Result = TorvTargetResult{};
        command->Result.CmdStatus = TORV_CMD_NOT_SENT;
        Finish(command->Request, device, command->Frame, &command->Result, 0);
        delete command;
    }
}

void TorvIoNativeForgetPending(void) {
    std::vector<u64> timers;
    {
        TorvIoRegistry& registry = TorvIoTheRegistry();
        std::lock_guard<std::mutex> guard(registry.Mutex);
        for (auto& [id, command] : registry.PendingCommands) {
            timers.push_back(command->Timer);
            delete command;
        }
        registry.PendingCommands.clear();
    }
    for (u64 timer : timers) {
        TorvTimeoutCancel(timer);
    }
}

void TorvIoNoteUsageLocked(TorvIoDevice* device, IRP* irp) {
    if (!TorvIoIsUsageNotification(irp)) {
        return;
    }
    IO_STACK_LOCATION* location = TorvIoCurrentLocation(irp);
    u32 slot;
    switch (location->Parameters.UsageNotification.Type) {
    case DeviceUsageTypePaging: slot = TORV_USAGE_PAGING; break;
    case DeviceUsageTypeHibernation: slot = TORV_USAGE_HIBERNATION; break;
    case DeviceUsageTypeDumpFile: slot = TORV_USAGE_DUMP; break;
    default: return;
    }
    u32* count = &device->Dev.Usage[slot];
    u32 now = __atomic_load_n(count, __ATOMIC_RELAXED);
    if (location->Parameters.UsageNotification.InPath) {
        __atomic_store_n(count, now + 1, __ATOMIC_RELAXED);
    } else if (now > 0) {
        __atomic_store_n(count, now - 1, __ATOMIC_RELAXED);
    }
}
