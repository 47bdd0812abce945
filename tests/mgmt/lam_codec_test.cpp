// The library's text codecs (the 6-bit form and hex) and its string lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bin_encode.h"
#include "internal.h"

namespace {

// Runs the binary-to-text codecs both ways over tables of bytes and texts, and the string list
// through growth, copying and release. In the 6-bit form the filler character is also the digit
// for zero, so a text does not tell how many bytes it holds: the caller passes the expected count
// to BinDecode6 as a capacity and gets back the number written. Output buffers are filled with
// 0xEE beforehand where a test must show that bytes were left alone.
struct SixBitCase {
    std::vector<u8> Bytes;
    const char* Text;
};

// Three bytes become four digits of six bits, each added to 63, the code of '?'. The bytes of
// "abc" split into 24, 22, 9 and 35, which gives 87, 85, 72 and 98, or "WUHb". A short group is
// filled up with '?', and an empty input gives an empty text.
TEST(BinEncode, SixBitTableRoundTrips) {
    const SixBitCase cases[] = {
        {{'a', 'b', 'c'}, "WUHb"},
        {{'a', 'b'}, "WUG?"},
        {{'a'}, "WO??"},
        {{}, ""},
        {{0x00, 0x00, 0x00}, "????"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "~~~~~o??"},
    };
    for (const SixBitCase& c : cases) {
        char text[64];
        EXPECT_EQ(BinEncode6(c.Bytes.data(), static_cast<u32>(c.Bytes.size()), text), 0);
        EXPECT_STREQ(text, c.Text);
        EXPECT_EQ(std::strlen(text), BIN_ENCODED_LENGTH(c.Bytes.size()));
        u8 back[64] = {};
        u32 capacity = static_cast<u32>(c.Bytes.size());
        ASSERT_EQ(BinDecode6(text, back, &capacity, BinValue6), 0) << c.Text;
        EXPECT_EQ(capacity, c.Bytes.size());
        EXPECT_EQ(std::vector<u8>(back, back + capacity), c.Bytes) << c.Text;
    }
}

TEST(BinEncode, WholeInquiryRecordComesBackWithTheExactCapacity) {
    u8 record[256];
    // Since 7 is odd, the 256 results are all different, so every byte value passes through the
    // codec once.
    for (u32 i = 0; i < sizeof record; ++i)
        record[i] = static_cast<u8>(i * 7 + 3);
    char text[BIN_ENCODED_LENGTH(256) + 1];
    BinEncode6(record, sizeof record, text);
    // 256 bytes are 85 full groups and one byte over, so 86 groups of four characters. The last
    // byte needs two of them, and fillers take places 342 and 343.
    ASSERT_EQ(std::strlen(text), 344u);
    EXPECT_EQ(std::string(text + 342), "??");
    u8 back[260];
    // The last group could decode to three bytes, 258 in all. The marks behind the record show
    // that the capacity holds it to one.
    std::memset(back, 0xEE, sizeof back);
    u32 capacity = 256;
    ASSERT_EQ(BinDecode6(text, back, &capacity, BinValue6), 0);
    EXPECT_EQ(capacity, 256u);
    EXPECT_EQ(std::memcmp(back, record, 256), 0);
    EXPECT_EQ(back[256], 0xEE) << "decoded past the capacity";
}

TEST(BinEncode, DecoderRefusesALengthNotAMultipleOfFour) {
    for (const char* text : {"WUHbWU", "W", "WUH", "WUHbW"}) {
        u8 out[8];
        std::memset(out, 0xEE, sizeof out);
        u32 capacity = sizeof out;
        EXPECT_EQ(BinDecode6(text, out, &capacity, BinValue6), BIN_DECODE_INVALID) << text;
        // "WUHbWU" begins with a complete group, yet nothing is stored: the length is checked
        // before the first byte is written.
        EXPECT_EQ(out[0], 0xEE) << text;
    }
}

// The text holds six bytes and the limit falls inside its first group. Stopping there counts as
// success, not as an error.
TEST(BinEncode, DecoderStopsAtTheCapacity) {
    u32 capacity = 2;
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(BinDecode6("WUHbWUHb", out, &capacity, BinValue6), 0);
    EXPECT_EQ(capacity, 2u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(out[2], 0xEE);
}

TEST(HexCodec, TableOfTextsAndTheirBytes) {
    struct Case {
        const char* Text;
        int Result;
        std::vector<u8> Bytes;
    } cases[] = {
        {"00FF7a", 0, {0x00, 0xFF, 0x7A}},
        {"DEADbeef", 0, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0G", BIN_DECODE_INVALID, {}},
        {"1:", BIN_DECODE_INVALID, {}},
        {"zz", BIN_DECODE_INVALID, {}},
        {"12 4", BIN_DECODE_INVALID, {}},
        {"ABC", BIN_DECODE_INVALID, {}},  // ends early for two bytes
    };
    for (const Case& c : cases) {
        // Rounded up, so the three digits of "ABC" are asked to fill two bytes and the text ends
        // too early.
        u32 count = static_cast<u32>((std::strlen(c.Text) + 1) / 2);
        std::vector<u8> out(count, 0xEE);
        EXPECT_EQ(HexDecode(c.Text, out.data(), count), c.Result) << c.Text;
        if (c.Result == 0) {
            EXPECT_EQ(out, c.Bytes) << c.Text;
            char text[32];
            HexEncode(out.data(), count, text);
            // The encoder writes capitals, so a text with small letters comes back in upper case.
            std::string upper = c.Text;
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(text, upper);
        } else {
            // "12 4" starts with a valid pair, but even that byte must stay unwritten when a later
            // character is refused.
            EXPECT_EQ(out, std::vector<u8>(count, 0xEE)) << c.Text << ": written though refused";
        }
    }
}

TEST(StrList, CapacityDoublesWhenTheLastFreeEntryIsTaken) {
    StrList list{};
    ASSERT_EQ(StrListCreate(&list), 0);
    EXPECT_EQ(list.Capacity, 32u);
    EXPECT_EQ(list.Items[0], nullptr);
    std::vector<std::string> texts;
    for (u32 i = 0; i < 100; ++i) {
        texts.push_back("line " + std::to_string(i));
        ASSERT_EQ(StrListAppend(&list, texts.back().c_str()), 0);
        // One entry stays free for the NULL that ends the array, so the list grows on reaching 32
        // strings and again on reaching 64, not one string later.
        u32 expected = list.Count <= 31 ? 32 : list.Count <= 63 ? 64 : 128;
        EXPECT_EQ(list.Capacity, expected) << "after " << list.Count << " strings";
        EXPECT_EQ(list.Items[list.Count], nullptr);
    }
    for (u32 i = 0; i < list.Count; ++i) {
        EXPECT_EQ(texts[i], list.Items[i]);
        EXPECT_NE(list.Items[i], texts[i].c_str()) << "not a private copy";
    }
    StrListFree(&list);
    EXPECT_EQ(list.Items, nullptr);
    EXPECT_EQ(list.Count, 0u);
}

TEST(StrList, CutLineEndTakesBothEnds) {
    const struct {
        const char* In;
        const char* Out;
    } cases[] = {{"abc\r\n", "abc"}, {"abc\n", "abc"}, {"a\rb\nc", "a"}, {"a\nb\rc", "a"}, {"plain", "plain"}};
    for (const auto& c : cases) {
        // A writable copy, since the function takes a pointer to non-const text. The cut is made
        // at whichever of the two line-end characters comes first.
        std::string text = c.In;
        EXPECT_STREQ(StrCutLineEnd(text.data()), c.Out) << c.In;
    }
}

}  // namespace
