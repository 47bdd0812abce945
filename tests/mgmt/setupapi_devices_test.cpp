// The host's devices as SetupAPI lists and changes them for the management library: pseudo disks
// in the disk-interface class, native paths in the disk-drive class; a pseudo disk removed and its
// native paths disabled leave the drivers and the host's device list, and come back when enabled;
// a change that waits for a reboot leaves the device as it was and says so.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torv_channel.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_host_requests.h"
#include "torv_iocmd.h"
#include "torv_machine.h"
#include "torv_test_device_list.h"
#include "win32/win32_io.h"
#include "win32/win_setupapi.h"
#include "win32/win_text.h"

namespace {

// Mp's volumes, each over four paths that Mp also exports one by one as raw paths.
constexpr size_t kVolumes = 4;
// Also serves to recognise a volume: FirstVolume takes the pseudo disk that has exactly this many
// native paths behind it.
constexpr size_t kPathsPerVolume = 4;
// Each volume counts once for its own disk and once for each raw path: 4 * (1 + 4) = 20.
constexpr size_t kMpDisks = kVolumes * (1 + kPathsPerVolume);
// Must not be 0, because MarkOf returns 0 for a device without a mark.
constexpr DWORD kMark = 1;

// Boots a simulated machine in a private directory for each test and connects a channel to it. The
// helpers look at devices from two sides, the host's and base's own lists and the SetupAPI passes,
// so that a test can make a change through one and confirm it through the other.
class SetupApiDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TORV_TEST_TMP");
        // An unset or empty variable falls back to /tmp.
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        std::string pattern = dir + "/setupapi-devices-XXXXXX";
        // mkdtemp writes the chosen letters over the X's in place, so it needs the string's
        // writable buffer, and pattern holds the real directory name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Set once the directory exists, so TearDown does not delete a path this test did not
        // create.
        root_ = pattern;
        SimNetworkDesc network;
        SimCorvaniteVolumeNetwork(&network);
        std::vector<std::string> drivers{"VyreMP"};
        TorvMachineOptions options{};
        // The options carry pointers to network, drivers and the root string, which therefore have
        // to stay alive through the boot call.
        options.Network = &network;
        options.Root = root_.c_str();
        options.VirtualClock = 1;
        options.Drivers = &drivers;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        // Reached after a successful boot, because the assertion above returns on failure;
        // TearDown then knows whether there is a machine to shut down.
        booted_ = true;
        ASSERT_EQ(channel_.Start(root_), "");
    }
    void TearDown() override {
        // Undoes SetUp in reverse, the channel before the machine. It also runs after a test that
        // has already stopped the channel itself.
        channel_.Stop();
        if (booted_)
            TorvMachineShutdown();
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // ---- What the host says, past SetupAPI ----
    static std::vector<TorvDeviceEntry> HostList() { return TestListHostDevices(); }
    // The state of the named device in the host's list; 0 when it is not listed.
    static u32 HostState(const std::string& name) {
        for (const TorvDeviceEntry& entry : HostList())
            if (name == entry.ObjectName)
                return entry.State;
        return 0;
    }
    // The entry of the device with that instance id; State 0 when it is not listed.
    static TorvDeviceEntry HostEntry(const std::string& instance) {
        // Searches by instance id because the object name does not survive a disable and enable,
        // while the id does.
        for (const TorvDeviceEntry& entry : HostList())
            if (instance == entry.InstanceId)
                return entry;
        return TorvDeviceEntry{};
    }
    // Has to be called while the name is still current, before the path is enabled again; an
    // unlisted name gives an empty string.
    static std::string InstanceOf(const std::string& name) {
        for (const TorvDeviceEntry& entry : HostList())
            if (name == entry.ObjectName)
                return entry.InstanceId;
        return "";
    }
    // The native path devices in the base that a driver holds, by name.
    static std::set<std::string> ClaimedNatives() {
        TorvDev* devices[256];
        u32 count = TorvBaseListDevices(TORV_LIST_ALL, devices, 256);
        std::set<std::string> names;
        // The count is checked against the array size as well, so a larger count cannot lead past
        // the 256 entries.
        for (u32 i = 0; i < count && i < 256; ++i) {
            // A device is kept if it is native and has a claimer; a disabled path drops out of the
            // set because no driver holds it any more.
            if (!TorvBaseDeviceIsNative(devices[i]) || TorvBaseDeviceClaimer(devices[i]) == nullptr)
                continue;
            char name[VYRE_NATIVE_DEVICE_NAME_LEN];
            TorvBaseNativeObjectName(devices[i], name, sizeof name);
            names.insert(name);
        }
        return names;
    }
    // The native paths the base lists behind the pseudo disk of that name, asked over the channel.
    std::vector<std::string> NativesBehind(const std::string& pseudo) {
        // Rebuilds the object name of each top device from its user device number, takes the id of
        // the one that matches, and sends that id to the base.
        TorvDev* devices[256];
        u32 count = TorvBaseListDevices(TORV_LIST_TOP, devices, 256);
        auto list = std::make_unique<VyreNativeDeviceList>();
        for (u32 i = 0; i < count && i < 256; ++i) {
            TorvUserDevInfo* user = TorvDevToTorvUserDev(devices[i]);
            char name[64];
            std::snprintf(name, sizeof name, "\\Device\\TorvDisk%08x", user != nullptr ? user->UserDev : 0u);
            if (pseudo == name)
                list->Id = devices[i]->DeviceInfo->Id;
        }
        // One buffer is both request and answer: the id goes in, Count and Devices come back.
        EXPECT_EQ(channel_.Iocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_NATIVE_DEVICES, list.get(), sizeof *list),
                  (u32)VYRE_OK);
        std::vector<std::string> names;
        for (u32 i = 0; i < list->Count; ++i)
            names.push_back(list->Devices[i].Name);
        return names;
    }

    // ---- The SetupAPI passes, as the management library makes them ----
    static std::string ObjectName(HDEVINFO set, SP_DEVINFO_DATA* device) {
        // On failure the result is empty and the last error is left for the caller, which the
        // removal test reads to learn why.
        char name[256] = {};
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, &type,
                                               reinterpret_cast<BYTE*>(name), sizeof name, nullptr))
            return "";
        EXPECT_EQ(type, (DWORD)REG_SZ);
        return name;
    }
    // Calls visit for every device of the class, with its physical-device-object name.
    template <typename Visit>
    static void EachDevice(const GUID& guid, Visit visit) {
        // The set is opened once and stays open during the visits, which may disable or remove the
        // device they are given. A return or a failed ASSERT inside a visit ends that visit alone;
        // the remaining devices are still visited.
        HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        DWORD index = 0;
        for (; SetupDiEnumDeviceInfo(set, index, &device); ++index)
            visit(set, &device, ObjectName(set, &device));
        // Tells a normal end of the list from an enumeration that broke off. It must come before
        // the destroy call, which could change the last error.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
    static std::vector<std::string> Names(const GUID& guid) {
        std::vector<std::string> names;
        EachDevice(guid, [&](HDEVINFO, SP_DEVINFO_DATA*, const std::string& name) { names.push_back(name); });
        return names;
    }
    // True when the change succeeded and needs no reboot; *reboot says whether it waits for one.
    static bool Change(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD state, DWORD scope, bool* reboot) {
        // The header's size field covers the header alone; the size of the whole record goes
        // separately to the set call.
        SP_PROPCHANGE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, state, scope, 0};
        EXPECT_TRUE(SetupDiSetClassInstallParamsA(set, device, &params.ClassInstallHeader, sizeof params));
        return Finish(DIF_PROPERTYCHANGE, set, device, reboot);
    }
    // Works as Change does, with the removal record: first the parameters are attached to the
    // device, then Finish runs the installer on them.
    static bool Remove(HDEVINFO set, SP_DEVINFO_DATA* device, bool* reboot) {
        SP_REMOVEDEVICE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
        EXPECT_TRUE(SetupDiSetClassInstallParamsA(set, device, &params.ClassInstallHeader, sizeof params));
        return Finish(DIF_REMOVE, set, device, reboot);
    }
    // Separates three outcomes: done gives true; done but waiting for a reboot gives false with
    // *reboot true; a failed call gives false with *reboot false. Callers that see false have to
    // look at *reboot to know which it was.
    static bool Finish(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device, bool* reboot) {
        *reboot = false;
        if (!SetupDiCallClassInstaller(function, set, device))
            return false;
        // The need for a reboot is not in the installer's return value. It is a flag in the
        // device's install parameters, so they are read back after the call.
        SP_DEVINSTALL_PARAMS_A install{};
        install.cbSize = sizeof install;
        if (!SetupDiGetDeviceInstallParamsA(set, device, &install))
            return false;
        *reboot = (install.Flags & DI_NEEDREBOOT) != 0;
        return !*reboot;
    }
    // Marks a disabled native path in its hardware key.
    static void Mark(HDEVINFO set, SP_DEVINFO_DATA* device) {
        // Opens the key of the device itself, not of its driver, so the mark belongs to this one
        // path.
        HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
        ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        HKEY mark;
        ASSERT_EQ(RegCreateKeyExA(key, "zqInstallState", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &mark, nullptr),
                  ERROR_SUCCESS);
        // The value has the same name as the subkey that holds it. It is written through the wide
        // call and read through the ANSI one in MarkOf, so both have to reach the same value.
        EXPECT_EQ(RegSetValueExW(mark, u"zqInstallState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kMark),
                                 sizeof kMark),
                  ERROR_SUCCESS);
        RegCloseKey(mark);
        RegCloseKey(key);
    }
    // The mark of a device: 1 when marked, 0 when it has none.
    static DWORD MarkOf(HDEVINFO set, SP_DEVINFO_DATA* device) {
        HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
        EXPECT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        HKEY mark;
        DWORD value = 0, size = sizeof value;
        // Opens the subkey without creating it, so asking leaves no trace; when it is missing,
        // value keeps its initial 0.
        if (RegOpenKeyExA(key, "zqInstallState", 0, KEY_QUERY_VALUE, &mark) == ERROR_SUCCESS) {
            EXPECT_EQ(RegQueryValueExA(mark, "zqInstallState", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                       &size),
                      ERROR_SUCCESS);
            RegCloseKey(mark);
        }
        RegCloseKey(key);
        return value;
    }
    // Enables every marked native path and deletes its mark: how many were enabled.
    static size_t ReenableMarked() {
        size_t enabled = 0;
        EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string&) {
            // Paths disabled without a mark, or never disabled, are left alone.
            if (MarkOf(set, device) != kMark)
                return;
            bool reboot;
            ASSERT_TRUE(Change(set, device, DICS_ENABLE, DICS_FLAG_GLOBAL, &reboot));
            // The mark is deleted after the enable has succeeded. A failed enable returns above
            // and leaves the mark, so the path can still be found by a later pass.
            HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
            EXPECT_EQ(RegDeleteKeyA(key, "zqInstallState"), ERROR_SUCCESS);
            RegCloseKey(key);
            ++enabled;
        });
        return enabled;
    }
    // The first volume's disk: the first pseudo disk with a volume's paths behind it.
    std::string FirstVolume() {
        // Raw paths and the base's own disks are pseudo disks too, so the number of paths behind
        // the name is what picks out a volume.
        for (const std::string& name : Names(GUID_DEVINTERFACE_DISK))
            if (NativesBehind(name).size() == kPathsPerVolume)
                return name;
        ADD_FAILURE() << "no volume";
        return "";
    }
    // The pseudo disks: Mp's, and the base's own over each path no driver claims.
    static size_t PseudoDisks() { return kMpDisks + TorvMachinePaths().size() - ClaimedNatives().size(); }
    // Compares whole names exactly, including case.
    static bool Contains(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    std::string root_;
    bool booted_ = false;
    TorvChannel channel_;
};

