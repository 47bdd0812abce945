// The base's registry reads for drivers: the Parameters path of the driver whose entry runs,
// the three roots, and the rule that a key or value that is not there (or not of the asked
// type) leaves the caller's variable as it was.
#include "torv_base_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/torv_host.h"
#include "registry/registry_store.h"
#include "registry_testing.h"
#include "torv_prim.h"

namespace {

// Writes keys and values straight into the store with the TorvReg calls, reads them back through
// the VyrePlatform calls a driver uses, and compares both the status and the caller's variable.
// BaseRegistry gives each test a base running on a store file in a fresh directory, so no value
// carries over between tests. RecordingEntry runs as a driver entry inside TorvBaseLoadDrivers and
// leaves what it saw in g_view, which the test examines once the load has returned. Strings come
// back as UTF-16 and pass through Narrow, and multi-strings through Entries, before they are
// compared.
constexpr char kParameters[] = "System\\CurrentControlSet\\Services\\VyreMP\\Parameters";
constexpr char kLam[] = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";
// Put into the output variable before a read. It differs from every number the tests store, so a
// failed read that still wrote something shows up.
constexpr u32 kPreset = 0x60;

std::string Narrow(const WCHAR* text, size_t units)
{
    return std::string(text, text + units);  // the texts here are ASCII
}

std::string Narrow(const UNICODE_STRING& text)
{
    // Length counts bytes and leaves out the terminator: "12" has Length 4, which gives 2 units.
    return Narrow(text.Buffer, text.Length / sizeof(WCHAR));
}

class BaseRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(dir_.Made());
        std::string file = dir_.File("registry.db");
        TorvHostOptions options{};
        // The pointer is good only until SetUp returns, since file is a local.
        options.RegistryFile = file.c_str();
        options.VirtualClock = 1;
        ASSERT_EQ(0, TorvBaseStart(&options));
    }
    void TearDown() override { TorvBaseStop(); }

    // Destroyed with the fixture, after TearDown has stopped the base that uses the store file
    // inside it.
    TorvFreshDir dir_;
};

// What a driver entry saw, for the entries below.
struct EntryView {
    NTSTATUS PathStatus;
    std::string Path;
    // The pointer itself, not a copy: the test reads through it after the entry has returned,
    // which works only because the base keeps the buffer.
    const WCHAR* Buffer;
    u32 LogMask;
    // Set only when PathStatus is a success, so check that one first.
    NTSTATUS MaskStatus;
};
// A global because the entry's signature has no room for a pointer to the test's own data.
EntryView g_view;

NTSTATUS RecordingEntry(DRIVER_OBJECT*, UNICODE_STRING*)
{
    UNICODE_STRING path{};
    // Has to be asked from inside the entry: the same call made by the test body, outside any
    // entry, fails.
    g_view.PathStatus = VyrePlatformGetParametersPath(&path);
    g_view.Path = NT_SUCCESS(g_view.PathStatus) ? Narrow(path) : std::string();
    g_view.Buffer = path.Buffer;
    // Preset anew on each load, so the second load cannot pass on a value left by the first.
    g_view.LogMask = kPreset;
    if (NT_SUCCESS(g_view.PathStatus))
        g_view.MaskStatus = VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, path.Buffer, u"MpLogMask", 0, &g_view.LogMask);
    TorvWinInitBaseLibrary();
    return STATUS_SUCCESS;
}

TEST_F(BaseRegistry, TheParametersPathNamesTheDriverWhoseEntryRuns)
{
    const TorvDriverImage images[] = {{"VyreMP", RecordingEntry}};
    g_view = {};
    TorvBaseLoadDrivers(images, 1);
    ASSERT_EQ(STATUS_SUCCESS, g_view.PathStatus);
    EXPECT_EQ("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VyreMP\\Parameters", g_view.Path);
    // Path has one char per UTF-16 unit, so its size is the index just past the text, where the
    // terminator must stand.
    EXPECT_EQ(0, g_view.Buffer[g_view.Path.size()]) << "the kept buffer is terminated";
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, g_view.MaskStatus) << "no Parameters key yet";
    EXPECT_EQ(kPreset, g_view.LogMask);

    // With the value written, the same entry reads it through the path it was given, and the
    // base hands out the same kept buffer again.
    const WCHAR* firstBuffer = g_view.Buffer;
    // Written only after the first load, so the success that follows shows that the earlier miss
    // was not remembered.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kParameters, "MpLogMask", 0x2000));
    TorvBaseLoadDrivers(images, 1);
    EXPECT_EQ(STATUS_SUCCESS, g_view.MaskStatus);
    EXPECT_EQ(0x2000u, g_view.LogMask);
    // Compares addresses, not text: both loads must hand out the same buffer.
    EXPECT_EQ(firstBuffer, g_view.Buffer);

    // An odd Length is impossible for UTF-16 text, so 3 can only survive if the failed call left
    // the string alone.
    UNICODE_STRING outside{3, 4, nullptr};
    EXPECT_FALSE(NT_SUCCESS(VyrePlatformGetParametersPath(&outside))) << "no entry runs on this thread";
    EXPECT_EQ(3, outside.Length);
    EXPECT_EQ(nullptr, outside.Buffer);
}

