// The device-installation stand-in on its own: the calls' answers and error codes, the choice
// of the best compatible driver, the co-installer protocol with its post-processing, loading a
// co-installer by name, injected failures, and the kernel32 calls a co-installer uses.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/win_base.h"
#include "win32/win_setupapi.h"

namespace {

// A lower rank is a better match. The last two tie at 0x0100, so the choice between them depends
// on list order alone.
const TorvSetupDriverSpec kDrivers[] = {
    {"Second Best", "Maker A", "Provider A", 0x2000},
    {"Best", "Maker B", "Provider B", 0x0100},
    {"Also Best", "Maker C", "Provider C", 0x0100},
};

// The literal's own terminator is the second of the two closing nulls that end a multi-string.
// That is why sizeof, which counts it, is the right length in bytes.
const char16_t kIds[] = u"SCSI\\DiskVENDOR__PRODUCT_________0001\0GenDisk\0";

// Gives each test a set with one device, which has one class driver and three compatible ones. No
// co-installer is registered, so a test sees only the default actions unless it adds its own.
class SetupApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        ASSERT_NE(nullptr, set_);
        ASSERT_TRUE(TorvSetupAddDevice(set_, kIds, sizeof kIds, kDrivers, 1, kDrivers, 3, &device_));
        TorvDebugOutputClear();
    }
    void TearDown() override
    {
        if (set_ != nullptr)
            SetupDiDestroyDeviceInfoList(set_);
    }

    // Returns a snapshot, so a test has to call it again after any step whose effect it wants to
    // see.
    TorvSetupDeviceState State()
    {
        TorvSetupDeviceState state{};
        EXPECT_TRUE(TorvSetupDescribeDevice(set_, &device_, &state));
        return state;
    }

    HDEVINFO set_ = nullptr;
    SP_DEVINFO_DATA device_{};
};

TEST_F(SetupApi, TheHardwareIdPropertyAndItsTwoErrors)
{
    DWORD required = 0;
    DWORD type = 0;
    // With no buffer the call works as a size query: it fails, but still reports the needed size
    // in bytes.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &device_, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(DWORD{ERROR_INSUFFICIENT_BUFFER}, GetLastError());
    EXPECT_EQ(sizeof kIds, required);

    std::vector<BYTE> buffer(required);
    // One byte short is the boundary case, and it must be refused like no buffer at all.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &device_, SPDRP_HARDWAREID, &type, buffer.data(), required - 1,
                                                   &required));
    EXPECT_EQ(DWORD{ERROR_INSUFFICIENT_BUFFER}, GetLastError());
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set_, &device_, SPDRP_HARDWAREID, &type, buffer.data(), required,
                                                  &required));
    EXPECT_EQ(DWORD{REG_MULTI_SZ}, type);
    EXPECT_EQ(0, std::memcmp(buffer.data(), kIds, sizeof kIds));

    SP_DEVINFO_DATA bare{};
    ASSERT_TRUE(TorvSetupAddDevice(set_, nullptr, 0, nullptr, 0, nullptr, 0, &bare));
    // The missing property is reported even for a size query, so a caller can tell "no ids" from
    // "buffer too small" at its first call.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &bare, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, GetLastError()) << "a device without hardware ids";
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &device_, 0x0C, &type, nullptr, 0, &required));
    EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, GetLastError()) << "a property the device does not have";

    // Everything else is copied from the valid device, so the size alone accounts for the error.
    SP_DEVINFO_DATA wrongSize = device_;
    wrongSize.cbSize = 28;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &wrongSize, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(DWORD{ERROR_INVALID_USER_BUFFER}, GetLastError());
    // A pointer that is not null but was never returned as a set must give an error code.
    int notASet = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(&notASet, &device_, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
}

