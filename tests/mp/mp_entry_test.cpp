// Driver entry of Mp as the host runs it: the Parameters values with their defaults and ranges
// read through a real registry store, the node id, the log client and the registration.
#include "mp_test_support.h"
#include "mp_w2k.h"
#include "registry/registry_store.h"
#include "vyre_mp.h"

using namespace mp;

namespace {

// Loads the driver through its image record and checks the globals and the registration record the
// entry leaves behind. Registry values have to be written before TorvBaseLoadDrivers, because the
// entry reads them during that call and the tests then look at the resulting globals. One test
// calls DriverEntry directly to get the path with no key to read. The last tests go on from a
// loaded driver and send events through VyreLogEvent, following them into the trace and the system
// event log.
const TorvDriverImage kVyreMp = {"VyreMP", MpDriverEntry};

class MpEntryTest : public MpBaseTest {};

// With the paging retry on, MpNotDoneWait takes the value of MpTirpNotDoneRetryWaitTime, so both
// read 9 here. An absent node id shows as a zero length, not as a failed entry.
TEST_F(MpEntryTest, WithoutParametersEveryTunableKeepsItsDefault) {
    TorvBaseLoadDrivers(&kVyreMp, 1);
    EXPECT_EQ(MpLogMask, 0x60u);
    EXPECT_EQ(MpExt.mode.proactiveDeathOff, 1u);
    EXPECT_EQ(MpExt.mode.stickyCoefficient, -1);
    EXPECT_EQ(MpPagingIoTimeout, 30u);
    EXPECT_EQ(MpTirpNotDoneRetryWaitTime, 9u);
    EXPECT_EQ(MpNotDoneWait, 9u);
    EXPECT_EQ(MpPagingRetry, 1u);
    EXPECT_EQ(MpNodeId.Length, 0u);
    EXPECT_EQ(TorvBaseFindExtension("Mp"), &mp::TorvExtension);
}

TEST_F(MpEntryTest, ReadsEachValueOfTheParametersKey) {
    ASSERT_EQ(TorvRegSetDword(MP_TEST_PARAMETERS_KEY, "MpLogMask", 0x1234), TORV_REG_OK);
    ASSERT_EQ(TorvRegSetDword(MP_TEST_PARAMETERS_KEY, "MpDisableProactiveDeath", 0), TORV_REG_OK);
    // The registry holds an unsigned dword while the coefficient is signed: 0xFFFFFFFE has to come
    // back as -2, next to the default of -1.
    ASSERT_EQ(TorvRegSetDword(MP_TEST_PARAMETERS_KEY, "MpStickyCoefficient", 0xFFFFFFFE), TORV_REG_OK);
    TorvBaseLoadDrivers(&kVyreMp, 1);
    EXPECT_EQ(MpLogMask, 0x1234u);
    EXPECT_EQ(MpExt.mode.proactiveDeathOff, 0u);
    EXPECT_EQ(MpExt.mode.stickyCoefficient, -2);
}

// The first two numbers are written to the registry and the last four are what the globals must
// hold after the load. The rows fill them by position, so the field order matters.
struct PagingCase {
    const char* what;
    u32 pagingIoTimeout;
    u32 notDoneRetryWait;
    u32 expectPagingIoTimeout;
    u32 expectNotDoneRetryWait;
    u32 expectNotDoneWait;
    u32 expectPagingRetry;
};

// GoogleTest picks this up when it prints a parameter, so a failing case shows its name and not
// the raw bytes of the struct.
void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.what; }

class MpPagingTunablesTest : public MpBaseTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(MpPagingTunablesTest, KeepTheirRangesAndDecideTheRetry) {
    const PagingCase& c = GetParam();
    ASSERT_EQ(TorvRegSetDword(MP_TEST_PARAMETERS_KEY, "MpPagingIoTimeout", c.pagingIoTimeout), TORV_REG_OK);
    ASSERT_EQ(TorvRegSetDword(MP_TEST_PARAMETERS_KEY, "MpTirpNotDoneRetryWaitTime", c.notDoneRetryWait), TORV_REG_OK);
    TorvBaseLoadDrivers(&kVyreMp, 1);
    EXPECT_EQ(MpPagingIoTimeout, c.expectPagingIoTimeout);
    EXPECT_EQ(MpTirpNotDoneRetryWaitTime, c.expectNotDoneRetryWait);
    EXPECT_EQ(MpNotDoneWait, c.expectNotDoneWait);
    EXPECT_EQ(MpPagingRetry, c.expectPagingRetry);
}

