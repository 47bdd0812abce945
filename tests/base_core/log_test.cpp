// Logging through an extension's filter and lookup, event entries rendered from a message table,
// the dump helpers, and the files and echo of a host with a root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "booted_base.h"
#include "registry/registry_store.h"
#include "torv_host.h"

namespace {

constexpr u64 kBitDead = 0x2;
constexpr u64 kBitPercent = 0x4;
// The top two bits of a message id hold its severity: 0xC... gives 3, an error, and 0x4... gives
// 1, informational. The event entries take their severity from here.
constexpr u32 kIdDead = 0xC0080064;
constexpr u32 kIdPercent = 0x40080065;

DRIVER_OBJECT gDriver;
// Kept for the whole run because the driver object points into it. Rendered text shows only the
// last part of the path, VyreTst.
std::u16string gDriverName = u"\\Driver\\VyreTst";

// %1 is the driver's name, so a line's own strings begin at %2. %% renders as one percent sign,
// and %4 has no string in these tests.
const TorvMessageTableEntry kTable[] = {
    {kIdDead, "Path %2 to %3 is dead.\r\n"},
    {kIdPercent, "%1 at 100%% for %2 (%4).\r\n"},
};

// Suppresses level 4, and event bits outside the low 32.
int TestFilter(u32 level, u64 eventBits) {
    // The answer 1 suppresses the line. Bits 0x100000000 have an empty low half and are dropped,
    // while bits of 0 pass because the first test excludes them.
    return level > 3 || (eventBits != 0 && (eventBits & 0xFFFFFFFFull) == 0) ? 1 : 0;
}

// Answers 0 for a mapped bit and 1 otherwise. The count says how many of the line's arguments
// become event strings, and the object is the driver the table was registered for. The match is
// exact, so 0x2 and 0x4 together, 0x6, match neither.
int TestLookup(u64 eventBit, u32* messageId, u32* count, void** ioObject) {
    if (eventBit == kBitDead || eventBit == kBitPercent) {
        *messageId = eventBit == kBitDead ? kIdDead : kIdPercent;
        *count = eventBit == kBitDead ? 2 : 1;
        *ioObject = &gDriver;
        return 0;
    }
    return 1;
}

class BaseLog : public BootedBase {
protected:
    void SetUp() override {
        BootedBase::SetUp();
        gDriver = DRIVER_OBJECT{};
        // The length is in bytes and leaves out the terminator: 15 UTF-16 units make 30.
        gDriver.DriverName.Length = static_cast<USHORT>(gDriverName.size() * 2);
        gDriver.DriverName.MaximumLength = gDriver.DriverName.Length;
        gDriver.DriverName.Buffer = gDriverName.data();
        TorvWinRegisterMessageTable(&gDriver, kTable, 2);
        VyreLogClient client{};
        client.Size = sizeof client;
        std::memcpy(client.Tag, "Tst", 4);
        client.Filter = TestFilter;
        client.Lookup = TestLookup;
        VyreLogInit(&client);
        // Done last, so that lines logged while the host started do not count in a test's
        // snapshots.
        TorvLogClear();
    }
};

TEST_F(BaseLog, TheFilterDecidesWhatIsTraced) {
    VyreLogEvent(4, "Tst", 1, nullptr, "suppressed %d", 4);
    VyreLogEvent(3, "Tst", 0x100000000ull, nullptr, "suppressed high bit");
    VyreLogEvent(3, "Tst", 1, nullptr, "Volume %s is ready.", "0x0000000100000002");
    VyreLogEvent(3, "Tst", 0, nullptr, "no bits %u", 7u);
    std::vector<TorvTraceLine> trace = TorvLogTraceSnapshot();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].Text, "Volume 0x0000000100000002 is ready.");
    EXPECT_EQ(trace[0].Tag, "Tst");
    EXPECT_EQ(trace[0].Level, 3u);
    // Exact equality holds because the virtual clock stands still unless a test advances it.
    EXPECT_EQ(trace[0].Time, UlkPlatformGetTime());
    EXPECT_EQ(trace[1].Text, "no bits 7");
    // Neither bit 1 nor bits of 0 are known to the lookup, so the two lines that passed are traced
    // only.
    EXPECT_TRUE(TorvLogEventSnapshot().empty());
}

