// Registration and boot: driver entries, Init and Fini in their orders, a host booted and
// stopped twice in one process, command routing with its origin, and the injectable values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "booted_base.h"
#include "registry/registry_store.h"
#include "torv_host.h"
#include "torv_iocmd.h"

namespace {

// Boots the simulated base on a virtual clock and checks what drivers and their host can observe.
// Three global drivers go through one shared set of entry, Init and Fini helpers, which append to
// a common call log; the boot test compares that log with the exact order it expects. The
// remaining tests register bare extension records to check name rules, command routing and the
// origin a handler sees, then inject a host id and a performance counter. The base is one per
// process, so a test has to stop it before another can start it.
std::string Narrow(const UNICODE_STRING& s) {
    return std::string(s.Buffer, s.Buffer + s.Length / sizeof(WCHAR));
}

// ---- Three test drivers: A and B start, C fails its Init -------------------------------------
const u32 kTag = TORV_TAG('T', 's', 't', 'B');
std::vector<std::string> gCalls;

struct TestDriver {
    TorvExtension Extension;
    TorvDaemon Daemon;
    u64 Timer;
    void* Block;
    std::string EntryService;
    std::string DriverName;
    std::string RegistryPath;
};
TestDriver gA, gB, gC;

void Tick(void* arg) {
    gCalls.push_back(std::string("tick ") + static_cast<TestDriver*>(arg)->Extension.Name);
}

int StartDriver(TestDriver& d) {
    gCalls.push_back(std::string("init ") + d.Extension.Name);
    // The third driver fails before it has created anything, so it leaves no daemon, timer or
    // block for a Fini to release.
    if (&d == &gC) {
        return 1;
    }
    if (TorvCreateDaemon(&d.Daemon, d.Extension.Name) != 0) {
        return 1;
    }
    // The delay is in microseconds, while TorvClockAdvance counts nanoseconds; kSecondUs and
    // kSecondNs are the same one-second span.
    d.Timer = TorvTimeout(kSecondUs, Tick, &d);
    d.Block = TorvPlatformMalloc(64, TORV_MEM_CLASS_ZERO, kTag);
    return 0;
}

// Undoes StartDriver. The timer goes first because its callback reads this driver's record. The
// cancel result is ignored, since in this test the timer has already fired.
void StopDriver(TestDriver& d) {
    gCalls.push_back(std::string("fini ") + d.Extension.Name);
    TorvTimeoutCancel(d.Timer);
    TorvDestroyDaemon(&d.Daemon);
    TorvPlatformFree(d.Block);
}

NTSTATUS EnterDriver(TestDriver& d, DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
    // The service name is readable only while an entry runs, so it is copied here. A null becomes
    // an empty string because std::string cannot be built from a null pointer.
    d.EntryService = TorvBaseCurrentService() != nullptr ? TorvBaseCurrentService() : "";
    d.DriverName = Narrow(driver->DriverName);
    d.RegistryPath = Narrow(*registryPath);
    TorvWinInitBaseLibrary();
    TorvRegisterExtension(&d.Extension);
    return STATUS_SUCCESS;
}

// Entry, Init and Fini are plain function pointers with no context argument, so each driver needs
// its own three functions, bound to its global by token pasting: X = A gives InitA, which calls
// StartDriver(gA).
#define TEST_DRIVER(X)                                               \
    int Init##X() { return StartDriver(g##X); }                      \
    void Fini##X() { StopDriver(g##X); }                             \
    NTSTATUS Entry##X(DRIVER_OBJECT* driver, UNICODE_STRING* path) { \
        return EnterDriver(g##X, driver, path);                      \
    }
TEST_DRIVER(A)
TEST_DRIVER(B)
TEST_DRIVER(C)

void Prepare(TestDriver& d, const char* name, int (*init)(), void (*fini)()) {
    // Wipes what the previous boot left in the global record, so the second round starts from the
    // same state as the first.
    d = TestDriver{};
    std::strcpy(d.Extension.Name, name);
    d.Extension.Init = init;
    d.Extension.Fini = fini;
    d.Extension.LogLevelLimit = 3;
    d.Extension.LogEventMask = 0xFFFFFFFF;
}

TEST(BaseBoot, BootsAndStopsTwiceInOneProcess) {
    // The second round fails if stopping the base leaves behind state that a fresh start trips
    // over.
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE(boot);
        gCalls.clear();
        Prepare(gA, "TstA", InitA, FiniA);
        Prepare(gB, "TstB", InitB, FiniB);
        Prepare(gC, "TstC", InitC, FiniC);
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        EXPECT_NE(TorvBaseStart(&options), 0);  // one host per process
        EXPECT_NE(TorvRegStoreFile(), nullptr);
        EXPECT_EQ(UlkPlatformGetTime(), TORV_VIRTUAL_CLOCK_START_NS);

        const TorvDriverImage images[] = {
            {"VyreTstA", EntryA}, {"VyreTstB", EntryB}, {"VyreTstC", EntryC}};
        TorvBaseLoadDrivers(images, 3);
        EXPECT_EQ(TorvBaseCurrentService(), nullptr);
        EXPECT_EQ(gA.EntryService, "VyreTstA");
        EXPECT_EQ(gB.DriverName, "\\Driver\\VyreTstB");
        EXPECT_EQ(gB.RegistryPath,
                  "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VyreTstB");
        ASSERT_EQ(TorvBaseExtensionCount(), 3u);
        // Positions follow registration order, which is the order of the images: A at 0, B at 1, C
        // at 2.
        EXPECT_EQ(TorvBaseExtensionAt(1), &gB.Extension);
        EXPECT_EQ(TorvBaseExtensionIndex(&gC.Extension), 2u);

        // The result is the number of extensions whose Init failed, here just C.
        EXPECT_EQ(TorvBaseInitExtensions(), 1u);
        EXPECT_EQ(TorvBaseExtensionCount(), 2u);  // the one that failed is gone
        EXPECT_EQ(TorvBaseFindExtension("TstC"), nullptr);
        // One block each from A and B; C returned before its allocation.
        EXPECT_EQ(TorvMemTagCount(kTag), 2u);
        // Exactly the delay both timers were armed with, so each is due once.
        TorvClockAdvance(kSecondNs);

        TorvBaseFiniExtensions();
        EXPECT_EQ(TorvBaseExtensionCount(), 0u);
        TorvBaseStop();
        // Init runs in registration order and Fini in reverse. C has no Fini entry because its
        // Init failed.
        EXPECT_EQ(gCalls,
                  (std::vector<std::string>{"init TstA", "init TstB", "init TstC", "tick TstA",
                                            "tick TstB", "fini TstB", "fini TstA"}));
        EXPECT_EQ(TorvMemTagCount(kTag), 0u);
        EXPECT_EQ(TorvRegStoreFile(), nullptr);
        EXPECT_EQ(TorvClockIsVirtual(), 0);
    }
}

