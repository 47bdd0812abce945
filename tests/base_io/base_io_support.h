// What the request and device tests share: a small SCSI target, three configurable test
// extensions ("TA", "TB", "TC", registered in that order), host IRP builders and a fixture that
// boots the base on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_target.h"

// TorvClockAdvance takes nanoseconds, so the retry period TORV_REMOVE_RETRY_SECONDS is multiplied
// by this before it is passed.
constexpr u64 kSecondNs = 1000000000ull;
// Must agree with the block length in the READ CAPACITY answer of TestTarget::Run, whose last four
// bytes 0, 0, 2, 0 are 0x200 = 512.
constexpr u32 kBlock = 512;

// ---- The target --------------------------------------------------------------------------------
// Answers INQUIRY, READ/WRITE(10) and (16), TEST UNIT READY and READ CAPACITY(10) from a sparse
// block store; NextResult, when set, replaces the answer of every command (a fault).
struct TestTarget {
    // Held for the whole of Run, so commands execute one at a time however many threads send them;
    // it also covers the fault and the recorded CDBs.
    std::mutex Mutex;
    // Keyed by LBA. Looking a block up with operator[] creates it zero-filled, so a block that was
    // not written reads as zeros.
    std::map<u64, std::array<u8, kBlock>> Blocks;
    u8 Inquiry[255] = {};
    // Atomic and raised before the lock is taken, so a test can read it without the Mutex.
    // Commands answered with a fault count too.
    std::atomic<u32> Commands{0};
    bool FaultSet = false;
    TorvTargetResult Fault{};
    std::vector<std::vector<u8>> Cdbs;

    TestTarget() {
        std::memcpy(Inquiry + 8, "TESTVEND", 8);
        std::memcpy(Inquiry + 16, "TESTDISK        ", 16);
        // The additional length byte counts what follows byte 4: 5 + 250 = 255, the size of the
        // whole array.
        Inquiry[4] = 250;
    }
    void SetFault(const TorvTargetResult& result) {
        std::lock_guard<std::mutex> guard(Mutex);
        FaultSet = true;
        Fault = result;
    }
    void ClearFault() {
        std::lock_guard<std::mutex> guard(Mutex);
        FaultSet = false;
    }
    // Returns a copy, since Cdbs may grow on another thread once the lock is released; empty when
    // no command has arrived.
    std::vector<u8> LastCdb() {
        std::lock_guard<std::mutex> guard(Mutex);
        return Cdbs.empty() ? std::vector<u8>() : Cdbs.back();
    }

