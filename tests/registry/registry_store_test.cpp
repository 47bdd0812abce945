// The registry store: typed values with the sizes Windows gives, names compared without case,
// a missing key told apart from a missing value, and the answers for a buffer too small.
#include "registry/registry_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_testing.h"

namespace {

// Each test opens a store in a directory of its own, writes through the TorvReg setters and checks
// the answer code, type, size and bytes that queries return. The fixture's Read does the two-step
// query, size first and then data, for the table-driven tests, while the others call
// TorvRegQueryValue directly to control the size and the output pointers. The store is one
// process-wide connection, so open must come before other calls and close ends the test. Most keys
// are written under this one path.
constexpr char kParameters[] = "System\\CurrentControlSet\\Services\\VyreMP\\Parameters";

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here skips the test body, so no test runs against a store that did not
        // open.
        ASSERT_TRUE(dir_.Made());
        ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(dir_.File("registry.db").c_str()));
    }
    void TearDown() override { TorvRegStoreClose(); }

    // The value's type and bytes, or the store's answer when it has none.
    int Read(const char* key, const char* name, u32* type, std::string* bytes)
    {
        // A null data pointer asks for the size alone. For "2" that gives 4 bytes, one UTF-16 unit
        // and its NUL, and the string is grown to 4 before the second call fills it.
        u32 size = 0;
        int answer = TorvRegQueryValue(key, name, type, nullptr, &size);
        if (answer != TORV_REG_OK)
            return answer;
        bytes->assign(size, '\0');
        return TorvRegQueryValue(key, name, type, bytes->data(), &size);
    }

    TorvFreshDir dir_;
};

// Only the text's own units are copied, without a terminator. Callers that expect a NUL append it
// themselves, and the Unterminated case relies on its absence.
std::string Utf16Bytes(const std::u16string& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

TEST_F(RegistryStore, ConveniencesStoreWhatWindowsWouldWithTheSizesItGives)
{
    const char* lams[] = {"hpxp", "corvanite"};
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kParameters, "MpLogMask", 0x60));
    ASSERT_EQ(TORV_REG_OK, TorvRegSetString(kParameters, "NodeId", "2"));
    // The literal is split before the e because a hex escape takes as many hex digits as follow,
    // and \x9F would otherwise swallow it.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetString(kParameters, "Grusse", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x92\xBE"));
    ASSERT_EQ(TORV_REG_OK, TorvRegSetMultiString(kParameters, "ManagedLams", lams, 2));
    // A null list is allowed with a count of 0 and stores just the list's end, one NUL unit of 2
    // bytes.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetMultiString(kParameters, "Nothing", nullptr, 0));

    struct Case {
        const char* Name;
        u32 Type;
        std::string Bytes;
    };
    const u32 mask = 0x60;
    // ManagedLams needs its length spelled out, as a plain literal would stop at the first NUL: 4
    // + 1 + 9 + 1 units for the two strings and 1 for the list's end make 16 units, or 32 bytes.
    const Case cases[] = {
        {"MpLogMask", TORV_REG_DWORD, std::string(reinterpret_cast<const char*>(&mask), 4)},
        {"NodeId", TORV_REG_SZ, Utf16Bytes(std::u16string(u"2") + u'\0')},
        // Non-ASCII text becomes UTF-16 units, a character beyond the BMP a surrogate pair.
        {"Grusse", TORV_REG_SZ, Utf16Bytes(std::u16string(u"Gr\u00FC\u00DFe \U0001F4BE") + u'\0')},
        {"ManagedLams", TORV_REG_MULTI_SZ, Utf16Bytes(std::u16string(u"hpxp\0corvanite\0\0", 16))},
        {"Nothing", TORV_REG_MULTI_SZ, Utf16Bytes(std::u16string(1, u'\0'))},
    };
    for (const Case& c : cases) {
        u32 type = TORV_REG_NONE;
        std::string bytes;
        ASSERT_EQ(TORV_REG_OK, Read(kParameters, c.Name, &type, &bytes)) << c.Name;
        EXPECT_EQ(c.Type, type) << c.Name;
        EXPECT_EQ(c.Bytes, bytes) << c.Name;
    }
}

