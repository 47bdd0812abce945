// A host in the test process for the user-mode side: the base on the virtual clock with JW and a
// small test extension ("Tx"), a simulated high-end array with NAS disks of each kind, an ordinary
// volume and a foreign disk, and the control channel on a fresh root that TORV_ROOT names. User
// calls in this process (or in the programs it starts) reach it as they would reach vyrehost.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "jw.h"
#include "jw_iocmd.h"
#include "torv_control.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "torv_sim.h"
#include "vyre_jw.h"

// Runs a whole storage host inside the test process, so that user-mode calls can be tested against
// simulated disks. The fixture's SetUp calls TestHost::Boot, which makes a fresh root, starts the
// base, loads the drivers, attaches one native device per simulated path and last opens the
// control channel. Commands sent to "Tx" or "Mpm" then land in the static Iocmd functions here,
// which leave their traces in process-wide state that a test can read. Because that state and
// TORV_ROOT belong to the process, only one host can be up at a time. Shutdown undoes the steps,
// control channel first.
inline const char* const kTestHostNetwork = R"({
  "hostBuses": [{"bus": 0, "name": "hba0", "sees": [{"array": "corv0", "port": "FA-7A"}]}],
  "arrays": [{
    "name": "corv0", "family": "corvanite", "serial": "000190300184", "revision": "5670",
    "arrayDigits": "4D", "model": 16,
    "ports": [{"name": "FA-7A", "targetId": "0x5000097300B40018", "director": 6, "port": 0}],
    "luns": [
      {"lun": 0, "kind": "brantor", "blocks": 65536, "devnum": "0x0200"},
      {"lun": 1, "kind": "brantor-badsig", "blocks": 65536, "devnum": "0x0201"},
      {"lun": 2, "kind": "brantor-unreadable", "blocks": 65536, "devnum": "0x0202"},
      {"lun": 3, "kind": "volume", "blocks": 65536, "devnum": "0x0120"},
      {"lun": 4, "kind": "disk", "blocks": 65536, "vendor": "OTHERCO", "product": "PLAIN DISK", "revision": "0100"}
    ]
  }]
})";

// The LUN numbers of the network above. DiskOf and UserDevOf also use them as indexes into
// Natives, so the network must keep one path per LUN, listed in LUN order.
enum : u64 {
    kHostNasLun = 0,
    kHostBadSignatureLun = 1,
    kHostUnreadableLun = 2,
    kHostVolumeLun = 3,
    kHostForeignLun = 4,
};

// The test extension: command 1 records what it was given and overwrites the buffer with 0xA5;
// commands 3 and 4 copy from and to the caller's memory at the address a TestCallerCopy record
// names (3 records the bytes, 4 writes 0xC3), answering the copy's status; command 7 answers the
// status 0x1234; command 41 waits until command 42 (the configuration-change pair of the
// multipath extensions).
struct TestCallerCopy {
    u64 Address;
    u32 Length;
    u32 Reserved;
};
// 8 + 4 + 4 bytes without padding; commands 3 and 4 refuse any other length.
static_assert(sizeof(TestCallerCopy) == 16);

// The callbacks are static and get no context, so what they record lives in the one instance The()
// returns, guarded by Mutex.
struct TestExtension {
    std::mutex Mutex;
    std::condition_variable Cond;
    // Counts the runs of command 42; command 41 waits for it to change, not for a particular
    // value.
    u64 Signals = 0;
    u32 Waiting = 0;
    std::vector<u8> Seen;
    // ~0u means nothing recorded yet, which keeps it apart from a real length or status of 0.
    u32 SeenOrigin = ~0u;
    u32 SeenLength = ~0u;
    u32 SeenStatus = ~0u;  // the last copy's (commands 3 and 4)