TEST_F(SetupApiDevicesTest, TheDiskInterfaceListsThePseudoDisksAndTheDiskDriveClassTheNatives) {
    std::vector<std::string> pseudo = Names(GUID_DEVINTERFACE_DISK);
    std::vector<std::string> natives = Names(GUID_DEVCLASS_DISKDRIVE);
    // The expected number is 20 plus the machine's paths that no driver claims; with 18 paths of
    // which 16 are claimed it would be 20 + 18 - 16 = 22.
    EXPECT_EQ(pseudo.size(), PseudoDisks());
    for (const std::string& name : pseudo)
        EXPECT_NE(name.find("\\Torv"), std::string::npos) << name;
    EXPECT_EQ(natives.size(), TorvMachinePaths().size());
    for (const std::string& name : natives) {
        EXPECT_EQ(name.find("\\Torv"), std::string::npos) << name;
        EXPECT_EQ(HostState(name), (u32)TORV_DEVICE_STARTED);
    }
    // The names the base lists behind a pseudo disk are the disk-drive class's, byte for byte.
    std::vector<std::string> behind = NativesBehind(FirstVolume());
    ASSERT_EQ(behind.size(), kPathsPerVolume);
    for (const std::string& name : behind)
        EXPECT_TRUE(Contains(natives, name)) << name;
    // Flipping one bit makes a GUID that matches no class here. EachDevice still demands a valid
    // set, so an unknown class has to give an empty list and not an error.
    GUID other = GUID_DEVCLASS_DISKDRIVE;
    other.Data1 ^= 1;
    EXPECT_TRUE(Names(other).empty());
}

