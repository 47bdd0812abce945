// The user-mode registry calls over the store, with Windows' error codes and sizes. The calls
// find the store through TORV_REGISTRY or TORV_ROOT; the test writes through a connection of
// its own to the same file.
#include "win32/win_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "registry_testing.h"

namespace {

// Registry calls such as RegOpenKeyExA and RegQueryValueExW are checked against a store that the
// fixture fills beforehand through the TorvReg calls. The fixture points the environment at the
// file, so what the test writes or deletes directly is what the handles see. The tests then follow
// handles through open, query, create, delete and close, looking at access rights, wide and ANSI
// sizes, and handles whose key has gone. The environment has to be set before the first Reg call
// of a test.
constexpr char kLam[] = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";

class Win32Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.Made());
        file_ = dir_.File("registry.db");
        setenv("TORV_REGISTRY", file_.c_str(), 1);
        // An inherited TORV_ROOT is cleared so that the result depends on TORV_REGISTRY alone.
        unsetenv("TORV_ROOT");
        ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(file_.c_str()));
        const char* lams[] = {"hpxp", "corvanite"};
        ASSERT_EQ(TORV_REG_OK, TorvRegSetMultiString(kLam, "ManagedLams", lams, 2));
        ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLam, "UnsignedDriverOveride", 1));
        ASSERT_EQ(TORV_REG_OK, TorvRegSetString(kLam, "Owner", "Gr\xC3\xBC\xC3\x9F" "e"));
    }
    // The variables belong to the whole process, so they are removed here and do not leak into the
    // next test.
    void TearDown() override
    {
        TorvRegStoreClose();
        unsetenv("TORV_REGISTRY");
        unsetenv("TORV_ROOT");
    }

    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a handle. When the open fails the caller gets null.
    HKEY OpenLam(REGSAM access = KEY_QUERY_VALUE)
    {
        HKEY key = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLam, 0, access, &key));
        return key;
    }

    TorvFreshDir dir_;
    std::string file_;
};

TEST_F(Win32Registry, OpenAnswersForKeysThatAreAndAreNotThere)
{
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\NoSuchKey", 0, KEY_QUERY_VALUE, &key));
    // The failed open left the caller's handle as it was.
    EXPECT_EQ(nullptr, key);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\control\\QELTORVANE\\lam", 0,
                                           KEY_QUERY_VALUE, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));

    // Below an open key, and the same key again through an empty subkey.
    HKEY control = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control", 0, KEY_READ, &control));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(control, "QelTorvane\\Lam", 0, KEY_READ, &key));
    DWORD word = 0;
    DWORD size = sizeof word;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "UnsignedDriverOveride", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(&word), &size));
    EXPECT_EQ(1u, word);
    HKEY again = nullptr;
    // A null subkey yields a second handle on the same key, and each of the two is closed
    // separately.
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(key, nullptr, 0, KEY_READ, &again));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(again));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(control));

    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(control)) << "closed twice";
    // A closed handle is refused as a parent as well, not just when it is closed again.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(control, "QelTorvane", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(reinterpret_cast<HKEY>(0x80000001), "Software", 0, KEY_READ, &key))
        << "HKEY_CURRENT_USER is not kept here";
    // The predefined root is not a handle the test opened, yet closing it succeeds.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST_F(Win32Registry, QueriesGiveTypesSizesAndMoreData)
{
    HKEY key = OpenLam();
    DWORD type = REG_NONE;
    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"managedlams", nullptr, &type, nullptr, &size));
    EXPECT_EQ(DWORD{REG_MULTI_SZ}, type);
    EXPECT_EQ(32u, size) << "hpxp, corvanite and the list's end, in UTF-16";

    WCHAR lams[16];
    // One unit less than the 32 bytes needed. The call replaces it with the full size, so a caller
    // can allocate and try again.
    DWORD small = 30;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, u"ManagedLams", nullptr, &type, reinterpret_cast<BYTE*>(lams), &small));
    EXPECT_EQ(32u, small);
    size = sizeof lams;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"ManagedLams", nullptr, &type, reinterpret_cast<BYTE*>(lams), &size));
    // The literal spells 15 units and the compiler's own NUL is the sixteenth, which makes the 32
    // bytes compared here.
    EXPECT_EQ(0, std::memcmp(lams, u"hpxp\0corvanite\0", 32));

    // The ANSI form converts strings, and its sizes are those of the converted bytes.
    char ansi[32];
    size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "ManagedLams", nullptr, &type, nullptr, &size));
    // The 16 units of the list are all ASCII, so each becomes one byte.
    EXPECT_EQ(16u, size);
    size = 15;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "ManagedLams", nullptr, &type, reinterpret_cast<BYTE*>(ansi), &size));
    EXPECT_EQ(16u, size);
    size = sizeof ansi;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Owner", nullptr, &type, reinterpret_cast<BYTE*>(ansi), &size));
    EXPECT_EQ(DWORD{REG_SZ}, type);
    // In UTF-8 the two non-ASCII letters take 2 bytes each: 1 + 1 + 2 + 2 + 1 and the NUL make 8.
    // The wide form below counts 6 units, or 12 bytes.
    EXPECT_EQ(8u, size);
    EXPECT_STREQ("Gr\xC3\xBC\xC3\x9F" "e", ansi);
    size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Owner", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(12u, size);

    // A DWORD has no text to convert, so the ANSI call must hand over its 4 bytes unchanged.
    DWORD word = 0;
    size = sizeof word;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "UnsignedDriverOveride", nullptr, &type,
                                              reinterpret_cast<BYTE*>(&word), &size));
    EXPECT_EQ(DWORD{REG_DWORD}, type);
    EXPECT_EQ(1u, word);
    RegCloseKey(key);
}

