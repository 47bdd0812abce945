// The machine the Mpm I/O tests boot: VyreMPM alone over the midrange network (one array, LUN 0
// owned by SP A and LUN 1 by SP B, two host buses through all four SP ports), on the virtual
// clock; host requests sent to the exported volume devices as a disk class driver sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mp_iocmd.h"
#include "mpm_commands.h"
#include "mpm_io.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "sim_meridane.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"

inline constexpr u64 kMpmSecond = 1000000000ull;
inline constexpr u32 kMpmBlock = 512;

// One host request through an SRB. Lives until the test is done with it.
class MpmRequest {
public:
    MpmRequest() : irp_(IoAllocateIrp(1, 0)) { IoSetNextIrpStackLocation(irp_); }
    ~MpmRequest() { IoFreeIrp(irp_); }
    MpmRequest(const MpmRequest&) = delete;
    MpmRequest& operator=(const MpmRequest&) = delete;

    // An SRB of that function; with a CDB and data for EXECUTE SCSI.
    MpmRequest& Srb(UCHAR function, std::vector<u8> cdb = {}, u32 dataLength = 0, bool dataIn = true) {
        std::memset(&srb_, 0, sizeof srb_);
        srb_.Length = sizeof srb_;
        srb_.Function = function;
        srb_.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb_.Cdb);
        data_.assign(dataLength, 0);
        srb_.DataTransferLength = dataLength;
        srb_.DataBuffer = dataLength != 0 ? data_.data() : nullptr;
        srb_.SrbFlags = dataLength == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        srb_.SenseInfoBuffer = sense_;
        srb_.SenseInfoBufferLength = sizeof sense_;
        srb_.TimeOutValue = TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
        srb_.OriginalRequest = irp_;
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb_;
        return *this;
    }
    // READ(10) or WRITE(10) of one block, the data for a write given.
    MpmRequest& Block(bool read, u32 lba, const std::vector<u8>& data = {}) {
        Srb(SRB_FUNCTION_EXECUTE_SCSI,
            {static_cast<u8>(read ? 0x28 : 0x2A), 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16),
             static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0, 0, 1, 0},
            kMpmBlock, read);
        std::copy_n(data.begin(), std::min<size_t>(data.size(), kMpmBlock), data_.begin());
        return *this;
    }
    // The data a data-out request sends.
    MpmRequest& Payload(const std::vector<u8>& data) {
        std::copy_n(data.begin(), std::min(data.size(), data_.size()), data_.begin());
        return *this;
    }
    // More SRB flags (the class driver's paging mark).
    MpmRequest& AddSrbFlags(ULONG flags) {
        srb_.SrbFlags |= flags;
        return *this;
    }
    // The CDB as the request carries it now.
    const UCHAR* Cdb() const { return srb_.Cdb; }
    // The status the IRP carries before it is sent.
    MpmRequest& Preset(NTSTATUS status) {
        irp_->IoStatus.Status = status;
        return *this;
    }

    NTSTATUS SubmitSync(TorvDev* device) {
        status_ = TorvHostSubmit(device, irp_, TIRP_KIND_HOST, nullptr, nullptr);
        completions_++;
        return status_;
    }
    void SubmitAsync(TorvDev* device) {
        EXPECT_EQ(TorvHostSubmit(device, irp_, TIRP_KIND_HOST, OnDone, this), STATUS_PENDING);
    }
    u32 Completions() const { return completions_.load(); }
    NTSTATUS Status() const { return status_.load(); }
    bool Succeeded() const { return Completions() == 1 && NT_SUCCESS(Status()); }
    const std::vector<u8>& Data() const { return data_; }

private:
    static void OnDone(IRP*, NTSTATUS status, void* context) {
        auto* self = static_cast<MpmRequest*>(context);
        self->status_ = status;
        self->completions_++;
    }

    IRP* irp_;
    SCSI_REQUEST_BLOCK srb_{};
    u8 sense_[32]{};
    std::vector<u8> data_;
    std::atomic<u32> completions_{0};
    std::atomic<NTSTATUS> status_{STATUS_PENDING};
};

class MpmMachineTest : public ::testing::Test {
protected:
    static constexpr u32 kSpA = 0;
    static constexpr u32 kSpB = 1;

    void SetUp() override {
        SimMeridaneNetwork(&network_);
        TorvMachineOptions options{};
        options.Network = &network_;
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        options.Root = root_.empty() ? nullptr : root_.c_str();
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        TorvBaseWaitIdle();
    }
    void TearDown() override {
        TorvMachineShutdown();
        EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
    }