    static TestExtension& The() {
        static TestExtension extension;
        return extension;
    }
    // Call it only while no command 41 is blocked: the waiter's later decrement would wrap the
    // zeroed Waiting.
    void Reset() {
        std::lock_guard<std::mutex> guard(Mutex);
        Signals = 0;
        Waiting = 0;
        Seen.clear();
        SeenOrigin = SeenLength = SeenStatus = ~0u;
    }
    // Blocks without a time limit until that many command 41 calls are waiting. They count
    // themselves under Mutex and give it up only inside their wait, so a command 42 sent after
    // this returns cannot be missed.
    void WaitForWaiters(u32 count) {
        std::unique_lock<std::mutex> lock(Mutex);
        Cond.wait(lock, [&] { return Waiting >= count; });
    }
    static u32 Iocmd(u32 command, void* data, u32 length) {
        TestExtension& x = The();
        switch (command) {
        case 1: {
            std::lock_guard<std::mutex> guard(x.Mutex);
            x.SeenOrigin = VyreIocmdOrigin();
            x.SeenLength = length;
            u8* bytes = static_cast<u8*>(data);
            // With no buffer the given length is still recorded, but Seen ends up empty.
            x.Seen.assign(bytes, bytes + (data != nullptr ? length : 0));
            // Comes after the copy, so Seen keeps the caller's bytes while the caller gets the
            // pattern back.
            if (data != nullptr)
                std::memset(data, 0xA5, length);
            return 0;
        }
        case 3:
        case 4: {
            if (length != sizeof(TestCallerCopy))
                return VYRE_BAD_SIZE;
            TestCallerCopy copy;
            std::memcpy(&copy, data, sizeof copy);
            // An oversized length goes to the copy routine with no local buffer, so the answer is
            // the routine's own and no huge vector is allocated. Nothing is recorded on this path.
            if (copy.Length > VYRE_CALLER_COPY_MAX)
                return command == 3 ? VyreCopyFromCaller(nullptr, copy.Address, copy.Length)
                                    : VyreCopyToCaller(copy.Address, nullptr, copy.Length);
            // The fill is what command 4 writes out; for command 3 it is just room for the
            // incoming bytes.
            std::vector<u8> bytes(copy.Length, 0xC3);
            // The copy runs before Mutex is taken, so a slow one does not hold up the other
            // commands.
            u32 status = command == 3 ? VyreCopyFromCaller(bytes.data(), copy.Address, copy.Length)
                                      : VyreCopyToCaller(copy.Address, bytes.data(), copy.Length);
            std::lock_guard<std::mutex> guard(x.Mutex);
            x.SeenOrigin = VyreIocmdOrigin();
            x.SeenStatus = status;
            // A failed read leaves the bytes of the last successful one in place.
            if (command == 3 && status == VYRE_OK)
                x.Seen = bytes;
            x.Cond.notify_all();
            return status;
        }
        case 7:
            return 0x1234;
        case 41: {
            std::unique_lock<std::mutex> lock(x.Mutex);
            // Taken before waiting, so earlier signals do not count: entered at Signals 5, the
            // call returns once it is 6. One command 42 releases every waiter, since each compares
            // with its own copy.
            u64 seen = x.Signals;
            x.Waiting++;
            x.Cond.notify_all();
            x.Cond.wait(lock, [&] { return x.Signals != seen; });
            x.Waiting--;
            return 0;
        }
        case 42: {
            std::lock_guard<std::mutex> guard(x.Mutex);
            x.Signals++;
            x.Cond.notify_all();
            return 0;
        }
        default:
            return VYRE_CMD_NOT_RECOGNIZED;
        }
    }
    static TorvDev* Recognize(TorvDev*) { return nullptr; }
    static TorvDev* Unrecognize(TorvDev*) { return nullptr; }
    static void Dispatch(TorvDev*, Tirp* t) { TorvFailTirp(t); }
    static int Init(void) { return 0; }
    static void Fini(void) {}
};

// Being inline, this is one object for all translation units, and registration passes its address.
inline TorvExtension TestExtensionRecord = {
    .Zero = 0,
    .Name = "Tx",
    .LowerName = "tx",
    .Kind = TORV_EXT_MULTIPATH,
    .Init = TestExtension::Init,
    .Recognize = TestExtension::Recognize,
    .Unrecognize = TestExtension::Unrecognize,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = TestExtension::Iocmd,
    .Dispatch = TestExtension::Dispatch,
    .Fini = TestExtension::Fini,
    .TirpPrivateSize = 8,
    .Reserved = 0,
    .LogLevelLimit = 3,
    .LogEventMask = 0xFFFFFFFF,
};

