// The KTUL system-call commands: a kernel client opens a high-end device and runs the named calls
// through Varx's commands; user programs and short buffers are refused before anything is read.
#include <cstring>
#include <string>

#include "torv_iocmd.h"
#include "tulsysc.h"
#include "varx_syscall_support.h"

namespace {

using namespace varx_syscall;

// Each command's buffer, filled for one device, request and result; the result word's offset.
struct KtulCall {
    // The records differ in size and in where their result lies, so both are kept per command and
    // one loop can drive them all. Syscall is the number the array's log must show, which is not
    // the command's number.
    u32 Command;
    u16 Syscall;
    u32 Size;
    u32 ResultOffset;
};
// The order counts: other tests take kCalls[2] as the device-state call, so a new row must not go
// before it.
constexpr KtulCall kCalls[] = {
    {KTUL_IOC_PSCSYSINFO, 0x101, sizeof(KtulIocPsc), offsetof(KtulIocPsc, Result32)},
    {KTUL_IOC_PSCDVSCNFIG, 0x105, sizeof(KtulIocPsc), offsetof(KtulIocPsc, Result32)},
    {KTUL_IOC_PSCDVSSTATE, 0x106, sizeof(KtulIocPsc), offsetof(KtulIocPsc, Result32)},
    {KTUL_IOC_PSCRDXLNSTT, 0x116, sizeof(KtulIocPsc), offsetof(KtulIocPsc, Result32)},
    {KTUL_IOC_PSCDVHOCFIG, 0x119, sizeof(KtulIocPsc), offsetof(KtulIocPsc, Result32)},
    {KTUL_IOC_PSCMMFQUERY, 0x145, sizeof(KtulIocPsc), offsetof(KtulIocPsc, Result32)},
    {KTUL_IOC_PSCMETAINFO, 0x162, sizeof(KtulIocMetaInfo), offsetof(KtulIocMetaInfo, Result32)},
    {KTUL_IOC_PSCSYSXLNTB, 0x181, sizeof(KtulIocSysXlnTb), offsetof(KtulIocSysXlnTb, Result32)},
    {KTUL_IOC_ASCRASUSRES, 0x8133, sizeof(KtulIocAscRasUsRes), offsetof(KtulIocAscRasUsRes, Result32)},
};

class KtulTest : public SyscallTest {
protected:
    void SetUp() override {
        SyscallTest::SetUp();
        block_.assign(TUL_RASUSRES_BLOCK, 0);
        block_[0] = 1;
    }
    // The command's buffer for the device, with its result word set to 99.
    std::vector<u8> Buffer(const KtulCall& call, TulDevice* device) {
        std::vector<u8> buffer(call.Size, 0);
        // The request is reset on each call to start at entry 0 and ask for 2, so a test that
        // wants other values must set them after building the buffer.
        parms_ = Parms(0, 0, 2);
        void* p = &parms_;
        void* r = result_.get();
        // The offsets used here and below assume pointers of 8 bytes. The device comes first in
        // every record; the others differ by command and must follow the layout of the KtulIoc
        // structures.
        std::memcpy(buffer.data(), &device, 8);
        switch (call.Command) {
        case KTUL_IOC_PSCMETAINFO:
            std::memcpy(buffer.data() + 8, &p, 8);
            std::memcpy(buffer.data() + 16, &r, 8);
            break;
        case KTUL_IOC_PSCSYSXLNTB: {
            u16* table = &table_;
            std::memcpy(buffer.data() + 8, &p, 8);
            std::memcpy(buffer.data() + 16, &table, 8);
            std::memcpy(buffer.data() + 24, &r, 8);
            break;
        }
        case KTUL_IOC_ASCRASUSRES: {
            u8* block = block_.data();
            std::memcpy(buffer.data() + 16, &p, 8);
            std::memcpy(buffer.data() + 24, &block, 8);
            std::memcpy(buffer.data() + 40, &r, 8);
            break;
        }
        // The commands that share KtulIocPsc leave bytes 8 to 15 zero and have the request at 16
        // and the result at 24.
        default:
            std::memcpy(buffer.data() + 16, &p, 8);
            std::memcpy(buffer.data() + 24, &r, 8);
            break;
        }
        i32 marker = 99;
        std::memcpy(buffer.data() + call.ResultOffset, &marker, 4);
        return buffer;
    }
    static i32 ResultOf(const KtulCall& call, const std::vector<u8>& buffer) {
        i32 result;
        // Copied out byte by byte, because the buffer is plain bytes and a cast to a wider type
        // could break alignment.
        std::memcpy(&result, buffer.data() + call.ResultOffset, 4);
        return result;
    }

