// Varx end to end: the paths it claims and declines, the volume lock that keeps two user programs'
// pass-through system calls and a kernel client's from interleaving, and the library's open,
// identification and capacity read through the KTUL commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "../mp_io/mp_io_support.h"
#include "varx_fixture.h"
#include "torv_devices.h"
#include "torv_iocmd.h"
#include "torv_host.h"
#include "vyre_varx.h"
#include "tul_os.h"
#include "varx.h"
#include "varx_ktul.h"

namespace {

// Bus 0 sees the old array's port and both ports of the new one; bus 1 sees FA-2A. Paths by host
// bus, then array, port and LUN: 0 old lun0, 1 old vcmdb, 2-4 new FA-2A luns 0-2, 5-7 new FA-2B,
// 8-10 bus 1 FA-2A.
const char* const kNetwork = R"({
  "hostBuses": [
    {"bus": 0, "sees": [{"array": "old", "port": "FA-1A"}, {"array": "new", "port": "FA-2A"}, {"array": "new", "port": "FA-2B"}]},
    {"bus": 1, "sees": [{"array": "new", "port": "FA-2A"}]}
  ],
  "arrays": [
    {"name": "old", "family": "corvanite", "serial": "000187400321", "revision": "5266", "arrayDigits": "21",
     "model": 9, "systemModel": 128, "microcodeDate": "040199",
     "ports": [{"name": "FA-1A", "targetId": "0x5000097300A00001", "director": 1, "port": 0}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 4096, "devnum": "0x1AB", "rad": true},
              {"lun": 1, "kind": "vcmdb", "blocks": 64, "devnum": "0x1FF"}]},
    {"name": "new", "family": "corvanite", "serial": "000190300184", "revision": "5669", "arrayDigits": "4D",
     "model": 16,
     "ports": [{"name": "FA-2A", "targetId": "0x5000097300B00002", "director": 2, "port": 0},
               {"name": "FA-2B", "targetId": "0x5000097300B00003", "director": 2, "port": 1}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 8192, "devnum": "0x2123"},
              {"lun": 1, "kind": "volume", "blocks": 4096, "devnum": "0x0124"},
              {"lun": 2, "kind": "disk", "blocks": 4096, "vendor": "OTHERCO", "product": "PLAIN DISK"}]}
  ]
})";

enum : size_t { kOldVolume = 0, kOldVcmdb = 1, kNewA = 2, kNewB = 5, kForeignPath = 4, kBus1A = 8 };
constexpr u32 kNewArray = 1;

std::vector<u8> SyscallCdb(bool write, u8 byte3 = 0x04) {
    return {static_cast<u8>(write ? 0x3B : 0x3C), 0x01, 0x04, byte3, 0, 0, 0, 2, 0, 0};
}

class VarxTest : public VarxFixture {
protected:
    VarxTest() : VarxFixture(kNetwork) {}
    static SimSyscallCounts Counts(u32 lun) {
        SimSyscallCounts counts;
        EXPECT_EQ(SimCorvSyscallCounts(net_, kNewArray, lun, SIM_NONE, &counts), 0);
        return counts;
    }
    static NTSTATUS Send(size_t path, bool write, u8 byte3 = 0x04) {
        MpIoRequest request;
        request.PassThrough(SyscallCdb(write, byte3), std::vector<u8>(write ? 512 : 0, 0));
        return request.SubmitSync(Device(path));
    }
    // A kernel client's system call: the volume taken (waiting), its WRITE and READ BUFFER, and
    // the volume let go.
    static void KernelPair(TulDevice* kernel) {
        ASSERT_EQ(corvAquireDeviceLockX(kernel, 0), VARX_LOCK_TAKEN);
        u8 data[512] = {};
        std::vector<u8> write = SyscallCdb(true), read = SyscallCdb(false);
        EXPECT_EQ(TxCDB(write.data(), 1, nullptr, nullptr, data, kernel, nullptr, 0), 0);
        EXPECT_EQ(TxCDB(read.data(), 0, nullptr, nullptr, data, kernel, nullptr, 0), 0);
        corvReleaseDeviceLock(kernel);
    }
};

