// The log filter and the event lookup of Mp as tables, and the message table they point into.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "mp_core.h"

using namespace mp;

namespace {

// Checks the two decisions taken for a log call and the tables behind them. MpLogFilter answers 1
// to suppress a line, judging level and event bits against the limits in mp::TorvExtension.
// MpLogLookup then turns a single event bit into a message id, a string count and the driver
// object, and the table test checks that the map rows and the message texts agree. The tests work
// on shared globals, so those that change one save it first and put it back at the end.
struct FilterCase {
    u32 level;
    u64 eventBits;
    int suppressed;
};

TEST(MpLogFilter, PassesUpToTheLevelLimitAndWithinTheEventMask) {
    // Level and mask must both let a line through, and the level is no exception for zero event
    // bits. For the mask, one shared bit is enough: 0x180000000 & 0xFFFFFFFF leaves 0x80000000 and
    // passes, while 0x100000000 leaves 0 and is suppressed.
    const FilterCase cases[] = {
        {VYRE_LOG_TRACE, MP_EVT_TRACE, 1},       // level 4 never passes at limit 3
        {VYRE_LOG_TRACE, 0, 1},
        {VYRE_LOG_TRACE, MP_EVT_PATH_DEAD, 1},
        {5, MP_EVT_TRACE, 1},
        {VYRE_LOG_INFO, MP_EVT_TRACE, 0},        // a level-3 trace line passes
        {VYRE_LOG_ERROR, MP_EVT_PATH_DEAD, 0},
        {VYRE_LOG_WARNING, MP_EVT_LOGGING_CHANGED, 0},
        {0, MP_EVT_TRACE, 0},
        {VYRE_LOG_INFO, 0, 0},                   // no event bits: passes
        {VYRE_LOG_INFO, 0x100000000ull, 1},      // no bit in the low 32 bits: suppressed
        {VYRE_LOG_INFO, 0xFFFFFFFF00000000ull, 1},
        {VYRE_LOG_INFO, 0x180000000ull, 0},      // one bit inside the mask is enough
        {VYRE_LOG_INFO, 0x80000000ull, 0},
    };
    for (const FilterCase& c : cases) {
        EXPECT_EQ(MpLogFilter(c.level, c.eventBits), c.suppressed)
            << "level " << c.level << " bits 0x" << std::hex << c.eventBits;
    }
}

TEST(MpLogFilter, LevelFourStaysOutWhateverTheLogMaskSays) {
    u32 saved = MpLogMask;
    // Even with every mask bit set the answer stays 1, so the level limit comes from the
    // registration record and not from this mask.
    MpLogMask = 0xFFFFFFFF;
    EXPECT_EQ(MpLogFilter(VYRE_LOG_TRACE, MP_EVT_TRACE), 1);
    MpLogMask = saved;
}

TEST(MpLogFilter, ReadsTheLimitsFromTheRegistrationRecord) {
    ::TorvExtension saved = mp::TorvExtension;
    // The filter reads the record at each call, so changes take effect at once. With the limit at
    // 4 a trace line passes, and with the mask cut to one event even an error with a different bit
    // is suppressed.
    mp::TorvExtension.LogLevelLimit = 4;
    EXPECT_EQ(MpLogFilter(VYRE_LOG_TRACE, MP_EVT_TRACE), 0);
    mp::TorvExtension.LogEventMask = MP_EVT_PATH_DEAD;
    EXPECT_EQ(MpLogFilter(VYRE_LOG_ERROR, MP_EVT_PATH_ALIVE), 1);
    EXPECT_EQ(MpLogFilter(VYRE_LOG_ERROR, MP_EVT_PATH_DEAD), 0);
    mp::TorvExtension = saved;
}

// An answer of 0 means found and 1 means no message. On a miss the last two fields are not
// compared.
struct LookupCase {
    u64 eventBit;
    int answer;
    u32 messageId;
    u32 strings;
};

TEST(MpLogLookup, MapsEachEventBitToItsMessage) {
    DRIVER_OBJECT driver{};
    DRIVER_OBJECT* savedDriver = MpExt.driverObject;
    // A hit hands out this pointer as its object. It points to a local, so the saved value must be
    // restored before the test returns.
    MpExt.driverObject = &driver;
    const LookupCase cases[] = {
        {0x2, 0, 0xC0080064, 2},     {0x4, 0, 0x40080065, 2},     {0x8, 0, 0xC0080066, 1},
        {0x10, 0, 0x40080067, 1},    {0x20, 0, 0xC0080068, 1},    {0x40, 0, 0x40080069, 1},
        {0x80, 0, 0xC008006A, 3},    {0x100, 0, 0x4008006B, 3},   {0x200, 0, 0xC008006C, 1},
        {0x400, 0, 0x4008006D, 2},   {0x800, 0, 0x4008006E, 1},   {0x1000, 0, 0x4008006F, 2},
        {0x2000, 0, 0x80080070, 2},  {0x4000, 0, 0x40080071, 2},  {0x8000, 0, 0x80080072, 1},
        {0x10000, 0, 0x40080073, 4},
        {0x20000, 1, 0, 0},          // not in the map
        {0x1, 1, 0, 0},              // a trace line
        {0x0, 1, 0, 0},              // the end row is never matched
        {0x6, 1, 0, 0},              // two bits
        {0x100000002ull, 1, 0, 0},   // a mapped bit with high bits beside it
    };
    for (const LookupCase& c : cases) {
        // These start values match no row, so a lookup that misses but still writes to its outputs
        // is caught. Callers can rely on a miss leaving all three untouched.
        u32 id = 0x5A5A5A5A;
        u32 count = 77;
        void* object = nullptr;
        int answer = MpLogLookup(c.eventBit, &id, &count, &object);
        EXPECT_EQ(answer, c.answer) << "bit 0x" << std::hex << c.eventBit;
        if (c.answer == 0) {
            EXPECT_EQ(id, c.messageId) << "bit 0x" << std::hex << c.eventBit;
            EXPECT_EQ(count, c.strings) << "bit 0x" << std::hex << c.eventBit;
            EXPECT_EQ(object, &driver);
        } else {
            EXPECT_EQ(id, 0x5A5A5A5Au) << "nothing stored for bit 0x" << std::hex << c.eventBit;
            EXPECT_EQ(count, 77u);
            EXPECT_EQ(object, nullptr);
        }
    }
    MpExt.driverObject = savedDriver;
}

// The highest insertion number a message-table text uses (%2 is the first string).
u32 HighestInsertion(const std::string& text) {
    // Starting at 1 makes a text without insertions count as zero strings once the caller
    // subtracts 1. A text with %2 and %3 gives 3, hence two strings. Only single digits are read,
    // so %10 would not be counted.
    u32 highest = 1;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] == '%' && text[i + 1] >= '2' && text[i + 1] <= '9') {
            highest = std::max(highest, static_cast<u32>(text[i + 1] - '0'));
        }
    }
    return highest;
}

