// The library base without a driver: initialisation's version check, the status texts, the
// record helpers, the sorts and the dumps.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libmp.h"
#include "platfinc.h"

namespace {

// Collects what the library prints, so that tests can compare it as text. Capture is handed to
// LibmpInit as the print callback and appends each formatted message here; nothing empties the
// string by itself, so a test clears it just before the call it examines. Tests that need printing
// or the print context pair LibmpInit with LibmpTeardown, while the status texts, record fields
// and sorts are called without either.
std::string gPrinted;

// The variable arguments are formatted into 512 bytes, so a single message longer than 511
// characters is cut. The context number is ignored; the init test reads it back through
// LibmpPrintContext instead.
void Capture(u32 /*context*/, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gPrinted += line;
}

struct TextCase {
    const char* Extension;
    u32 Code;
    const char* Text;
};

TEST(LibmpErrorText, FindsTheFirstMatchingRowOrFormatsTheCode) {
    // Rows without an extension serve any caller, which is why "JW" with 0 and "Mpaa" with 0x8140
    // find a text. Rows with an extension need the same name, unless the caller gives none.
    // Without a match the code is printed in lower-case hex, with the extension and a dot in front
    // if one was given.
    const TextCase cases[] = {
        {nullptr, 0, "Success."},
        {"JW", 0, "Success."},
        {nullptr, 0x0BEBAD00, "Operation failed."},
        {nullptr, 0x0BEBAD01, "Invalid parameter."},
        {nullptr, 0x0BEBAD02, "Initialization error."},
        {nullptr, 0x0BEBAD03, "Incorrect version."},
        {nullptr, 0x0BEBAD04, "Unable to open file."},
        {nullptr, 0x0BEBAD05, "Corrupt or missing data."},
        {nullptr, 0x0BEBAD06, "Insufficient memory."},
        {nullptr, 0x0BEBAD07, "Error 0xbebad07."},
        {"Mp", 0x0BEBAD08, "Error Mp.0xbebad08."},
        {nullptr, 0x8100, "No such extension."},
        {nullptr, 0x8110, "Extension is not initialized."},
        {nullptr, 0x8120, "Unrecognized command."},
        {nullptr, 0x8130, "Operation not supported."},
        {"Mpaa", 0x8140, "Wrong buffer size."},
        {nullptr, 0x8150, "Invalid parameter."},
        {nullptr, 0x8159, "Copyin failed."},
        {nullptr, 0x8160, "Copyout failed."},
        {nullptr, 0x8170, "Device not found."},
        {nullptr, 0x8180, "Device exists."},
        {nullptr, 0x8190, "Volume not found."},
        {nullptr, 0x81A0, "I/O error."},
        {nullptr, 0x81B0, "Device not recognized."},
        {nullptr, 0x81C0, "Device is busy."},
        {"Mp", 0x3, "Volume instance too big."},
        {"Mpap", 0x910, "Too many paths."},
        {"Mpaa", 0x920, "Path is already in a volume."},
        {"Mp", 0x930, "Path is not in a volume."},
        {"Mpap", 0x940, "Path is dead."},
        {nullptr, 0x3, "Volume instance too big."},  // no extension given: any row matches
        {"Mpm", 0x3, "Error Mpm.0x3."},              // no rows for Mpm
        {"Mpm", 0x940, "Error Mpm.0x940."},
        {"JW", 0x920, "Error JW.0x920."},
        {nullptr, 0x0EBAD001, "Error 0xebad001."},   // core statuses have no row
        {"vyre", 0x0EBAD005, "Error vyre.0xebad005."},
    };
    for (const TextCase& c : cases) {
        // A null extension is replaced here because a std::string cannot be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.Extension ? c.Extension : "(none)") + " " + std::to_string(c.Code));
        EXPECT_STREQ(LibmpErrorText(c.Extension, c.Code), c.Text);
    }
}

TEST(LibmpErrorText, TheTableHasTheRowsInTheirOrder) {
    // The size is asserted first because the loops below index up to row 36.
    ASSERT_EQ(LibmpErrorTableSize, 22u + 15u);
    EXPECT_EQ(LibmpErrorTable[0].Extension, nullptr);
    const char* extensionRows[] = {"Mp", "Mpaa", "Mpap"};
    const u32 codes[] = {0x3, 0x910, 0x920, 0x930, 0x940};
    for (u32 e = 0; e < 3; ++e) {
        for (u32 i = 0; i < 5; ++i) {
            // The 22 rows without an extension come first, then five for each extension: e = 1 and
            // i = 2 give row 29, Mpaa with 0x920. The order matters because a lookup takes the
            // first match.
            const LibmpErrorRow& row = LibmpErrorTable[22 + e * 5 + i];
            EXPECT_STREQ(row.Extension, extensionRows[e]);
            EXPECT_EQ(row.Code, codes[i]);
        }
    }
}

TEST(LibmpInit, AcceptsOnlyTheExactInterfaceVersion) {
    const char* refused[] = {"4.1.0 ", "4.1", "4.1.1", "", " 4.1.0", "4.1.0.0"};
    for (const char* version : refused) {
        // The comparator serves as a probe: a successful init installs one, so a null that
        // survives the call shows that a refused version stopped it early.
        LibmpSetRecordComparator(nullptr);
        EXPECT_EQ(LibmpInit(version, 0, Capture, 7), LIBMP_BAD_VERSION) << '"' << version << '"';
        EXPECT_EQ(LibmpRecordComparator(), nullptr) << "the platform layer started";
    }
    EXPECT_EQ(LibmpInit(nullptr, 0, Capture, 7), LIBMP_BAD_VERSION);
    EXPECT_EQ(LibmpInit("4.1.0", 0, Capture, 7), LIBMP_OK);
    EXPECT_EQ(LibmpPrintContext(), 7u);
    EXPECT_EQ(LibmpRecordComparator(), PlatfCompareDeviceRecords);
    EXPECT_EQ(LibmpTeardown(), 1);
}

struct FieldCase {
    const char* Record;
    u32 Field;
    int Found;
    const char* Text;
};

TEST(LibmpRecordField, CopiesOneFieldWithoutItsLeadingBlanks) {
    // A field that exists but is empty returns 1, while one past the last colon returns 0, so the
    // result tells the two apart where the text cannot. Trailing blanks stay, as in "x ".
    const FieldCase cases[] = {
        {"a:b:c", 0, 1, "a"},
        {"a:b:c", 2, 1, "c"},
        {"a:b:c", 3, 0, ""},
        {"path: 12:  x :", 1, 1, "12"},
        {"path: 12:  x :", 2, 1, "x "},
        {"path: 12:  x :", 3, 1, ""},
        {"", 0, 1, ""},
        {"one", 1, 0, ""},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(std::string(c.Record) + " field " + std::to_string(c.Field));
        // Starts with other text to show that a missing field still leaves an empty string behind.
        char out[64] = "garbage";
        EXPECT_EQ(LibmpRecordField(c.Record, c.Field, out, sizeof out), c.Found);
        EXPECT_STREQ(out, c.Text);
    }
    // Room for three characters and the terminator; a cut field still counts as found.
    char small[4];
    EXPECT_EQ(LibmpRecordField("x:abcdefgh", 1, small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");  // cut to the buffer, never past it
    u32 length = 99;
    EXPECT_EQ(LibmpRecordFieldRef("a:b", 5, &length), nullptr);
    EXPECT_EQ(length, 0u);
    // The reference points into the record, where "bcd" is followed by ":e" and not by a
    // terminator, so it has to be used together with the length.
    const char* ref = LibmpRecordFieldRef("a:bcd:e", 1, &length);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(std::string(ref, length), "bcd");
}

TEST(LibmpRecordFieldEquals, MatchesAVolumesDiskNumberFromItsFirstDigit) {
    // Counting from 0, "volume" is field 0 and "harddisk12" field 10. The number has to match
    // whole: "12" fits, "1" does not.
    const char* volume = "volume:1:2:3:4:5:6:7:8:9:harddisk12:11";
    EXPECT_EQ(LibmpRecordFieldEquals(volume, 10, "12"), 1);
    EXPECT_EQ(LibmpRecordFieldEquals(volume, 10, "harddisk12"), 1);
    EXPECT_EQ(LibmpRecordFieldEquals(volume, 10, "1"), 0);
    EXPECT_EQ(LibmpRecordFieldEquals(volume, 11, "11"), 1);
    const char* path = "path:1:2:3:4:5:6:7:8:9:harddisk12:11";
    EXPECT_EQ(LibmpRecordFieldEquals(path, 10, "12"), 0);  // only volume records
    EXPECT_EQ(LibmpRecordFieldEquals(path, 12, "x"), 0);
}

TEST(LibmpSanitizeField, EscapesColonsAndRefusesUnprintableText) {
    char out[65];
    EXPECT_EQ(LibmpSanitizeField("LUN:7 name", out), 1);
    // The colon becomes byte 0x07, so it cannot be taken for a field separator. The literal is
    // split because the digit 7 after \x07 would otherwise be read as part of the hex escape.
    EXPECT_STREQ(out, "LUN\x07" "7 name");
    char back[65];
    LibmpUnescapeField(out, back);
    EXPECT_STREQ(back, "LUN:7 name");
    EXPECT_EQ(LibmpSanitizeField("bad\x01name", out), 0);
    EXPECT_STREQ(out, "????");
    // Too long a text is cut to the 64 characters that fit with the terminator and still returns
    // 1, unlike an unprintable one.
    std::string longText(80, 'x');
    EXPECT_EQ(LibmpSanitizeField(longText.c_str(), out), 1);
    EXPECT_EQ(std::string(out), std::string(64, 'x'));
}

TEST(LibmpSort, SortsByNameAndLeavesEmptyListsAlone) {
    // The sort moves the pointers, not the strings, so texts has to stay alive and unchanged in
    // size while records is in use.
    std::vector<std::string> texts = {"path:b", "path:a", "adapter:z", "path:a"};
    std::vector<char*> records;
    for (std::string& t : texts)
        records.push_back(t.data());
    LibmpSortRecordsByName(records.data(), static_cast<int>(records.size()));
    EXPECT_STREQ(records[0], "adapter:z");
    EXPECT_STREQ(records[1], "path:a");
    EXPECT_STREQ(records[3], "path:b");
    // Neither a null list nor a negative count may be touched.
    LibmpSortRecords(nullptr, 0);
    LibmpSortRecords(records.data(), -1);
    EXPECT_EQ(LibmpCompareNames("a", "b"), -1);
    EXPECT_EQ(LibmpCompareNames("b", "a"), 1);
    EXPECT_EQ(LibmpCompareNames("a", "a"), 0);
}

TEST(LibmpDumpBytes, PrintsOnlyRowsWithANonzeroByte) {
    ASSERT_EQ(LibmpInit("4.1.0", 0, Capture, 0), LIBMP_OK);
    // Forty bytes make rows at 0x00, 0x10 and 0x20. Byte 17 is the second one of the row at 0x10,
    // so that row alone is printed.
    std::vector<u8> data(40, 0);
    data[17] = 0xAB;
    gPrinted.clear();
    LibmpDumpBytes("inq", data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(gPrinted, "  inq : 0x0010: 00 ab 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n");
    LibmpTeardown();
}

TEST(LibmpDumpStderr, WritesOffsetsHexAndText) {
    testing::internal::CaptureStderr();
    // Bytes are printed in pairs, and 0x01 and 0x7F become dots in the text column. The short row
    // is padded so that the column stays aligned.
    const u8 data[] = {'A', 'B', 0x01, 0x7F, 'z'};
    LibmpDumpStderr(data, sizeof data);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "In libmp print\n00000000: 4142 017f 7a                             AB..z           \n");
    testing::internal::CaptureStderr();
    LibmpDumpStderr(data, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "In libmp print\n");
}

TEST(LibmpParseBus, AcceptsWholeNumbersInAnyBase) {
    ASSERT_EQ(LibmpInit("4.1.0", 0, Capture, 0), LIBMP_OK);
    u16 bus = 0;
    EXPECT_EQ(LibmpParseBus("12", &bus), 1);
    EXPECT_EQ(bus, 12);
    EXPECT_EQ(LibmpParseBus("0x1F", &bus), 1);
    EXPECT_EQ(bus, 0x1F);
    // Cleared so that the comparison sees just the message for "12a".
    gPrinted.clear();
    EXPECT_EQ(LibmpParseBus("12a", &bus), 0);
    EXPECT_EQ(gPrinted, "Illegal bus 12a.\n");
    // 70000 is a whole number but exceeds the 65535 that a u16 can hold.
    EXPECT_EQ(LibmpParseBus("70000", &bus), 0);
    EXPECT_EQ(LibmpParseBus("", &bus), 0);
    char text[8];
    LibmpFormatBus(7, text);
    EXPECT_STREQ(text, "  7");
    LibmpTeardown();
}

TEST(LibmpIocmd, WithoutAHostTheStatusCarriesTheOpensError) {
    // Removes the variable for the whole process, so tests that run later have to set it again if
    // they need it.
    unsetenv("TORV_ROOT");
    u32 status = 0;
    EXPECT_EQ(LibmpIocmd("JW", 0, nullptr, 0, &status), 0);
    EXPECT_EQ(status, 2u);  // ERROR_FILE_NOT_FOUND: no control device to open
    LibmpTeardown();
}

}  // namespace