TEST_F(BaseRegistry, IntegerReadsBelowEachRootAndThePresetKeptOtherwise)
{
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kParameters, "MpPagingIoTimeout", 45));
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLam, "UnsignedDriverOveride", 1));
    // Digits stored as a string: the read must report the type and not convert them to 255.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetString(kParameters, "MpLogMask", "255"));
    const u64 wide = 7;
    // Goes through the raw setter because the DWORD setter takes a u32 and could not store eight
    // bytes under the DWORD type.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kParameters, "MpStickyCoefficient", TORV_REG_DWORD, &wide, sizeof wide));

    // Root 0 takes a whole path, with or without the \Registry\Machine prefix; root 1 starts below
    // Services and root 2 below Control. The rows only read, so their order does not matter. The
    // failing rows expect kPreset, which ties each error status to an untouched variable.
    const struct {
        const char* What;
        u32 Root;
        const WCHAR* Path;
        const WCHAR* Name;
        NTSTATUS Status;
        u32 Value;
    } cases[] = {
        {"kernel form", 0, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VyreMP\\Parameters",
         u"MpPagingIoTimeout", STATUS_SUCCESS, 45},
        {"kernel form, other case", 0, u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\vyremp\\parameters",
         u"mppagingiotimeout", STATUS_SUCCESS, 45},
        {"plain key path", 0, u"System\\CurrentControlSet\\Services\\VyreMP\\Parameters", u"MpPagingIoTimeout",
         STATUS_SUCCESS, 45},
        {"services-relative", 1, u"VyreMP\\Parameters", u"MpPagingIoTimeout", STATUS_SUCCESS, 45},
        {"control-relative", 2, u"QelTorvane\\Lam", u"UnsignedDriverOveride", STATUS_SUCCESS, 1},
        {"missing value", 1, u"VyreMP\\Parameters", u"MpDisableProactiveDeath", STATUS_OBJECT_NAME_NOT_FOUND, kPreset},
        {"missing key", 1, u"VyreMPAA\\Parameters", u"MpaaLogMask", STATUS_OBJECT_NAME_NOT_FOUND, kPreset},
        {"root 1 is not root 2", 2, u"VyreMP\\Parameters", u"MpPagingIoTimeout", STATUS_OBJECT_NAME_NOT_FOUND,
         kPreset},
        {"another hive", 0, u"\\Registry\\User\\System\\CurrentControlSet\\Services\\VyreMP\\Parameters",
         u"MpPagingIoTimeout", STATUS_OBJECT_NAME_NOT_FOUND, kPreset},
        {"a string is no number", 1, u"VyreMP\\Parameters", u"MpLogMask", STATUS_OBJECT_TYPE_MISMATCH, kPreset},
        {"a DWORD of eight bytes", 1, u"VyreMP\\Parameters", u"MpStickyCoefficient", STATUS_OBJECT_TYPE_MISMATCH,
         kPreset},
        {"unknown root", 3, u"VyreMP\\Parameters", u"MpPagingIoTimeout", STATUS_INVALID_PARAMETER, kPreset},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a success in one row cannot stand in for the preset of
        // the next.
        u32 value = kPreset;
        EXPECT_EQ(c.Status, VyrePlatformGetRegistryInteger(c.Root, c.Path, c.Name, 0, &value)) << c.What;
        EXPECT_EQ(c.Value, value) << c.What;
    }
    u32 value = kPreset;
    // The same read succeeds with flags 0 in the table above, so the flag alone causes the
    // refusal.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              VyrePlatformGetRegistryInteger(1, u"VyreMP\\Parameters", u"MpPagingIoTimeout", 1, &value))
        << "no flags are defined";
    EXPECT_EQ(kPreset, value);
}