TEST_F(SetupApiDevicesTest, ARemovedPseudoDiskAndItsDisabledNativesLeaveTheDriversAndComeBackWhenEnabled) {
    const std::string pseudo = FirstVolume();
    const std::vector<std::string> natives = NativesBehind(pseudo);
    // Counted before anything changes. Once the paths are disabled they are no longer claimed, so
    // the same formula would count them as the base's own disks and come out too high.
    const size_t pseudoDisks = PseudoDisks();
    ASSERT_EQ(natives.size(), kPathsPerVolume);
    for (const std::string& name : natives)
        ASSERT_EQ(ClaimedNatives().count(name), 1u) << "Mp holds " << name;

    // The pseudo disk goes first and its native paths after it.
    EachDevice(GUID_DEVINTERFACE_DISK, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        if (name != pseudo)
            return;
        bool reboot;
        EXPECT_TRUE(Remove(set, device, &reboot));
        TorvSetupDeviceState state;
        ASSERT_TRUE(TorvSetupDescribeDevice(set, device, &state));
        EXPECT_TRUE(state.Removed);
        // ObjectName has to run just before the error check, since its failed property read is
        // what sets the error.
        EXPECT_EQ(ObjectName(set, device), "");
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SUCH_DEVINST) << "a removed device has no properties";
    });
    // The lists are compared after the base has gone idle, so that work started by the change has
    // finished.
    TorvBaseWaitIdle();
    EXPECT_EQ(HostState(pseudo), 0u) << "the pseudo disk is gone";
    EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        if (!Contains(natives, name))
            return;
        bool reboot;
        ASSERT_TRUE(Change(set, device, DICS_DISABLE, DICS_FLAG_GLOBAL, &reboot));
        // The mark follows a successful disable, so a marked path is one this pass took away.
        Mark(set, device);
    });
    TorvBaseWaitIdle();

    std::set<std::string> claimed = ClaimedNatives();
    EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        TorvSetupDeviceState state;
        ASSERT_TRUE(TorvSetupDescribeDevice(set, device, &state));
        // Checks the other paths of the class as well: they must be neither disabled nor marked.
        EXPECT_EQ(state.Disabled, Contains(natives, name)) << name;
        EXPECT_EQ(MarkOf(set, device), Contains(natives, name) ? kMark : 0u) << name;
    });
    for (const std::string& name : natives) {
        EXPECT_EQ(HostState(name), (u32)TORV_DEVICE_DISABLED) << "still present, disabled: " << name;
        EXPECT_EQ(claimed.count(name), 0u) << "taken away from the drivers: " << name;
    }
    EXPECT_FALSE(Contains(Names(GUID_DEVINTERFACE_DISK), pseudo));
    // One volume disk and its four raw paths are gone, 5 in total, so 22 disks would leave 17. The
    // disabled paths must not turn up as disks of the base's own.
    EXPECT_EQ(Names(GUID_DEVINTERFACE_DISK).size(), pseudoDisks - 1 - kPathsPerVolume)
        << "the volume's disk and its raw paths";

    // An enabled path is a new device of the base, with a new name: its instance id stays.
    std::vector<std::string> instances;
    // The ids are collected now because the names in natives no longer find the paths once they
    // are enabled.
    for (const std::string& name : natives)
        instances.push_back(InstanceOf(name));
    EXPECT_EQ(ReenableMarked(), kPathsPerVolume);
    TorvBaseWaitIdle();
    claimed = ClaimedNatives();
    for (const std::string& instance : instances) {
        TorvDeviceEntry entry = HostEntry(instance);
        EXPECT_EQ(entry.State, (u32)TORV_DEVICE_STARTED) << instance;
        EXPECT_EQ(claimed.count(entry.ObjectName), 1u) << "Mp took the path again: " << instance;
    }
    EXPECT_EQ(Names(GUID_DEVINTERFACE_DISK).size(), pseudoDisks) << "the volume's disk is back";
    // A second pass finds no mark, which shows that the first one deleted them and that enabling
    // again would not repeat.
    EXPECT_EQ(ReenableMarked(), 0u) << "the marks went with the enable";
}