    static SimNetwork* Net() { return TorvMachineNetwork(); }
    // The path of a host bus, an SP port ("SPA-0" = SP A port 0) and a LUN in the path list.
    static size_t PathIndex(u32 bus, u32 sp, u32 port, u32 lun) { return ((bus * 4 + sp * 2 + port) * 2) + lun; }
    static mpm::MpDevice* PathOf(size_t index) {
        return static_cast<mpm::MpDevice*>(TorvMachineNatives()[index]->ClaimerObject);
    }
    static mpm::MpVol* Vol(u32 lun) { return PathOf(PathIndex(0, 0, 0, lun))->vol; }
    static TorvDev* VolumeDevice(u32 lun) { return Vol(lun)->pseudoPath->device; }
    // Requests that reached the native devices of an SP's paths of the LUN.
    static u32 ArrivedOn(u32 sp, u32 lun) {
        u32 count = 0;
        for (u32 bus = 0; bus < 2; bus++) {
            for (u32 port = 0; port < 2; port++) {
                count += TorvDevToTorvUserDev(TorvMachineNatives()[PathIndex(bus, sp, port, lun)])->Counter;
            }
        }
        return count;
    }
    // Takes both ports of an SP down or up.
    static void SetSpLinks(u32 sp, bool up) {
        for (u32 port = 0; port < 2; port++) {
            std::string name = std::string("mer0:SP") + (sp == 0 ? "A" : "B") + "-" + std::to_string(port);
            ASSERT_EQ(TorvMachineSetLink(name.c_str(), up ? 1 : 0), 0) << name;
        }
    }
    static u32 SimOwner(u32 lun) {
        u32 owner = 9, home = 9;
        EXPECT_EQ(SimGetLunOwner(Net(), 0, lun, &owner, &home), 0);
        return owner;
    }
    // A fault rule on one opcode of every path of an SP's ports to the LUN.
    static void FaultSp(u32 sp, u32 lun, int opcode, u32 kind, u8 key = 0, u8 asc = 0, u8 ascq = 0, u64 delayNs = 0) {
        for (u32 bus = 0; bus < 2; bus++) {
            for (u32 port = 0; port < 2; port++) {
                const SimPathInfo& info = TorvMachinePaths()[PathIndex(bus, sp, port, lun)];
                SimFaultRule rule;
                rule.Scope = SimScope{SIM_SCOPE_PATH, info.Initiator, info.Array, info.Port, info.Lun};
                rule.Opcode = opcode;
                rule.Kind = kind;
                rule.SenseKey = key;
                rule.Asc = asc;
                rule.Ascq = ascq;
                rule.DelayNs = delayNs;
                ASSERT_NE(SimAddFault(Net(), rule), 0u);
            }
        }
    }
    // The event entries of a message id, as (volume, SP letter) for the assignment events.
    static std::vector<std::vector<std::string>> Events(u32 messageId) {
        std::vector<std::vector<std::string>> found;
        for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
            if (entry.MessageId == messageId) found.push_back(entry.Strings);
        }
        return found;
    }
    // Trace lines that hold the text.
    static u32 TraceCount(const std::string& text) {
        u32 count = 0;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) count += line.Text.find(text) != std::string::npos;
        return count;
    }
    // A path's dead and deferred states, read and set under its volume's lock.
    static int Dead(mpm::MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        int dead = path->dead;
        TorvPutLock(&path->vol->MpVolLock);
        return dead;
    }
    static int Deferred(mpm::MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        int deferred = path->deferred;
        TorvPutLock(&path->vol->MpVolLock);
        return deferred;
    }
    static void SetDead(mpm::MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        mpm::MpSetPathDead(path, 1);
        TorvPutLock(&path->vol->MpVolLock);
    }
    static void SetDeferred(mpm::MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        mpm::MpSetPathDeferred(path, 1);
        TorvPutLock(&path->vol->MpVolLock);
    }
    // Takes the link of one path (its initiator, port and LUN) down or up.
    static void SetPathLink(size_t index, bool up) {
        const SimPathInfo& info = TorvMachinePaths()[index];
        ASSERT_EQ(SimSetLink(Net(), SimScope{SIM_SCOPE_PATH, info.Initiator, info.Array, info.Port, info.Lun}, up ? 1 : 0),
                  0);
    }
    // How many nexuses of the path's LUN hold the key: READ KEYS by that initiator through the
    // path's port, sent again once over a new nexus's unit attention.
    static u32 KeyHolders(u32 initiator, size_t pathIndex, u64 key) {
        const SimPathInfo& p = TorvMachinePaths()[pathIndex];
        std::vector<u8> data(1024, 0);
        const u8 cdb[10] = {0x5E, 0x00, 0, 0, 0, 0, 0, 0x04, 0x00, 0};
        TorvTargetResult result{};
        for (int attempt = 0; attempt < 2 && (attempt == 0 || result.ScsiStatus != 0); attempt++) {
            SimExecute(Net(), initiator, p.Array, p.Port, p.Lun, cdb, sizeof cdb, data.data(),
                       static_cast<u32>(data.size()), TORV_TARGET_DATA_IN, &result);
        }
        EXPECT_EQ(result.ScsiStatus, 0u) << "READ KEYS";
        u32 length = static_cast<u32>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
        u32 count = 0;
        for (u32 at = 8; at + 8 <= 8 + length && at + 8 <= data.size(); at += 8) {
            u64 k = 0;
            for (int i = 0; i < 8; i++) k = k << 8 | data[at + i];
            count += k == key;
        }
        return count;
    }
    // Requests parked on the not-done queue.
    static size_t Parked() {
        TorvGetLock(&mpm::MpExt.MpLock);
        size_t count = 0;
        for (TorvQueueLink* link = mpm::MpExt.notDone.Head; link != nullptr; link = link->Next) count++;
        TorvPutLock(&mpm::MpExt.MpLock);
        return count;
    }
    // Changes the extension's settings through commands 12 and 13.
    static void ChangeExtMode(const std::function<void(MpExtMode&)>& edit) {
        MpExtMode mode{};
        ASSERT_EQ(mpm::MpmIocmd(MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), VYRE_OK);
        edit(mode);
        ASSERT_EQ(mpm::MpmIocmd(MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode), VYRE_OK);
    }
    // Moves the clock in steps until the request has completed (or the time is up).
    static void AdvanceUntil(const MpmRequest& request, u64 limitNs, u64 stepNs = kMpmSecond) {
        for (u64 moved = 0; request.Completions() == 0 && moved < limitNs; moved += stepNs) {
            TorvClockAdvance(stepNs);
        }
    }

    SimNetworkDesc network_;
    std::vector<std::string> drivers_{"VyreMPM"};
    std::string root_;  // the machine's root directory; empty: logs in memory only
};