    // The ops table holds a plain function pointer, so the object comes back as the context that
    // Attach handed to TorvBaseAttachNative.
    static void Execute(void* context, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                        TorvTargetResult* result) {
        static_cast<TestTarget*>(context)->Run(cdb, cdbLength, data, dataLength, direction, result);
    }
    static const TorvTargetOps Ops;

private:
    // Reads a big-endian number of n bytes, as CDBs store them: 00 00 01 02 gives 0x102 = 258.
    static u64 Be(const u8* p, int n) {
        u64 v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | p[i];
        return v;
    }
    void Run(const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction, TorvTargetResult* result) {
        Commands++;
        std::lock_guard<std::mutex> guard(Mutex);
        // Recorded before the fault is looked at, so LastCdb also shows a command that was
        // answered with a fault.
        Cdbs.emplace_back(cdb, cdb + cdbLength);
        if (FaultSet) {
            *result = Fault;
            // A fault leaves the block store untouched: a faulted write stores nothing, and the
            // byte count is whatever the test put in Fault.
            return;
        }
        result->CmdStatus = TORV_CMD_COMPLETED;
        u8* bytes = static_cast<u8*>(data);
        switch (cdb[0]) {
        case 0x12: {
            // A shorter buffer gets the front part of the answer, and BytesTransferred reports the
            // shortened length: 36 bytes asked, 36 returned.
            u32 n = ULK_MIN(dataLength, (u32)sizeof Inquiry);
            std::memcpy(bytes, Inquiry, n);
            result->BytesTransferred = n;
            return;
        }
        case 0x00:
            return;
        case 0x25: {
            u8 capacity[8] = {0, 0, 0x0F, 0xFF, 0, 0, 2, 0};  // last LBA 0xFFF, 512-byte blocks
            std::memcpy(bytes, capacity, ULK_MIN(dataLength, 8u));
            result->BytesTransferred = ULK_MIN(dataLength, 8u);
            return;
        }
        case 0x28: case 0x2A: case 0x88: case 0x8A: {
            // Enough to tell the forms apart, because just four opcodes reach this case: 0x28 and
            // 0x2A lie below 0x88, 0x88 and 0x8A do not.
            bool sixteen = cdb[0] >= 0x88;
            // The 10-byte form keeps the LBA in bytes 2-5 and the count in bytes 7-8, the 16-byte
            // form in bytes 2-9 and 10-13.
            u64 lba = sixteen ? Be(cdb + 2, 8) : Be(cdb + 2, 4);
            u64 count = sixteen ? Be(cdb + 10, 4) : Be(cdb + 7, 2);
            bool read = cdb[0] == 0x28 || cdb[0] == 0x88;
            EXPECT_EQ(direction, read ? (u32)TORV_TARGET_DATA_IN : (u32)TORV_TARGET_DATA_OUT);
            // The smaller of buffer and CDB count wins. A count of 2 with a 700-byte buffer gives
            // n = 700 and two passes of 512 and 188 bytes, so the last copy does not run past the
            // buffer.
            u32 n = static_cast<u32>(ULK_MIN((u64)dataLength, count * kBlock));
            for (u32 off = 0; off < n; off += kBlock) {
                auto& block = Blocks[lba + off / kBlock];
                if (read) std::memcpy(bytes + off, block.data(), ULK_MIN(kBlock, n - off));
                else std::memcpy(block.data(), bytes + off, ULK_MIN(kBlock, n - off));
            }
            result->BytesTransferred = n;
            return;
        }
        default:
            // Other opcodes end in CHECK CONDITION with fixed-format sense: key 5 (illegal
            // request) and, at byte 12, code 0x20 (invalid operation code). The length byte 10
            // covers bytes 8 to 17 of the 18.
            result->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            u8 sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
            std::memcpy(result->Sense, sense, sizeof sense);
            result->SenseLength = sizeof sense;
        }
    }
};
inline const TorvTargetOps TestTarget::Ops = {TestTarget::Execute};

// ---- Test extensions ---------------------------------------------------------------------------
enum class Mode {
    PassAsync,          // Done = LayerDone, sent to the device below
    PassSync,           // sent below without Done
    SucceedInDispatch,  // TorvSucceedTirp and return
    FailInDispatch,     // TorvFailTirp and return
    KeepOnce,           // as PassAsync; the first Done keeps it and a daemon sends it again
    Hold,               // kept in Held until the test finishes it
    DoubleIodone,       // TorvSucceedTirp, then TorvIodone twice
};

// One layer's scratch area inside a request. Each layer asks for it through TirpPrivateSize and
// reaches it with TorvTirpPrivate, so layers in one stack must not see each other's values.
struct LayerPrivate {
    // Zero until this layer's Dispatch stamps it with kPrivateMagic; Done checks that the stamp
    // survived the layers below.
    u32 Magic;
    // How often Done has kept the request. KeepOnce keeps it at 0 and lets it go on at 1.
    u32 Keeps;
    // Saved by Dispatch because Resend is given the request alone and has no device to derive the
    // target from.
    TorvDev* Below;
};

// Everything one test extension is told to do and has seen. The atomics are set or read by the
// test while callbacks run on other threads; the containers and FirstClaimed are guarded by Mutex
// in the callbacks.
struct Layer {
    // Its address is the extension's identity: it is what gets registered, what devices are
    // created with, and what TorvBaseDeviceClaimer is compared against.
    TorvExtension Record{};
    std::atomic<Mode> DispatchMode{Mode::PassAsync};
    std::atomic<bool> ClaimNative{false};
    std::atomic<bool> ClaimExported{false};
    // How many of the coming Unrecognize calls are refused; each refusal takes one off.
    std::atomic<int> RefuseUnrecognize{0};
    std::atomic<int> Dispatches{0};
    std::atomic<int> Dones{0};
    std::atomic<int> Unrecognizes{0};
    std::atomic<int> ConfigCalls{0};
    std::atomic<u64> ConfigThread{0};
    // Starts true and is cleared by the first failed check in Dispatch or Done, so a single bad
    // request among many is not lost.
    std::atomic<bool> PrivateIntact{true};
    TorvDaemon Daemon{};
    std::mutex Mutex;
    std::vector<TorvDev*> Offered;
    std::map<TorvDev*, TorvDev*> Exported;  // claimed device -> the device made over it
    std::vector<Tirp*> Held;
    // The device that ConfigDeviceId places below the devices it makes; null while the layer holds
    // no claim.
    TorvDev* FirstClaimed = nullptr;

