// A host request as a disk class driver sends it to an exported device of the machine (an IRP
// whose current stack location carries an SRB, or a SCSI pass-through), synchronously or with a
// completion callback that counts how often it was completed. It knows nothing of a driver's
// objects, so the tests of every multipath fork send their requests with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_devices.h"
#include "torv_sim.h"

// One host request. It lives until the test is done with it; the completion callback only
// counts and records.
class MpIoRequest {
public:
    MpIoRequest() : irp_(IoAllocateIrp(1, 0)) { IoSetNextIrpStackLocation(irp_); }
    ~MpIoRequest() { IoFreeIrp(irp_); }
    MpIoRequest(const MpIoRequest&) = delete;
    MpIoRequest& operator=(const MpIoRequest&) = delete;

    // An SRB of function EXECUTE_SCSI with the CDB and a data buffer of dataLength bytes.
    MpIoRequest& Scsi(std::vector<u8> cdb, u32 dataLength, bool dataIn, u32 srbFlags = 0) {
        Srb(SRB_FUNCTION_EXECUTE_SCSI);
        srb_.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(srb_.Cdb, cdb.data(), cdb.size());
        data_.assign(dataLength, 0);
        srb_.DataTransferLength = dataLength;
        srb_.DataBuffer = dataLength != 0 ? data_.data() : nullptr;
        srb_.SrbFlags = srbFlags | (dataLength == 0 ? SRB_FLAGS_NO_DATA_TRANSFER
                                    : dataIn        ? SRB_FLAGS_DATA_IN
                                                    : SRB_FLAGS_DATA_OUT);
        return *this;
    }
    // READ(10) or WRITE(10) of blocks at lba.
    MpIoRequest& ReadWrite(bool read, u32 lba, u32 blocks, u32 srbFlags = 0) {
        std::vector<u8> cdb = {static_cast<u8>(read ? 0x28 : 0x2A), 0, static_cast<u8>(lba >> 24),
                               static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0,
                               static_cast<u8>(blocks >> 8), static_cast<u8>(blocks), 0};
        return Scsi(cdb, blocks * SIM_BLOCK_SIZE, read, srbFlags);
    }
    // The first bytes of the data buffer.
    MpIoRequest& Fill(const std::vector<u8>& bytes) {
        std::memcpy(data_.data(), bytes.data(), std::min(bytes.size(), data_.size()));
        return *this;
    }
    // An SRB of another function, without a CDB.
    MpIoRequest& Srb(UCHAR function) {
        std::memset(&srb_, 0, sizeof srb_);
        srb_.Length = sizeof srb_;
        srb_.Function = function;
        srb_.SenseInfoBuffer = sense_;
        srb_.SenseInfoBufferLength = sizeof sense_;
        srb_.TimeOutValue = TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
        srb_.OriginalRequest = irp_;
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb_;
        return *this;
    }
    // A SCSI pass-through (64-bit layout) with the CDB, the data after the record and room for
    // sense after the data.
    MpIoRequest& PassThrough(std::vector<u8> cdb, std::vector<u8> dataOut) {
        u32 dataOffset = sizeof(SCSI_PASS_THROUGH);
        u32 senseOffset = dataOffset + static_cast<u32>(dataOut.size());
        buffer_.assign(senseOffset + 32, 0);
        auto* record = reinterpret_cast<SCSI_PASS_THROUGH*>(buffer_.data());
        record->Length = sizeof(SCSI_PASS_THROUGH);
        record->CdbLength = static_cast<UCHAR>(cdb.size());
        record->SenseInfoLength = 32;
        record->DataIn = dataOut.empty() ? SCSI_IOCTL_DATA_UNSPECIFIED : SCSI_IOCTL_DATA_OUT;
        record->DataTransferLength = static_cast<ULONG>(dataOut.size());
        record->TimeOutValue = TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
        record->DataBufferOffset = dataOffset;
        record->SenseInfoOffset = senseOffset;
        std::memcpy(record->Cdb, cdb.data(), cdb.size());
        if (!dataOut.empty()) {
            std::memcpy(buffer_.data() + dataOffset, dataOut.data(), dataOut.size());
        }
        irp_->AssociatedIrp.SystemBuffer = buffer_.data();
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
        stack->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(buffer_.size());
        stack->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(buffer_.size());
        return *this;
    }
    // A device I/O control request without buffers.
    MpIoRequest& Ioctl(ULONG code) {
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        return *this;
    }
    // A request of another major function, without parameters.
    MpIoRequest& Major(UCHAR major) {
        IoGetCurrentIrpStackLocation(irp_)->MajorFunction = major;
        return *this;
    }

    NTSTATUS SubmitSync(TorvDev* device) {
        NTSTATUS status = TorvHostSubmit(device, irp_, TIRP_KIND_HOST, nullptr, nullptr);
        completions_.fetch_add(1);
        status_.store(status);
        return status;
    }
    void SubmitAsync(TorvDev* device) {
        EXPECT_EQ(TorvHostSubmit(device, irp_, TIRP_KIND_HOST, OnDone, this), STATUS_PENDING);
    }

    // Blocks the calling thread until the request has completed at least once.
    void WaitCompleted() {
        std::unique_lock<std::mutex> lock(mutex_);
        completed_.wait(lock, [this] { return completions_.load() != 0; });
    }

    u32 Completions() const { return completions_.load(); }
    NTSTATUS Status() const { return status_.load(); }
    bool Succeeded() const { return Completions() == 1 && NT_SUCCESS(Status()); }
    const SCSI_REQUEST_BLOCK& SrbRecord() const { return srb_; }
    SCSI_PASS_THROUGH* PassThroughRecord() { return reinterpret_cast<SCSI_PASS_THROUGH*>(buffer_.data()); }
    const u8* Sense() const { return sense_; }
    const std::vector<u8>& Data() const { return data_; }

private:
    static void OnDone(IRP*, NTSTATUS status, void* context) {
        auto* self = static_cast<MpIoRequest*>(context);
        self->status_.store(status);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->completions_.fetch_add(1);
        self->completed_.notify_all();
    }

    IRP* irp_;
    SCSI_REQUEST_BLOCK srb_{};
    u8 sense_[32]{};
    std::vector<u8> data_;
    std::vector<u8> buffer_;
    std::atomic<u32> completions_{0};
    std::atomic<NTSTATUS> status_{STATUS_PENDING};
    std::mutex mutex_;
    std::condition_variable completed_;
};