TEST_F(BaseLog, AMappedBitRaisesAnEventEntryRenderedFromTheMessageTable) {
    int object = 0;
    // The bit is mapped, so the call gives two results: a trace line from the format given here,
    // and an event entry from the table with the first two arguments as its strings.
    VyreLogEvent(1, "Tst", kBitDead, &object, "Path %s to %s is dead.", "bus 1 tgt 2 lun 3",
                 "0x01");
    std::vector<TorvTraceLine> trace = TorvLogTraceSnapshot();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].Text, "Path bus 1 tgt 2 lun 3 to 0x01 is dead.");
    std::vector<TorvEventEntry> events = TorvLogEventSnapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].MessageId, kIdDead);
    EXPECT_EQ(events[0].Severity, 3u);
    EXPECT_EQ(events[0].Tag, "Tst");
    EXPECT_EQ(events[0].Strings, (std::vector<std::string>{"bus 1 tgt 2 lun 3", "0x01"}));
    // The line break belongs to the table's text; the trace line above has none.
    EXPECT_EQ(events[0].Text, "Path bus 1 tgt 2 lun 3 to 0x01 is dead.\r\n");
    // The entry keeps the object passed by the caller, not the driver that the lookup named.
    EXPECT_EQ(events[0].Object, &object);
}

TEST_F(BaseLog, RenderingNamesTheDriverKeepsPercentsAndLeavesMissingStrings) {
    VyreLogEvent(3, "Tst", kBitPercent, nullptr, "%s then %d", "vol", 5);
    std::vector<TorvEventEntry> events = TorvLogEventSnapshot();
    ASSERT_EQ(events.size(), 1u);
    // The line was logged at level 3, but the severity comes from the message id and is 1.
    EXPECT_EQ(events[0].Severity, 1u);
    // The lookup asks for one string, so only vol is kept and fills %2. The 5 is not taken up, and
    // %4 stays as written.
    EXPECT_EQ(events[0].Text, "VyreTst at 100% for vol (%4).\r\n");
}

TEST_F(BaseLog, OnlyASingleMappedBitMakesAnEventEntry) {
    VyreLogEvent(1, "Tst", kBitDead | kBitPercent, nullptr, "two bits %s %s", "a", "b");
    VyreLogEvent(1, "Tst", 0x8, nullptr, "unmapped bit");
    VyreLogEvent(1, "Nobody", kBitDead, nullptr, "unknown tag %s %s", "a", "b");
    // The trace still gets all three lines, including the one whose tag has no registered client;
    // only the event entry depends on the lookup.
    EXPECT_EQ(TorvLogTraceSnapshot().size(), 3u);
    EXPECT_TRUE(TorvLogEventSnapshot().empty());
}

TEST_F(BaseLog, DumpsAndScsiResultsAreHexLines) {
    u8 bytes[20];
    for (u8 i = 0; i < sizeof bytes; i++) {
        // Fills the block with the letters A to T, so the hex and text columns can be checked
        // against each other.
        bytes[i] = static_cast<u8>(0x41 + i);
    }
    TorvLogDump(3, "inq", bytes, sizeof bytes);
    TorvSCSIRequest request{};
    request.CdbLength = 6;
    request.Cdb[0] = 0x12;
    request.Cdb[4] = 0xFF;
    request.DataLength = 255;
    TorvSCSIStatus status{};
    status.ScsiStatus = 2;
    status.SenseLength = 3;
    status.Sense[0] = 0x70;
    status.Sense[2] = 0x06;
    TorvLogSCSIResults(&request, &status);
    std::vector<TorvTraceLine> trace = TorvLogTraceSnapshot();
    // Three lines come from the dump and three from the SCSI results. The 20 bytes split into rows
    // of 16 and 4, and the short row is padded so that its text column lines up with the full one.
    ASSERT_EQ(trace.size(), 6u);
    EXPECT_EQ(trace[0].Text, "inq: 20 bytes");
    EXPECT_EQ(trace[1].Text,
              "0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP");
    EXPECT_EQ(trace[2].Text, "0010: 51 52 53 54                                      QRST");
    EXPECT_EQ(trace[3].Text, "SCSI cdb 12 00 00 00 ff 00 flags 0x0 length 255");
    EXPECT_EQ(trace[4].Text,
              "SCSI cmdStatus 0x00 scsiStatus 0x02 bytesTransferred 0 senseLength 3");
    // Only the 3 bytes that SenseLength announces are printed, not the whole sense buffer.
    EXPECT_EQ(trace[5].Text, "SCSI sense 70 00 06");
}

