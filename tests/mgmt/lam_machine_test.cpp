// The array-module library against a booted machine: Mpaa over one array of each of its modules,
// each LUN over one path. The id the library builds for each exported volume equals, byte for
// byte, the id Mpaa reports for it (command 1); and the platform layer's device steps remove a
// volume's pseudo disk, disable and mark its native disk, and undo both.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libmp.h"
#include "mp_iocmd.h"
#include "platfinc.h"
#include "registry/registry_store.h"
#include "sim_internal.h"
#include "torv_channel.h"
#include "torv_host.h"
#include "torv_machine.h"
#include "torv_test_device_list.h"
#include "torv_test_lam_machine_root.h"
#include "vyre_lam.h"
#include "../support/torv_test_boot.h"

namespace {

void Quiet(u32, const char*, ...) {}

// One host bus that sees both ports of every array, or only the first (each LUN then has one path),
// with small target ids, so that the SCSI address of a disk names its path.
SimNetworkDesc LamNetwork(bool onePath) {
    SimNetworkDesc desc;
    desc.Buses.push_back({0, "hba0", {}});
    SimLamJoinNetwork(&desc);
    std::vector<SimSeesDesc> sees;
    for (const SimSeesDesc& seen : desc.Buses[0].Sees)
        if (!onePath || seen.Port == "CL1A")
            sees.push_back(seen);
    desc.Buses[0].Sees = sees;
    u64 target = 1;
    for (SimArrayDesc& array : desc.Arrays)
        for (SimPortDesc& port : array.Ports)
            port.TargetId = target++;
    return desc;
}

struct Volume {
    UlkDeviceId Id;
    u32 UserDev;
    std::string ClassName;
};

class LamMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeLamMachineRoot("lam-machine", &root_));
        network_ = LamNetwork(onePath_);
        std::string error;
        ASSERT_EQ(TorvTestBootMachine(&network_, root_, &drivers_, &error), 0) << error;
        booted_ = true;
        ASSERT_EQ(channel_.Start(root_), "");
        ASSERT_EQ(LibmpInit(LIBMP_INTERFACE_VERSION, 0, Quiet, 0), LIBMP_OK);
    }
    void TearDown() override {
        channel_.Stop();
        if (booted_)
            TorvMachineShutdown();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Every volume Mpaa reports, by instance, with the class the library gives its disk.
    std::vector<Volume> Volumes() {
        std::vector<Volume> volumes;
        auto query = std::make_unique<MpVolInfoFromInstance>();
        for (u64 instance = 0;; ++instance) {
            std::memset(query.get(), 0, sizeof *query);
            query->instance = instance;
            u32 status = channel_.Iocmd("Mpaa", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, query.get(), sizeof *query);
            if (status == MP_IOCMD_INSTANCE_TOO_BIG || status == ~0u)
                break;
            if (status != 0)
                continue;
            volumes.push_back({query->info.deviceId, query->info.userDev, ""});
        }
        return volumes;
    }
    static std::string PseudoName(u32 userDev) {
        char name[64];
        std::snprintf(name, sizeof name, "\\Device\\TorvDisk%08x", userDev);
        return name;
    }
    // The host's entry of a device by its object name or its instance id; Kind 0 when not listed.
    static TorvDeviceEntry Entry(const std::string& name) {
        for (const TorvDeviceEntry& entry : TestListHostDevices())
            if (name == entry.ObjectName || name == entry.InstanceId)
                return entry;
        return TorvDeviceEntry{};
    }
    static size_t PseudoCount() {
        size_t count = 0;
        for (const TorvDeviceEntry& entry : TestListHostDevices())
            count += entry.Kind == TORV_DEVICE_PSEUDO;
        return count;
    }
    // The native disks behind a volume, as the base lists them.
    std::vector<std::string> NativesOf(const UlkDeviceId& id) {
        auto list = std::make_unique<VyreNativeDeviceList>();
        list->Id = id;
        EXPECT_EQ(channel_.Iocmd(VYRE_BASE_EXTENSION_NAME, VYRE_IOC_NATIVE_DEVICES, list.get(), sizeof *list), 0u);
        std::vector<std::string> names;
        for (u32 i = 0; i < list->Count; ++i)
            names.push_back(list->Devices[i].Name);
        return names;
    }
    // The mark this layer leaves in a native disk's hardware key: 1, or 0 when there is none.
    static DWORD MarkOf(const std::string& instance) {
        std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + instance +
                          "\\Device Parameters\\zqInstallState";
        HKEY mark;
        DWORD value = 0, size = sizeof value;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &mark) == ERROR_SUCCESS) {
            RegQueryValueExA(mark, "zqInstallState", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
            RegCloseKey(mark);
        }
        return value;
    }
    Volume VolumeOfClass(const std::string& className) {
        for (Volume& volume : Volumes()) {
            u8 record[LAM_INQUIRY_SIZE];
            UlkDeviceId id;
            char name[LAM_CLASS_NAME_SIZE] = {};
            u32 status = 0;
            if (LibmpDeviceExtId(PseudoName(volume.UserDev).c_str(), &id, record) == 0 &&
                LamGetClassName(LibmpLamContext(), record, name, &status) == 0 && className == name)
                return volume;
        }
        ADD_FAILURE() << "no volume of class " << className;
        return Volume{};
    }

    void ExpectTakenAndRestored(const char* className, LibmpStatus (*step)(const UlkDeviceId*, u32*));

    bool onePath_ = true;
    std::string root_;
    SimNetworkDesc network_;
    std::vector<std::string> drivers_{"VyreMPAA"};
    bool booted_ = false;
    TorvChannel channel_;
};