TEST_F(RegistryStore, RawValuesKeepTheirBytesAndTypeExactly)
{
    // The Binary literal also gives its length, since it begins with a NUL byte. Odd holds 3
    // bytes, so a size that is no multiple of a UTF-16 unit must survive too.
    const struct {
        const char* Name;
        u32 Type;
        std::string Bytes;
    } cases[] = {
        {"Binary", TORV_REG_BINARY, std::string("\x00\x01\xFF\x00", 4)},
        {"Empty", TORV_REG_BINARY, std::string()},
        {"Expand", TORV_REG_EXPAND_SZ, Utf16Bytes(std::u16string(u"%SystemRoot%\\system32") + u'\0')},
        // A string written without its terminator stays without it, as on Windows.
        {"Unterminated", TORV_REG_SZ, Utf16Bytes(u"abc")},
        {"Odd", TORV_REG_NONE, std::string("xyz")},
    };
    // The whole table is written before any of it is read, so a value that overwrote its neighbour
    // would show up in the second loop.
    for (const auto& c : cases)
        ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kParameters, c.Name, c.Type, c.Bytes.data(),
                                               static_cast<u32>(c.Bytes.size())));
    for (const auto& c : cases) {
        // Odd is stored as TORV_REG_NONE, so the variable starts at another number. Otherwise a
        // query that left the type alone would pass.
        u32 type = 99;
        std::string bytes;
        ASSERT_EQ(TORV_REG_OK, Read(kParameters, c.Name, &type, &bytes)) << c.Name;
        EXPECT_EQ(c.Type, type) << c.Name;
        EXPECT_EQ(c.Bytes, bytes) << c.Name;
    }
}

TEST_F(RegistryStore, SizeQueriesAndShortBuffersAnswerAsWindowsDoes)
{
    // Six characters and the NUL are 7 units of 2 bytes each.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetString(kParameters, "NodeId", "node-1"));  // 14 bytes
    u32 type = TORV_REG_NONE;
    u32 size = 0;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(kParameters, "NodeId", &type, nullptr, &size));
    EXPECT_EQ(14u, size);
    EXPECT_EQ(u32{TORV_REG_SZ}, type);

    // The fill byte shows afterwards which parts of the buffer a query wrote.
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    // One byte short of the 14 needed. The type is reset as well, because the failed call must
    // still report it.
    size = 13;
    type = TORV_REG_NONE;
    EXPECT_EQ(TORV_REG_MORE_DATA, TorvRegQueryValue(kParameters, "NodeId", &type, buffer, &size));
    EXPECT_EQ(14u, size) << "the size needed comes back";
    EXPECT_EQ(u32{TORV_REG_SZ}, type);
    EXPECT_EQ('x', buffer[0]) << "nothing is written into a buffer that is too small";

    // The size goes in as the buffer's capacity, 32, and comes back as the value's length, 14.
    size = sizeof buffer;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(kParameters, "NodeId", nullptr, buffer, &size));
    EXPECT_EQ(14u, size);
    EXPECT_EQ(0, std::memcmp(buffer, u"node-1", 14));
    EXPECT_EQ('x', buffer[14]) << "nothing past the value is touched";

    EXPECT_EQ(TORV_REG_FAILED, TorvRegQueryValue(kParameters, "NodeId", nullptr, buffer, nullptr))
        << "data without a size is refused";
}

TEST_F(RegistryStore, KeyPathsAndValueNamesCompareWithoutCase)
{
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kParameters, "MpLogMask", 1));
    u32 value = 0;
    u32 size = sizeof value;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue("SYSTEM\\currentcontrolset\\SERVICES\\vyremp\\PARAMETERS", "mplogMASK",
                                             nullptr, &value, &size));
    EXPECT_EQ(1u, value);

    // The same value written under another spelling replaces it; empty components and outer
    // separators do not make another key.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword("\\system\\\\CurrentControlSet\\Services\\VYREMP\\parameters\\", "MPLOGMASK", 2));
    // The previous query left its result in size, so the capacity is set again before the variable
    // is reused.
    size = sizeof value;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(kParameters, "MpLogMask", nullptr, &value, &size));
    EXPECT_EQ(2u, value);
    // A key on the way to a written one exists in its own right, but a path cut off inside a
    // component matches nothing.
    EXPECT_EQ(1, TorvRegKeyExists("system\\currentcontrolset"));
    EXPECT_EQ(0, TorvRegKeyExists("System\\CurrentControlSe"));
}