using BaseRegistration = BootedBase;

TEST_F(BaseRegistration, RefusesMalformedAndDuplicateRecords) {
    TorvExtension unnamed{};
    TorvExtension unterminated{};
    // Fills the whole array, leaving no terminating NUL.
    std::memset(unterminated.Name, 'x', sizeof unterminated.Name);
    TorvExtension first{};
    std::strcpy(first.Name, "Mp");
    TorvExtension second{};
    std::strcpy(second.Name, "Mp");
    EXPECT_NE(TorvRegisterExtension(nullptr), 0);
    EXPECT_NE(TorvRegisterExtension(&unnamed), 0);
    EXPECT_NE(TorvRegisterExtension(&unterminated), 0);
    EXPECT_EQ(TorvRegisterExtension(&first), 0);
    EXPECT_NE(TorvRegisterExtension(&second), 0);
    // The same record a second time is refused just like another record with the same name.
    EXPECT_NE(TorvRegisterExtension(&first), 0);
    EXPECT_EQ(TorvBaseExtensionCount(), 1u);
    EXPECT_EQ(TorvBaseFindExtension("Mp"), &first);
    EXPECT_EQ(TorvBaseFindExtension("mp"), nullptr);
}

// ---- Command routing --------------------------------------------------------------------------
u32 gSeenOrigin[2];

u32 InnerIocmd(u32 command, void*, u32) {
    gSeenOrigin[1] = VyreIocmdOrigin();
    return command + 1;
}