TEST(MpEventMessageTable, HasOneTextPerMappedMessageWithItsInsertionStrings) {
    std::set<u32> ids;
    for (const TorvMessageTableEntry& entry : MpEventMessageTable) {
        // A repeated id would collapse in the set and make its size fall short of the expected
        // count.
        ids.insert(entry.MessageId);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(MP_EVENT_MESSAGE_COUNT));
    // Counts up by one per row from 100, so a gap, a swap or a missing row shows. The final 116
    // proves that 16 rows came before the end row.
    u32 code = 100;
    for (const MpEventMapRow& row : MpEventMap) {
        if (row.EventBit == 0) {
            EXPECT_EQ(row.MessageId, 0xFFFFFFFFu);
            EXPECT_EQ(&row, &MpEventMap[MP_EVENT_MAP_ROWS - 1]) << "the end row is the last";
            break;
        }
        EXPECT_EQ(row.MessageId & 0xFFFF, code++) << "codes 100 to 115 in bit order";
        // The shift drops the code and the mask drops the severity bits: 0xC0080064 becomes 0xC008
        // and then 8.
        EXPECT_EQ((row.MessageId >> 16) & 0xFFF, 8u) << "facility 8";
        const TorvMessageTableEntry* entry = nullptr;
        for (const TorvMessageTableEntry& e : MpEventMessageTable) {
            if (e.MessageId == row.MessageId) {
                entry = &e;
            }
        }
        ASSERT_NE(entry, nullptr) << std::hex << row.MessageId;
        std::string text = entry->Text;
        // The length has to be checked first, because size() - 2 would wrap around for a shorter
        // text.
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << text;
        EXPECT_EQ(HighestInsertion(text) - 1, row.InsertionCount) << text;
    }
    EXPECT_EQ(code, 116u);
}

TEST(MpPlatformIntToStr, WritesDecimalText) {
    const struct {
        int value;
        const char* text;
    } cases[] = {{0, "0"}, {30, "30"}, {-1, "-1"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
    for (const auto& c : cases) {
        char out[MP_INT_TEXT_SIZE];
        // Filling the buffer with a nonzero character means the string comparison only works if
        // the function writes the terminator itself. The longest case, -2147483648, takes 11
        // characters plus that terminator.
        std::memset(out, 'x', sizeof out);
        int value = c.value;
        MpPlatformIntToStr(&value, out);
        EXPECT_STREQ(out, c.text);
    }
}

}  // namespace