TEST_F(SetupApi, DriverListsAreEnumeratedOnceBuiltAndTheirRanksWritten)
{
    SP_DRVINFO_DATA_A driver{};
    driver.cbSize = sizeof driver;
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set_, &device_, SPDIT_COMPATDRIVER, 0, &driver));
    EXPECT_EQ(DWORD{ERROR_NO_MORE_ITEMS}, GetLastError()) << "the list is not built yet";

    ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, &device_, SPDIT_COMPATDRIVER));
    driver.cbSize = SP_DRVINFO_DATA_V1_A_SIZE;  // the older record is accepted too
    ASSERT_TRUE(SetupDiEnumDriverInfoA(set_, &device_, SPDIT_COMPATDRIVER, 1, &driver));
    EXPECT_STREQ("Best", driver.Description);
    EXPECT_STREQ("Provider B", driver.ProviderName);
    // Index 3 is one past the three drivers. The failed call leaves the record as it was, so the
    // steps below still work on "Best" from index 1.
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set_, &device_, SPDIT_COMPATDRIVER, 3, &driver));
    EXPECT_EQ(DWORD{ERROR_NO_MORE_ITEMS}, GetLastError());

    SP_DRVINSTALL_PARAMS params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDriverInstallParamsA(set_, &device_, &driver, &params));
    EXPECT_EQ(0x0100u, params.Rank);
    params.Rank = 0xFFFF;
    // A record without its place in the list is found by its names.
    driver.Reserved = 0;
    ASSERT_TRUE(SetupDiSetDriverInstallParamsA(set_, &device_, &driver, &params));
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, &device_, SPDIT_COMPATDRIVER));
    EXPECT_EQ(0xFFFFu, State().CompatDrivers[1].Rank) << "building again keeps the built list";

    // With Reserved at 0 the names are all that can identify the driver, so a wrong description
    // finds nothing.
    std::strcpy(driver.Description, "Nobody");
    EXPECT_FALSE(SetupDiGetDriverInstallParamsA(set_, &device_, &driver, &params));
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
    EXPECT_FALSE(SetupDiBuildDriverInfoList(set_, &device_, 3));
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
}

// The ranks are 0x2000, 0x0100 and 0x0100, so index 1 wins over index 2 by coming first. Without
// co-installers, the selected driver is also the installed one.
TEST_F(SetupApi, TheBestCompatibleDriverHasTheLowestRankTheFirstAmongEquals)
{
    ASSERT_EQ(NO_ERROR, TorvSetupInstallDevice(set_, &device_));
    TorvSetupDeviceState state = State();
    EXPECT_EQ(1, state.SelectedDriver);
    EXPECT_EQ(1, state.InstalledDriver);

    SP_DEVINFO_DATA none{};
    ASSERT_TRUE(TorvSetupAddDevice(set_, kIds, sizeof kIds, nullptr, 0, nullptr, 0, &none));
    EXPECT_EQ(DWORD{ERROR_NO_COMPAT_DRIVERS}, TorvSetupInstallDevice(set_, &none));
}

TEST_F(SetupApi, InjectedFailuresSkipThenFailTheirCount)
{
    // Skip one call, then fail two. The four calls below therefore answer TRUE, FALSE, FALSE,
    // TRUE, and the last one shows that the injection runs out.
    TorvSetupInjectFailure(set_, TORV_SETUP_GET_DEVICE_INSTALL_PARAMS, 1, 2, ERROR_NOT_ENOUGH_MEMORY);
    std::vector<BOOL> answers;
    for (int i = 0; i < 4; ++i) {
        SP_DEVINSTALL_PARAMS_A params{};
        params.cbSize = sizeof params;
        answers.push_back(SetupDiGetDeviceInstallParamsA(set_, &device_, &params));
        if (!answers.back()) {
            // Read at once, because a later call may overwrite the last error.
            EXPECT_EQ(DWORD{ERROR_NOT_ENOUGH_MEMORY}, GetLastError());
        }
    }
    EXPECT_EQ((std::vector<BOOL>{TRUE, FALSE, FALSE, TRUE}), answers);
    TorvSetupDeviceState state{};
    EXPECT_TRUE(TorvSetupDescribeDevice(set_, &device_, &state)) << "observing is never injected";
}

