// The kernel's registry routines over the machine's registry store, read the way a driver reads
// the computer's name: open the key by its full kernel name, query the value in the partial
// class into a small buffer, close the key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base_io_support.h"
#include "nt/nt_kernel.h"
#include "nt/nt_registry.h"
#include "registry/registry_store.h"

namespace {

// The same key in two spellings: the store takes a narrow path relative to the machine's root,
// while the kernel routines take a wide one that begins with \Registry\Machine.
constexpr char kComputerNameKey[] = "System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const WCHAR* kComputerNameKernelName =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// Puts the computer name in the store before each test and wraps the two kernel calls, so that a
// test passes plain wide strings and sees the status unchanged.
class NtRegistry : public BaseIo {
protected:
    // The base is set up before the value is written. A failed write is fatal here, so googletest
    // does not go on to run the test body.
    void SetUp() override {
        BaseIo::SetUp();
        ASSERT_EQ(TorvRegSetString(kComputerNameKey, "ComputerName", "TORVHOST"), TORV_REG_OK);
    }

    // The attributes point at the counted string, which in turn points at the caller's name, so
    // both locals have to stay alive until ZwOpenKey returns.
    static NTSTATUS Open(const WCHAR* name, ACCESS_MASK access, HANDLE* key) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwOpenKey(key, access, &attributes);
    }

    // Returns the status of the query and passes the length through untouched, so a test may state
    // fewer bytes than its buffer really has.
    static NTSTATUS Query(HANDLE key, const WCHAR* name, void* buffer, ULONG length, ULONG* result,
                          KEY_VALUE_INFORMATION_CLASS kind = KeyValuePartialInformation) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        return ZwQueryValueKey(key, &text, kind, buffer, length, result);
    }
};

