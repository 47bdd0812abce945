// What the system-call tests share: a network of one array on microcode 5266 (legacy exchanges)
// and one on 5669 (format 6), a kernel client's device open on each, the responder's quirks and
// log, and a call run on its own thread while the test moves the virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../mp_io/mp_io_support.h"
#include "tulsysc.h"
#include "varx_fixture.h"

namespace varx_syscall {

// Paths: 0 the old array's volume, 1 and 2 the new array's volume through FA-2A and FA-2B.
inline const char* const kNetwork = R"({
  "hostBuses": [
    {"bus": 0, "sees": [{"array": "old", "port": "FA-1A"}, {"array": "new", "port": "FA-2A"}, {"array": "new", "port": "FA-2B"}]}
  ],
  "arrays": [
    {"name": "old", "family": "corvanite", "serial": "000187400321", "revision": "5266", "arrayDigits": "21",
     "model": 9, "systemModel": 128, "microcodeDate": "040199",
     "ports": [{"name": "FA-1A", "targetId": "0x5000097300A00001", "director": 1, "port": 0}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 4096, "devnum": "0x1AB"}]},
    {"name": "new", "family": "corvanite", "serial": "000190300184", "revision": "5669", "arrayDigits": "4D",
     "model": 16,
     "ports": [{"name": "FA-2A", "targetId": "0x5000097300B00002", "director": 2, "port": 0},
               {"name": "FA-2B", "targetId": "0x5000097300B00003", "director": 2, "port": 1}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 8192, "devnum": "0x2123"}]}
  ]
})";

constexpr u32 kOld = 0, kNew = 1;

// Runs the call on a thread of its own while the virtual clock moves on in steps of 100 ms, so
// that its sleeps end; its result.
template <typename Call>
auto OnClock(Call call) {
    std::atomic<bool> done{false};
    decltype(call()) value{};
    std::thread worker([&] {
        value = call();
        done = true;
    });
    while (!done) {
        TorvClockAdvance(kSecond / 10);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    worker.join();
    return value;
}

inline sys_parms Parms(u16 call, u32 start, u32 count) {
    sys_parms p{};
    p.syscall = call;
    p.start_entry = start;
    p.entry_count = count;
    return p;
}

// The responder's record numbers are big-endian in a record's first two bytes.
inline u32 RecordNumber(const u8* record) { return static_cast<u32>(record[0] << 8 | record[1]); }

class SyscallTest : public VarxFixture {
protected:
    SyscallTest() : VarxFixture(kNetwork) {}
    void SetUp() override {
        VarxFixture::SetUp();
        ASSERT_EQ(Open(&old_, 0), 0u);
        ASSERT_EQ(Open(&new_, 1), 0u);
        std::memset(result_.get(), 0, sizeof *result_);
    }
    void TearDown() override {
        Close(&old_);
        Close(&new_);
        VarxFixture::TearDown();
    }
    static void Quirk(u32 array, u32 kind, u16 call, u32 count, u32 value = 0) {
        SimSyscallQuirk quirk;
        quirk.Kind = kind;
        quirk.Syscall = call;
        quirk.Count = count;
        quirk.Value = value;
        ASSERT_EQ(SimCorvSyscallAddQuirk(net_, array, 0, quirk), 0);
    }
    // The array's next `count` commands of the opcode (0: all) fail as `kind` says.
    static void Fault(u32 array, int opcode, u32 kind, u32 count) {
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_LUN, 0, array, 0, 0};
        rule.Opcode = opcode;
        rule.Count = count;
        rule.Kind = kind;
        ASSERT_NE(SimAddFault(net_, rule), 0u);
    }
    static std::vector<SimSyscallExchange> Log(u32 array) {
        std::vector<SimSyscallExchange> log;
        EXPECT_EQ(SimCorvSyscallLog(net_, array, 0, &log), 0);
        return log;
    }
    // No call left the path's volume held.
    static void ExpectVolumeFree(size_t path) {
        u64 holder = 0;
        ASSERT_EQ(VarxTestSema(Path(path)->Volume, &holder), 1) << "the volume is still held";
        TorvPutSema(&Path(path)->Volume->VolMutex);
    }

    TulDevice old_, new_;
    std::unique_ptr<sys_result> result_ = std::make_unique<sys_result>();
};

}  // namespace varx_syscall
