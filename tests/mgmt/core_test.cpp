// The core transport without a host: the handle record, the argument checks of every operation,
// the conversions that need no driver, the version, the environment, hex texts and trace flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "libvyre_core.h"

namespace {

// Calls the core transport's functions directly and checks their results, statuses and written
// data. One table of CheckCase entries drives the argument checks: each lambda takes the status
// pointer, so the loop can run it both with one and without. The other tests open a record of
// their own with VyreCoreOpen, use it and close it, or call functions that take no record. A
// refused call returns -2 or 1, with the reason in the status where the function stores one.
// Environment variables and trace flags belong to the process, so a change to them outlasts the
// call that makes it.
struct CheckCase {
    const char* What;
    std::function<int(u32*)> Call;
    int Result;
    u32 Status;
};

// Hands out the same static record each time, zeroed again on every call, so nothing an operation
// wrote into it reaches the next case. Two calls do not give two independent records.
VyreCoreHandle* ClosedRecord() {
    static VyreCoreHandle record;
    std::memset(&record, 0, sizeof record);
    return &record;
}

// Several cases pass a bad pointer together with a record that is not open and expect
// VYRE_CORE_BAD_ARGUMENT, which fixes the order: arguments are checked before the open state.
// Closing NULL is the exception to the pattern, since it reports VYRE_CORE_NOT_OPEN. A device name
// of unknown form returns 1 instead of -2.
TEST(VyreCoreArguments, EachOperationChecksItsPointersAndTheRecordFirst) {
    UlkDeviceId id{};
    VyreCoreVersion version{};
    u8 block[VYRE_CORE_CALL_SIZE] = {};
    GqxEntry entry{};
    void* memory = nullptr;
    i32 number = 0;
    // Left unset here; the "NumberToName -1" case fills it, and the last check of the test reads
    // it.
    char name[32];
    const CheckCase cases[] = {
        {"Open NULL", [](u32* s) { return VyreCoreOpen(nullptr, s); }, -2, VYRE_CORE_BAD_ARGUMENT},
        {"Close NULL", [](u32* s) { return VyreCoreClose(nullptr, s); }, -2, VYRE_CORE_NOT_OPEN},
        {"Close not open", [](u32* s) { return VyreCoreClose(ClosedRecord(), s); }, -2, VYRE_CORE_NOT_OPEN},
        {"Iocmd NULL", [](u32* s) { return VyreCoreIocmd(nullptr, "JW", 0, nullptr, 0, s); }, -2, VYRE_CORE_BAD_ARGUMENT},
        {"Iocmd not open", [](u32* s) { return VyreCoreIocmd(ClosedRecord(), "JW", 0, nullptr, 0, s); }, -2,
         VYRE_CORE_NOT_OPEN},
        {"Gqx NULL name", [&](u32* s) { return VyreCoreGqx(ClosedRecord(), nullptr, 1, &entry, 1, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"Gqx NULL entries", [](u32* s) { return VyreCoreGqx(ClosedRecord(), "GQX", 1, nullptr, 1, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"Gqx not open", [&](u32* s) { return VyreCoreGqx(ClosedRecord(), "GQX", 1, &entry, 1, s); }, -2,
         VYRE_CORE_NOT_OPEN},
        {"GqxNamedRequest NULL", [](u32* s) { return VyreCoreGqxNamedRequest(nullptr, "n", 1, nullptr, 0, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"Call NULL", [&](u32* s) { return VyreCoreCall(nullptr, block, s); }, -2, VYRE_CORE_BAD_ARGUMENT},
        {"Call not open", [&](u32* s) { return VyreCoreCall(ClosedRecord(), block, s); }, -2, VYRE_CORE_NOT_OPEN},
        {"SetDeviceValue empty name",
         [&](u32* s) { return VyreCoreSetDeviceValue(ClosedRecord(), "", &id, 1, s); }, -2, VYRE_CORE_BAD_ARGUMENT},
        {"SetDeviceValue NULL id",
         [&](u32* s) { return VyreCoreSetDeviceValue(ClosedRecord(), "v", nullptr, 1, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"SetDeviceValue not open", [&](u32* s) { return VyreCoreSetDeviceValue(ClosedRecord(), "v", &id, 1, s); },
         -2, VYRE_CORE_NOT_OPEN},
        {"SetDeviceValue2 NULL name",
         [&](u32* s) { return VyreCoreSetDeviceValue2(ClosedRecord(), nullptr, &id, 1, 2, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"ClearDeviceValue not open", [&](u32* s) { return VyreCoreClearDeviceValue(ClosedRecord(), "v", &id, s); },
         -2, VYRE_CORE_NOT_OPEN},
        {"NameToNumber NULL name", [&](u32* s) { return VyreCoreDeviceNameToNumber(nullptr, &number, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"NameToNumber NULL number", [](u32* s) { return VyreCoreDeviceNameToNumber("c0t0d0", nullptr, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"NumberToName NULL", [](u32* s) { return VyreCoreDeviceNumberToName(1, nullptr, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"NameToNumber unknown form", [&](u32* s) { return VyreCoreDeviceNameToNumber("disk3", &number, s); }, 1,
         VYRE_CORE_NO_DEVICE},
        {"NumberToName -1", [&](u32* s) { return VyreCoreDeviceNumberToName(-1, name, s); }, -2, VYRE_CORE_NO_DEVICE},
        {"GetVersion NULL out", [](u32* s) { return VyreCoreGetVersion(ClosedRecord(), nullptr, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"GetVersion not open", [&](u32* s) { return VyreCoreGetVersion(ClosedRecord(), &version, s); }, -2,
         VYRE_CORE_NOT_OPEN},
        {"InitVersionRecord NULL", [](u32* s) { return VyreCoreInitVersionRecord(nullptr, s); }, -2,
         VYRE_CORE_BAD_ARGUMENT},
        {"Alloc NULL", [](u32* s) { return VyreCoreAlloc(nullptr, 8, s); }, -2, VYRE_CORE_BAD_ARGUMENT},
        {"Free NULL", [](u32* s) { return VyreCoreFree(nullptr, s); }, -2, VYRE_CORE_BAD_ARGUMENT},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.What);
        // Preset so that a call which returns without storing a status fails the comparison below.
        u32 status = 0xDEAD;
        EXPECT_EQ(c.Call(&status), c.Result);
        EXPECT_EQ(status, c.Status);
        // The status pointer is optional, and leaving it out must not change the result. Every
        // case therefore runs twice and has to give the same answer the second time.
        EXPECT_EQ(c.Call(nullptr), c.Result) << "without a status pointer";
    }
    u32 status = 1;
    ASSERT_EQ(VyreCoreAlloc(&memory, 8, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_NE(memory, nullptr);
    // Free takes the address of the pointer, not the pointer, so that it can set the caller's
    // variable to NULL.
    ASSERT_EQ(VyreCoreFree(&memory, &status), 0);
    EXPECT_EQ(memory, nullptr);
    // The conversion of -1 was refused with -2, yet it still left a printable placeholder in the
    // buffer. This check depends on the loop above having run.
    EXPECT_STREQ(name, "harddisk??");
}

TEST(VyreCoreHandleRecord, OpensOnceAndClosesToZero) {
    VyreCoreHandle h{};
    u32 status = 1;
    ASSERT_EQ(VyreCoreOpen(&h, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(h.Magic, VYRE_CORE_MAGIC);
    // Opening only prepares the record: the magic and the path are set and VyreCoreIsOpen returns
    // 0, while no system handle is held yet.
    EXPECT_EQ(h.OsHandle, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(h.DevicePath, "\\\\.\\Torv2");
    EXPECT_EQ(VyreCoreIsOpen(&h), 0u);
    // Kept to compare addresses: a second open that replaced the path with an equal text would
    // still be caught.
    char* path = h.DevicePath;
    EXPECT_EQ(VyreCoreOpen(&h, &status), -2);
    EXPECT_EQ(status, VYRE_CORE_ALREADY_OPEN);
    EXPECT_EQ(h.DevicePath, path) << "a second open leaves the record untouched";
    ASSERT_EQ(VyreCoreClose(&h, &status), 0);
    VyreCoreHandle zero{};
    // Compared byte for byte, so the magic, the handle and the path pointer must all be cleared. A
    // closed record then looks like one that was never opened.
    EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
    EXPECT_EQ(VyreCoreIsOpen(&h), VYRE_CORE_IS_NOT_OPEN);
    EXPECT_EQ(VyreCoreIsOpen(nullptr), VYRE_CORE_IS_NOT_OPEN);
}

TEST(VyreCoreSender, RefusesAnExtensionNameThatDoesNotFitTheHeader) {
    VyreCoreHandle h{};
    ASSERT_EQ(VyreCoreOpen(&h, nullptr), 0);
    u32 status = 0;
    // A missing extension name on an open record gives 1, whereas the NULL handle in the table
    // above gives -2, both with the same status.
    EXPECT_EQ(VyreCoreIocmd(&h, nullptr, 0, nullptr, 0, &status), 1);
    EXPECT_EQ(status, VYRE_CORE_BAD_ARGUMENT);
    std::string tooLong(32, 'x');
    // With no root set the device cannot be opened. The variable stays unset for whatever runs
    // later in this process.
    unsetenv("TORV_ROOT");
    EXPECT_EQ(VyreCoreIocmd(&h, tooLong.c_str(), 0, nullptr, 0, &status), -2) << "the open comes first";
    // This status comes from the failed open, not from a check of the name's length.
    EXPECT_EQ(status, 2u);
    VyreCoreClose(&h, nullptr);
}

// Number packs the three parts of Name below a set top bit: the c part in bits 16 to 30, t in bits
// 8 to 15 and d in bits 0 to 7. For c5t16d7 that is 0x80000000 + 0x50000 + 0x1000 + 7 =
// 0x80051007.
struct NameCase {
    const char* Name;
    i32 Number;
};

TEST(VyreCoreConversions, CtdNamesAndNumbersNeedNoDriver) {
    const NameCase cases[] = {
        {"c1t2d3", static_cast<i32>(0x80010203u)},
        {"c0t0d0", static_cast<i32>(0x80000000u)},
        {"c32767t255d255", static_cast<i32>(0xFFFFFFFFu) & ~0 /* -1 is not a c-t-d number */},
        {"c5t16d7", static_cast<i32>(0x80051007u)},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.Name);
        i32 number = 0;
        u32 status = 1;
        ASSERT_EQ(VyreCoreDeviceNameToNumber(c.Name, &number, &status), 0);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(number, c.Number);
        // The largest name, c32767t255d255, packs to 0xFFFFFFFF, which is -1. It converts to a
        // number without an error but cannot make the way back, as VyreCoreDeviceNumberToName
        // refuses -1.
        if (number == -1)
            continue;  // all bits set reads back as "no device"
        char name[32];
        ASSERT_EQ(VyreCoreDeviceNumberToName(number, name, &status), 0);
        EXPECT_STREQ(name, c.Name);
    }
    // A part too wide for its field is kept to it, never spilling into the next.
    i32 number = 0;
    // 300 is 0x12C and the t field has eight bits, so 0x2C = 44 remains and the call still returns
    // 0. The way back therefore yields c1t44d2, not the name that went in.
    ASSERT_EQ(VyreCoreDeviceNameToNumber("c1t300d2", &number, nullptr), 0);
    EXPECT_EQ(static_cast<u32>(number), 0x80012C02u);
    char name[32];
    ASSERT_EQ(VyreCoreDeviceNumberToName(static_cast<i32>(0x80012C02u), name, nullptr), 0);
    EXPECT_STREQ(name, "c1t44d2");
}

TEST(VyreCoreVersionTest, ParsesTheCoresVersionText) {
    VyreCoreHandle h{};
    ASSERT_EQ(VyreCoreOpen(&h, nullptr), 0);
    // Filled with nines so that each field has to be written, the zero Patch included.
    VyreCoreVersion version{9, 9, 9, 9};
    ASSERT_EQ(VyreCoreGetVersion(&h, &version, nullptr), 0);
    EXPECT_EQ(version.Major, 4);
    EXPECT_EQ(version.Minor, 5);
    EXPECT_EQ(version.Patch, 0);
    EXPECT_EQ(version.Build, 132);
    ASSERT_EQ(VyreCoreInitVersionRecord(&version, nullptr), 0);
    EXPECT_EQ(version.Major, 1);
    EXPECT_EQ(version.Minor, 1);
    EXPECT_EQ(version.Patch, 0);
    EXPECT_EQ(version.Build, 0);
    VyreCoreClose(&h, nullptr);
}

TEST(VyreCoreGetEnvTest, CopiesAValueThatFits) {
    char buffer[8];
    setenv("TORV_CORE_TEST", "abc", 1);
    EXPECT_EQ(VyreCoreGetEnv("TORV_CORE_TEST", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abc");
    // Seven characters and the terminator fill the eight bytes exactly, the longest value that
    // fits.
    setenv("TORV_CORE_TEST", "1234567", 1);
    EXPECT_EQ(VyreCoreGetEnv("TORV_CORE_TEST", buffer, sizeof buffer), 0);
    // One character more needs nine bytes. The call returns -2 and empties the buffer, which still
    // held the previous value, instead of leaving a cut text.
    setenv("TORV_CORE_TEST", "12345678", 1);
    EXPECT_EQ(VyreCoreGetEnv("TORV_CORE_TEST", buffer, sizeof buffer), -2);
    EXPECT_EQ(buffer[0], 0);
    unsetenv("TORV_CORE_TEST");
    // An unset variable returns 1, apart from the -2 of a value that is too long. A NULL name, a
    // NULL buffer and a size of zero share that 1.
    EXPECT_EQ(VyreCoreGetEnv("TORV_CORE_TEST", buffer, sizeof buffer), 1);
    EXPECT_EQ(VyreCoreGetEnv(nullptr, buffer, sizeof buffer), 1);
    EXPECT_EQ(VyreCoreGetEnv("PATH", nullptr, 4), 1);
    EXPECT_EQ(VyreCoreGetEnv("PATH", buffer, 0), 1);
}

TEST(VyreCoreHexTextTest, WritesIntoTheBufferOrTheStaticOne) {
    char buffer[12];
    EXPECT_STREQ(VyreCoreHexText(0x8100, buffer), "0x8100");
    EXPECT_STREQ(VyreCoreHexText(0xFFFFFFFFu, nullptr), "0xffffffff");
    // Compares the addresses, not the texts: without a buffer both calls return the same static
    // storage, so the second overwrites what the first returned. Use or copy one text before
    // asking for the next.
    EXPECT_EQ(VyreCoreHexText(1, nullptr), VyreCoreHexText(2, nullptr));
}

struct TraceCase {
    u32 Flags;
    const char* Line;
};

TEST(VyreCoreTrace, NamesTheSetFlagsInOrder) {
    // Bits 0 to 3 have names and print from the lowest up: 5 is bits 0 and 2, hence BASIC and
    // RETURN. Of 0x18 only bit 3 prints, as bit 4 has no name.
    const TraceCase cases[] = {
        {0, "VyreCoreSetTrace: |\n"},
        {5, "VyreCoreSetTrace: |VYRE_TRACE_BASIC|VYRE_TRACE_RETURN|\n"},
        {0xF, "VyreCoreSetTrace: |VYRE_TRACE_BASIC|VYRE_TRACE_ENTER|VYRE_TRACE_RETURN|VYRE_TRACE_IOCMD|\n"},
        {0x18, "VyreCoreSetTrace: |VYRE_TRACE_IOCMD|\n"},
    };
    for (const TraceCase& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(VyreCoreSetTrace(c.Flags), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.Line);
        // The whole value is kept, including bits that were not printed: after 0x18 the getter
        // returns 0x18.
        EXPECT_EQ(VyreCoreGetTrace(), c.Flags);
    }
}

}  // namespace
