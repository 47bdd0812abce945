// Array system calls end to end: the library's exchanges (legacy order 17 on microcode 5266,
// format 6 on 5669) against the simulated arrays' responder, with their retries, polls, checks
// and multi-record answers.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "../mp_io/mp_io_support.h"
#include "tul_os.h"
#include "tulsysc.h"
#include "varx_fixture.h"
#include "varx_syscall_support.h"

namespace {

using namespace varx_syscall;

TEST_F(SyscallTest, Format6BusyTwiceThenSucceedsOnOneChainCode) {
    Quirk(kNew, SIM_SYSC_BUSY, 0x105, 2);
    sys_parms p = Parms(0x105, 0, 4);
    EXPECT_EQ(OnClock([&] { return corvSysCall(&new_, &p, result_.get(), 0); }), SYSC_OK);
    EXPECT_EQ(result_->num_recs, 4u);
    EXPECT_EQ(result_->bytes_per_rec, 0x40u);
    EXPECT_EQ(result_->data_length, 4 * 0x40);
    EXPECT_EQ(RecordNumber(result_->data + 3 * 0x40), 3u);
    std::vector<SimSyscallExchange> log = Log(kNew);
    ASSERT_EQ(log.size(), 3u);
    for (const SimSyscallExchange& e : log) {
        EXPECT_EQ(e.Format, 6);
        EXPECT_EQ(e.ChainCode, log[0].ChainCode) << "a poll of the same call keeps its chain code";
    }
    EXPECT_EQ(log[0].Rc, 0x95);
    EXPECT_EQ(log[2].Rc, 0);
}

// The array asks the host to wait and come back with what it handed out: the polls keep the
// chain code and send the continuation (the responder refuses one it did not hand out on it).
TEST_F(SyscallTest, Format6WaitIsPolledWithItsContinuationOnTheSameChainCode) {
    Quirk(kNew, SIM_SYSC_WAIT, 0x105, 3, 20);
    sys_parms p = Parms(0x105, 0, 2);
    p.poll_budget = 100;
    EXPECT_EQ(OnClock([&] { return corvSysCall(&new_, &p, result_.get(), 0); }), SYSC_OK);
    EXPECT_EQ(result_->num_recs, 2u);
    EXPECT_EQ(p.poll_budget, 94u) << "each wait of 2 s comes off the budget";
    std::vector<SimSyscallExchange> log = Log(kNew);
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].ChainCode, log[0].ChainCode) << i;
        EXPECT_EQ((log[i].Flags & 0x08) != 0, i > 0) << i;
        EXPECT_EQ(log[i].Rc, i < 3 ? 0xA0 : 0) << i;
    }
}

TEST_F(SyscallTest, Format6WaitBeyondItsBudgetIsACheckError) {
    Quirk(kNew, SIM_SYSC_WAIT, 0x105, SIM_NONE, 50);
    sys_parms p = Parms(0x105, 0, 2);
    p.poll_budget = 10;
    EXPECT_EQ(OnClock([&] { return corvSysCall(&new_, &p, result_.get(), 0); }), SYSC_ERR_CHECK);
    EXPECT_EQ(Log(kNew).size(), 2u) << "two waits of 5 s use up 10 s";
}

// A bad-parameter-header answer is retried once with the same request, except for the calls
// 0x8000 to 0x8FFF.
TEST_F(SyscallTest, Format6BadParameterHeaderIsRetriedOnce) {
    struct Case {
        u16 Call;
        u32 Count;
        int Result;
        size_t Writes;
    } cases[] = {
        {0x105, 1, SYSC_OK, 2},
        {0x105, 2, SYSCALL_BAD_BUFF_PARAM_HEADER, 2},
        {0x8133, 1, SYSCALL_BAD_BUFF_PARAM_HEADER, 1},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        Quirk(kNew, SIM_SYSC_BAD_PARAM_HEADER, c.Call, c.Count);
        sys_parms p = Parms(c.Call, 0, 1);
        EXPECT_EQ(corvSysCall(&new_, &p, result_.get(), 0), c.Result) << c.Call << " x" << c.Count;
        std::vector<SimSyscallExchange> log = Log(kNew);
        ASSERT_EQ(log.size() - seen, c.Writes) << c.Call << " x" << c.Count;
        for (size_t i = seen; i < log.size(); i++) EXPECT_EQ(log[i].ChainCode, log[seen].ChainCode);
        seen = log.size();
        SimCorvSyscallClearQuirks(net_, kNew, 0);
    }
}

