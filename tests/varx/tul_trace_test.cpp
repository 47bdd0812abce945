// What the library writes: its debug options, trace lines (plain and cut at 80 columns), hex
// dumps, the CDB and data dumps of a command and the report of a failed one.
#include <string>

#include "tul_test_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The lines written since the mark.
Lines Since(size_t mark) { return Lines(TulFakeOutput().begin() + static_cast<long>(mark), TulFakeOutput().end()); }

// What a hex dump of the bytes writes.
Lines DumpOf(const u8* data, u32 length) {
    // The dump lands in the recorded output like any other write. A test that looks for missing or
    // exact lines must therefore take its own output before it builds what it expects.
    size_t mark = TulFakeOutput().size();
    TulHexDump(length, data);
    return Since(mark);
}

// Where the lines appear in order in the output, or npos.
size_t Find(const Lines& output, const Lines& lines) {
    // The lines must follow each other without a gap. The bound also covers a list longer than the
    // output, which is simply not found.
    for (size_t at = 0; at + lines.size() <= output.size(); at++)
        if (std::equal(lines.begin(), lines.end(), output.begin() + static_cast<long>(at)))
            return at;
    return std::string::npos;
}

Lines Join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class TulTraceTest : public TulTest {
protected:
    void SetUp() override {
        TulTest::SetUp();
        // A vendor the library has no decoder for, so that opening reads no VPD pages and builds
        // no record.
        TulFake().Standard = TulFakeInquiry("OTHERCO", "DISK");
        ASSERT_EQ(Open(), TUL_OK);
    }
};

TEST_F(TulTraceTest, DebugOptionsSetTheVerbosityAndControlWords) {
    // NULL ends the reading: in the third case CDB and LW after it change nothing, and only DBG1
    // is left. In the last case an unknown word and an empty one stand among valid ones, and the
    // reading does not fail on them.
    struct Case {
        const char* Options;
        u32 Verbosity, Control;
    } cases[] = {
        {"NULL", 0, 0x70000},
        {"DBG2:CDB:LW:INT", 0x23, 0x40000},
        {"DBG1:NULL:CDB:LW", 0x1, 0x70000},
        {"ALL:PID:DEBUGGER", 0x20FFFF, 0x30000},
        {"DBG3:FT:UNKNOWN::SYS", 0x57, 0x70000},
    };
    for (const Case& c : cases) {
        // A new context for each case, so that no option of the case before is still set.
        TulFreeContext();
        ASSERT_EQ(TUL_init(0, 0, TUL_VERSION, "tests"), TUL_OK);
        TulReadDebugOptions(c.Options);
        EXPECT_EQ(TulDebugEnabled(), c.Verbosity) << c.Options;
        EXPECT_EQ(TulControlWord(), c.Control) << c.Options;
    }
}

TEST_F(TulTraceTest, NothingIsWrittenUntilACallerAsksForIt) {
    size_t mark = TulFakeOutput().size();
    // Bytes 6 to 8 hold the length, 0x10 = 16, the size of the buffer below.
    const u8 read[10] = {0x3C, 0x01, 0x04, 0x04, 0, 0, 0, 0, 0x10, 0};
    u8 data[16] = {};
    // The command is made to fail because a failure has the longest report; without debug options
    // even that must stay unwritten.
    TulFake().FailOpcode = 0x3C;
    TulFake().FailCount = 1;
    EXPECT_EQ(TxCDB(read, 0, nullptr, nullptr, data, &device_, nullptr, 0), TUL_ERR_FAILED);
    EXPECT_EQ(TulTrace(TUL_MODE_ENTER, "x", "f", 0), 0);
    EXPECT_TRUE(Since(mark).empty());
}