TEST_F(SetupApiDevicesTest, AChangeThatNeedsARebootLeavesTheDeviceAsItWasAndSaysSo) {
    const std::string pseudo = FirstVolume();
    const std::string native = NativesBehind(pseudo).at(0);
    // Makes changes to these two devices wait for a reboot until the flag is cleared below.
    TorvSetupRequireReboot(pseudo.c_str(), TRUE);
    TorvSetupRequireReboot(native.c_str(), TRUE);
    // Asks for the device state through the same set that made the attempt, so the set's own
    // record must not claim a removal or a disable that did not happen.
    auto check = [&](HDEVINFO set, SP_DEVINFO_DATA* device, bool ok, bool reboot) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(reboot) << "DI_NEEDREBOOT in the install parameters";
        TorvSetupDeviceState state;
        ASSERT_TRUE(TorvSetupDescribeDevice(set, device, &state));
        EXPECT_FALSE(state.Removed);
        EXPECT_FALSE(state.Disabled);
    };
    EachDevice(GUID_DEVINTERFACE_DISK, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        bool reboot = false;
        if (name == pseudo) {
            bool ok = Remove(set, device, &reboot);
            check(set, device, ok, reboot);
        }
    });
    EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        bool reboot = false;
        if (name == native) {
            bool ok = Change(set, device, DICS_DISABLE, DICS_FLAG_GLOBAL, &reboot);
            check(set, device, ok, reboot);
        }
    });
    // Cleared before the host's state is checked, and needed for the stop further down to take
    // effect at once.
    TorvSetupRequireReboot(pseudo.c_str(), FALSE);
    TorvSetupRequireReboot(native.c_str(), FALSE);
    TorvBaseWaitIdle();
    EXPECT_EQ(HostState(pseudo), (u32)TORV_DEVICE_STARTED);
    EXPECT_EQ(HostState(native), (u32)TORV_DEVICE_STARTED);
    // The driver must still hold the path, so the refused disable did not detach it halfway.
    EXPECT_EQ(ClaimedNatives().count(native), 1u);

    // Once the device is free again, the change takes effect.
    EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        bool reboot;
        if (name == native) {
            // Uses stop and start with the configuration-specific scope, where the other test uses
            // disable and enable with the global one; the host reports the stopped path as
            // disabled just the same.
            EXPECT_TRUE(Change(set, device, DICS_STOP, DICS_FLAG_CONFIGSPECIFIC, &reboot));
        }
    });
    TorvBaseWaitIdle();
    // Taken while the stopped path still has its old name, for the lookup after the start.
    const std::string instance = InstanceOf(native);
    EXPECT_EQ(HostState(native), (u32)TORV_DEVICE_DISABLED);
    EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& name) {
        bool reboot;
        if (name == native) {
            EXPECT_TRUE(Change(set, device, DICS_START, DICS_FLAG_CONFIGSPECIFIC, &reboot));
        }
    });
    TorvBaseWaitIdle();
    // Looks the path up by id, as it may have come back under another name.
    EXPECT_EQ(HostEntry(instance).State, (u32)TORV_DEVICE_STARTED);
}