TEST_F(SyscallTest, Format6ReplyWithABadCrcIsACheckError) {
    Quirk(kNew, SIM_SYSC_BAD_CRC, 0x105, 1);
    sys_parms p = Parms(0x105, 0, 1);
    EXPECT_EQ(corvSysCall(&new_, &p, result_.get(), 0), SYSC_ERR_CHECK);
    EXPECT_EQ(corvSysCall(&new_, &p, result_.get(), 0), SYSC_OK);
}

TEST_F(SyscallTest, LegacyEndlessBusyGivesUpAfter26Exchanges) {
    Quirk(kOld, SIM_SYSC_BUSY, 0x105, SIM_NONE);
    sys_parms p = Parms(0x105, 0, 1);
    EXPECT_EQ(OnClock([&] { return corvSysCall(&old_, &p, result_.get(), 0); }), SYSC_ERR_RC);
    EXPECT_EQ(result_->order17_rc, 0x95);
    std::vector<SimSyscallExchange> log = Log(kOld);
    EXPECT_EQ(log.size(), 26u);
    std::set<u16> chains;
    for (const SimSyscallExchange& e : log) {
        EXPECT_EQ(e.Format, 4);
        chains.insert(e.ChainCode);
    }
    EXPECT_EQ(chains.size(), log.size()) << "every legacy exchange draws a new chain code";
}