TEST_F(BaseRegistry, StringReadsAllocateOrFillAndKeepTheStringOtherwise)
{
    ASSERT_EQ(TORV_REG_OK, TorvRegSetString("System\\CurrentControlSet\\Services\\ClusSvc\\Parameters", "NodeId", "12"));

    // A null Buffer asks the call to allocate; the caller then owns the memory and returns it with
    // TorvPlatformFree.
    UNICODE_STRING nodeId{};
    ASSERT_EQ(STATUS_SUCCESS, VyrePlatformGetRegistryString(1, u"ClusSvc\\Parameters", u"NodeId", 0, &nodeId));
    ASSERT_NE(nullptr, nodeId.Buffer);
    EXPECT_EQ("12", Narrow(nodeId));
    EXPECT_EQ(4, nodeId.Length);
    // Two units of text make 4 bytes, and the terminator adds 2 more that MaximumLength counts and
    // Length does not.
    EXPECT_EQ(6, nodeId.MaximumLength);
    EXPECT_EQ(0, nodeId.Buffer[2]);
    TorvPlatformFree(nodeId.Buffer);

    UNICODE_STRING absent{};
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, VyrePlatformGetRegistryString(1, u"ClusSvc\\Parameters", u"NodeName", 0, &absent));
    EXPECT_EQ(nullptr, absent.Buffer);
    EXPECT_EQ(0, absent.Length);

    // A caller's buffer is filled up to its MaximumLength; the terminator only when it fits.
    WCHAR room[2] = {u'x', u'x'};
    // Room for 4 bytes, exactly the text "12": the read succeeds and simply leaves out the
    // terminator.
    UNICODE_STRING exact{0, sizeof room, room};
    ASSERT_EQ(STATUS_SUCCESS, VyrePlatformGetRegistryString(1, u"ClusSvc\\Parameters", u"NodeId", 0, &exact));
    EXPECT_EQ("12", Narrow(exact));
    // With 2 bytes only the "1" would fit. The call fails instead of cutting the text short, and
    // Length stays 0.
    UNICODE_STRING small{0, 2, room};
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, VyrePlatformGetRegistryString(1, u"ClusSvc\\Parameters", u"NodeId", 0, &small));
    EXPECT_EQ(0, small.Length);

    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword("System\\CurrentControlSet\\Services\\ClusSvc\\Parameters", "NodeNumber", 2));
    UNICODE_STRING typed{};
    EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH,
              VyrePlatformGetRegistryString(1, u"ClusSvc\\Parameters", u"NodeNumber", 0, &typed));
    EXPECT_EQ(nullptr, typed.Buffer);
}

// The entries of a multi-string as a driver walks them: from entry to entry until the empty one,
// checked to end where Length says.
std::vector<std::string> Entries(const UNICODE_STRING& list)
{
    std::vector<std::string> entries;
    size_t units = list.Length / sizeof(WCHAR);
    size_t at = 0;
    // The bound is tested before the unit is read, so a list without its closing NUL cannot lead
    // the walk past the buffer.
    while (at < units && list.Buffer[at] != 0) {
        size_t end = at;
        while (end < units && list.Buffer[end] != 0)
            ++end;
        EXPECT_LT(end, units) << "an entry runs off the list";
        entries.push_back(Narrow(list.Buffer + at, end - at));
        at = end + 1;
    }
    // For "hpxp" and "ess" the list has 5 + 4 + 1 = 10 units; the walk stops at index 9, and 9 + 1
    // matches. An empty list stops at 0 with 1 unit.
    EXPECT_EQ(at + 1, units) << "the list ends with its closing NUL";
    return entries;
}