    std::vector<TorvDev*> OfferedList() {
        std::lock_guard<std::mutex> guard(Mutex);
        return Offered;
    }
    // Null when the layer did not claim the device. A null argument also gives null, so in
    // TB.Over(TA.Over(native)) checking the final result covers both steps.
    TorvDev* Over(TorvDev* claimed) {
        std::lock_guard<std::mutex> guard(Mutex);
        auto found = Exported.find(claimed);
        return found != Exported.end() ? found->second : nullptr;
    }
    // Empties the list by swapping, so each held request is handed out once and the test can
    // finish it without holding the Mutex.
    std::vector<Tirp*> TakeHeld() {
        std::lock_guard<std::mutex> guard(Mutex);
        std::vector<Tirp*> held;
        held.swap(Held);
        return held;
    }
};

constexpr int kLayers = 3;
// Global because the extension callbacks are plain functions without a context argument;
// LayerCallbacks<N> finds its state here by index.
inline Layer gLayers[kLayers];

// Every layer's Unrecognize and Fini, in the order they ran ("unrecognize TB", "fini TA").
inline std::mutex gLayerCallsMutex;
inline std::vector<std::string> gLayerCalls;
inline void NoteLayerCall(const char* what, const Layer& l) {
    std::lock_guard<std::mutex> guard(gLayerCallsMutex);
    gLayerCalls.push_back(std::string(what) + " " + l.Record.Name);
}
// Must not be zero, or a stamped area could not be told from a fresh one.
constexpr u32 kPrivateMagic = 0x54455354;

// Each N instantiates its own set of static functions, which gives three extensions distinct
// callbacks from one body.
template <int N>
struct LayerCallbacks {
    static Layer& L() { return gLayers[N]; }

    static int Init() { return TorvCreateDaemon(&L().Daemon, "TestLayerDaemon"); }
    static void Fini() {
        NoteLayerCall("fini", L());
        TorvDestroyDaemon(&L().Daemon);
    }

    // Null declines the offer; otherwise the result is a new device exported over the claimed one.
    static TorvDev* Recognize(TorvDev* device) {
        Layer& l = L();
        {
            std::lock_guard<std::mutex> guard(l.Mutex);
            // Noted before the decision, so Offered also lists devices the layer declines.
            l.Offered.push_back(device);
        }
        bool native = TorvBaseDeviceIsNative(device);
        // The flag is tested first, so a declined device is not started. A claim holds one start,
        // which Unrecognize gives back with UlkStopDevice.
        if (!(native ? l.ClaimNative.load() : l.ClaimExported.load()) || UlkStartDevice(device) != 0) {
            return nullptr;
        }
        // Built on the same DeviceInfo, so the new device shares the id of the one beneath it.
        TorvDev* mine = TorvCreateDevice(device->DeviceInfo, &l.Record);
        // Dispatch reads this as the device to send to, so it must be set before the export lets
        // requests in.
        mine->CreatorObject = device;
        device->ClaimerObject = mine;
        {
            std::lock_guard<std::mutex> guard(l.Mutex);
            l.Exported[device] = mine;
            if (l.FirstClaimed == nullptr) l.FirstClaimed = device;
        }
        return TorvExportDevice(mine);
    }