// Lines cut at 80 columns: the first holds 80 minus the indentation, the rest continue under the
// text (seven blanks after a prefix, one without); unwrapped, the line is written whole.
TEST_F(TulTraceTest, LongLinesAreCutAt80ColumnsUnderTheirText) {
    struct Case {
        const char* Options;
        u32 Mode;
        const char* Prefix;
        const char* Continuation;
        bool Wrapped;
    } cases[] = {
        {"DBG1:SYS:LW", TUL_MODE_DEBUG | 1, "Debug: ", "       ", true},
        {"DBG1:SYS:LW", TUL_DBG_SYS | 1, "", " ", true},
        {"DBG1:LW", TUL_MODE_ERROR | 1, "Error: ", "       ", true},
        {"DBG1:SYS", TUL_MODE_DEBUG | 1, "Debug: ", "", false},
    };
    std::string text;
    // The running numbers make a character lost or doubled at a cut visible. The loop ends at
    // exactly 200 characters: ten pieces of two and sixty of three.
    for (int i = 0; text.size() < 200; i++)
        text += std::to_string(i) + ",";
    for (const Case& c : cases) {
        TulFreeContext();
        ASSERT_EQ(TUL_init(0, 0, TUL_VERSION, "tests"), TUL_OK);
        TulReadDebugOptions(c.Options);
        size_t mark = TulFakeOutput().size();
        ASSERT_EQ(TulTrace(c.Mode, text.c_str(), "tulfile.cpp", 42), 0);
        Lines lines = Since(mark);
        // Bit 0x400000 of the mode asks for the file and line, which count as part of the text and
        // are cut along with it.
        std::string whole = c.Prefix + text + (c.Mode & 0x400000 ? " File:tulfile.cpp Line:42" : "");
        // An unwrapped line ends in a bare newline, the cut ones in a carriage return and a
        // newline.
        if (!c.Wrapped) {
            EXPECT_EQ(lines, Lines{whole + "\n"}) << c.Options;
            continue;
        }
        ASSERT_GE(lines.size(), 3u) << c.Prefix;
        std::string joined;
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string& line = lines[i];
            ASSERT_GE(line.size(), 2u);
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << c.Prefix;
            std::string body = line.substr(0, line.size() - 2);
            // Only the last line may be shorter. The 80 columns include the prefix or the blanks
            // of a continuation, but not the line end.
            if (i + 1 < lines.size()) {
                EXPECT_EQ(body.size(), 80u) << c.Prefix << " line " << i;
            }
            if (i > 0) {
                ASSERT_EQ(body.compare(0, std::strlen(c.Continuation), c.Continuation), 0) << c.Prefix << " line " << i;
                body = body.substr(std::strlen(c.Continuation));
            }
            // With the continuation blanks taken off, the pieces must add up to the whole line
            // again, so a cut neither drops nor adds a character.
            joined += body;
        }
        EXPECT_EQ(joined, whole) << c.Prefix;
    }
}

// With function tracing the lines between an Enter and its Leave are indented by two blanks,
// also in their continuation lines.
TEST_F(TulTraceTest, FunctionTracingIndentsTheCutLines) {
    TulReadDebugOptions("DBG1:FT:LW");
    size_t mark = TulFakeOutput().size();
    TulTrace(TUL_MODE_ENTER, "TxCDB", "f", 0);
    // Each line holds 80 - 2 - 7 = 71 characters of text, after two blanks of indentation and the
    // seven of "Debug: ". So 150 is split into 71, 71 and 8, and the later lines start with 9
    // blanks.
    TulTrace(TUL_MODE_DEBUG | 1, std::string(150, 'x').c_str(), "f", 0);
    TulTrace(TUL_MODE_LEAVE, "TxCDB", "f", -5);
    EXPECT_EQ(Since(mark), (Lines{"Enter: TxCDB\r\n", "  Debug: " + std::string(71, 'x') + "\r\n",
                                  "         " + std::string(71, 'x') + "\r\n", "         " + std::string(8, 'x') + "\r\n",
                                  "Leave: TxCDB, Return Value: -5\r\n"}));
}