    sys_parms parms_{};
    u16 table_ = 1;
    std::vector<u8> block_;
};

// The client announces its version first. Then each command is run on both arrays, and the array's
// log, not just the result word, must show the right system call.
TEST_F(KtulTest, AKernelClientRunsEveryNamedCallThroughTheCommands) {
    KtulIocInit init{};
    init.ClientVersion = TUL_VERSION;
    init.Result = 99;
    ASSERT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_INIT, &init, sizeof init), 0u);
    EXPECT_EQ(init.Result, 0);
    for (TulDevice* device : {&new_, &old_}) {
        u32 array = device == &new_ ? kNew : kOld;
        for (const KtulCall& call : kCalls) {
            std::vector<u8> buffer = Buffer(call, device);
            // The log grows through the whole test, so its length before the command marks where
            // this command's exchanges begin. A call may need more than one; the first must carry
            // the expected number.
            size_t before = Log(array).size();
            ASSERT_EQ(VyreIocmd(VARX_NAME, call.Command, buffer.data(), call.Size), 0u) << call.Command;
            EXPECT_EQ(ResultOf(call, buffer), 0) << call.Command << " on " << array;
            std::vector<SimSyscallExchange> log = Log(array);
            ASSERT_GT(log.size(), before) << call.Command;
            EXPECT_EQ(log[before].Syscall, call.Syscall) << call.Command << " on " << array;
        }
    }
    // The device-state records came back converted through command 109.
    const KtulCall& state = kCalls[2];
    std::vector<u8> buffer = Buffer(state, &new_);
    // Set after Buffer, which would have put 0 back. The buffer points at parms_, so the command
    // sees the change, and the first record must be entry 5.
    parms_.start_entry = 5;
    ASSERT_EQ(VyreIocmd(VARX_NAME, state.Command, buffer.data(), state.Size), 0u);
    u16 first;
    std::memcpy(&first, result_->data, 2);
    EXPECT_EQ(first, 5);
}

// From a user program every command is refused whatever its buffer holds, and the array sees
// nothing.
TEST_F(KtulTest, UserProgramsCannotRunTheCommands) {
    for (const KtulCall& call : kCalls) {
        std::vector<u8> buffer = Buffer(call, &new_);
        // The whole buffer is compared, not only the result word, so writing any byte before the
        // refusal would show.
        std::vector<u8> copy = buffer;
        EXPECT_EQ(VyreIocmdFromOrigin(VARX_NAME, call.Command, buffer.data(), call.Size, VYRE_ORIGIN_USER),
                  KTUL_STATUS_UNSUPPORTED)
            << call.Command;
        EXPECT_EQ(buffer, copy) << call.Command;
    }
    EXPECT_TRUE(Log(kNew).empty());
}

TEST_F(KtulTest, ABufferShorterThanItsCommandsRecordIsRefused) {
    for (const KtulCall& call : kCalls) {
        std::vector<u8> buffer = Buffer(call, &new_);
        // One byte short is enough for a refusal. The marker must still be 99, so the command may
        // not write a result into a record it has not accepted.
        EXPECT_EQ(VyreIocmd(VARX_NAME, call.Command, buffer.data(), call.Size - 1), KTUL_STATUS_NO_BUFFER) << call.Command;
        EXPECT_EQ(ResultOf(call, buffer), 99) << call.Command;
    }
    KtulIocInit init{};
    init.ClientVersion = TUL_VERSION;
    init.Result = 99;
    EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_INIT, &init, sizeof init - 8), KTUL_STATUS_NO_BUFFER);
    EXPECT_EQ(init.Result, 99);
    EXPECT_TRUE(Log(kNew).empty());
}

TEST_F(KtulTest, CommandsAndTheirResultsAreTracedUnderTheMask) {
    // The mask is global to the driver, so the old value is put back right after the one command
    // that is to be traced.
    u32 saved = VarxLogMask;
    VarxLogMask = VARX_LOG_KTUL;
    TorvSetTraceThreshold(4);
    const KtulCall& call = kCalls[2];
    std::vector<u8> buffer = Buffer(call, &new_);
    ASSERT_EQ(VyreIocmd(VARX_NAME, call.Command, buffer.data(), call.Size), 0u);
    VarxLogMask = saved;
    std::vector<std::string> texts;
    for (const TorvTraceLine& line : TorvLogTraceSnapshot()) texts.push_back(line.Text);
    // Only the start of a line is compared, because what follows, such as the buffer's address,
    // changes from run to run.
    auto has = [&texts](const std::string& prefix) {
        for (const std::string& text : texts)
            if (text.rfind(prefix, 0) == 0) return true;
        return false;
    };
    // Four lines are expected for one command: its number and buffer, its name on the way in, its
    // result before its name on the way out, and the final status. The number 109 belongs to the
    // device-state call in kCalls[2], so choosing another call means changing these texts.
    EXPECT_TRUE(has("KtulIocmd: cmd = 109 pData = "));
    EXPECT_TRUE(has("KTUL_IOC_PSCDVSSTATE (0x00000000"));
    EXPECT_TRUE(has("0x00000000 = KTUL_IOC_PSCDVSSTATE ()"));
    EXPECT_TRUE(has("KtulIocmd: ktulStatus = 0"));
}

}  // namespace