TEST_F(NtRegistry, TheComputerNameReadsInThePartialClassIntoSixtyFourBytes) {
    HANDLE key = nullptr;
    ASSERT_EQ(Open(kComputerNameKernelName, KEY_READ, &key), STATUS_SUCCESS);
    // Aligned because the bytes are read back through a record pointer. The 0xCC fill shows later
    // where writing stopped.
    alignas(8) u8 buffer[64];
    std::memset(buffer, 0xCC, sizeof buffer);
    ULONG result = 0;
    ASSERT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->TitleIndex, 0u);
    EXPECT_EQ(info->Type, (ULONG)REG_SZ);
    EXPECT_EQ(info->DataLength, 18u) << "eight characters and the terminator, in UTF-16";
    // The record is a 12-byte header, three ULONG fields, followed by the data: 12 + 18 = 30.
    EXPECT_EQ(result, 30u);
    // Both strings are built with an explicit count of 9, so the terminator is compared as well.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + 12), 9), std::u16string(u"TORVHOST\0", 9));
    EXPECT_EQ(buffer[30], 0xCC) << "nothing written past the record";

    // What the kernel-to-ANSI step of the caller then makes of it.
    UNICODE_STRING name{static_cast<USHORT>(info->DataLength - 2), static_cast<USHORT>(info->DataLength),
                        reinterpret_cast<WCHAR*>(buffer + 12)};
    // Starts empty because the last argument of the conversion, 1, makes the routine allocate the
    // buffer. That buffer must go back through RtlFreeAnsiString.
    ANSI_STRING ansi{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &name, 1), STATUS_SUCCESS);
    EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "TORVHOST");
    RtlFreeAnsiString(&ansi);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(NtRegistry, ABufferTooShortSaysHowMuchTheRecordNeeds) {
    HANDLE key = nullptr;
    ASSERT_EQ(Open(kComputerNameKernelName, KEY_READ, &key), STATUS_SUCCESS);
    // There are three ranges. Below 12 bytes the header does not fit and nothing is written. From
    // 12 to 29 the header is written with as much data as fits, so 20 leaves room for 8 bytes. At
    // 30 the record is complete. At 29 the cut falls inside a UTF-16 character.
    const struct {
        ULONG Length;
        NTSTATUS Status;
        ULONG DataBytesWritten;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, 0},  {11, STATUS_BUFFER_TOO_SMALL, 0}, {12, STATUS_BUFFER_OVERFLOW, 0},
        {20, STATUS_BUFFER_OVERFLOW, 8},  {29, STATUS_BUFFER_OVERFLOW, 17}, {30, STATUS_SUCCESS, 18},
    };
    for (const auto& c : cases) {
        // Larger than the 30-byte record, so that the byte just past the longest write, at 12 +
        // 18, can still be inspected.
        alignas(8) u8 buffer[40];
        std::memset(buffer, 0xCC, sizeof buffer);
        ULONG result = 0;
        EXPECT_EQ(Query(key, u"ComputerName", buffer, c.Length, &result), c.Status) << c.Length;
        // The needed size is reported in full for every length, so a caller can size a second
        // attempt from it.
        EXPECT_EQ(result, 30u) << c.Length;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        if (c.Length >= 12) {
            EXPECT_EQ(info->Type, (ULONG)REG_SZ) << c.Length;
            EXPECT_EQ(info->DataLength, 18u) << "the whole value's length, even when cut";
        } else {
            EXPECT_EQ(buffer[0], 0xCC) << c.Length;
        }
        EXPECT_EQ(buffer[12 + c.DataBytesWritten], 0xCC) << "written past what fits, at " << c.Length;
    }
    // A name of more than 25 characters does not fit 64 bytes.
    ASSERT_EQ(TorvRegSetString(kComputerNameKey, "ComputerName", "A-VERY-LONG-COMPUTER-NAME-0123"), TORV_REG_OK);
    // After the header, 64 bytes leave 52, room for 25 characters and a terminator. The new name
    // has 30 characters and takes 62 bytes. The handle opened before the change already sees the
    // new value.
    alignas(8) u8 small[64];
    ULONG result = 0;
    EXPECT_EQ(Query(key, u"ComputerName", small, sizeof small, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 12u + 62u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(NtRegistry, WhatIsNotThereAnswersAsWindowsDoes) {
    // An arbitrary value that is only compared, never used as a handle. It shows whether a failed
    // open wrote to its output.
    HANDLE key = reinterpret_cast<HANDLE>(0x1234);
    const struct {
        const char* What;
        const WCHAR* Name;
        NTSTATUS Status;
    } opens[] = {
        {"other case", u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\control\\computername\\computername",
         STATUS_SUCCESS},
        {"missing key", u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\NoSuchKey",
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"another hive", u"\\Registry\\User\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"a name that is not a full one", u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"the machine's root alone", u"\\Registry\\Machine\\", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : opens) {
        HANDLE opened = key;
        EXPECT_EQ(Open(c.Name, KEY_READ, &opened), c.Status) << c.What;
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(ZwClose(opened), STATUS_SUCCESS) << c.What;
        } else {
            EXPECT_EQ(opened, key) << c.What << ": the handle is left as it was";
        }
    }

    ASSERT_EQ(Open(kComputerNameKernelName, KEY_READ, &key), STATUS_SUCCESS);
    alignas(8) u8 buffer[64];
    ULONG result = 0;
    EXPECT_EQ(Query(key, u"NoSuchValue", buffer, sizeof buffer, &result), STATUS_OBJECT_NAME_NOT_FOUND);
    // A class that is defined but not provided and a number that is no class get different
    // statuses, so the two refusals must stay apart.
    EXPECT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result, KeyValueBasicInformation),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result, static_cast<KEY_VALUE_INFORMATION_CLASS>(9)),
              STATUS_INVALID_PARAMETER);
    // Deleting the key does not invalidate the open handle: queries now answer that the key is
    // gone, yet the handle still has to be closed once. Only after that close does it count as
    // invalid.
    ASSERT_EQ(TorvRegDeleteKey(kComputerNameKey), TORV_REG_OK);
    EXPECT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE) << "closed once";
    EXPECT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result), STATUS_INVALID_HANDLE);
}

TEST_F(NtRegistry, AKeyOpenedWithoutQueryAccessCannotBeRead) {
    HANDLE key = nullptr;
    // The open succeeds with these rights; the missing query right shows up only when the value is
    // read.
    ASSERT_EQ(Open(kComputerNameKernelName, KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY, &key), STATUS_SUCCESS);
    alignas(8) u8 buffer[64];
    ULONG result = 0;
    EXPECT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // KEY_QUERY_VALUE alone is enough, so the refusal above comes from the access mask and not
    // from the key or the value.
    ASSERT_EQ(Open(kComputerNameKernelName, KEY_QUERY_VALUE, &key), STATUS_SUCCESS);
    EXPECT_EQ(Query(key, u"ComputerName", buffer, sizeof buffer, &result), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