// A value out of range falls back to its default and is not clamped: a timeout of 301 gives 30,
// not 300, and a wait of 61 gives 9, not 60. Timeout 0 is in range and turns the retry off, which
// fixes MpNotDoneWait at 60 whatever the wait value is: 0 with 20 gives 20 and 60. With the retry
// on, MpNotDoneWait follows the wait, even down to 0. The names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    MpRanges, MpPagingTunablesTest,
    ::testing::Values(PagingCase{"TimeoutAbove300", 301, 9, 30, 9, 9, 1},
                      PagingCase{"TimeoutMinusOne", 0xFFFFFFFF, 9, 30, 9, 9, 1},
                      PagingCase{"TimeoutAtItsLimits", 300, 60, 300, 60, 60, 1},
                      PagingCase{"TimeoutZeroDisablesTheRetry", 0, 20, 0, 20, 60, 0},
                      PagingCase{"WaitAbove60", 5, 61, 5, 9, 9, 1},
                      PagingCase{"WaitAbove60WithoutRetry", 0, 61, 0, 9, 60, 0},
                      PagingCase{"WaitZero", 30, 0, 30, 0, 0, 1}),
    [](const ::testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.what); });

// The text "45" would be a valid number in range, but the value has string type, so it is ignored
// and not parsed.
TEST_F(MpEntryTest, ANonNumericValueLeavesTheDefault) {
    ASSERT_EQ(TorvRegSetString(MP_TEST_PARAMETERS_KEY, "MpPagingIoTimeout", "45"), TORV_REG_OK);
    TorvBaseLoadDrivers(&kVyreMp, 1);
    EXPECT_EQ(MpPagingIoTimeout, 30u);
}