// A debug text is written when the verbosity has a level and shares a category with it; thread
// ids go before the line or after its text.
TEST_F(TulTraceTest, DebugTextsNeedALevelAndACategory) {
    // Bit 0x200000 of the mode puts the thread id after the text, but with PID it stands before
    // the line and is not repeated. SYS alone has no level, and CDB does not share the text's
    // category, so neither writes anything. The number is the fixed thread id of the test layer.
    struct Case {
        const char* Options;
        u32 Mode;
        const char* Line;
    } cases[] = {
        {"DBG1:SYS:PID", TUL_MODE_DEBUG | 1, "<1234.1234> Debug: text\n"},
        {"DBG1:SYS", TUL_MODE_DEBUG | 0x200000 | 1, "Debug: text <1234>\n"},
        {"DBG1:SYS:PID", TUL_MODE_DEBUG | 0x200000 | 1, "<1234.1234> Debug: text\n"},
        {"SYS", TUL_MODE_DEBUG | 1, nullptr},
        {"DBG1:CDB", TUL_MODE_DEBUG | static_cast<u32>(TUL_DBG_SYS) | 1, nullptr},
    };
    for (const Case& c : cases) {
        TulFreeContext();
        ASSERT_EQ(TUL_init(0, 0, TUL_VERSION, "tests"), TUL_OK);
        TulReadDebugOptions(c.Options);
        size_t mark = TulFakeOutput().size();
        TulTrace(c.Mode, "text", "f", 0);
        EXPECT_EQ(Since(mark), c.Line != nullptr ? Lines{c.Line} : Lines{}) << c.Options;
    }
}

TEST_F(TulTraceTest, AHexDumpShowsOffsetsBytesAndPrintableCharacters) {
    // Twenty bytes make one full row and one of four. The text column shows the blank, the percent
    // sign and 0x7F as dots.
    const u8 data[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '%', 'I', 'J', ' ', 'K', 'L', 'M', 0x7F, 1, 2, 3, 4};
    // Full rows use 49 columns for the hex part: 16 times 3, plus the extra blank in the middle.
    // Four bytes use 12, so 37 blanks bring the text under that of the row above.
    EXPECT_EQ(DumpOf(data, sizeof data),
              (Lines{"       00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n",
                     "       ------------------------------------------------\n",
                     "0000: 41 42 43 44 45 46 47 48  25 49 4a 20 4b 4c 4d 7f ABCDEFGH.IJ.KLM.\n",
                     "0010: 01 02 03 04 " + std::string(37, ' ') + "....\n", "\n"}));
    // An empty dump still writes its two heading lines and the closing blank line.
    EXPECT_EQ(DumpOf(data, 0), (Lines{"       00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n",
                                      "       ------------------------------------------------\n", "\n"}));
}

// A failed command's report, line by line, with the kinds of failure its status bits name.
TEST_F(TulTraceTest, AFailedCommandIsReported) {
    // The test layer hands sense data on only from 14 bytes up. Byte 13 is filled in too, but the
    // expected report has no line for it.
    std::vector<u8> sense(18, 0);
    sense[2] = 0x05;
    sense[12] = 0x24;
    sense[13] = 0x01;
    // The first case has one kind of failure with sense data. The second sets a range of status
    // bits without any, so that the order of the kinds and the short form of the sense lines are
    // seen.
    struct Case {
        u32 Status;
        std::vector<u8> Sense;
        Lines Kinds;
        Lines SenseLines;
    } cases[] = {
        {TUL_STATUS_CHECK_CONDITION, sense, {" Check condition,\n"},
         {"  pcdbErr->senseAvailable?    YES\n", "  pcdbErr->sense_key        = 0x5\n", "  pcdbErr->add_sense_code   = 0x24\n"}},
        {0x1FE0, {}, {" Xfer over/under run,\n", " Busy,\n", " Check condition,\n", " Reservation conflict,\n", " Timeout,\n",
                      " Incomplete,\n", " Supply failure,\n"},
         {"  pcdbErr->senseAvailable?    NO\n"}},
    };
    TulReadDebugOptions("DBG1");
    // Bytes 6 to 8 give 0x000200 = 512 bytes, the size of the buffer and the number the report
    // shows as bytes to transfer.
    const u8 write[10] = {0x3B, 0x01, 0x04, 0x04, 0, 0, 0, 0x02, 0, 0};
    u8 data[512] = {};
    for (const Case& c : cases) {
        // Armed again in each case, because the command before has used up its one failure.
        TulFake().FailOpcode = 0x3B;
        TulFake().FailCount = 1;
        TulFake().FailStatus = c.Status;
        TulFake().FailSense = c.Sense;
        size_t mark = TulFakeOutput().size();
        ASSERT_EQ(TxCDB(write, 1, nullptr, nullptr, data, &device_, nullptr, 0), TUL_ERR_FAILED);
        char status[64];
        // The retry bit is expected on top of the bits the case asks for, both in the number and
        // as a line of its own after the kinds.
        std::snprintf(status, sizeof status, "  pcdbErr->corvStatus       = 0x%x :\n", c.Status | TUL_STATUS_RETRY);
        // Find() accepts no gap, so this list fixes the order of the report and that nothing else
        // comes in between. The transferred count is 0 because the test layer moves nothing when a
        // command fails.
        Lines expected = Join({{"\nTxCDB() IO failed. \n\n", "\nQEL Generic CDB error info:\n",
                                "  pcdbErr->raw_device_fn    = PhysicalDrive7\n", status},
                               c.Kinds,
                               {" Retry suggested.\n", "  pcdbErr->cdb[0]           = 0x3b\n"},
                               c.SenseLines,
                               {"  pcdbErr->bytesToTransfer  = 0x200\n", "  pcdbErr->bytesTransferred = 0x0\n",
                                "  pcdbErr->pid              = 1234\n", "  pcdbErr->ioctlTimeoutSecs = 120\n",
                                "\nHost Specific CDB error info:\n"}});
        EXPECT_NE(Find(Since(mark), expected), std::string::npos) << c.Status;
    }
}