TEST_F(VarxTest, EveryVolumePathIsClaimedAndThePathsOfOneVolumeShareItsRecord) {
    ASSERT_NE(Path(kOldVolume), nullptr);
    EXPECT_EQ(Path(kOldVcmdb), nullptr);
    EXPECT_EQ(Path(kForeignPath), nullptr);
    for (size_t path : {kNewA, kNewB, kBus1A})
        ASSERT_NE(Path(path), nullptr) << path;
    EXPECT_EQ(Path(kNewA)->Volume, Path(kNewB)->Volume);
    EXPECT_EQ(Path(kNewA)->Volume, Path(kBus1A)->Volume);
    EXPECT_NE(Path(kNewA)->Volume, Path(kNewA + 1)->Volume);
    EXPECT_STREQ(Path(kNewA)->Volume->VolId, "0001903001842123");
    EXPECT_STREQ(Path(kOldVolume)->Volume->VolId, "00018740032101AB");
}

TEST_F(VarxTest, TwoUserProgramsAndAKernelClientNeverInterleave) {
    TulDevice kernel;
    ASSERT_EQ(Open(&kernel, kBus1A), 0u);
    // Each path's first command takes its power-on unit attention: a lone READ BUFFER, no pair.
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, false)));
    ASSERT_TRUE(NT_SUCCESS(Send(kNewB, false)));
    std::atomic<int> failures{0};
    auto user = [&failures](size_t path) {
        for (int i = 0; i < 20; i++)
            if (!NT_SUCCESS(Send(path, true)) || !NT_SUCCESS(Send(path, false)))
                failures++;
    };
    std::thread a(user, kNewA), b(user, kNewB);
    for (int i = 0; i < 20; i++) {
        KernelPair(&kernel);
    }
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Counts(0).Interleaved, 0u);
    EXPECT_EQ(Counts(0).Pairs, 60u);
    EXPECT_EQ(Close(&kernel), 0);
}

// A user program's WRITE BUFFER held at the array (answered a second later) holds the volume: the
// kernel client's take without waiting is refused, and its pair waits until the user's ends.
TEST_F(VarxTest, AKernelClientWaitsForAUserPairInFlight) {
    TulDevice kernel;
    ASSERT_EQ(Open(&kernel, kBus1A), 0u);
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, false)));  // the path's power-on unit attention
    SimPathInfo path = SimListPaths(net_)[kNewA];
    SimFaultRule delay;
    delay.Scope = {SIM_SCOPE_PATH, path.Initiator, path.Array, path.Port, path.Lun};
    delay.Opcode = 0x3B;
    delay.Count = 1;
    delay.Kind = SIM_FAULT_DELAY;
    delay.DelayNs = kSecond;
    ASSERT_NE(SimAddFault(net_, delay), 0u);
    std::atomic<bool> userDone{false};
    std::thread user([&userDone] {
        EXPECT_TRUE(NT_SUCCESS(Send(kNewA, true)));
        EXPECT_TRUE(NT_SUCCESS(Send(kNewA, false)));
        userDone = true;
    });
    for (int i = 0; i < 10000 && TorvBaseDeviceOpenRequests(Native(kNewA)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(TorvBaseDeviceOpenRequests(Native(kNewA)), 1u) << "the WRITE BUFFER never reached the array";
    int taken = corvAquireDeviceLockX(&kernel, VARX_LOCK_NO_WAIT);
    EXPECT_EQ(taken, VARX_LOCK_BUSY);
    if (taken == VARX_LOCK_TAKEN)
        corvReleaseDeviceLock(&kernel);
    std::thread client([&kernel] { KernelPair(&kernel); });
    // The request counts as open before the array arms its delayed answer, so the clock moves in
    // small steps until the pair is done, well short of the lone WRITE BUFFER's 10 seconds.
    for (int step = 0; step < 50 && !userDone; step++) {
        TorvClockAdvance(kSecond / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    user.join();
    client.join();
    EXPECT_EQ(Counts(0).Interleaved, 0u);
    EXPECT_EQ(Counts(0).Pairs, 2u);
    EXPECT_EQ(Close(&kernel), 0);
}

TEST_F(VarxTest, TheHoldersSecondWriteBufferFailsAndAStrangersReadBufferFreesNothing) {
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, true)));
    EXPECT_FALSE(NT_SUCCESS(Send(kNewA, true)));
    std::thread stranger([] { EXPECT_TRUE(NT_SUCCESS(Send(kNewB, false))); });
    stranger.join();
    u64 holder = 0;
    EXPECT_EQ(VarxTestSema(Path(kNewA)->Volume, &holder), 0);
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, false)));
    ASSERT_EQ(VarxTestSema(Path(kNewA)->Volume, &holder), 1);
    TorvPutSema(&Path(kNewA)->Volume->VolMutex);
}