// A stand-in for the active-passive extension's trace history (command 17 on "Mpm"): the first
// command fills a history of three entries, every later one answers that there is none.
struct TraceHistoryExtension {
    // Boot sets it back to 0, so each host hands out the history once.
    static inline std::atomic<u32> Calls{0};
    static u32 Iocmd(u32 command, void* data, u32 length) {
        // 4120 is the end of the last word written below, at 4116. The check comes before the
        // counter, so a call of the wrong size does not use up the history.
        if (command != 17 || length != 4120)
            return VYRE_CMD_NOT_RECOGNIZED;
        if (Calls++ > 0)
            return VYRE_CMD_NOT_RECOGNIZED;
        u8* buffer = static_cast<u8*>(data);
        auto put = [buffer](u32 offset, u32 value) { std::memcpy(buffer + offset, &value, 4); };
        // Entries are 16 bytes apart: entry 1 starts at offset 16 with time 2000, value 0xABC1 and
        // location 0x41.
        for (u32 i = 0; i < 3; ++i) {
            put(i * 16 + 0, 1000 * (i + 1));   // microseconds
            put(i * 16 + 4, 0xABC0 + i);       // value
            buffer[i * 16 + 8] = 1;            // points
            buffer[i * 16 + 9] = 2;
            buffer[i * 16 + 10] = 3;
            buffer[i * 16 + 11] = static_cast<u8>(i);
            buffer[i * 16 + 12] = 0x40 + i;    // location
            buffer[i * 16 + 13] = 7;           // seconds
        }
        // The trailer starts after room for 256 entries of 16 bytes; its first word is the number
        // of entries filled above.
        put(4096, 3);
        put(4100, 9);   // ID
        put(4104, 5);   // seconds
        put(4108, 4);   // hours
        put(4112, 3);   // minutes
        put(4116, 2);   // day
        return 0;
    }
};

inline TorvExtension TraceHistoryRecord = {
    .Zero = 0,
    .Name = "Mpm",
    .LowerName = "mpm",
    .Kind = TORV_EXT_MULTIPATH,
    .Init = TestExtension::Init,
    .Recognize = TestExtension::Recognize,
    .Unrecognize = TestExtension::Unrecognize,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = TraceHistoryExtension::Iocmd,
    .Dispatch = TestExtension::Dispatch,
    .Fini = TestExtension::Fini,
    .TirpPrivateSize = 8,
    .Reserved = 0,
    .LogLevelLimit = 3,
    .LogEventMask = 0xFFFFFFFF,
};

// One driver image registers both extensions; Boot loads it before TorvBaseInitExtensions.
extern "C" inline NTSTATUS TestExtensionEntry(DRIVER_OBJECT*, UNICODE_STRING*) {
    TorvRegisterExtension(&TestExtensionRecord);
    TorvRegisterExtension(&TraceHistoryRecord);
    return STATUS_SUCCESS;
}

