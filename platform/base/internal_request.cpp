// Internal requests that the extensions build: a SCSI command (TorvCreateSCSITirp) or a block read
// or write (TorvCreateRwTirp). Each is a kind-0 request with a synthetic IRP whose one stack
// location is IRP_MJ_SCSI with an SRB, so that the layers below classify it like a host request.
#include <cstring>

#include "io_internal.h"

namespace {

// The request with its IRP and SRB; NULL when the command is malformed.
Tirp* NewScsiRequest(const u8* cdb, u32 cdbLength, void* data, u32 dataLength, ULONG srbFlags, u32 timeout) {
    if (cdbLength == 0 || cdbLength > sizeof(SCSI_REQUEST_BLOCK::Cdb) || (dataLength > 0 && data == nullptr)) {
        return nullptr;
    }
    IRP* irp = IoAllocateIrp(1, 0);
    if (irp == nullptr) {
        return nullptr;
    }
    IoSetNextIrpStackLocation(irp);
    TorvIoRequest* request = TorvIoRequestNew(TIRP_KIND_HOST, irp, true, false);
    SCSI_REQUEST_BLOCK* srb = &request->Srb;
    std::memset(srb, 0, sizeof *srb);
    std::memset(request->Sense, 0, sizeof request->Sense);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->CdbLength = static_cast<UCHAR>(cdbLength);
    std::memcpy(srb->Cdb, cdb, cdbLength);
    srb->SrbFlags = dataLength > 0 ? srbFlags : SRB_FLAGS_NO_DATA_TRANSFER;
    srb->DataTransferLength = dataLength;
    srb->DataBuffer = dataLength > 0 ? data : nullptr;
    srb->TimeOutValue = timeout != 0 ? timeout : TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
    srb->SenseInfoBuffer = request->Sense;
    srb->SenseInfoBufferLength = sizeof request->Sense;
    srb->OriginalRequest = irp;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_SCSI;
    location->Parameters.Scsi.Srb = srb;
    return &request->T;
}

void DestroyInternal(Tirp* t, const char* operation) {
    if (t == nullptr) {
        return;
    }
    TorvIoRequest* request = TorvIoRequestOf(t, operation);
    request->Mutex.lock();
    TorvIoFrameState state = request->State[0];
    if (request->HostOwned || request->Destroyed || t->CurrentFrame != 0 ||
        (state != TorvIoFrameState::Held && state != TorvIoFrameState::Completed &&
         state != TorvIoFrameState::DoneRunning)) {
        TorvBaseAbort("%s: request %p is %s", operation, static_cast<void*>(t),
                      request->Destroyed ? "already destroyed" : "still in flight");
    }
    request->Destroyed = true;
    // A hold taken by a completion in progress frees the record when it lets go.
    request->Refs++;
    if (!TorvIoRequestReleaseLocked(request)) {
        request->Mutex.unlock();
    }
}

}  // namespace

Tirp* TorvCreateSCSITirp(TorvDev* device, const TorvSCSIRequest* request) {
    if (device == nullptr || request == nullptr) {
        return nullptr;
    }
    TorvIoDeviceOf(device, "TorvCreateSCSITirp");
    u32 direction = request->Flags & (TORV_SCSI_DATA_IN | TORV_SCSI_DATA_OUT);
    if (direction == (TORV_SCSI_DATA_IN | TORV_SCSI_DATA_OUT) || (request->DataLength > 0 && direction == 0)) {
        return nullptr;
    }
    ULONG srbFlags = direction == TORV_SCSI_DATA_IN ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    u32 timeout = (request->Flags & TORV_SCSI_TIMEOUT_VALID) ? request->Timeout : 0;
    return NewScsiRequest(request->Cdb, request->CdbLength, request->Data, request->DataLength, srbFlags, timeout);
}

void TorvDestroySCSITirp(Tirp* request) { DestroyInternal(request, "TorvDestroySCSITirp"); }

// READ(10)/WRITE(10), or the 16-byte forms when the block address or count needs them.
Tirp* TorvCreateRwTirp(TorvDev* device, u64 lba, void* buffer, u32 length, u32 read, u32 sync, u32 blockCount) {
    if (device == nullptr) {
        return nullptr;
    }
    TorvIoDeviceOf(device, "TorvCreateRwTirp");
    u8 cdb[16] = {};
    u32 cdbLength;
    if (lba <= 0xFFFFFFFFull && blockCount <= 0xFFFF) {
        cdbLength = 10;
        cdb[0] = read ? 0x28 : 0x2A;
        for (u32 i = 0; i < 4; i++) {
            cdb[2 + i] = static_cast<u8>(lba >> (24 - 8 * i));
        }
        cdb[7] = static_cast<u8>(blockCount >> 8);
        cdb[8] = static_cast<u8>(blockCount);
    } else {
        cdbLength = 16;
        cdb[0] = read ? 0x88 : 0x8A;
        for (u32 i = 0; i < 8; i++) {
            cdb[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
        }
        for (u32 i = 0; i < 4; i++) {
            cdb[10 + i] = static_cast<u8>(blockCount >> (24 - 8 * i));
        }
    }
    Tirp* t = NewScsiRequest(cdb, cdbLength, buffer, length, read ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT, 0);
    if (t != nullptr) {
        TorvIoRequestOf(t, "TorvCreateRwTirp")->ForceSync = sync != 0;
    }
    return t;
}

void TorvDestroyRwTirp(Tirp* request) { DestroyInternal(request, "TorvDestroyRwTirp"); }
