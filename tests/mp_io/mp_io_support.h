// What the I/O tests of Mp share: host requests as a disk class driver sends them (an IRP whose
// current stack location carries an SRB, or a SCSI pass-through), sent to the machine's
// exported devices synchronously or with a completion callback that counts how often each
// request was completed, and the checks that every load counter of a volume is back to 0.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mp_e2e_support.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

inline constexpr u64 kSecond = 1000000000ull;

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

class MpIoTest : public MpMachineTest {
protected:
    // Every volume carries a priority, so that each request puts a weight on its bus that its
    // completion must take off again (ExpectNoLoad).
    static constexpr u32 kPriority = 7;
    void SetUp() override {
        MpMachineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (mp::MpVol* vol = mp::MpExt.volumes; vol != nullptr; vol = vol->next) {
            TorvGetLock(&vol->MpVolLock);
            vol->mode.priority = kPriority;
            TorvPutLock(&vol->MpVolLock);
        }
    }

    // The exported volume device of a volume LUN (0-3) and its Mp objects.
    static mp::MpVol* Vol(u64 lun) { return VolOf(MpE2ePath(0, 0, lun)); }
    static TorvDev* VolumeDevice(u64 lun) { return Vol(lun)->volumeDevice->pathDevice; }
    // The four paths of a volume LUN in the machine's path list.
    static std::vector<size_t> PathsOf(u64 lun) {
        return {MpE2ePath(0, 0, lun), MpE2ePath(0, 1, lun), MpE2ePath(1, 0, lun), MpE2ePath(1, 1, lun)};
    }
    // Requests that reached the native device of a path (tests' commands included).
    static u32 Arrived(size_t path) { return TorvDevToTorvUserDev(Native(path))->Counter; }

    static SimScope LunScope(u64 lun) {
        const SimPathInfo& p = Info(MpE2ePath(0, 0, lun));
        return SimScope{SIM_SCOPE_LUN, 0, p.Array, 0, p.Lun};
    }
    static SimScope BusScope(u32 bus) {
        return SimScope{SIM_SCOPE_INITIATOR, Info(MpE2ePath(bus, 0, 0)).Initiator, 0, 0, 0};
    }
    static void SetLinks(bool up) {
        for (u32 bus = 0; bus < 2; bus++) {
            ASSERT_EQ(SimSetLink(Net(), BusScope(bus), up ? 1 : 0), 0);
        }
    }
    // A rule on one opcode of one path, or of a whole LUN.
    static u64 Fault(const SimScope& scope, int opcode, u32 kind, u32 count = 0) {
        SimFaultRule rule;
        rule.Scope = scope;
        rule.Opcode = opcode;
        rule.Kind = kind;
        rule.Count = count;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }
    static u64 Delay(const SimScope& scope, u64 delayNs) {
        SimFaultRule rule;
        rule.Scope = scope;
        rule.Kind = SIM_FAULT_DELAY;
        rule.DelayNs = delayNs;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }

    // The periodic re-send of parked requests, once they have waited long enough.
    static void ResendParked() {
        TorvClockAdvance((mp::MpNotDoneWait + 1) * kSecond);
        mp::MpResendParkedRequests();
        TorvBaseWaitIdle();
    }

    // Every load counter of the volume, its paths and their buses is back to 0.
    static void ExpectNoLoad(mp::MpVol* vol) {
        EXPECT_NE(vol->mode.priority, 0u) << "without a weight a weight left behind does not show";
        for (mp::MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            EXPECT_EQ(path->outstanding, 0u) << mp::MpPathName(path);
            EXPECT_EQ(path->holds, 0u) << mp::MpPathName(path);
            EXPECT_EQ(path->arrivals, 0u) << mp::MpPathName(path);
            if (mp::MpBus* bus = path->bus) {
                EXPECT_EQ(bus->outstanding, 0u);
                EXPECT_EQ(bus->readBlocks, 0u);
                EXPECT_EQ(bus->writeBlocks, 0u);
                EXPECT_EQ(bus->pendingWeight, 0u);
            }
        }
        for (i32 pending : vol->busPending) {
            ASSERT_EQ(pending, 0);
        }
        if (vol->volumeDevice != nullptr) {
            EXPECT_EQ(vol->volumeDevice->arrivals, 0u);
        }
    }
};