class TestHost {
public:
    // 0 booted; the failure's text otherwise.
    std::string Boot() {
        char pattern[] = "torv-host-XXXXXX";
        const char* tmp = std::getenv("TORV_TEST_TMP");
        // An unset and an empty TORV_TEST_TMP both fall back to /tmp.
        std::string base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        ::mkdir(base.c_str(), 0755);
        std::string templ = base + "/" + pattern;
        // mkdtemp rewrites the X's in place, so it needs a writable, terminated copy.
        std::vector<char> path(templ.begin(), templ.end());
        path.push_back(0);
        if (::mkdtemp(path.data()) == nullptr)
            return std::string("mkdtemp: ") + std::strerror(errno);
        Root = path.data();
        ::setenv("TORV_ROOT", Root.c_str(), 1);

        TorvHostOptions options{};
        options.VirtualClock = 1;
        if (TorvBaseStart(&options) != 0)
            return "the base did not start";
        // Set as soon as the base runs, so that Shutdown also cleans up when a later step of Boot
        // fails.
        started_ = true;
        TestExtension::The().Reset();
        TraceHistoryExtension::Calls = 0;
        static const TorvDriverImage kDrivers[] = {{"VyreTX", TestExtensionEntry}, {"VyreJW", JwDriverEntry}};
        TorvBaseLoadDrivers(kDrivers, 2);
        if (TorvBaseInitExtensions() != 0)
            return "an extension did not start";
        SimNetworkDesc desc;
        std::string error;
        // The check runs only on a network that parsed; either failure leaves its text in error.
        if (SimParseNetwork(kTestHostNetwork, &desc, &error) != 0 || SimCheckNetwork(desc, &error) != 0)
            return error;
        Net = SimCreateNetwork(desc, &error);
        if (Net == nullptr)
            return error;
        // One bus, one port and five LUNs give five natives, kept in the order of the path list.
        for (const SimPathInfo& p : SimListPaths(Net))
            Natives.push_back(TorvBaseAttachNative(p.Bus, p.TargetId, p.LunId, p.Ops, p.Context, p.Name.c_str()));
        TorvBaseWaitIdle();
        TorvControlOptions control{};
        control.Root = Root.c_str();
        if (TorvControlStart(&control, &error) != 0)
            return error;
        serving_ = true;
        return "";
    }

    // May be called early by a test: serving_ keeps Shutdown from stopping the channel a second
    // time.
    void StopControl() {
        if (serving_)
            TorvControlStop();
        serving_ = false;
    }

    // The order matters: the channel closes before devices go, and the natives go before the
    // network whose Ops and Context they were attached with. A second call returns early.
    void Shutdown() {
        StopControl();
        if (!started_)
            return;
        for (TorvDev* native : Natives)
            TorvBaseRemoveNative(native);
        // Removals run on the base's PnP thread: look at the device list only once it is idle.
        for (int attempt = 0; attempt < 100; ++attempt) {
            TorvBaseWaitIdle();
            if (!NativesLeft())
                break;
            // The clock is virtual and counts nanoseconds, so a removal put off for a retry comes
            // due only when time is moved on here.
            TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * 1000000000ull);
        }
        Natives.clear();
        TorvBaseFiniExtensions();
        if (Net != nullptr)
            SimDestroyNetwork(Net);
        Net = nullptr;
        TorvBaseStop();
        started_ = false;
        ::unsetenv("TORV_ROOT");
        std::string command = "rm -rf '" + Root + "'";
        if (!Root.empty() && std::system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << Root;
    }

    // The disk number the host gave the top device over the LUN.
    u32 DiskOf(u64 lun) {
        TorvControlRefreshDisks();
        TorvDev* native = Natives.at(lun);
        // The device stacked on the native when there is one, otherwise the native itself.
        TorvDev* top = TorvBaseDeviceUpper(native) != nullptr ? TorvBaseDeviceUpper(native) : native;
        return TorvDevToTorvUserDev(top)->DiskNumber;
    }
    // Always reads the native path device, even when another device sits on top of it.
    u32 UserDevOf(u64 lun) { return TorvDevToTorvUserDev(Natives.at(lun))->UserDev; }

    std::string Root;
    SimNetwork* Net = nullptr;
    std::vector<TorvDev*> Natives;

private:
    static bool NativesLeft() {
        TorvDev* devices[64];
        u32 n = TorvBaseListDevices(TORV_LIST_ALL, devices, 64);
        // The second bound keeps the loop inside the array should the count exceed its 64 slots.
        for (u32 i = 0; i < n && i < 64; ++i)
            if (TorvBaseDeviceIsNative(devices[i]))
                return true;
        return false;
    }
    bool started_ = false;
    bool serving_ = false;
};

// Each test gets its own host. GoogleTest runs TearDown even after a failed SetUp, so a partly
// booted host is shut down too. Derived fixtures call this SetUp first and this TearDown last.
class TestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error = host_.Boot();
        ASSERT_EQ(error, "");
    }
    void TearDown() override { host_.Shutdown(); }
    TestHost host_;
};