// With CDB tracing a command writes its CDB and the data it sends, and what it read.
TEST_F(TulTraceTest, CdbTracingDumpsTheCdbAndTheData) {
    u8 sent[16];
    for (u8 i = 0; i < 16; i++)
        sent[i] = static_cast<u8>('a' + i);
    const u8 write[10] = {0x3B, 0x01, 0x04, 0x04, 0, 0, 0, 0, 16, 0};
    size_t mark = TulFakeOutput().size();
    // No debug options have been read in this test: the last argument of 1 is what turns CDB
    // tracing on. It stays on, so the INQUIRY below is traced although it passes 0.
    ASSERT_EQ(TxCDB(write, 1, nullptr, nullptr, sent, &device_, nullptr, 1), TUL_OK);
    EXPECT_NE(TulDebugEnabled() & TUL_DBG_CDB, 0u);
    // Building this list adds bare dumps to the output after the mark. They cannot be mistaken for
    // the command's own lines, since the headings are missing there.
    Lines expected = Join({{"CDB:\n"}, DumpOf(write, 10), {"WRITE BUFFER data:\n"}, DumpOf(sent, 16)});
    EXPECT_NE(Find(Since(mark), expected), std::string::npos);

    mark = TulFakeOutput().size();
    // Asks for 0x24 = 36 of the 144 bytes, so only these are read and dumped.
    const u8 inquiry[6] = {0x12, 0, 0, 0, 0x24, 0};
    u8 standard[0x24];
    ASSERT_EQ(TxCDB(inquiry, 0, nullptr, nullptr, standard, &device_, nullptr, 0), TUL_OK);
    expected = Join({{"INQUIRY data:\n"}, DumpOf(TulFake().Standard.data(), 0x24)});
    EXPECT_NE(Find(Since(mark), expected), std::string::npos);
}