TEST_F(VarxTest, ALoneWriteBufferIsReleasedAfterTenSeconds) {
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, true)));
    VolState* vs = Path(kNewA)->Volume;
    u64 holder = 0;
    TorvClockAdvance(9 * kSecond);
    EXPECT_EQ(VarxTestSema(vs, &holder), 0);
    TorvClockAdvance(1 * kSecond);
    ASSERT_EQ(VarxTestSema(vs, &holder), 1);
    TorvPutSema(&vs->VolMutex);
}

TEST_F(VarxTest, ACdbWhoseByte3IsNot4IsNotSerialised) {
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, true, 0x05)));
    u64 holder = 0;
    ASSERT_EQ(VarxTestSema(Path(kNewA)->Volume, &holder), 1);
    TorvPutSema(&Path(kNewA)->Volume->VolMutex);
}

TEST_F(VarxTest, TheLibraryIdentifiesBothMicrocodeLevelsAndReadsCapacities) {
    TulDevice old, fresh;
    ASSERT_EQ(Open(&old, kOldVolume), 0u);
    EXPECT_EQ(old.MicrocodeLevel, 0x5266u);
    EXPECT_EQ(old.DeviceNumber, 0x1ABu);
    EXPECT_EQ(old.Model, 0x500);
    EXPECT_EQ(old.MicrocodeDate, 0x19990401u);
    EXPECT_STREQ(old.Serial, "000187400321");
    EXPECT_EQ(old.RadDevice, 1);
    EXPECT_EQ(old.RadMode, 2u);
    EXPECT_EQ(old.Blocks, 4096u);
    ASSERT_EQ(Open(&fresh, kNewA), 0u);
    EXPECT_EQ(fresh.MicrocodeLevel, 0x5669u);
    EXPECT_EQ(fresh.DeviceNumber, 0x2123u);
    EXPECT_EQ(fresh.Model, 0x600);
    EXPECT_EQ(fresh.MicrocodeDate, 0x20020730u);
    EXPECT_EQ(fresh.RadDevice, 0);
    EXPECT_EQ(fresh.Blocks, 8192u);
    EXPECT_EQ(fresh.BlockLength, 512u);
    EXPECT_EQ(fresh.CapacityKiB, 4096u);
    EXPECT_EQ(Path(kNewA)->OpenCount, 1);
    EXPECT_EQ(Close(&old), 0);
    EXPECT_EQ(Close(&fresh), 0);
    EXPECT_EQ(Path(kNewA)->OpenCount, 0);
    EXPECT_EQ(Close(&fresh), 0);  // a second close gives back nothing
    EXPECT_EQ(Path(kNewA)->OpenCount, 0);
}

TEST_F(VarxTest, KtulStatusesOfBadRequests) {
    u8 buffer[40] = {};
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_INIT, nullptr, 0), KTUL_STATUS_NO_BUFFER);
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_DEVLOCK, buffer, sizeof buffer), KTUL_STATUS_UNSUPPORTED);
    EXPECT_EQ(VyreIocmd(VARX_NAME, 263, buffer, sizeof buffer), KTUL_STATUS_UNSUPPORTED);
    KtulIocInit init{};
    init.ClientVersion = 0x04020000;
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_INIT, &init, sizeof init), 0u);
    EXPECT_EQ(init.Result, -2);
    TulDevice never{};
    TulDevice* pointer = &never;
    std::memcpy(buffer, &pointer, sizeof pointer);
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_PSCSYSINFO, buffer, sizeof buffer), KTUL_STATUS_REMOVING);
    TulDevice unknown{};
    std::strcpy(unknown.Name, "no such path");
    KtulIocDevice open{&unknown, nullptr, 0, 0};
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_OPEN_DEVICE, &open, sizeof open), 0u);
    EXPECT_EQ(open.Result, -1);
}