TEST_F(SetupApiDevicesTest, ParametersThatDoNotFitTheFunctionAreRefused) {
    EachDevice(GUID_DEVCLASS_DISKDRIVE, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const std::string&) {
        // Limits the cases to the device whose Reserved is 1, so they are not repeated for the
        // whole class.
        if (device->Reserved != 1)
            return;
        // Has to come before any parameters are attached to this device, or the installer would
        // have something to work on.
        EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, device));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_CLASSINSTALL_PARAMS);
        struct Case {
            DI_FUNCTION function;
            DWORD state;
            DWORD scope;
            DWORD size;
            DWORD error;
        };
        // Each row spoils one thing: stop with the global scope, no scope at all, a state change
        // that is not supported, a size that belongs to the removal record, and a function that
        // does not go with this record.
        const Case cases[] = {
            {DIF_PROPERTYCHANGE, DICS_STOP, DICS_FLAG_GLOBAL, sizeof(SP_PROPCHANGE_PARAMS), ERROR_INVALID_FLAGS},
            {DIF_PROPERTYCHANGE, DICS_DISABLE, 0, sizeof(SP_PROPCHANGE_PARAMS), ERROR_INVALID_FLAGS},
            {DIF_PROPERTYCHANGE, DICS_PROPCHANGE, DICS_FLAG_GLOBAL, sizeof(SP_PROPCHANGE_PARAMS),
             ERROR_INVALID_PARAMETER},
            {DIF_PROPERTYCHANGE, DICS_DISABLE, DICS_FLAG_GLOBAL, sizeof(SP_REMOVEDEVICE_PARAMS),
             ERROR_INVALID_USER_BUFFER},
            {DIF_INSTALLDEVICE, DICS_DISABLE, DICS_FLAG_GLOBAL, sizeof(SP_PROPCHANGE_PARAMS), ERROR_INVALID_PARAMETER},
        };
        for (const Case& c : cases) {
            SP_PROPCHANGE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), c.function}, c.state, c.scope, 0};
            // The refusal comes when the parameters are set, before any installer call, so the
            // device is not touched.
            EXPECT_FALSE(SetupDiSetClassInstallParamsA(set, device, &params.ClassInstallHeader, c.size));
            EXPECT_EQ(GetLastError(), c.error) << c.state << " " << c.scope << " " << c.size;
        }
        // Asks for the driver's key; the marks use DIREG_DEV, the one kind of key the other
        // helpers open.
        EXPECT_EQ(SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_SET_VALUE),
                  reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
        bool reboot;
        // Remove expects its parameters to be accepted even here, so the false comes from Finish.
        EXPECT_FALSE(Remove(set, device, &reboot)) << "a native path is disabled, not removed";
    });
    // A class GUID together with the flag for all classes contradicts itself and is refused.
    EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
    // Kept for the end, because SetupAPI can no longer reach the host afterwards. The same call
    // that works in EachDevice must now fail, with an error that tells a missing host from bad
    // flags.
    channel_.Stop();
    EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE)
        << "no host to ask";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

}  // namespace