TEST_F(MpEntryTest, WithoutAParametersKeyTheDriverStillRegistersWithThePagingRetryOff) {
    // Outside a host's driver load there is no Parameters key to locate.
    DRIVER_OBJECT driver{};
    EXPECT_EQ(DriverEntry(&driver, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(MpPagingIoTimeout, 30u);
    // The timeout is at its nonzero default, yet the retry is off: the missing key decides this by
    // itself. MpNotDoneWait then takes the same 60 as when a timeout of 0 turns the retry off.
    EXPECT_EQ(MpPagingRetry, 0u);
    EXPECT_EQ(MpNotDoneWait, 60u);
    EXPECT_EQ(TorvBaseFindExtension("Mp"), &mp::TorvExtension);
}

TEST_F(MpEntryTest, ReadsTheClusterNodeId) {
    ASSERT_EQ(TorvRegSetString("System\\CurrentControlSet\\Services\\ClusSvc\\Parameters", "NodeId", "2"),
              TORV_REG_OK);
    TorvBaseLoadDrivers(&kVyreMp, 1);
    // Length counts bytes without a terminator, so one character gives sizeof(WCHAR). The
    // assertion guards the read of Buffer that follows.
    ASSERT_EQ(MpNodeId.Length, sizeof(WCHAR));
    EXPECT_EQ(MpNodeId.Buffer[0], u'2');
}

TEST_F(MpEntryTest, ARefusedRegistrationIsLoggedAndTheEntryStillSucceeds) {
    TorvBaseLoadDrivers(&kVyreMp, 1);
    // The first load has to succeed and its output is dropped here, so the counts below cover the
    // second load alone.
    TorvLogClear();
    TorvBaseLoadDrivers(&kVyreMp, 1);  // the name is taken: the base refuses the record
    EXPECT_EQ(MpTraceLinesWith("MpDriverEntry: TorvRegisterExtension failed with status").size(), 1u);
    // A refused registration is reported but not treated as a failed entry, so this second message
    // must not appear.
    EXPECT_TRUE(MpTraceLinesWith("entry failed").empty());
    bool logged = false;
    for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
        logged |= entry.Text.find("TorvRegisterExtension failed") != std::string::npos;
    }
    EXPECT_TRUE(logged) << "an error-level report reaches the system event log";
}

TEST_F(MpEntryTest, TheRegistrationRecordIsMps) {
    TorvBaseLoadDrivers(&kVyreMp, 1);
    // The type needs its leading colons: with namespace mp in use, the plain name could also mean
    // the object mp::TorvExtension.
    const ::TorvExtension* record = TorvBaseFindExtension("Mp");
    ASSERT_NE(record, nullptr);
    const TorvExtensionProfile* profile = TorvFindExtensionProfile("Mp");
    EXPECT_EQ(record->Zero, 0u);
    EXPECT_STREQ(record->LowerName, profile->LowerName);
    EXPECT_EQ(record->Kind, profile->Kind);
    EXPECT_EQ(record->TirpPrivateSize, 248u);
    EXPECT_EQ(record->Reserved, 0u);
    EXPECT_EQ(record->LogLevelLimit, 3u);
    EXPECT_EQ(record->LogEventMask, 0xFFFFFFFFull);
}

TEST_F(MpEntryTest, MappedEventsBecomeEventLogEntriesRenderedFromTheMessageTable) {
    TorvBaseLoadDrivers(&kVyreMp, 1);
    // One call has two results: an event log entry with the arguments as separate strings and a
    // text rendered from the message table, and a trace line made from the format given here. The
    // top two bits of the id give the severity, so 0xC0080064 yields 3. Only the table text ends
    // in a line break.
    VyreLogEvent(VYRE_LOG_ERROR, "Mp", MP_EVT_PATH_DEAD, nullptr, "Path %s to %s is dead.", "Harddisk3",
                 "Corv 0001234abcde vol 1abc");
    std::vector<TorvEventEntry> dead = MpEventsWithId(0xC0080064);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].Severity, 3u);
    ASSERT_EQ(dead[0].Strings.size(), 2u);
    EXPECT_EQ(dead[0].Strings[0], "Harddisk3");
    EXPECT_EQ(dead[0].Text, "Path Harddisk3 to Corv 0001234abcde vol 1abc is dead.\r\n");
    EXPECT_EQ(MpTraceLinesWith("Path Harddisk3 to Corv 0001234abcde vol 1abc is dead.").size(), 1u);

    VyreLogEvent(VYRE_LOG_INFO, "Mp", MP_EVT_LOGGING_CHANGED, nullptr,
                 "Volume [%s] logging changed to: Error=%s Warn=%s Info=%s.", "V", "On", "Off", "On");
    std::vector<TorvEventEntry> logging = MpEventsWithId(0x40080073);
    ASSERT_EQ(logging.size(), 1u);
    EXPECT_EQ(logging[0].Text, "Volume [V] logging changed to: Error=On Warn=Off Info=On.\r\n");

    // None of the next three calls may add an event log entry. The first still reaches the trace,
    // as level 3 is within the limit. The second is above it, and the third has only bit 32 set,
    // outside the 32-bit event mask.
    size_t events = TorvLogEventSnapshot().size();
    VyreLogEvent(VYRE_LOG_INFO, "Mp", MP_EVT_TRACE, nullptr, "a trace line %d", 5);
    VyreLogEvent(VYRE_LOG_TRACE, "Mp", MP_EVT_TRACE, nullptr, "a level-4 line");
    VyreLogEvent(VYRE_LOG_INFO, "Mp", 0x100000000ull, nullptr, "outside the event mask");
    EXPECT_EQ(TorvLogEventSnapshot().size(), events);
    EXPECT_EQ(MpTraceLinesWith("a trace line 5").size(), 1u);
    EXPECT_TRUE(MpTraceLinesWith("a level-4 line").empty());
    EXPECT_TRUE(MpTraceLinesWith("outside the event mask").empty());
}

}  // namespace
