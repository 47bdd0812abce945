// Mp's platform start-up and its own hooks: the reservation key from the node id and the
// performance counter, the dead-path intervals, the hooks installed at start, the report of
// changed tunables, and the volume name.
#include <cstring>

#include "mp_test_support.h"
#include "mp_w2k.h"

using namespace mp;

namespace {

class MpPlatformInitTest : public MpBaseTest {
protected:
    void SetUp() override {
        MpBaseTest::SetUp();
        MpResetGlobals();
        // Each test starts with an empty node id, so an id left by an earlier test cannot reach
        // the key.
        MpNodeId.Length = 0;
    }
    // Length counts bytes, not characters, and no terminator is copied. Units beyond the new
    // length stay in the buffer, so the empty id that follows "2" still has the 2 in memory and
    // gives a key ending in 00 only if the length is obeyed.
    void SetNodeId(const char16_t* text) {
        size_t n = std::char_traits<char16_t>::length(text);
        std::memcpy(MpNodeId.Buffer, text, n * sizeof(WCHAR));
        MpNodeId.Length = static_cast<USHORT>(n * sizeof(WCHAR));
    }
};

// The id's first unit fills the low byte and the counter the 24 bits above it: 0x12345678AB keeps
// 0x345678AB, the shift makes 0x5678AB00, and the character 2 (0x32) completes 0x5678AB32.
TEST_F(MpPlatformInitTest, BuildsTheReservationKeyFromTheNodeIdAndTheCounter) {
    const struct {
        const char16_t* nodeId;
        i64 counter;
        u32 key;
    } cases[] = {
        {u"2", 0x12345678AB, 0x5678AB32},  // the counter's low 32 bits shifted by 8, 32 bits wide
        {u"", 0x12345678AB, 0x5678AB00},   // no cluster service
        {u"17", 0x1, 0x00000131},          // the first unit of the id only
        {u"1", 0, 0x31},
    };
    for (const auto& c : cases) {
        SetNodeId(c.nodeId);
        // The counter must be set first, because the start-up reads it while it builds the key.
        TorvSetPerformanceCounter(c.counter);
        EXPECT_EQ(MpPlatformInit(), 0);
        EXPECT_EQ(MpExt.mode.reserveKey, c.key) << std::hex << c.counter;
    }
}

TEST_F(MpPlatformInitTest, LowersTheDeadPathIntervalsAndInstallsTheRequestHooks) {
    EXPECT_EQ(MpExt.mode.deadRetestInterval, 3600u);
    EXPECT_EQ(MpExt.deadBusInterval, 300u);
    DRIVER_OBJECT driver{};
    DriverEntry(&driver, nullptr);  // the table as the driver is loaded
    // DriverEntry leaves the classify hook empty; the start-up, itself called through this table
    // below, puts it in.
    EXPECT_EQ(MpPlatformHooks.pMpPlatformClassify, nullptr);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformInit, &MpPlatformInit);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformVolName, &MpPlatformVolName);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformIntToStr, &MpPlatformIntToStr);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformBasicFailover, &MpSetBasicFailoverPaths);

    EXPECT_EQ(MpPlatformHooks.pMpPlatformInit(), 0);
    EXPECT_EQ(MpExt.mode.deadRetestInterval, 600u);
    EXPECT_EQ(MpExt.deadBusInterval, 30u);
    EXPECT_EQ(MpExt.liveBusInterval, 30u);
    EXPECT_EQ(MpExt.mode.liveRetestInterval, 3600u);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformClassify, &MpPlatformClassify);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformFreeExtras, &MpPlatformFreeExtras);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformUpdateSavedResult, &MpaaPlatformUpdateSavedResult);
    EXPECT_EQ(MpPlatformHooks.pMpPlatformRestoreSavedResult, &MpPlatformRestoreSavedResult);
    EXPECT_EQ(MpExt.pTransferStatus, &TorvPlatformTransferStatus);
}

TEST_F(MpPlatformInitTest, ReportsOnlyTheTunablesThatDifferFromTheirDefaults) {
    MpPlatformInit();
    EXPECT_TRUE(MpTraceLinesWith("Torvane parameter").empty());

    MpPagingIoTimeout = 45;
    MpPlatformInit();
    std::vector<TorvTraceLine> lines = MpTraceLinesWith("Torvane parameter");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "Torvane parameter MpPagingIoTimeout was changed from 30 to 45");
    EXPECT_EQ(lines[0].Level, VYRE_LOG_WARNING);

    // Without the clear, the snapshot would still hold the line about 45 and the count below would
    // be off. With the timeout back at its default, one tunable differs.
    TorvLogClear();
    MpPagingIoTimeout = 30;
    // Zero counts as a changed value and is reported, not taken as unset.
    MpTirpNotDoneRetryWaitTime = 0;
    MpPlatformInit();
    lines = MpTraceLinesWith("Torvane parameter");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "Torvane parameter MpTirpNotDoneRetryWaitTime was changed from 9 to 0");
}

// Leading zeros are kept in both halves, so these names are 18 characters long and need room for
// 19 with the terminator.
TEST(MpPlatformVolName, PrintsTheVolumeIdAsTwoWords) {
    const struct {
        u64 volId;
        const char* name;
    } cases[] = {
        {0x0000ABCD12345678ull, "0x0000abcd12345678"},
        {0, "0x0000000000000000"},
        {0xFFFFFFFFFFFFFFFFull, "0xffffffffffffffff"},
    };
    for (const auto& c : cases) {
        MpVol vol{};
        vol.volId = c.volId;
        MpPlatformVolName(&vol, vol.name);
        EXPECT_STREQ(vol.name, c.name);
    }
}

}  // namespace