// The buffers hold kernel pointers: from a user program every command is refused before any of
// them is read, whatever its number.
TEST_F(VarxTest, AUserProgramsCommandsAreRefusedUnread) {
    for (u32 command : std::initializer_list<u32>{KTUL_IOC_DEVLOCK, KTUL_IOC_INIT, KTUL_IOC_OPEN_DEVICE, KTUL_IOC_CLOSE_DEVICE,
                        KTUL_IOC_PSCSYSINFO, 263u}) {
        u8 buffer[64];
        std::memset(buffer, 0x41, sizeof buffer);  // every pointer 0x4141414141414141
        EXPECT_EQ(VyreIocmdFromOrigin(VARX_NAME, command, buffer, sizeof buffer, VYRE_ORIGIN_USER), KTUL_STATUS_UNSUPPORTED)
            << command;
        for (u8 byte : buffer)
            ASSERT_EQ(byte, 0x41) << command;
    }
    EXPECT_EQ(VyreIocmdFromOrigin(VARX_NAME, KTUL_IOC_INIT, nullptr, 0, VYRE_ORIGIN_USER), KTUL_STATUS_UNSUPPORTED);
}

// A time-out whose cancel came too late still runs: by then the volume is held again, by
// another thread, and that hold is not the time-out's to end.
TEST_F(VarxTest, ALateTimeOutLeavesALaterHoldAlone) {
    VolState* vs = Path(kNewA)->Volume;
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, true)));
    TorvInjectLateTimeoutCancel(1);
    ASSERT_TRUE(NT_SUCCESS(Send(kNewA, false)));
    TorvClockAdvance(5 * kSecond);
    u64 second = 0;
    std::thread other([&second] {
        second = UlkGetThreadId();
        EXPECT_TRUE(NT_SUCCESS(Send(kNewB, true)));
    });
    other.join();
    TorvClockAdvance(5 * kSecond);  // the first hold's time-out runs now
    u64 holder = 0;
    ASSERT_EQ(VarxTestSema(vs, &holder), 0);
    EXPECT_EQ(holder, second);
    TorvClockAdvance(5 * kSecond);  // the second hold's own time-out
    ASSERT_EQ(VarxTestSema(vs, &holder), 1);
    TorvPutSema(&vs->VolMutex);
}

// The volume of paths 3, 6 and 9 loses its last path while a late time-out of its user lock is
// still to run: the record is freed only after it ran.
TEST_F(VarxTest, AVolumesRecordOutlivesItsLateTimeOut) {
    constexpr size_t kPaths[] = {kNewA + 1, kNewB + 1, kBus1A + 1};
    ASSERT_EQ(Path(kPaths[0])->Volume, Path(kPaths[2])->Volume);
    ASSERT_TRUE(NT_SUCCESS(Send(kPaths[0], true)));
    TorvInjectLateTimeoutCancel(1);
    ASSERT_TRUE(NT_SUCCESS(Send(kPaths[0], false)));
    for (size_t path : kPaths)
        TorvBaseRemoveNative(Native(path));
    TorvBaseWaitIdle();
    EXPECT_EQ(TorvBaseDeviceClaimer(Native(kPaths[2])), &VarxExtension) << "freed before its time-out ran";
    TorvClockAdvance(10 * kSecond);
    for (size_t path : kPaths)
        EXPECT_EQ(TorvBaseDeviceClaimer(Native(path)), nullptr) << path;
}

TEST_F(VarxTest, RemovalOfAPathWaitsForItsLastClose) {
    constexpr size_t kPath = kNewA + 1;
    TulDevice first, second;
    ASSERT_EQ(Open(&first, kPath), 0u);
    ASSERT_EQ(Open(&second, kPath), 0u);
    TorvBaseRemoveNative(Native(kPath));
    TorvBaseWaitIdle();
    ASSERT_NE(Path(kPath), nullptr);
    EXPECT_EQ(Path(kPath)->Removing, 1);
    u8 buffer[40] = {};
    TulDevice* pointer = &first;
    std::memcpy(buffer, &pointer, sizeof pointer);
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_PSCSYSINFO, buffer, sizeof buffer), KTUL_STATUS_REMOVING);
    TulDevice third;
    EXPECT_EQ(Open(&third, kPath), static_cast<u32>(-1));
    EXPECT_EQ(Close(&first), 0);
    TorvBaseWaitIdle();
    ASSERT_NE(Path(kPath), nullptr) << "one opening is left";
    EXPECT_EQ(Close(&second), 0);
    TorvBaseWaitIdle();
    EXPECT_EQ(Path(kPath), nullptr);
}

