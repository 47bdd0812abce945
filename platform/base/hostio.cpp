// Host requests: IRPs from user programs (built by the host) sent to a device's stack, waited for
// or completed through a callback, and the device-usage notifications a host raises.
#include "io_internal.h"

namespace {

int HostDone(Tirp* t) {
    TorvIoRequest* request = TorvIoRequestOf(t, "HostDone");
    request->HostDone(request->Irp, TorvIoOutcomeStatus(request), request->HostContext);
    return 1;
}

// Counts the request as arrived on the device when the device takes requests from a host.
bool ArriveFromHost(TorvIoDevice* device) {
    TorvIoDeviceSlot& slot = TorvIoMySlot(device);
    std::lock_guard<TorvIoSpinGate> gate(slot.Gate);
    bool open = TorvIoTakesHostRequestsLocked(device);
    if (open) {
        slot.Open.fetch_add(1);
    }
    return open;
}

}  // namespace

NTSTATUS TorvHostSubmit(TorvDev* device, IRP* irp, u32 kind, TorvHostDoneFunc done, void* context) {
    if (device == nullptr || kind > TIRP_KIND_CONTROL || (kind == TIRP_KIND_HOST && irp == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    TorvIoDevice* record = TorvIoDeviceOf(device, "TorvHostSubmit");
    if (!ArriveFromHost(record)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    TorvIoRequest* request = TorvIoRequestNew(kind, irp, false, true);
    request->Refs = 1;  // this call's
    request->HostDone = done;
    request->HostContext = context;
    request->T.Frames[0].Done = done != nullptr ? HostDone : nullptr;
    std::unique_lock<std::mutex> lock(request->Mutex, std::defer_lock);
    TorvIoDispatchHeld(request, record, true, lock);
    NTSTATUS status = STATUS_PENDING;
    if (done == nullptr) {
        // The synchronous sender is back: the request is finished.
        status = TorvIoOutcomeStatus(request);
        TorvIoCompleteFrameLocked(request, 0);
    }
    TorvIoRequestReleaseLocked(request);  // the send's: this call's hold keeps the record
    if (!TorvIoRequestReleaseLocked(request)) {
        lock.unlock();
    } else {
        lock.release();
    }
    return status;
}

NTSTATUS TorvHostRaiseUsageNotification(TorvDev* device, DEVICE_USAGE_NOTIFICATION_TYPE type, int inPath) {
    IRP* irp = IoAllocateIrp(1, 0);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = IRP_MN_DEVICE_USAGE_NOTIFICATION;
    location->Parameters.UsageNotification.InPath = inPath ? 1 : 0;
    location->Parameters.UsageNotification.Type = type;
    NTSTATUS status = TorvHostSubmit(device, irp, TIRP_KIND_HOST, nullptr, nullptr);
    IoFreeIrp(irp);
    return status;
}