    // Null means the claim was given back; a device means it is still busy and the caller has to
    // ask again.
    static TorvDev* Unrecognize(TorvDev* device) {
        Layer& l = L();
        // Counted and noted ahead of the refusal, so refused calls show up: with RefuseUnrecognize
        // = 2 a full removal takes three calls.
        l.Unrecognizes++;
        NoteLayerCall("unrecognize", l);
        if (l.RefuseUnrecognize.load() > 0) {
            l.RefuseUnrecognize--;
            return device;
        }
        // Over takes and releases the Mutex itself. The lock is taken again further down, after
        // the unexport, because std::mutex is not recursive.
        TorvDev* mine = l.Over(device);
        if (mine != nullptr) {
            // Nothing has been changed when the unexport reports busy, so a later call can start
            // over. Destroying comes after it, as an exported device may not be destroyed.
            if (TorvDev* busy = TorvUnexportDevice(mine)) return busy;
            TorvDestroyDevice(mine);
            std::lock_guard<std::mutex> guard(l.Mutex);
            l.Exported.erase(device);
            if (l.FirstClaimed == device) l.FirstClaimed = nullptr;
        }
        device->ClaimerObject = nullptr;
        UlkStopDevice(device);
        return nullptr;
    }

    // Makes a device for an id instead of over an offered device. With no claim yet, CreatorObject
    // is null and the device can be configured but has nowhere to pass requests.
    static TorvDev* ConfigDeviceId(UlkDeviceInfo* info) {
        Layer& l = L();
        l.ConfigCalls++;
        l.ConfigThread = UlkGetThreadId();
        TorvDev* mine = TorvCreateDevice(info, &l.Record);
        {
            std::lock_guard<std::mutex> guard(l.Mutex);
            mine->CreatorObject = l.FirstClaimed;
        }
        // UnconfigDeviceId finds the device through this field.
        info->Device = mine;
        return TorvExportDevice(mine);
    }

    static TorvDev* UnconfigDeviceId(UlkDeviceInfo* info) {
        TorvDev* mine = info->Device;
        // On a refusal info->Device still points at the device, so the configuration stays whole
        // and can be undone later.
        if (TorvDev* busy = TorvUnexportDevice(mine)) return busy;
        info->Device = nullptr;
        TorvDestroyDevice(mine);
        return nullptr;
    }

    // Runs on the layer's daemon and goes straight to the device below, so the resend does not
    // raise Dispatches or meet the zero check in Dispatch.
    static void Resend(void* arg) {
        Tirp* t = static_cast<Tirp*>(arg);
        TorvDispatch(static_cast<LayerPrivate*>(TorvTirpPrivate(t))->Below, t);
    }

    // Returning 1 lets the completion continue upwards; returning 0 keeps the request with this
    // layer, which must then move it on itself.
    static int Done(Tirp* t) {
        Layer& l = L();
        l.Dones++;
        auto* p = static_cast<LayerPrivate*>(TorvTirpPrivate(t));
        if (p->Magic != kPrivateMagic) l.PrivateIntact = false;
        if (l.DispatchMode.load() == Mode::KeepOnce && p->Keeps == 0) {
            // Raised before the enqueue: from then on the daemon may already be running the
            // request, so neither p nor t is touched afterwards.
            p->Keeps++;
            TorvEnqueueForDaemon(&l.Daemon, &t->DaemonEntry, Resend, t);
            return 0;
        }
        return 1;
    }

    static void Dispatch(TorvDev* device, Tirp* t) {
        Layer& l = L();
        l.Dispatches++;
        auto* p = static_cast<LayerPrivate*>(TorvTirpPrivate(t));
        if (p->Magic != 0) l.PrivateIntact = false;  // every layer's area starts zeroed
        p->Magic = kPrivateMagic;
        p->Below = static_cast<TorvDev*>(device->CreatorObject);
        switch (l.DispatchMode.load()) {
        case Mode::PassAsync:
        case Mode::KeepOnce:
            // Set before the request is sent, since it may complete on another thread before
            // TorvDispatch returns.
            TorvTirpFrame(t)->Done = Done;
            TorvDispatch(p->Below, t);
            return;
        case Mode::PassSync:
            TorvDispatch(p->Below, t);
            return;
        case Mode::SucceedInDispatch:
            TorvSucceedTirp(t);
            return;
        case Mode::FailInDispatch:
            TorvFailTirp(t);
            return;
        case Mode::Hold: {
            std::lock_guard<std::mutex> guard(l.Mutex);
            // Returns with the request unfinished, so it stays open until the test takes it with
            // TakeHeld and completes it.
            l.Held.push_back(t);
            return;
        }
        case Mode::DoubleIodone:
            TorvSucceedTirp(t);
            TorvIodone(t);
            TorvIodone(t);
            return;
        }
    }