TEST_F(Win32Registry, QueryErrorsAreWindowsCodes)
{
    HKEY key = OpenLam();
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"ThirdPartyArrayList", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "ThirdPartyArrayList", nullptr, nullptr, nullptr, &size));
    DWORD reserved = 0;
    // The reserved argument has to be null, and a pointer to a zero is refused just the same.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(key, "ManagedLams", &reserved, nullptr, nullptr, &size));
    BYTE data[4];
    // Without a size the call cannot know how much room data has.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key, u"ManagedLams", nullptr, nullptr, data, nullptr));

    // Rights are fixed on the handle when it is opened. The same value stays readable through key,
    // which was opened to query.
    HKEY writeOnly = OpenLam(KEY_SET_VALUE);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(writeOnly, u"ManagedLams", nullptr, nullptr, nullptr, &size));
    RegCloseKey(writeOnly);

    // The key goes while it is open.
    ASSERT_EQ(TORV_REG_OK, TorvRegDeleteKey("System\\CurrentControlSet\\Control\\QelTorvane"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(key, u"ManagedLams", nullptr, nullptr, nullptr, &size));
    RegCloseKey(key);
    // Once closed, the handle is simply invalid, and the answer no longer says that the key was
    // deleted.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(key, u"ManagedLams", nullptr, nullptr, nullptr, &size));
}

TEST_F(Win32Registry, TheStoreIsFoundThroughTheEnvironment)
{
    // Without TORV_REGISTRY the machine's root names the store.
    unsetenv("TORV_REGISTRY");
    // SetUp wrote registry.db directly into this directory, so finding the Lam key shows which
    // file the root leads to.
    setenv("TORV_ROOT", dir_.Path().c_str(), 1);
    HKEY key = OpenLam();
    RegCloseKey(key);

    TorvFreshDir other;
    ASSERT_TRUE(other.Made());
    // The variable changes between two opens in one process, and the second must follow it instead
    // of staying with the first store.
    setenv("TORV_ROOT", other.Path().c_str(), 1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLam, 0, KEY_QUERY_VALUE, &key))
        << "a fresh machine has no Lam key";

    unsetenv("TORV_ROOT");
    // With neither variable set there is no store to look in, which is an I/O failure and not a
    // missing key.
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLam, 0, KEY_QUERY_VALUE, &key));
}

}  // namespace

namespace {

// The mark the management library leaves on a device it disabled: a subkey of the device's
// hardware key with a REG_DWORD of the same name, written through a key opened to set values.
TEST_F(Win32Registry, CreatedKeysTakeValuesWrittenInWideFormAndCanBeDeleted)
{
    HKEY device = nullptr;
    DWORD disposition = 0;
    // None of the path exists yet, so the one call creates the intermediate keys too.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\Enum\\Disk\\7\\Device Parameters", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &device, &disposition));
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    HKEY mark = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(device, "zqInstallState", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &mark,
                                             &disposition));
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    DWORD one = 1;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(mark, u"zqInstallState", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
    // Two strings of 7 units with a NUL each, and the literal's own NUL as the list's end, make 17
    // units. sizeof text is therefore 34, the exact size to store.
    const char16_t text[] = u"Mpaa:00\0hpxp:01\0";
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(mark, u"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text),
                                            sizeof text));
    // The values are read back through the store's own calls, which shows that the handle's writes
    // reached the file and not just the handle.
    u32 type = 0, value = 0, size = sizeof value;
    const char* path = "System\\Enum\\Disk\\7\\Device Parameters\\zqInstallState";
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(path, "ZQINSTALLSTATE", &type, &value, &size));
    EXPECT_EQ(type, (u32)REG_DWORD);
    EXPECT_EQ(value, 1u);
    char16_t back[32] = {};
    size = sizeof back;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(path, "List", &type, back, &size));
    EXPECT_EQ(size, sizeof text) << "the size Windows gives: every string, its NUL and the last NUL";
    EXPECT_EQ(0, std::memcmp(back, text, sizeof text));

    HKEY again = nullptr;
    // Another spelling finds the same key, so the disposition changes to opened. This handle gets
    // the query right alone, for the refused write that follows.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(device, "ZQINSTALLSTATE", 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &again,
                                             &disposition));
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(again, u"zqInstallState", 0, REG_DWORD,
                                                  reinterpret_cast<BYTE*>(&one), 4))
        << "opened to query only";
    // The key is deleted while mark and again are still open on it.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(device, "zqInstallState"));
    EXPECT_EQ(0, TorvRegKeyExists(path));
    // Setting a value directly in the store creates a missing key, so a write through a stale
    // handle has to be stopped before it gets that far.
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExW(mark, u"zqInstallState", 0, REG_DWORD,
                                                reinterpret_cast<BYTE*>(&one), 4))
        << "the store does not bring a deleted key back";
    EXPECT_EQ(0, TorvRegKeyExists(path));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(device, "zqInstallState"));
    // Handles to a deleted key still have to be closed.
    RegCloseKey(again);
    RegCloseKey(mark);
    RegCloseKey(device);
}

}  // namespace