std::string Utf16Bytes(const std::u16string& text)
{
    // Takes the size from the string object, so embedded NULs are kept.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

TEST_F(BaseRegistry, MultiStringReadsEndEveryListAndTellAMissingValueFromAMissingKey)
{
    using Strings = std::vector<std::string>;
    // The explicit lengths matter: built from the bare literal, a u16string would stop at the
    // first NUL. "generic" and "hpxp" take 8 + 5 units, so 14 includes the closing NUL and 13
    // leaves it out.
    const struct {
        const char* What;
        std::string Data;
        Strings Expected;
    } cases[] = {
        {"well formed", Utf16Bytes(std::u16string(u"generic\0hpxp\0\0", 14)), Strings{"generic", "hpxp"}},
        {"without the closing NUL", Utf16Bytes(std::u16string(u"generic\0hpxp\0", 13)), Strings{"generic", "hpxp"}},
        {"without any NUL", Utf16Bytes(u"HPXP_extra"), Strings{"HPXP_extra"}},
        {"an empty entry ends the list", Utf16Bytes(std::u16string(u"vqe\0\0ess\0\0", 10)), Strings{"vqe"}},
        {"an odd last byte is dropped", Utf16Bytes(u"ess") + "x", Strings{"ess"}},
        {"no data at all", std::string(), Strings{}},
        {"only the closing NUL", Utf16Bytes(std::u16string(1, u'\0')), Strings{}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kLam, "ManagedLams", TORV_REG_MULTI_SZ, c.Data.data(),
                                               static_cast<u32>(c.Data.size())))
            << c.What;
        UNICODE_STRING list{};
        ASSERT_EQ(STATUS_SUCCESS, VyrePlatformGetRegistryMultiString(2, u"QelTorvane\\Lam", u"ManagedLams", 0, &list))
            << c.What;
        ASSERT_NE(nullptr, list.Buffer) << c.What;
        // Unlike a plain string, a multi-string counts its NULs in Length, so nothing is left over
        // for MaximumLength to add.
        EXPECT_EQ(list.Length, list.MaximumLength) << c.What;
        EXPECT_EQ(c.Expected, Entries(list)) << c.What;
        TorvPlatformFree(list.Buffer);
    }

    // The key without the value: the empty list. No key at all: a failure, the string untouched.
    ASSERT_EQ(TORV_REG_OK, TorvRegDeleteValue(kLam, "ManagedLams"));
    UNICODE_STRING empty{};
    ASSERT_EQ(STATUS_SUCCESS, VyrePlatformGetRegistryMultiString(2, u"QelTorvane\\Lam", u"ManagedLams", 0, &empty));
    // Just the closing NUL, one unit of 2 bytes.
    EXPECT_EQ(2, empty.Length);
    EXPECT_EQ(Strings{}, Entries(empty));
    TorvPlatformFree(empty.Buffer);
    ASSERT_EQ(TORV_REG_OK, TorvRegDeleteKey(kLam));
    UNICODE_STRING none{};
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              VyrePlatformGetRegistryMultiString(2, u"QelTorvane\\Lam", u"ManagedLams", 0, &none));
    EXPECT_EQ(nullptr, none.Buffer);
    EXPECT_EQ(0, none.Length);

    // The key was deleted above; this write brings it back, now with a value of the wrong type.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetString(kLam, "ManagedLams", "generic"));
    EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH,
              VyrePlatformGetRegistryMultiString(2, u"QelTorvane\\Lam", u"ManagedLams", 0, &none));
    EXPECT_EQ(nullptr, none.Buffer);
}

TEST_F(BaseRegistry, AMultiStringFillsACallersBufferOnlyWhenTheWholeListFits)
{
    const char* lams[] = {"hpxp", "ess"};
    ASSERT_EQ(TORV_REG_OK, TorvRegSetMultiString(kLam, "ManagedLams", lams, 2));
    // Exactly the list: "hpxp" and its NUL take 5 units, "ess" and its NUL 4, the closing NUL 1,
    // together 20 bytes.
    WCHAR room[10];
    UNICODE_STRING exact{0, sizeof room, room};
    ASSERT_EQ(STATUS_SUCCESS, VyrePlatformGetRegistryMultiString(2, u"QelTorvane\\Lam", u"ManagedLams", 0, &exact));
    EXPECT_EQ(20, exact.Length);
    EXPECT_EQ((std::vector<std::string>{"hpxp", "ess"}), Entries(exact));
    // One unit short, so only the closing NUL would be missing. That is still refused, whereas a
    // plain string may go without its terminator.
    UNICODE_STRING small{0, sizeof room - 2, room};
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
              VyrePlatformGetRegistryMultiString(2, u"QelTorvane\\Lam", u"ManagedLams", 0, &small));
    EXPECT_EQ(0, small.Length);
}

}  // namespace