// Fake co-installers record what they were called with.
struct Seen {
    // The values are copied at the time of the call, since the context belongs to the caller and
    // the fakes change it. Who is 'A' or 'B', after the fake that made the record.
    char Who;
    DI_FUNCTION Function;
    BOOL PostProcessing;
    DWORD InstallResult;
    void* PrivateData;
};
// These are globals because a co-installer entry has no parameter for test data. They outlive a
// test, so each test that registers a fake sets them first.
std::vector<Seen> g_seen;
// The function that CoInstallerB refuses. 0 refuses nothing, as the installation sends no function
// with that code.
DI_FUNCTION g_refuse = 0;

// Asks for post-processing of every function, so it is called twice for each. It records the
// context before changing it, so the first record shows what came in and the second what was
// handed back.
DWORD CoInstallerA(DI_FUNCTION function, HDEVINFO, SP_DEVINFO_DATA*, COINSTALLER_CONTEXT_DATA* context)
{
    g_seen.push_back({'A', function, context->PostProcessing, context->InstallResult, context->PrivateData});
    if (!context->PostProcessing) {
        // The address serves only as a recognisable value to compare later.
        context->PrivateData = &g_seen;
        return ERROR_DI_POSTPROCESSING_REQUIRED;
    }
    // Passing the result on keeps a failed default action from being turned into a success.
    return context->InstallResult;
}

// Never asks for post-processing, so it runs once per function. The refusal comes before the rank
// change, so refusing DIF_SELECTBESTCOMPATDRV would leave the ranks alone.
DWORD CoInstallerB(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device, COINSTALLER_CONTEXT_DATA* context)
{
    g_seen.push_back({'B', function, context->PostProcessing, context->InstallResult, context->PrivateData});
    if (function == g_refuse)
        return ERROR_ACCESS_DENIED;
    if (function == DIF_SELECTBESTCOMPATDRV && !context->PostProcessing) {
        // Before the default action: make the last driver the best one.
        SP_DRVINFO_DATA_A driver{};
        driver.cbSize = sizeof driver;
        SP_DRVINSTALL_PARAMS params{};
        params.cbSize = sizeof params;
        SetupDiEnumDriverInfoA(set, device, SPDIT_COMPATDRIVER, 2, &driver);
        SetupDiGetDriverInstallParamsA(set, device, &driver, &params);
        // Index 2 goes from 0x0100 to 0, below the 0x0100 of index 1, which would otherwise win
        // the tie.
        params.Rank = 0;
        SetupDiSetDriverInstallParamsA(set, device, &driver, &params);
    }
    return context->PostProcessing ? context->InstallResult : NO_ERROR;
}

TEST_F(SetupApi, CoInstallersRunInOrderBeforeTheDefaultActionAndPostProcessInReverse)
{
    // Records left by another test would shift the indexes used below.
    g_seen.clear();
    g_refuse = 0;
    ASSERT_EQ(NO_ERROR, TorvSetupAddCoInstallerProc(set_, CoInstallerA));
    ASSERT_EQ(NO_ERROR, TorvSetupAddCoInstallerProc(set_, CoInstallerB));
    ASSERT_EQ(NO_ERROR, TorvSetupInstallDevice(set_, &device_));
    EXPECT_EQ(2, State().InstalledDriver) << "the default action saw the rank B wrote";

    const DI_FUNCTION order[] = {DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL,     DIF_INSTALLDEVICEFILES,
                                 DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE};
    // Each of the six functions leaves three records: A, B, then A again for post-processing. That
    // makes 18, and the loop takes them in threes; i = 1 reads g_seen[3] to g_seen[5], all for
    // DIF_ALLOW_INSTALL.
    ASSERT_EQ(3u * 6u, g_seen.size());
    for (size_t i = 0; i < 6; ++i) {
        const Seen* call = &g_seen[3 * i];
        EXPECT_EQ(order[i], call[0].Function);
        EXPECT_EQ('A', call[0].Who);
        EXPECT_FALSE(call[0].PostProcessing);
        EXPECT_EQ('B', call[1].Who);
        EXPECT_EQ('A', call[2].Who);
        EXPECT_TRUE(call[2].PostProcessing);
        EXPECT_EQ(DWORD{NO_ERROR}, call[2].InstallResult);
        EXPECT_EQ(&g_seen, call[2].PrivateData) << "post-processing gets back what the first call kept";
    }
    EXPECT_EQ(3u * 6u, State().Calls.size());
}