TEST_F(BaseLog, WinLogMessageRaisesEventEntriesForErrorsAndWarningsOnly) {
    // Level 1 goes to both the trace and the event log, whereas the level 3 line below is only
    // traced.
    TorvWinLogMessage(1, "Torvane parameter %s was changed from %d to %d", "MpPagingIoTimeout", 30,
                      60);
    TorvWinLogMessage(3, "informational %d", 1);
    EXPECT_EQ(TorvLogTraceSnapshot().size(), 2u);
    std::vector<TorvEventEntry> events = TorvLogEventSnapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Severity, 3u);
    // No table is involved here: the text is the formatted line with a line break added.
    EXPECT_EQ(events[0].Text, "Torvane parameter MpPagingIoTimeout was changed from 30 to 60\r\n");
}

TEST_F(BaseLog, ABaseTraceAboveTheThresholdIsNeitherFormattedNorWritten) {
    // Formatting this argument would read address 1: only a line that is dropped unformatted
    // lets the test go on.
    const char* unreadable = reinterpret_cast<const char*>(1);
    // The trace level is 4 and the default threshold 3, so the line must be dropped before its
    // arguments are looked at.
    TorvLogMessage(VYRE_LOG_TRACE, "request %s", unreadable);
    u8 bytes[4] = {1, 2, 3, 4};
    TorvLogDump(VYRE_LOG_TRACE, "inq", bytes, sizeof bytes);
    TorvWinLogMessage(VYRE_LOG_TRACE, "request %s", unreadable);
    EXPECT_TRUE(TorvLogTraceSnapshot().empty());
    // The threshold itself still passes; only levels above it are dropped.
    TorvLogMessage(VYRE_LOG_INFO, "at the threshold %d", 3);
    ASSERT_EQ(TorvLogTraceSnapshot().size(), 1u);
    EXPECT_EQ(TorvLogTraceSnapshot()[0].Text, "at the threshold 3");

    // Below every trace, an error still reaches the event log.
    TorvSetTraceThreshold(0);
    TorvLogClear();
    TorvWinLogMessage(VYRE_LOG_ERROR, "an error %d", 1);
    // Both pointers are null, so the test survives only if the call does not read through them.
    TorvLogSCSIResults(nullptr, nullptr);
    TorvLogMessage(VYRE_LOG_ERROR, "dropped");
    EXPECT_TRUE(TorvLogTraceSnapshot().empty());
    ASSERT_EQ(TorvLogEventSnapshot().size(), 1u);
    EXPECT_EQ(TorvLogEventSnapshot()[0].Text, "an error 1\r\n");
}