// The checksum covers answers with return code 0 and 0x84; others of 0x80 and up are not summed.
TEST_F(SyscallTest, LegacyChecksumIsCheckedUnlessTheReturnCodeExcludesIt) {
    struct Case {
        u32 Rc;
        int Result;
    } cases[] = {{0, SYSC_ERR_CHECK}, {0x84, SYSC_ERR_CHECK}, {0x90, SYSC_ERR_RC}};
    for (const Case& c : cases) {
        Quirk(kOld, SIM_SYSC_BAD_CHECKSUM, 0x105, 1);
        if (c.Rc != 0) Quirk(kOld, SIM_SYSC_RC, 0x105, 1, c.Rc);
        sys_parms p = Parms(0x105, 0, 2);
        EXPECT_EQ(corvSysCall(&old_, &p, result_.get(), 0), c.Result) << c.Rc;
        EXPECT_EQ(result_->order17_rc, c.Rc);
    }
    sys_parms p = Parms(0x105, 0, 2);
    EXPECT_EQ(corvSysCall(&old_, &p, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(result_->data_length, 16 + 2 * 0x40) << "a record header and two records";
}

TEST_F(SyscallTest, LegacyReadBufferFailingTwiceEndsAfterTwoPairs) {
    Fault(kOld, 0x3C, SIM_FAULT_TRANSPORT, 2);
    sys_parms p = Parms(0x105, 0, 1);
    EXPECT_EQ(corvSysCall(&old_, &p, result_.get(), 0), SYSC_ERR_RECV);
    EXPECT_EQ(Log(kOld).size(), 2u);
    ExpectVolumeFree(0);
}

// An answer cut by the transfer limit starts again in parts of 0x7F00 bytes: every record comes
// once, in order, into the caller's extended buffer.
TEST_F(SyscallTest, LegacyCutAnswerIsFetchedAgainInPartsWithoutLossOrRepeat) {
    Quirk(kOld, SIM_SYSC_CUT, 0x105, 1, 0x1000);
    constexpr u32 kRecords = 1024, kSize = 0x40;
    std::vector<u8> ext(kRecords * kSize + 100, 0xEE);
    result_->ext_data_buffer = ext.data();
    result_->ext_data_length = static_cast<u32>(ext.size());
    sys_parms p = Parms(0x105, 0, kRecords);
    p.use_ext_data = 1;
    EXPECT_EQ(corvComplexSysCall(&old_, &p, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(result_->num_recs, kRecords);
    EXPECT_EQ(result_->ext_data_filled, kRecords * kSize);
    for (u32 i = 0; i < kRecords; i++) {
        ASSERT_EQ(RecordNumber(ext.data() + i * kSize), i) << "record " << i;
        ASSERT_EQ(ext[i * kSize + 5], static_cast<u8>(i + 5)) << "record " << i;
    }
    EXPECT_EQ(ext[kRecords * kSize], 0xEE) << "nothing past the records";
    EXPECT_EQ(p.start_entry, 0u);
    EXPECT_EQ(p.entry_count, kRecords);
    std::vector<SimSyscallExchange> log = Log(kOld);
    ASSERT_EQ(log.size(), 4u);
    const u32 expected[][2] = {{0, kRecords}, {0, 508}, {508, 508}, {1016, 8}};
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].StartEntry, expected[i][0]) << i;
        EXPECT_EQ(log[i].EntryCount, expected[i][1]) << i;
    }
}

// A cut answer shorter than its record header holds no records: the call starts again in parts
// of one record.
TEST_F(SyscallTest, LegacyCutAnswerShorterThanItsRecordHeaderCountsNoRecords) {
    Quirk(kOld, SIM_SYSC_CUT, 0x105, 1, 8);
    std::vector<u8> ext(3 * 0x40, 0);
    result_->ext_data_buffer = ext.data();
    result_->ext_data_length = static_cast<u32>(ext.size());
    sys_parms p = Parms(0x105, 0, 3);
    p.use_ext_data = 1;
    EXPECT_EQ(corvComplexSysCall(&old_, &p, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(result_->num_recs, 3u);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(RecordNumber(ext.data() + i * 0x40), i);
    std::vector<SimSyscallExchange> log = Log(kOld);
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 1; i < log.size(); i++) EXPECT_EQ(log[i].EntryCount, 1u) << i;
}

// Whatever step of a call fails, the volume is free afterwards.
TEST_F(SyscallTest, AFailureAtAnyStepLeavesTheVolumeFree) {
    struct Case {
        const char* Name;
        u32 Array;
        int Opcode;
        u32 Fault;
        u32 Count;
        int Result;
    } cases[] = {
        {"legacy send", kOld, 0x3B, SIM_FAULT_TRANSPORT, 2, SYSC_ERR_SEND},
        {"legacy receive", kOld, 0x3C, SIM_FAULT_TRANSPORT, 2, SYSC_ERR_RECV},
        {"legacy conflict", kOld, 0x3B, SIM_FAULT_RESERVATION_CONFLICT, 0, SYSC_ERR_CONFLICT},
        {"format 6 send", kNew, 0x3B, SIM_FAULT_TRANSPORT, 2, TUL_ERR_FAILED},
        {"format 6 receive", kNew, 0x3C, SIM_FAULT_TRANSPORT, 1, TUL_ERR_FAILED},
    };
    for (const Case& c : cases) {
        SimClearFaults(net_);
        Fault(c.Array, c.Opcode, c.Fault, c.Count);
        TulDevice* device = c.Array == kOld ? &old_ : &new_;
        sys_parms p = Parms(0x105, 0, 1);
        p.conflict_timeout = 3;
        EXPECT_EQ(OnClock([&] { return corvSysCall(device, &p, result_.get(), 0); }), c.Result) << c.Name;
        ExpectVolumeFree(c.Array == kOld ? 0 : 1);
    }
    SimClearFaults(net_);
    Quirk(kOld, SIM_SYSC_BUSY, 0x105, SIM_NONE);
    sys_parms p = Parms(0x105, 0, 1);
    EXPECT_EQ(OnClock([&] { return corvSysCall(&old_, &p, result_.get(), 0); }), SYSC_ERR_RC);
    ExpectVolumeFree(0);
}

// A caller that already holds the volume: the legacy exchange goes on and the format-6 exchange
// gives up, and neither lets go of the hold it did not take.
TEST_F(SyscallTest, AVolumeLockNotTakenIsNotReleased) {
    const struct {
        TulDevice* Device;
        size_t Path;
        int Result;
    } cases[] = {{&old_, 0, SYSC_OK}, {&new_, 1, SYSC_ERR_CHAIN}};
    for (const auto& c : cases) {
        ASSERT_EQ(corvAquireDeviceLockX(c.Device, 0), VARX_LOCK_TAKEN);
        sys_parms p = Parms(0x105, 0, 1);
        EXPECT_EQ(corvSysCall(c.Device, &p, result_.get(), 0), c.Result) << c.Path;
        u64 holder = 0;
        ASSERT_EQ(VarxTestSema(Path(c.Path)->Volume, &holder), 0) << "the caller's hold was let go";
        EXPECT_EQ(holder, UlkGetThreadId());
        corvReleaseDeviceLock(c.Device);
    }
}

}  // namespace