class LamMachineTwoPathTest : public LamMachineTest {
protected:
    void SetUp() override {
        onePath_ = false;
        LamMachineTest::SetUp();
    }
};

TEST_F(LamMachineTwoPathTest, LibraryIdsEqualTheDriversIdsForEveryClass) {
    std::vector<Volume> volumes = Volumes();
    ASSERT_EQ(volumes.size(), 10u);
    std::map<std::string, int> classes;
    for (const Volume& volume : volumes) {
        TorvDeviceEntry disk = Entry(PseudoName(volume.UserDev));
        ASSERT_NE(disk.DiskNumber, ~0u);
        std::string name = "harddisk" + std::to_string(disk.DiskNumber);
        u8 record[LAM_INQUIRY_SIZE];
        UlkDeviceId id;
        std::memset(&id, 0xEE, sizeof id);
        ASSERT_EQ(LibmpDeviceExtId(name.c_str(), &id, record), 0) << name;
        char className[LAM_CLASS_NAME_SIZE] = {};
        u32 status = 0;
        ASSERT_EQ(LamGetClassName(LibmpLamContext(), record, className, &status), 0) << name;
        classes[className]++;
        EXPECT_EQ(std::memcmp(&id, &volume.Id, sizeof id), 0) << className << " " << name << ": the library's id differs";
    }
    EXPECT_EQ(classes, (std::map<std::string, int>{{"ess", 2}, {"generic", 2}, {"hitachi", 2}, {"hpxp", 2}, {"omnivar", 2}}));
}

// A device step on a volume of the class: the volume's disk goes, and the driver's disk over its
// one path with it, the native path is disabled and marked; re-enabling undoes both.
void LamMachineTest::ExpectTakenAndRestored(const char* className, LibmpStatus (*step)(const UlkDeviceId*, u32*)) {
    Volume volume = VolumeOfClass(className);
    std::vector<std::string> natives = NativesOf(volume.Id);
    ASSERT_EQ(natives.size(), 1u);
    std::string native = Entry(natives[0]).InstanceId;
    size_t pseudos = PseudoCount();
    u32 status = ~0u;
    ASSERT_EQ(step(&volume.Id, &status), LIBMP_OK) << std::hex << status;
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Entry(PseudoName(volume.UserDev)).Kind, 0u) << "the volume's disk is still there";
    EXPECT_EQ(PseudoCount(), pseudos - 2) << "another pseudo disk went too";
    EXPECT_EQ(Entry(native).State, (u32)TORV_DEVICE_DISABLED);
    EXPECT_EQ(MarkOf(native), 1u);
    ASSERT_EQ(PlatfReenableDevices(&status), LIBMP_OK);
    EXPECT_EQ(status, 0u);
    TorvBaseWaitIdle();
    EXPECT_EQ(Entry(native).State, (u32)TORV_DEVICE_STARTED);
    EXPECT_EQ(MarkOf(native), 0u);
    EXPECT_EQ(PseudoCount(), pseudos) << "the volume did not come back";
}

TEST_F(LamMachineTest, UnmanageRemovesThePseudoDiskAndDisablesItsNativesUntilReenabled) {
    ExpectTakenAndRestored("hpxp", PlatfUnmanageDevice);
}

// A volume whose paths the configuration snapshot holds is managed already: its disks stay.
TEST_F(LamMachineTest, ManageOfAVolumeTheSnapshotHoldsChangesNoDevice) {
    Volume volume = VolumeOfClass("ess");
    size_t pseudos = PseudoCount();
    u32 status = 0;
    EXPECT_EQ(PlatfManageDevice(&volume.Id, &status), LIBMP_FAILED);
    EXPECT_EQ(status, 0x0EBAD001u);
    EXPECT_EQ(PseudoCount(), pseudos);
    for (const TorvDeviceEntry& entry : TestListHostDevices())
        EXPECT_EQ(entry.State, (u32)TORV_DEVICE_STARTED) << entry.ObjectName;
}

TEST_F(LamMachineTest, UnmanageOfAnIdNoDiskCarriesChangesNothing) {
    UlkDeviceId unknown{};
    std::strcpy(unknown.Owner, "Mpaa");
    unknown.Format = 1;
    unknown.Kind = 7;
    size_t pseudos = PseudoCount();
    u32 status = ~0u;
    EXPECT_EQ(PlatfUnmanageDevice(&unknown, &status), LIBMP_OK);
    EXPECT_EQ(PseudoCount(), pseudos);
    for (const TorvDeviceEntry& entry : TestListHostDevices())
        EXPECT_EQ(entry.State, (u32)TORV_DEVICE_STARTED) << entry.ObjectName;
}

}  // namespace