// B lets DIF_SELECTBESTCOMPATDRV through and refuses the next function. The driver it promoted,
// index 2, is therefore selected, but InstalledDriver stays at -1 and only two calls are recorded.
TEST_F(SetupApi, ACoInstallerErrorEndsTheInstallation)
{
    g_seen.clear();
    g_refuse = DIF_ALLOW_INSTALL;
    ASSERT_EQ(NO_ERROR, TorvSetupAddCoInstallerProc(set_, CoInstallerB));
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, TorvSetupInstallDevice(set_, &device_));
    TorvSetupDeviceState state = State();
    EXPECT_EQ(2, state.SelectedDriver);
    EXPECT_EQ(-1, state.InstalledDriver);
    ASSERT_EQ(2u, state.Calls.size());
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, state.Calls[1].Answer);
    g_refuse = 0;
}

TEST_F(SetupApi, ACoInstallerIsLoadedByItsNameAndUnloadedWithTheSet)
{
    // A library that cannot be loaded and an entry that cannot be found give different codes. The
    // space after the comma in the successful call below is accepted.
    EXPECT_EQ(DWORD{ERROR_MOD_NOT_FOUND}, TorvSetupAddCoInstaller(set_, "/nonexistent/VyreClassCoinst.so,VyreClassCoInstaller"));
    std::string library = VYRE_COINST_LIBRARY;
    EXPECT_EQ(DWORD{ERROR_PROC_NOT_FOUND}, TorvSetupAddCoInstaller(set_, (library + ",NoSuchEntry").c_str()));
    EXPECT_EQ(DWORD{ERROR_PROC_NOT_FOUND}, TorvSetupAddCoInstaller(set_, library.c_str()))
        << "without an entry name Windows looks for CoDeviceInstall";
    ASSERT_EQ(NO_ERROR, TorvSetupAddCoInstaller(set_, (library + ", VyreClassCoInstaller").c_str()));
    // RTLD_NOLOAD returns a handle only if the library is already loaded, but it still adds a
    // reference. Without the dlclose, the library would outlive its set and the last check would
    // fail.
    void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, loaded);
    dlclose(loaded);  // the reference just taken

    ASSERT_EQ(NO_ERROR, TorvSetupInstallDevice(set_, &device_));
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set_));
    // Keeps TearDown from destroying the set a second time.
    set_ = nullptr;
    // A fresh load starts the co-installer's state afresh, as a new installation on Windows.
    EXPECT_EQ(nullptr, dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "unloaded with its set";
}

TEST(Kernel32, LocalMemoryAndTheDebuggerOutput)
{
    auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(nullptr, zeroed);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(0, zeroed[i]);
    // LocalFree answers null on success and returns the handle on failure.
    EXPECT_EQ(nullptr, LocalFree(zeroed));
    HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(nullptr, empty) << "a zero-byte block is still a block";
    LocalFree(empty);
    EXPECT_EQ(nullptr, LocalAlloc(0x0002, 16)) << "movable blocks are not kept here";
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());

    TorvDebugOutputClear();
    OutputDebugStringA("first\n");
    OutputDebugStringA("second\n");
    // Each call is kept as its own entry, in order; the texts are not joined.
    EXPECT_EQ((std::vector<std::string>{"first\n", "second\n"}), TorvDebugOutputSnapshot());
    // With the two texts above, this writes seven more than are kept, so "first" and "second" must
    // both have been dropped by the time the front is checked.
    for (int i = 0; i < TORV_DEBUG_OUTPUT_KEPT + 5; ++i)
        OutputDebugStringA("line");
    std::vector<std::string> kept = TorvDebugOutputSnapshot();
    EXPECT_EQ(size_t{TORV_DEBUG_OUTPUT_KEPT}, kept.size());
    EXPECT_EQ("line", kept.front()) << "the oldest go first";
    // The kept output is shared by the whole process, so the lines are not left for whatever runs
    // next.
    TorvDebugOutputClear();
}

}  // namespace
