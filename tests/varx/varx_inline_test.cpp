// Inline commands: the text notation, the synchronous exchange of microcode 5266 with its
// polling by tag, system calls carried inside inline commands, and the background command 0xD0.
#include <cstring>
#include <string>

#include "tul_os.h"
#include "tulsysc.h"
#include "varx_syscall_support.h"

namespace {

using namespace varx_syscall;

struct ParseCase {
    const char* Text;
    i32 Extended;
    int Result;
    u8 Director;
    u32 Mask;
    u8 TargetKind;
};

TEST(InlineText, DirectorsAndTargets) {
    // The digits after R are hexadecimal, so R10 is director 16, and its mask bit is the number
    // less one: RF is 15 and sets bit 14. The target kind holds the number's low digit in its high
    // half, and 4 in its low half up to director 16 or 5 above it: 0x1A gives 0xA5. Directors
    // above 16 need Extended. Letter case does not matter, but the comma after the target does.
    const ParseCase cases[] = {
        {"F0,1\n", 0, 0, 0xFF, 0, 6},
        {"R1,F0\n", 0, 0, 1, 0x1, 0x14},
        {"RF,F0\n", 0, 0, 15, 1u << 14, 0xF4},
        {"R10,F0\n", 0, 0, 16, 1u << 15, 0x04},
        {"R1A,F0\n", 0, ERROR_PARSING_INLINES_CMD, 0, 0, 0},
        {"R1A,F0\n", 1, 0, 26, 1u << 25, 0xA5},
        {"r20,F0\n", 1, 0, 32, 1u << 31, 0x05},
        {"R20,F0\n", 0, ERROR_PARSING_INLINES_CMD, 0, 0, 0},
        {"R1F0\n", 0, ERROR_PARSING_INLINES_CMD, 0, 0, 0},
        {"$,F0\n", 0, 0, 0xFF, 0xFFFFFFFF, 2},
        {"$G1f,F0\n", 0, 0, 0xFF, 0xDEADBEEF, 2},
        {"$G1F F0\n", 0, ERROR_PARSING_INLINES_CMD, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        TulInlineRequest request{};
        request.extended_directors = c.Extended;
        ASSERT_EQ(tul_inline_str_to_struct(c.Text, &request, nullptr), c.Result) << c.Text;
        // After a refused text the request's fields mean nothing, so they are not compared.
        if (c.Result != 0) continue;
        EXPECT_EQ(request.director, c.Director) << c.Text;
        EXPECT_EQ(request.director_mask, c.Mask) << c.Text;
        EXPECT_EQ(request.target_kind, c.TargetKind) << c.Text;
        EXPECT_EQ(request.command, 0xF0) << c.Text;
    }
    // The table has no column for the group number, so it is checked here on its own.
    TulInlineRequest group{};
    ASSERT_EQ(tul_inline_str_to_struct("$G1f,F0\n", &group, nullptr), 0);
    EXPECT_EQ(group.group, 0x1F);
}

TEST(InlineText, WordsQuotesAndHeaders) {
    TulInlineRequest r{};
    // Five words, the third of them empty and so zero. Quoted text is turned to capitals and
    // right-aligned: 'ab' becomes 0x4142. Word 3 is stored as two halves, 0x1234 and 0x5678,
    // unlike words 1, 2 and 4, which are read whole.
    ASSERT_EQ(tul_inline_str_to_struct("1F0,'ab',,12345678,9\n", &r, nullptr), 0);
    EXPECT_EQ(r.command, 0xF0) << "the low byte of word 0";
    EXPECT_EQ(tul_inline_word(&r, 1), 0x00004142u);
    EXPECT_EQ(tul_inline_word(&r, 2), 0u);
    EXPECT_EQ(r.word3_high, 0x1234);
    EXPECT_EQ(r.word3_low, 0x5678);
    EXPECT_EQ(tul_inline_word(&r, 4), 9u);
    EXPECT_EQ(r.header, 0xCBCE);
    const struct {
        const char* Text;
        u16 Header;
    } headers[] = {{"F0\n", 0xC1CE}, {"F0,1\n", 0xC4CE}, {"F0,1,2,3\n", 0xC4CE}, {"F0,1,2,3,4\n", 0xCBCE}};
    // The header follows from the number of words, word 0 included: one gives 0xC1CE, two to four
    // give 0xC4CE, five give 0xCBCE.
    for (const auto& h : headers) {
        ASSERT_EQ(tul_inline_str_to_struct(h.Text, &r, nullptr), 0) << h.Text;
        EXPECT_EQ(r.header, h.Header) << h.Text;
    }
    // An escape character ends the request with a status of its own, whereas an open quote or
    // letters that are not hexadecimal digits are parsing errors.
    EXPECT_EQ(tul_inline_str_to_struct("F0,\x1b\n", &r, nullptr), TERMINATE_REQUEST);
    EXPECT_EQ(tul_inline_str_to_struct("F0,'ab\n", &r, nullptr), ERROR_PARSING_INLINES_CMD);
    EXPECT_EQ(tul_inline_str_to_struct("F0,XY\n", &r, nullptr), ERROR_PARSING_INLINES_CMD);
}

TEST(InlineText, StatusNames) {
    char name[64];
    tulperrInlines(-40, name);
    EXPECT_STREQ(name, "SYNCIERR_BAD_DIR_MASK\n");
    tulperrInlines(0, name);
    // Each name carries its own line end, and a code outside the table still gets a text, so
    // callers can print the buffer without checking.
    EXPECT_STREQ(name, "NO_INLINES_ERROR\n");
    tulperrInlines(-99, name);
    EXPECT_STREQ(name, "unknown return code\n");
}

class InlineTest : public SyscallTest {
protected:
    // On success the result is the length of the answer's text: "INLINE F0 DONE" gives 14.
    // Failures come back as a status instead.
    int Sync(const char* text, int timeout) {
        TulInlineRequest request{};
        return OnClock([&] { return tul_inlinef(&old_, text, answer_.data(), timeout, 0, 1, &request, 0); });
    }
    // The background command 0xD0 through the system-call carrier, given seconds to finish.
    int Background(int timeout) {
        TulInlineRequest request{};
        EXPECT_EQ(tul_inline_str_to_struct("D0,CB\n", &request, nullptr), 0);
        // The text has no place for a time-out, so it is put into the request after parsing.
        request.timeout = timeout;
        u32 length = 0;
        int rc = -1;
        u8* answer = reinterpret_cast<u8*>(answer_.data());
        return OnClock([&] { return ASCinlines(&new_, &request, answer, &length, nullptr, &rc); });
    }
    std::vector<char> answer_ = std::vector<char>(TUL_INLINES_ANSWER, 0);
};

TEST_F(InlineTest, SynchronousInProgressIsPolledWithItsTagUntilDone) {
    // Three answers say "in progress": the one to the start and those to the first two polls. The
    // third poll gets the result, which makes four exchanges in all.
    Quirk(kOld, SIM_SYSC_IN_PROGRESS, 0xF0, 3);
    EXPECT_EQ(Sync("R1,F0,1,2\n", 10), 14);
    EXPECT_STREQ(answer_.data(), "INLINE F0 DONE");
    std::vector<SimSyscallExchange> log = Log(kOld);
    ASSERT_EQ(log.size(), 4u);
    // Mode 1 starts the command and has no tag yet; the polls use mode 2 and must name the command
    // they ask about.
    EXPECT_EQ(log[0].Mode, 1);
    EXPECT_EQ(log[0].Tag, 0u);
    for (size_t i = 1; i < log.size(); i++) {
        EXPECT_EQ(log[i].Format, 7);
        EXPECT_EQ(log[i].Mode, 2) << i;
        // Only the high half of the tag is fixed; the low half is the array's choice and is masked
        // out.
        EXPECT_EQ(log[i].Tag & 0xFFFF0000u, 0x01610000u) << "the array's tag is carried, " << i;
        EXPECT_EQ(log[i].Rc, i < 3 ? 4 : 0) << i;
    }
}

TEST_F(InlineTest, SynchronousInProgressPastItsTimeoutIsATimeout) {
    // With SIM_NONE as the count the command does not finish while the test runs, so the time-out
    // must end the polling. One poll a second for 5 seconds, plus the start, makes 6 exchanges.
    Quirk(kOld, SIM_SYSC_IN_PROGRESS, 0xF0, SIM_NONE);
    EXPECT_EQ(Sync("R1,F0\n", 5), INLINE_TIMEOUT_ERROR);
    EXPECT_EQ(Log(kOld).size(), 6u) << "the start and five polls";
}

TEST_F(InlineTest, SynchronousReturnCodesMapToStatuses) {
    // 0x77 stands for a return code with no status of its own, which must still be reported as an
    // error.
    const struct {
        u32 Rc;
        int Status;
    } cases[] = {{11, SYNCIERR_BAD_DIR_MASK}, {10, SYNCIERR_BAD_TAG}, {3, SYNCIERR_EXEC_ERROR}, {0x77, SYNCIERR_UNKNOWN_RC}};
    for (const auto& c : cases) {
        Quirk(kOld, SIM_SYSC_RC, 0xF0, 1, c.Rc);
        EXPECT_EQ(Sync("R1,F0\n", 5), c.Status) << c.Rc;
    }
}

// A text length that the bytes received do not hold is refused, not copied.
TEST_F(InlineTest, SynchronousTextLongerThanTheAnswerIsABadHeader) {
    Quirk(kOld, SIM_SYSC_TEXT_LENGTH, 0xF0, 1, 0xFFFF);
    EXPECT_EQ(Sync("R1,F0\n", 5), BAD_HDR_FROM_CORV_ERROR);
    // The quirk was set for one exchange, so the same command now works: the refused answer left
    // nothing behind that spoils the next call.
    EXPECT_EQ(Sync("R1,F0\n", 5), 14);
}

// A system call carried in an inline command: on 5266 a synchronous inline exchange whose answer
// holds the legacy record header, on 5669 system call 0x8145 whose answer holds the records.
TEST_F(InlineTest, ViaInlinesCarriesTheCallAndParsesItsRecords) {
    // Header is where the records begin in the data: 16 bytes in on the old array, at once on the
    // new one. Three records of 0x40 bytes then give a data length of 208 or 192. Starting at
    // entry 2, the first record is number 2 and the last is number 4.
    const struct {
        TulDevice* Device;
        u32 Array;
        u8 Format;
        u16 Carrier;
        u32 Header;
    } cases[] = {{&old_, kOld, 7, 0x8D, 16}, {&new_, kNew, 6, 0x8145, 0}};
    for (const auto& c : cases) {
        sys_parms p = Parms(0x105, 2, 3);
        p.via_inlines = 1;
        p.director = 1;
        EXPECT_EQ(OnClock([&] { return corvSysCall(c.Device, &p, result_.get(), 0); }), SYSC_OK) << c.Array;
        EXPECT_EQ(result_->num_recs, 3u);
        EXPECT_EQ(result_->bytes_per_rec, 0x40u);
        EXPECT_EQ(result_->data_length, c.Header + 3 * 0x40);
        EXPECT_EQ(RecordNumber(result_->data + c.Header), 2u);
        EXPECT_EQ(RecordNumber(result_->data + c.Header + 2 * 0x40), 4u);
        std::vector<SimSyscallExchange> log = Log(c.Array);
        // A single exchange shows that the call went inside the carrier and was not also sent
        // directly.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].Format, c.Format);
        EXPECT_EQ(log[0].Syscall, c.Carrier);
    }
    sys_parms bad = Parms(0x105, 0, 1);
    bad.via_inlines = 1;
    // The director mask has 32 bits, so 33 is the first number that no bit can stand for.
    bad.director = 33;
    EXPECT_EQ(corvSysCall(&new_, &bad, result_.get(), 0), SYSC_ERR_DIRECTOR);
}

TEST_F(InlineTest, BackgroundD0IsPolledUntilDone) {
    // Two status calls find the command still running and the third finds it done; with the start
    // that makes four exchanges.
    Quirk(kNew, SIM_SYSC_RUNNING, 0, 2);
    EXPECT_EQ(Background(60), SYSC_OK);
    // The text begins 96 bytes into the answer.
    std::string text(answer_.data() + 96);
    EXPECT_EQ(text.rfind("D0 BACKGROUND DONE. TAG: ", 0), 0u) << text;
    std::vector<SimSyscallExchange> log = Log(kNew);
    ASSERT_EQ(log.size(), 4u) << "the start and three status calls";
    EXPECT_EQ(log[0].Syscall, 0x8145);
    char tag[5];
    // The status calls carry the command's tag as their start entry, so the tag is taken from the
    // log and must match the one in the text.
    std::snprintf(tag, sizeof tag, "%04X", log[1].StartEntry);
    EXPECT_EQ(text, std::string("D0 BACKGROUND DONE. TAG: ") + tag);
    for (size_t i = 1; i < log.size(); i++) EXPECT_EQ(log[i].Syscall, 0x161) << i;
}

TEST_F(InlineTest, BackgroundD0PastItsBudgetEndsWithItsTag) {
    Quirk(kNew, SIM_SYSC_RUNNING, 0, SIM_NONE);
    // Status is asked every 5 seconds, so a budget of 10 allows three calls. The answer then holds
    // the tag in place of a result, which tells the caller which command was still running.
    EXPECT_EQ(Background(10), SYSC_ERR_CHECK);
    std::vector<SimSyscallExchange> log = Log(kNew);
    ASSERT_EQ(log.size(), 4u) << "status at 0, 5 and 10 seconds";
    char tag[16];
    std::snprintf(tag, sizeof tag, "TAG:0161%04x", log[1].StartEntry);
    EXPECT_STREQ(answer_.data() + 96, tag);
}

TEST_F(InlineTest, BackgroundD0NeedsMicrocode67) {
    sys_parms p{};
    // The refusal must come before anything is sent, which the empty log confirms.
    EXPECT_EQ(D0InlinesPoll(&old_, &p, result_.get(), 10), SYSC_ERR_OLD_MICROCODE);
    EXPECT_TRUE(Log(kOld).empty());
}

TEST_F(InlineTest, SynchronousFailuresLeaveTheVolumeAsTheyFoundIt) {
    Fault(kOld, 0x3B, SIM_FAULT_TRANSPORT, 2);
    EXPECT_EQ(Sync("R1,F0\n", 5), SYNCIERR_TXCDB_ERR);
    ExpectVolumeFree(0);
    // The second half runs with the volume already held by the caller. The exchange must work
    // under that hold and leave it in place, since the lock belongs to whoever took it; the test
    // releases it itself at the end.
    ASSERT_EQ(corvAquireDeviceLockX(&old_, 0), VARX_LOCK_TAKEN);
    TulInlineRequest request{};
    EXPECT_EQ(tul_inlinef(&old_, "R1,F0\n", answer_.data(), 5, 0, 1, &request, 0), 14);
    u64 holder = 0;
    ASSERT_EQ(VarxTestSema(Path(0)->Volume, &holder), 0) << "the caller's hold was let go";
    corvReleaseDeviceLock(&old_);
}

}  // namespace
