// Files under the machine's root: Windows paths translated in one place, environment strings,
// creating, reading and writing, the read-only and hidden attributes, replacing and deleting.
#include <algorithm>

#include "win32/win_text.h"
#include "win32_root.h"

namespace {

class FilesTest : public Win32RootTest {};

// The fixture has already made Windows/system32/drivers/etc, so on a host that tells case apart
// this adds a second tree spelled System32/Drivers. A path can then match one tree exactly and the
// other only without case.
TEST_F(FilesTest, WindowsPathsNameFilesUnderTheRootWithoutCase) {
    MakeDirs("Windows/System32/Drivers");
    struct Case {
        const char* Windows;
        const char* Host;  // below the root; nullptr: refused
        DWORD Error;
    };
    // The first two rows separate the trees. "system32" and "System32" each pick the directory
    // spelled that way, and "DRIVERS" then falls back to the only match without case, "Drivers". A
    // last part that does not exist, such as "x", keeps the spelling it was given. Doubled and
    // trailing slashes vanish, while another drive, a relative path and "." or ".." parts are
    // refused.
    const Case cases[] = {
        {"C:\\Windows\\system32\\drivers\\etc\\mpaa.lams", "/Windows/system32/drivers/etc/mpaa.lams", 0},
        {"c:\\WINDOWS\\System32\\DRIVERS\\x", "/Windows/System32/Drivers/x", 0},
        {"C:/Windows//system32/", "/Windows/system32", 0},
        {"\\\\?\\C:\\Windows\\new file", "/Windows/new file", 0},
        {"D:\\Windows\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {"Windows\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\..\\..\\etc\\passwd", nullptr, ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\.\\x", nullptr, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starts at a value no refused row expects, so a refusal that forgets to set the error is
        // noticed. For translated rows the error is not compared.
        DWORD error = 1;
        bool translated = TorvWin32HostPath(c.Windows, &host, &error);
        EXPECT_EQ(translated, c.Host != nullptr) << c.Windows;
        if (c.Host != nullptr) {
            EXPECT_EQ(host, root_ + c.Host) << c.Windows;
        } else {
            EXPECT_EQ(error, c.Error) << c.Windows;
        }
    }
    ::unsetenv("TORV_ROOT");
    // With TORV_ROOT gone even a well-formed path is refused. TearDown still removes the
    // directory, since it works from root_ and not from the variable.
    std::string host;
    DWORD error = 0;
    EXPECT_FALSE(TorvWin32HostPath("C:\\Windows", &host, &error)) << "no machine, no files";
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, EnvironmentStringsExpandTheSystemRootAndLeaveUnknownNames) {
    char out[256];
    std::string path = "%systemroot%\\system32\\drivers\\etc\\mpaa.lams";
    // The result counts the terminating NUL: the expanded path has 41 characters, so the call
    // answers 42.
    DWORD needed = ExpandEnvironmentStringsA(path.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "C:\\Windows\\system32\\drivers\\etc\\mpaa.lams");
    EXPECT_EQ(needed, std::strlen(out) + 1);
    ::setenv("TORV_SOME_NAME", "value", 1);
    // Names match without case, so %torv_some_name% finds TORV_SOME_NAME. An unknown name keeps
    // both its percent signs, and the single one after 100 is plain text.
    ExpandEnvironmentStringsA("%WINDIR%|%torv_some_name%|%NoSuchName%|100%", out, sizeof out);
    EXPECT_STREQ(out, "C:\\Windows|value|%NoSuchName%|100%");
    ::unsetenv("TORV_SOME_NAME");
    // Fills the buffer with a marker so that the check after the call can tell an untouched buffer
    // from a partly written one.
    std::memset(out, 'x', sizeof out);
    // "C:\Windows" is 10 characters and needs 11 with its NUL, so a buffer of 10 is too small by
    // exactly one.
    EXPECT_EQ(ExpandEnvironmentStringsA("%SystemRoot%", out, 10), 11u) << "the size it needs";
    EXPECT_EQ(out[0], 'x') << "nothing is written when it does not fit";
}

TEST_F(FilesTest, FilesAreCreatedWrittenAndReadAsDispositionsSay) {
    const std::string path = EtcPath("list.txt");
    HANDLE file = OpenFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteAll(file, "global:version:4.5.0\nmanaged:hpxp\n"));
    CloseHandle(file);
    EXPECT_EQ(HostText("Windows/system32/drivers/etc/list.txt"), "global:version:4.5.0\nmanaged:hpxp\n");

    // The file now exists, so CREATE_NEW must fail. The last error is read straight after each
    // call, before another call can replace it.
    EXPECT_EQ(OpenFile(path, GENERIC_READ, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // OPEN_ALWAYS succeeds here and still sets the last error, which is how a caller learns
    // whether the file was there before.
    file = OpenFile(path, GENERIC_READ, OPEN_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "an existing file is told";
    // This leaves the file position at the end, so the read that follows can only get its bytes
    // through the offset in the OVERLAPPED.
    EXPECT_EQ(ReadAll(file), "global:version:4.5.0\nmanaged:hpxp\n");
    OVERLAPPED at{};
    // "global:" takes bytes 0 to 6, so offset 7 with a length of 7 gives exactly "version".
    at.Offset = 7;
    char piece[7] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, piece, 7, &got, &at));
    EXPECT_EQ(std::string(piece, got), "version");
    EXPECT_FALSE(WriteFile(file, "x", 1, &got, nullptr)) << "opened for reading only";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(file);

    file = OpenFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(HostText("Windows/system32/drivers/etc/list.txt"), "") << "CREATE_ALWAYS truncates";

    EXPECT_EQ(OpenFile(EtcPath("missing"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // OPEN_ALWAYS may create the file but not the directory above it, so a missing directory gives
    // the path error and not the file error.
    EXPECT_EQ(OpenFile("C:\\Windows\\nowhere\\x", GENERIC_READ, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(OpenFile("C:\\Windows", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a directory is no file";
}

// Follows the usual way to update a file: write a new one beside it, then move it over the old
// one. The read-only attribute on the target must stop each step that would change it.
TEST_F(FilesTest, AReadOnlyFileCannotBeWrittenReplacedOrDeletedUntilMadeWritable) {
    const std::string list = EtcPath("mpaa.lams");
    const std::string temp = EtcPath("tmp_mpaa.lams");
    HANDLE file = OpenFile(list, GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(WriteAll(file, "old\n"));
    CloseHandle(file);
    ASSERT_TRUE(SetFileAttributesA(list.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA(list.c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);

    EXPECT_EQ(OpenFile(list, GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA(list.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The temporary file is itself writable, so a refused move can only come from the attribute of
    // the target.
    file = OpenFile(temp, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_TRUE(WriteAll(file, "new\n"));
    CloseHandle(file);
    // A refused move must leave both files as they were: the list keeps "old", and the temporary
    // file is needed again for the two moves below.
    EXPECT_FALSE(MoveFileExA(temp.c_str(), list.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(HostText("Windows/system32/drivers/etc/mpaa.lams"), "old\n");

    ASSERT_TRUE(SetFileAttributesA(list.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(list.c_str()), (DWORD)FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(MoveFileExA(temp.c_str(), list.c_str(), 0)) << "not asked to replace";
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileExA(temp.c_str(), list.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(HostText("Windows/system32/drivers/etc/mpaa.lams"), "new\n");
    EXPECT_FALSE(HostExists("Windows/system32/drivers/etc/tmp_mpaa.lams"));
    EXPECT_TRUE(DeleteFileA(list.c_str()));
    // The second delete finds nothing, which shows that the first really removed the file.
    EXPECT_FALSE(DeleteFileA(list.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, AHiddenFileStaysHiddenAndReadOnlyIsKeptBesideIt) {
    const std::string lock = EtcPath("mpaa_lck.lams");
    HANDLE file = OpenFile(lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(GetFileAttributesA(lock.c_str()), (DWORD)FILE_ATTRIBUTE_HIDDEN);
    // Setting attributes replaces the whole set, so hidden has to be named again beside read-only
    // or it would be cleared.
    ASSERT_TRUE(SetFileAttributesA(lock.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA(lock.c_str()), (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesA(lock.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(lock.c_str()), (DWORD)FILE_ATTRIBUTE_NORMAL);
    // An attribute outside the supported ones is refused with an error instead of being dropped
    // silently.
    EXPECT_FALSE(SetFileAttributesA(lock.c_str(), 0x4 /* system */));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(GetFileAttributesA(EtcPath("none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

TEST(TextTest, AnsiTextWidensWithItsNulWhenAskedAndRefusesTooSmallABuffer) {
    WCHAR wide[16];
    const char* name = "harddisk3";
    // A buffer size of 0 asks only for the length and writes nothing.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, name, 9, nullptr, 0), 9) << "the units it needs";
    // The marker shows where conversion stops: units 0 to 8 hold the name and unit 9 must still be
    // '#'.
    std::fill(std::begin(wide), std::end(wide), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, name, 9, wide, 16), 9);
    EXPECT_EQ(std::u16string(wide, 10), u"harddisk3#") << "a length without the NUL converts no NUL";
    // The source is read as UTF-8: C3 BC and C3 9F become one unit each, so seven bytes give five
    // units, and the length -1 adds the NUL for 6. The literal is split before "e" because a
    // hexadecimal escape would otherwise take it in as another digit.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "Gr\xC3\xBC\xC3\x9F" "e", -1, wide, 16), 6);
    EXPECT_EQ(std::u16string(wide), u"Gr\u00FC\u00DFe");
    // The name needs 10 units with its NUL and only 5 are offered, so the call answers 0 and the
    // reason is in the last error.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, 3, wide, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