// Gives a test an empty directory and erases whatever an earlier run left there, so two tests must
// not share a name.
std::filesystem::path TestDir(const char* name) {
    const char* tmp = std::getenv("TORV_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The trace lines of one host started on a store whose base Parameters hold what set writes.
std::vector<TorvTraceLine> TracesOfAHostWith(const std::filesystem::path& registry, void (*set)()) {
    EXPECT_EQ(TorvRegStoreOpen(registry.c_str()), TORV_REG_OK);
    set();
    // Closed before the start, because the host opens the same file itself and reads the threshold
    // from it.
    TorvRegStoreClose();
    TorvHostOptions options{};
    options.RegistryFile = registry.c_str();
    options.VirtualClock = 1;
    EXPECT_EQ(TorvBaseStart(&options), 0);
    // Levels 4 and 5 lie on either side of a threshold raised to 4, so the result tells a
    // threshold that was applied from one that lets everything through.
    TorvLogMessage(VYRE_LOG_TRACE, "level %d", 4);
    TorvLogMessage(5, "level %d", 5);
    TorvBaseStop();
    // The trace outlives the stop, which is why it can still be read here.
    return TorvLogTraceSnapshot();
}

TEST(BaseLogThreshold, RaisingItInTheRegistryBeforeStartLetsLevelFourThrough) {
    std::filesystem::path dir = TestDir("base-log-threshold");
    std::vector<TorvTraceLine> raised = TracesOfAHostWith(dir / "raised.db", [] {
        ASSERT_EQ(TorvRegSetDword(TORV_TRACE_THRESHOLD_KEY, TORV_TRACE_THRESHOLD_VALUE, 4), TORV_REG_OK);
    });
    // Level 5 is still above the raised threshold, so one line of the two remains.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].Text, "level 4");
    EXPECT_EQ(raised[0].Level, 4u);

    EXPECT_TRUE(TracesOfAHostWith(dir / "absent.db", [] {}).empty()) << "default 3";
    EXPECT_TRUE(TracesOfAHostWith(dir / "string.db", [] {
                    ASSERT_EQ(TorvRegSetString(TORV_TRACE_THRESHOLD_KEY, TORV_TRACE_THRESHOLD_VALUE, "4"), TORV_REG_OK);
                }).empty())
        << "a value that is not a DWORD is not read";

    // A stop puts the default back for the next host.
    TorvHostOptions options{};
    options.VirtualClock = 1;
    ASSERT_EQ(TorvBaseStart(&options), 0);
    // Changes the running host only. No registry file is involved, so the next start has nothing
    // to read the value back from.
    TorvSetTraceThreshold(VYRE_LOG_TRACE);
    TorvBaseStop();
    ASSERT_EQ(TorvBaseStart(&options), 0);
    TorvLogMessage(VYRE_LOG_TRACE, "after a stop");
    EXPECT_TRUE(TorvLogTraceSnapshot().empty());
    TorvBaseStop();
    std::filesystem::remove_all(dir);
}

// A file that cannot be opened yields an empty string, which then fails the caller's comparison.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BaseLogFiles, AHostWithARootWritesBothLogsAndEchoesEvents) {
    const char* tmp = std::getenv("TORV_TEST_TMP");
    std::filesystem::path root =
        std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "base-log-root";
    // Removed and not created again: the host has to make the directory and what it holds.
    std::filesystem::remove_all(root);
    TorvHostOptions options{};
    options.Root = root.c_str();
    options.VirtualClock = 1;
    options.EchoEvents = 1;
    ASSERT_EQ(TorvBaseStart(&options), 0);
    EXPECT_TRUE(std::filesystem::exists(root / "registry.db"));
    TorvWinRegisterMessageTable(&gDriver, kTable, 2);
    // Filter stays null in this client, and the line below must pass without one.
    VyreLogClient client{};
    client.Size = sizeof client;
    std::memcpy(client.Tag, "Tst", 4);
    client.Lookup = TestLookup;
    VyreLogInit(&client);
    // Begins after the start, so that only what the event itself echoes is captured.
    testing::internal::CaptureStdout();
    VyreLogEvent(1, "Tst", kBitDead, nullptr, "Path %s to %s is dead.", "p", "v");
    std::string echoed = testing::internal::GetCapturedStdout();
    // The host is stopped before the log files are read, so that they are complete by then.
    TorvBaseStop();
    // The echo carries severity, id and tag but no time, and the table's carriage return is gone.
    EXPECT_EQ(echoed, "ERROR 0xC0080064 Tst: Path p to v is dead.\n");
    // 1000.000000 is the virtual clock's start in seconds; the 1 after it is the level.
    EXPECT_EQ(ReadFile(root / "log" / "trace.log"), "1000.000000 1 Tst: Path p to v is dead.\n");
    EXPECT_EQ(ReadFile(root / "log" / "event.log"),
              "1000.000000 ERROR 0xC0080064 Tst: Path p to v is dead.\n");
    std::filesystem::remove_all(root);
}

}  // namespace