    // Clears the record first, dropping what an earlier test left in it; copying one byte less
    // than each array holds then keeps the names terminated.
    static void Fill(const char* name) {
        Layer& l = L();
        l.Record = TorvExtension{};
        std::strncpy(l.Record.Name, name, sizeof l.Record.Name - 1);
        std::strncpy(l.Record.LowerName, name, sizeof l.Record.LowerName - 1);
        l.Record.Init = Init;
        l.Record.Recognize = Recognize;
        l.Record.Unrecognize = Unrecognize;
        l.Record.ConfigDeviceId = ConfigDeviceId;
        l.Record.UnconfigDeviceId = UnconfigDeviceId;
        l.Record.Dispatch = Dispatch;
        l.Record.Fini = Fini;
        l.Record.TirpPrivateSize = sizeof(LayerPrivate);
        l.Record.LogLevelLimit = 3;
        l.Record.LogEventMask = 0xFFFFFFFF;
    }
};

// The layers outlive a single test, so their state has to be cleared by hand. No lock is taken:
// SetUp calls this before the layer is registered. Record and Daemon are left to Fill and Init.
inline void ResetLayer(Layer& l) {
    l.DispatchMode = Mode::PassAsync;
    l.ClaimNative = false;
    l.ClaimExported = false;
    l.RefuseUnrecognize = 0;
    l.Dispatches = 0;
    l.Dones = 0;
    l.Unrecognizes = 0;
    l.ConfigCalls = 0;
    l.ConfigThread = 0;
    l.PrivateIntact = true;
    l.Offered.clear();
    l.Exported.clear();
    l.Held.clear();
    l.FirstClaimed = nullptr;
}

// ---- Host IRPs ---------------------------------------------------------------------------------
// An IRP as the drivers below the class driver see it: the class driver's location on top and
// an IRP_MJ_SCSI location with its SRB current.
struct HostSrb {
    IRP* Irp = nullptr;
    SCSI_REQUEST_BLOCK Srb{};
    u8 Sense[32] = {};
    std::vector<u8> Data;
    std::atomic<int> Completions{0};
    std::atomic<NTSTATUS> Status{STATUS_PENDING};

    // Encodes a 10-byte CDB, so the LBA must fit 32 bits and the count 16 bits. LBA 743 = 0x2E7
    // becomes 00 00 02 E7 in bytes 2-5. The same length goes into the class driver's location, the
    // SRB and Data, which must agree.
    HostSrb(u8 opcode, u64 lba, u32 blocks, bool read) : Data(static_cast<size_t>(blocks) * kBlock) {
        Irp = IoAllocateIrp(2, 0);
        // A fresh IRP has no current location; each IoSetNextIrpStackLocation steps into one of
        // the two allocated.
        IoSetNextIrpStackLocation(Irp);
        IO_STACK_LOCATION* top = IoGetCurrentIrpStackLocation(Irp);
        top->MajorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
        top->Parameters.Read.Length = blocks * kBlock;
        top->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(lba * kBlock);
        IoSetNextIrpStackLocation(Irp);
        IO_STACK_LOCATION* scsi = IoGetCurrentIrpStackLocation(Irp);
        scsi->MajorFunction = IRP_MJ_SCSI;
        scsi->Parameters.Scsi.Srb = &Srb;
        Srb.Length = sizeof Srb;
        Srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        Srb.CdbLength = 10;
        Srb.Cdb[0] = opcode;
        for (int i = 0; i < 4; i++) Srb.Cdb[2 + i] = static_cast<u8>(lba >> (24 - 8 * i));
        Srb.Cdb[7] = static_cast<u8>(blocks >> 8);
        Srb.Cdb[8] = static_cast<u8>(blocks);
        Srb.SrbFlags = read ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        Srb.DataTransferLength = blocks * kBlock;
        Srb.DataBuffer = Data.data();
        Srb.SenseInfoBuffer = Sense;
        Srb.SenseInfoBufferLength = sizeof Sense;
    }
    // The request must have completed before the object goes, as the IRP, SRB, sense and data
    // buffers all go with it.
    ~HostSrb() { IoFreeIrp(Irp); }
    void Fill(const std::vector<u8>& bytes) { std::memcpy(Data.data(), bytes.data(), ULK_MIN(Data.size(), bytes.size())); }
    HostSrb(const HostSrb&) = delete;
    HostSrb& operator=(const HostSrb&) = delete;