// Passes the command on to the other extension from inside its own handler, so the origin has to
// be kept per nested call.
u32 OuterIocmd(u32 command, void* data, u32 length) {
    u32 inner = VyreIocmd("Inner", command, data, length);
    gSeenOrigin[0] = VyreIocmdOrigin();  // restored after the inner command
    return inner + length;
}

TEST_F(BaseRegistration, CommandsRouteByNameWithTheirOrigin) {
    TorvExtension outer{};
    std::strcpy(outer.Name, "Outer");
    outer.Iocmd = OuterIocmd;
    TorvExtension inner{};
    std::strcpy(inner.Name, "Inner");
    inner.Iocmd = InnerIocmd;
    ASSERT_EQ(TorvRegisterExtension(&outer), 0);
    ASSERT_EQ(TorvRegisterExtension(&inner), 0);

    u8 buffer[8];
    // Inner returns 10 + 1 = 11 and Outer adds the length 8, giving 19.
    EXPECT_EQ(VyreIocmdFromOrigin("Outer", 10, buffer, sizeof buffer, VYRE_ORIGIN_USER), 19u);
    EXPECT_EQ(gSeenOrigin[0], VYRE_ORIGIN_USER);
    // A command that an extension sends with VyreIocmd has kernel origin, even while it is serving
    // a user's command.
    EXPECT_EQ(gSeenOrigin[1], VYRE_ORIGIN_KERNEL);
    EXPECT_EQ(VyreIocmdOrigin(), VYRE_ORIGIN_KERNEL);
    EXPECT_EQ(VyreIocmd("Nobody", 1, nullptr, 0), (u32)VYRE_NO_SUCH_EXTENSION);
    EXPECT_EQ(VyreIocmd("outer", 1, nullptr, 0), (u32)VYRE_NO_SUCH_EXTENSION);
}

// ---- Injectable values ------------------------------------------------------------------------
TEST(BaseIdentity, PerformanceCounterAndHostIdAreInjectableAndResetAtStop) {
    TorvHostOptions options{};
    options.VirtualClock = 1;
    ASSERT_EQ(TorvBaseStart(&options), 0);
    u64 defaultHostId = TorvGetHostId();
    EXPECT_NE(defaultHostId, 0u);
    EXPECT_EQ(defaultHostId >> 48, 0u);
    // Only the difference between two readings is checked, so the counter's starting value does
    // not matter.
    i64 counter = TorvGetPerformanceCounter();
    TorvClockAdvance(kSecondNs);
    EXPECT_EQ(TorvGetPerformanceCounter() - counter, 10000000);  // 10 MHz on the base clock
    TorvSetPerformanceCounter(0x123456789);
    TorvSetHostId(0xFFFF0000DEADBEEFull);
    EXPECT_EQ(TorvGetPerformanceCounter(), 0x123456789);
    // The id is cut to its low 48 bits: the leading FFFF is dropped and 0000DEADBEEF remains.
    EXPECT_EQ(TorvGetHostId(), 0x0000DEADBEEFull);
    TorvBaseStop();
    // Stopping the base discards both injected values, so they cannot leak into the next test.
    EXPECT_EQ(TorvGetHostId(), defaultHostId);
    EXPECT_NE(TorvGetPerformanceCounter(), 0x123456789);
}

// Checks the same id through UlkPlatformGetHostId, the call drivers use, which must follow the
// host's value before, during and after injection.
TEST(BaseIdentity, DriversReadTheHostIdTheHostInjected) {
    TorvHostOptions options{};
    options.VirtualClock = 1;
    ASSERT_EQ(TorvBaseStart(&options), 0);
    EXPECT_EQ(UlkPlatformGetHostId(), TorvGetHostId());
    EXPECT_EQ(UlkPlatformGetHostId() >> 48, 0u) << "48 bits, so a 16-bit prefix fits above it";
    TorvSetHostId(0xABCD123456789ABCull);
    EXPECT_EQ(UlkPlatformGetHostId(), 0x123456789ABCull);
    TorvBaseStop();
    EXPECT_EQ(UlkPlatformGetHostId(), TorvGetHostId()) << "back to the default";
    EXPECT_NE(UlkPlatformGetHostId(), 0x123456789ABCull);
}

}  // namespace