// What a READ BUFFER read is dumped as: a header of 48 or 64 bytes when the answer has one, the
// length its own header gives, and never more than the buffer the CDB names.
TEST_F(TulTraceTest, AReadBufferAnswerIsDumpedByItsHeader) {
    // Byte 11 = 6 announces a header, and byte 31 tells its size: 1 for 48 bytes, 3 for 64. If
    // fewer bytes were asked for than the header needs, all of them are dumped as plain data. With
    // 0x17 in byte 8 the answer gives its own length: 4 in byte 7 plus 8 makes 12 of the 64 bytes.
    // The other cases hold the same 4, but without that byte 8 it is not used.
    struct Case {
        const char* Name;
        u32 Requested;
        u8 Byte8, Byte11, Byte31;
        u32 Header, Length;
    } cases[] = {
        {"plain", 64, 0, 0, 0, 0, 64},
        {"header of 48", 64, 0, 6, 1, 48, 64},
        {"header of 64", 80, 0, 6, 3, 64, 80},
        {"too short for 64", 60, 0, 6, 3, 0, 60},
        {"too short for 48", 40, 0, 6, 1, 0, 40},
        {"own length", 64, 0x17, 0, 0, 0, 12},
        {"nothing asked", 0, 0, 0, 0, 0, 0},
    };
    TulReadDebugOptions("DBG1:CDB");
    for (const Case& c : cases) {
        std::vector<u8> answer(80);
        // Distinct bytes, so that a dump started at the wrong offset cannot match.
        for (size_t i = 0; i < answer.size(); i++)
            answer[i] = static_cast<u8>(0x30 + i);
        answer[6] = 0;
        answer[7] = 4;
        answer[8] = c.Byte8;
        answer[11] = c.Byte11;
        answer[31] = c.Byte31;
        TulFake().Answers[0x3C] = answer;
        // Only byte 8 carries the length here, so a case can ask for at most 255 bytes.
        const u8 read[10] = {0x3C, 0x01, 0x04, 0x04, 0, 0, 0, 0, static_cast<u8>(c.Requested), 0};
        // One byte more than asked for, so that the buffer pointer is valid even when nothing is
        // asked.
        std::vector<u8> data(c.Requested + 1);
        size_t mark = TulFakeOutput().size();
        ASSERT_EQ(TxCDB(read, 0, nullptr, nullptr, data.data(), &device_, nullptr, 0), TUL_OK)
            << c.Name;
        // Taken before DumpOf() adds its own lines, which the checks for missing lines must not
        // see.
        Lines output = Since(mark);
        if (c.Length == 0) {
            for (const std::string& line : output)
                EXPECT_EQ(line.find("READ"), std::string::npos) << c.Name << ": " << line;
            continue;
        }
        Lines expected;
        if (c.Header != 0)
            expected = Join({{"READ HEADER data:\n"}, DumpOf(answer.data(), c.Header)});
        // The data after the header is a dump of its own with offsets from 0000: with a header of
        // 48 and 64 bytes read, the remaining 16.
        expected = Join({expected, {"READ BUFFER data:\n"}, DumpOf(answer.data() + c.Header, c.Length - c.Header)});
        EXPECT_NE(Find(output, expected), std::string::npos) << c.Name;
        if (c.Header == 0) {
            EXPECT_EQ(Find(output, {"READ HEADER data:\n"}), std::string::npos) << c.Name;
        }
    }
}

TEST_F(TulTraceTest, OpenAndCloseNameTheirDevice) {
    TulFakeDiscard(&device_);
    // Discarding cleared the name. The new one differs from the fixture's, so the lines found can
    // only come from this open and close.
    std::strcpy(device_.Name, "PhysicalDrive9");
    TulReadDebugOptions("DBG1:SYS");
    size_t mark = TulFakeOutput().size();
    ASSERT_EQ(Open(), TUL_OK);
    ASSERT_EQ(TUL_close_device(&device_, 0), TUL_OK);
    Lines output = Since(mark);
    EXPECT_NE(Find(output, {"Debug: (TUL_open_device) Attempting to open device PhysicalDrive9\n",
                            "Debug: (TUL_open_device) open was successful\n"}),
              std::string::npos);
    EXPECT_NE(Find(output, {"Debug: attempting to close device <PhysicalDrive9>\n"}), std::string::npos);
}

TEST_F(TulTraceTest, ACommandBeforeStartUpSaysHowToStart) {
    TulFreeContext();
    size_t mark = TulFakeOutput().size();
    const u8 unit[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(TxCDB(unit, 0, nullptr, nullptr, nullptr, &device_, nullptr, 0), TUL_ERR_NOT_STARTED);
    // Two separate writes, neither ending in a newline.
    EXPECT_EQ(Since(mark), (Lines{"error, please initialize TUL by calling TUL_init()",
                                  "it is required only once, before any TUL calls are made."}));
    // The last CDB in the list is still one from SetUp; opcode 0x00 there would mean that the
    // refused command had reached the array. The size is tested first because back() needs an
    // entry.
    EXPECT_TRUE(TulFakeCdbs().size() > 0 && TulFakeCdbs().back()[0] != 0x00);
}

}  // namespace
