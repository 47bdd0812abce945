// The restore's reading of saved records without a host: field helpers, the version record, and
// the end of the process on a record the library cannot go on without.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "libmp_restore.h"

namespace {

// Writes small record files, or uses literal strings, and checks what the record helpers, the
// version check and the load make of them. The tests that need a file get its path from TempFile,
// hand that path to the library and remove the file afterwards. Fields are split at colons and
// numbered from 0, so the keyword is field 0. This print callback writes to stderr because a death
// test matches its pattern against the child's stderr.
void ToStderr(u32, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The process id in the name keeps test processes that share a directory apart. Within one process
// the same name gives the same path, so a second call replaces the text.
std::string TempFile(const std::string& name, const std::string& text) {
    const char* base = std::getenv("TORV_TEST_TMP");
    std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/libops-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

struct NumberCase {
    const char* Record;
    u32 Field, Expected;
};

// 017 must come back as octal 15, and harddisk12 as 12, the digits after the name. An empty field,
// an absent one and a word without digits all give the default, 99, which no record holds.
TEST(LibopsRecordNumber, ReadsAnyBaseAndGivesTheDefaultForAMissingField) {
    const NumberCase cases[] = {
        {"path:a:b:c:0x1F", 4, 0x1F},      {"path:a:b:c:017", 4, 017}, {"path:a:b:c:42", 4, 42},
        {"path:a:b:c:", 4, 99},            {"path:a:b", 4, 99},        {"volume:1:2:3:4:5:6:7:8:9:harddisk12", 10, 12},
        {"volume:1:2:3:4:5:6:7:8:9:none", 10, 99},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(LibmpRecordNumber(c.Record, c.Field, 99), c.Expected) << c.Record;
}

TEST(LibopsReplaceField, KeepsTheOtherFieldsAndAddsMissingOnes) {
    char out[256];
    LibmpReplaceField("a:b:c:d", 2, "X", out, sizeof out);
    EXPECT_STREQ(out, "a:b:X:d");
    // Field 4 of a two-field record: fields 2 and 3 are added empty, hence the three colons before
    // X.
    LibmpReplaceField("a:b", 4, "X", out, sizeof out);
    EXPECT_STREQ(out, "a:b:::X");
    LibmpReplaceFieldNumber("a:b:c", 0, 7, out, sizeof out);
    EXPECT_STREQ(out, "7:b:c");
}

struct VersionCase {
    const char* Line;
    // Read is the status expected from LibmpReadConfigVersion, Check the one from
    // LibmpCheckConfigVersion. They differ for 3.7.2, which parses well but is refused.
    LibmpStatus Read, Check;
    int Major, Minor;
};

// With two versions on the line the second one counts, so 5.2.1:4.1.0 reads as 4 and 1. With one
// version that one counts, and 3.8.2 reads as 4 and 0. A corrupt line must leave 0 and 0.
TEST(LibopsConfigVersion, TheWrittenInterfaceVersionDecidesAndALegacyThreeEightIsFour) {
    const VersionCase cases[] = {
        {"global:version:5.2.1:4.1.0", LIBMP_OK, LIBMP_OK, 4, 1},
        {"global:version:3.8.2", LIBMP_OK, LIBMP_OK, 4, 0},
        {"global:version:3.7.2", LIBMP_OK, LIBMP_BAD_VERSION, 3, 7},
        {"global:version:4.x", LIBMP_CORRUPT_DATA, LIBMP_CORRUPT_DATA, 0, 0},
        {"path:version:4.1.0", LIBMP_CORRUPT_DATA, LIBMP_CORRUPT_DATA, 0, 0},
    };
    for (const VersionCase& c : cases) {
        std::string path = TempFile("version", std::string(c.Line) + "\n");
        VyreCoreVersion version;
        EXPECT_EQ(LibmpReadConfigVersion(path.c_str(), &version), c.Read) << c.Line;
        EXPECT_EQ(version.Major, c.Major) << c.Line;
        EXPECT_EQ(version.Minor, c.Minor) << c.Line;
        int newer = -1;
        EXPECT_EQ(LibmpCheckConfigVersion(path.c_str(), &newer), c.Check) << c.Line;
        if (c.Check == LIBMP_BAD_VERSION) {
            EXPECT_EQ(newer, 1) << c.Line;
        }
        std::filesystem::remove(path);
    }
    VyreCoreVersion version;
    EXPECT_EQ(LibmpReadConfigVersion("/nonexistent/torvcli.custom", &version), LIBMP_OPEN_FAILED);
}

// The two statuses tell a file that opens but has no version record from one that cannot be
// opened.
TEST(LibopsLoadConfig, AFileWithoutAVersionRecordLoadsNothing) {
    std::string path = TempFile("noversion", "path:harddisk1\n");
    EXPECT_EQ(LibmpLoadConfig(path.c_str(), 4), LIBMP_FAILED);
    std::filesystem::remove(path);
    EXPECT_EQ(LibmpLoadConfig("/nonexistent/torvcli.custom", 4), LIBMP_OPEN_FAILED);
}

struct AbortCase {
    const char* Name;
    const char* Record;
};

// The message goes through the print callback, the library is torn down, and the exit code is 1.
TEST(LibopsLoadConfigDeathTest, AMalformedSavedRecordEndsTheProcess) {
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // bare fork, so threads in the parent cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const AbortCase cases[] = {
        {"unknown extension", "volume:00:0000:0:0:1:1:0:0:0:harddisk1:0:0:Bogus:serial"},
        {"malformed number", "arrPort:00000000:00000000:12x:QEL:Omnivar:00000000000000000000000000000000:00:omnivar"},
    };
    for (const AbortCase& c : cases) {
        std::string path = TempFile("abort", std::string("global:version:4.1.0:4.1.0\n") + c.Record + "\n");
        EXPECT_EXIT(
            {
                LibmpInit(LIBMP_INTERFACE_VERSION, 0, ToStderr, 0);
                LibmpLoadConfig(path.c_str(), 4);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "^Unrecoverable error occurred\\. Aborting\\.\n$")
            << c.Name;
        std::filesystem::remove(path);
    }
}

}  // namespace