// A command that does not end with GOOD status fails with its kind in the status bits (and retry
// suggested) and its sense kept; the next one goes through.
TEST_F(VarxTest, TheTransportTellsHowACommandFailed) {
    struct Case {
        u32 Fault;
        u32 Status;
        bool Sense;
    } cases[] = {
        {SIM_FAULT_CHECK_CONDITION, TUL_STATUS_CHECK_CONDITION, true},
        {SIM_FAULT_BUSY, TUL_STATUS_BUSY, false},
        {SIM_FAULT_RESERVATION_CONFLICT, TUL_STATUS_RESERVATION_CONFLICT, false},
        {SIM_FAULT_TRANSPORT, TUL_STATUS_INCOMPLETE, false},
        {SIM_FAULT_TIMEOUT, TUL_STATUS_TIMEOUT, false},
    };
    TulDevice kernel;
    ASSERT_EQ(Open(&kernel, kNewA), 0u);
    const u8 write[10] = {0x3B, 0x01, 0x04, 0x04, 0, 0, 0, 2, 0, 0};
    u8 data[512] = {};
    for (const Case& c : cases) {
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_LUN, 0, kNewArray, 0, 0};
        rule.Opcode = 0x3B;
        rule.Count = 1;
        rule.Kind = c.Fault;
        rule.SenseKey = 0x05;
        rule.Asc = 0x24;
        rule.Ascq = 0x01;
        ASSERT_NE(SimAddFault(net_, rule), 0u);
        TulCdbError error;
        std::memset(&error, 0xEE, sizeof error);
        EXPECT_EQ(TxCDB(write, 1, &error, nullptr, data, &kernel, nullptr, 0), TUL_ERR_FAILED) << c.Fault;
        EXPECT_EQ(error.Status, c.Status | TUL_STATUS_RETRY) << c.Fault;
        EXPECT_EQ(kernel.FailStatus, error.Status) << c.Fault;
        EXPECT_EQ(error.SenseAvailable, c.Sense ? 1 : 0) << c.Fault;
        if (c.Sense) {
            EXPECT_EQ(error.SenseKey, 0x05);
            EXPECT_EQ(error.AdditionalSenseCode, 0x24);
            EXPECT_EQ(error.AdditionalSenseQualifier, 0x01);
        }
        EXPECT_EQ(TxCDB(write, 1, &error, nullptr, data, &kernel, nullptr, 0), TUL_OK) << c.Fault;
        EXPECT_EQ(error.Status, 0u);
    }
    EXPECT_EQ(Close(&kernel), 0);
}

// READ CAPACITY counts only when it completed with GOOD status; it is tried three times.
TEST_F(VarxTest, ReadCapacityTakesOnlyACompletedGoodAnswer) {
    struct Case {
        u32 Fault;
        u32 Count;
        int Result;
    } cases[] = {
        {SIM_FAULT_TRANSPORT, 2, TUL_OK},
        {SIM_FAULT_TRANSPORT, 3, TUL_ERR_READ_CAPACITY},
        {SIM_FAULT_TIMEOUT, 3, TUL_ERR_READ_CAPACITY},
        {SIM_FAULT_BUSY, 3, TUL_ERR_READ_CAPACITY},
    };
    TulDevice kernel;
    ASSERT_EQ(Open(&kernel, kNewA), 0u);
    for (const Case& c : cases) {
        SimClearFaults(net_);
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_LUN, 0, kNewArray, 0, 0};
        rule.Opcode = 0x25;
        rule.Count = c.Count;
        rule.Kind = c.Fault;
        ASSERT_NE(SimAddFault(net_, rule), 0u);
        kernel.Blocks = 1;
        kernel.CapacityValid = 0;
        EXPECT_EQ(TUL_ReadCapacity(&kernel), c.Result) << c.Fault << " x" << c.Count;
        EXPECT_EQ(kernel.Blocks, c.Result == TUL_OK ? 8192u : 1u) << c.Fault << " x" << c.Count;
        EXPECT_EQ(kernel.CapacityValid, c.Result == TUL_OK ? 1 : 0);
    }
    EXPECT_EQ(Close(&kernel), 0);
}

}  // namespace