TEST_F(RegistryStore, AMissingKeyAndAMissingValueAreDifferentAnswers)
{
    // With all three outputs null the query is a plain existence check.
    EXPECT_EQ(TORV_REG_NO_KEY, TorvRegQueryValue(kParameters, "MpLogMask", nullptr, nullptr, nullptr));
    ASSERT_EQ(TORV_REG_OK, TorvRegCreateKey(kParameters));
    EXPECT_EQ(1, TorvRegKeyExists("System\\CurrentControlSet\\Services\\VyreMP")) << "parents come with the key";
    EXPECT_EQ(TORV_REG_NO_VALUE, TorvRegQueryValue(kParameters, "MpLogMask", nullptr, nullptr, nullptr));

    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kParameters, "MpLogMask", 7));
    EXPECT_EQ(TORV_REG_OK, TorvRegDeleteValue(kParameters, "mplogmask"));
    EXPECT_EQ(TORV_REG_NO_VALUE, TorvRegQueryValue(kParameters, "MpLogMask", nullptr, nullptr, nullptr));
    // A second delete of the same value reports it missing rather than succeeding quietly.
    EXPECT_EQ(TORV_REG_NO_VALUE, TorvRegDeleteValue(kParameters, "MpLogMask"));
    EXPECT_EQ(TORV_REG_NO_KEY, TorvRegDeleteValue("System\\NoSuchKey", "MpLogMask"));
    EXPECT_EQ(1, TorvRegKeyExists(kParameters)) << "deleting its last value leaves the key";
}

TEST_F(RegistryStore, DeletingAKeyTakesItsSubtreeAndNothingBeside)
{
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword("Lab\\Drv\\Parameters", "A", 1));
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword("Lab\\Drv", "B", 2));
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword("Lab\\Drvx", "C", 3));  // shares the name's beginning

    // The subtree has to be matched by whole components. A bare text prefix of Lab\Drv would take
    // Lab\Drvx with it.
    ASSERT_EQ(TORV_REG_OK, TorvRegDeleteKey("lab\\DRV"));
    EXPECT_EQ(0, TorvRegKeyExists("Lab\\Drv\\Parameters"));
    EXPECT_EQ(0, TorvRegKeyExists("Lab\\Drv"));
    EXPECT_EQ(1, TorvRegKeyExists("Lab\\Drvx"));
    EXPECT_EQ(1, TorvRegKeyExists("Lab"));
    EXPECT_EQ(TORV_REG_OK, TorvRegQueryValue("Lab\\Drvx", "C", nullptr, nullptr, nullptr));

    // Re-creating the key finds none of the old values under it.
    ASSERT_EQ(TORV_REG_OK, TorvRegCreateKey("Lab\\Drv\\Parameters"));
    EXPECT_EQ(TORV_REG_NO_VALUE, TorvRegQueryValue("Lab\\Drv\\Parameters", "A", nullptr, nullptr, nullptr));
    EXPECT_EQ(TORV_REG_NO_KEY, TorvRegDeleteKey("Lab\\Nothing"));
    // A lone separator has no components and so names the root, which the empty path below names
    // as well.
    EXPECT_EQ(TORV_REG_FAILED, TorvRegDeleteKey("\\")) << "the machine's root stays";
    EXPECT_EQ(1, TorvRegKeyExists(""));
}

TEST_F(RegistryStore, ValuesOutliveTheConnectionAndNeedAnOpenStore)
{
    std::string file = dir_.File("registry.db");
    EXPECT_EQ(file, TorvRegStoreFile());
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kParameters, "MpPagingIoTimeout", 45));
    TorvRegStoreClose();
    EXPECT_EQ(nullptr, TorvRegStoreFile());
    // This write is refused while the store is closed, and the 45 read after reopening shows that
    // it left no trace.
    EXPECT_EQ(TORV_REG_FAILED, TorvRegSetDword(kParameters, "MpPagingIoTimeout", 1));
    EXPECT_EQ(TORV_REG_FAILED, TorvRegQueryValue(kParameters, "MpPagingIoTimeout", nullptr, nullptr, nullptr));

    ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(file.c_str()));
    u32 value = 0;
    u32 size = sizeof value;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(kParameters, "MpPagingIoTimeout", nullptr, &value, &size));
    EXPECT_EQ(45u, value);

    // A second open replaces the first.
    ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(dir_.File("other.db").c_str()));
    EXPECT_EQ(TORV_REG_NO_KEY, TorvRegQueryValue(kParameters, "MpPagingIoTimeout", nullptr, nullptr, nullptr));
    // The open fails because the directory is not there. The store that was open before is gone
    // too, so a failed open leaves none behind.
    EXPECT_EQ(TORV_REG_FAILED, TorvRegStoreOpen(dir_.File("no-such-dir/registry.db").c_str()));
    EXPECT_EQ(nullptr, TorvRegStoreFile());
}

}  // namespace