    static void OnDone(IRP* irp, NTSTATUS status, void* context) {
        auto* self = static_cast<HostSrb*>(context);
        EXPECT_EQ(irp, self->Irp);
        // Stored before Completions is raised, so a thread that sees the count change reads the
        // final status.
        self->Status = status;
        self->Completions++;
        self->Completions.notify_all();
    }
    // Without a callback the outcome is the return value; Status and Completions keep their
    // initial values.
    NTSTATUS SubmitSync(TorvDev* device) { return TorvHostSubmit(device, Irp, TIRP_KIND_HOST, nullptr, nullptr); }
    // Returns STATUS_PENDING; the outcome arrives in Status through OnDone.
    NTSTATUS SubmitAsync(TorvDev* device) { return TorvHostSubmit(device, Irp, TIRP_KIND_HOST, OnDone, this); }
};

// Bytes step by 7 and wrap at 256: seed 3 gives 3, 10, 17. Different seeds differ in every byte,
// so data from a wrong block is noticed.
inline std::vector<u8> Pattern(u32 length, u8 seed) {
    std::vector<u8> bytes(length);
    for (u32 i = 0; i < length; i++) bytes[i] = static_cast<u8>(seed + i * 7);
    return bytes;
}

// ---- The fixture -------------------------------------------------------------------------------
class BaseIo : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes a death test run in a freshly started process instead of a bare fork, which
        // matters because the base has threads running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        LayerCallbacks<0>::Fill("TA");
        LayerCallbacks<1>::Fill("TB");
        LayerCallbacks<2>::Fill("TC");
        gLayerCalls.clear();
        for (Layer& l : gLayers) {
            ResetLayer(l);
            // The array order is the registration order, and that decides who is offered a device
            // first.
            ASSERT_EQ(TorvRegisterExtension(&l.Record), 0);
        }
        ASSERT_EQ(TorvBaseInitExtensions(), 0u);
    }

    void TearDown() override {
        // A refusal left over from the test would use up the few retries below.
        for (Layer& l : gLayers) l.RefuseUnrecognize = 0;
        // Removal frees devices on the PnP thread: pick the native ones before removing any.
        TorvDev* devices[64];
        // The list call returns the total, even above the capacity given, so it is clamped to the
        // array size.
        u32 count = ULK_MIN(TorvBaseListDevices(TORV_LIST_ALL, devices, 64), 64u);
        std::vector<TorvDev*> natives;
        for (u32 i = 0; i < count; i++) {
            if (TorvBaseDeviceIsNative(devices[i])) natives.push_back(devices[i]);
        }
        // Removing the native devices is enough for the stacks: the layers drop their own devices
        // in Unrecognize.
        for (TorvDev* native : natives) TorvBaseRemoveNative(native);
        TorvBaseWaitIdle();
        // An Unrecognize that met a request still finishing is tried again on the base clock.
        for (int i = 0; i < 3 && TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0) != 0; i++) {
            // One full retry period per pass, so up to three further attempts are made before the
            // check below fails.
            TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * kSecondNs);
        }
        EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u) << "a device outlived its removal";
        TorvBaseStop();
    }

    // Waits until the offers have run, so a test can call Over right away. The bus also changes
    // the target number (bus 1 gives 0x5000AB01), which keeps two devices apart.
    TorvDev* Attach(TestTarget& target, u32 bus = 0, u64 lun = 0) {
        TorvDev* native = TorvBaseAttachNative(bus, 0x5000AB00 + bus, lun, &TestTarget::Ops, &target, nullptr);
        EXPECT_NE(native, nullptr);
        TorvBaseWaitIdle();
        return native;
    }

    // A native device under three layers: TA claims it, TB claims TA's device, TC TB's.
    TorvDev* AttachUnderThreeLayers(TestTarget& target) {
        // The flags must be set before Attach, because the offers are made while it waits.
        TA.ClaimNative = true;
        TB.ClaimExported = true;
        TC.ClaimExported = true;
        return Attach(target);
    }

    Layer& TA = gLayers[0];
    Layer& TB = gLayers[1];
    Layer& TC = gLayers[2];
};
