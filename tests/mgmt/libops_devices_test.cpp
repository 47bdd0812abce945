// Devices no driver holds: an excluded volume's paths and the paths of an unmanaged class, each
// served by the host as the base's disk over the path, listed, grouped and taken back by the
// library, with the warnings for a disk the driver cannot take at once.
#include <gtest/gtest.h>

#include <set>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "torv_devices.h"
#include "torv_test_libops_devices.h"

namespace {

class LibopsDevicesTest : public LibopsDeviceTest {
protected:
    void TearDown() override {
        held_.Release();
        LibopsDeviceTest::TearDown();
    }
    // Excludes the volume of the first path of each class, restarts the host and waits until it
    // serves every path of those volumes as a disk of its own: the hex ids, by class.
    std::vector<std::string> ExcludeAndRestart(const std::vector<std::string>& classes) {
        std::vector<std::string> ids;
        for (const std::string& className : classes) {
            std::string record;
            MpVolInfo volume = VolumeOf(className, &record);
            EXPECT_EQ(LibmpUnmanageDevice(record.c_str(), 1), LIBMP_OK) << LibopsPrinted();
            char hex[LIBMP_ID_TEXT_SIZE];
            HexEncode(reinterpret_cast<const u8*>(&volume.deviceId), sizeof volume.deviceId, hex);
            ids.push_back(hex);
            paths_ += volume.pathCount;
        }
        Restart();
        EXPECT_TRUE(Eventually([&] { return Unmanaged().size() == paths_; })) << Unmanaged().size();
        return ids;
    }
    // The excluded list's lines, by class.
    std::vector<std::string> Excluded(const std::vector<std::string>& classes, const std::vector<std::string>& ids) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < classes.size(); ++i)
            lines.push_back(classes[i] + ":" + ids[i]);
        return lines;
    }
    // A native path the host serves as a disk of its own, and that disk's name.
    static TorvDev* ServedPath(u32* disk) {
        for (TorvDev* native : TorvMachineNatives()) {
            TorvUserDevInfo* user = native != nullptr ? TorvDevToTorvUserDev(native) : nullptr;
            if (user != nullptr && TorvBaseDeviceClaimer(native) == nullptr && user->DiskNumber != ~0u) {
                *disk = user->DiskNumber;
                return native;
            }
        }
        return nullptr;
    }
    // The Lam key's ManagedLams value: the modules the driver enables when it starts.
    static void SetManagedLams(const std::vector<std::string>& modules) {
        std::u16string value;
        for (const std::string& module : modules)
            value += std::u16string(module.begin(), module.end()) + u'\0';
        value += u'\0';
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, u"ManagedLams", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                 static_cast<DWORD>(value.size() * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    size_t paths_ = 0;
    HeldRead held_;
};

// Each path of an excluded volume is its own disk after a restart, listed unmanaged and grouped by
// the volume it names.
TEST_F(LibopsDevicesTest, AnExcludedVolumesPathsAreListedUnmanagedAndGroupedByVolume) {
    std::vector<std::string> ids = ExcludeAndRestart({"hpxp"});
    ASSERT_EQ(paths_, 4u);
    std::vector<std::pair<std::string, std::string>> listed = Unmanaged();
    ASSERT_EQ(listed.size(), paths_);
    for (const auto& [id, name] : listed) {
        EXPECT_EQ(id, ids[0]);
        EXPECT_EQ(name.rfind("harddisk", 0), 0u) << name;
    }
    LibmpDeviceGroup* groups = nullptr;
    u32 count = 0;
    ASSERT_EQ(LibmpDeviceGroups(&groups, &count), LIBMP_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(groups[0].Count, 4);
    EXPECT_STREQ(groups[0].ClassName, "hpxp");
    std::set<std::string> addresses;
    for (i32 i = 0; i < groups[0].Count; ++i) {
        ASSERT_NE(groups[0].AddressNames[i], nullptr);
        int port, path, target, lun;
        EXPECT_EQ(std::sscanf(groups[0].AddressNames[i], "port%d\\path%d\\tgt%d\\lun%d", &port, &path, &target, &lun),
                  4)
            << groups[0].AddressNames[i];
        addresses.insert(groups[0].AddressNames[i]);
    }
    EXPECT_EQ(addresses.size(), 4u) << "each disk stands on its own path";
    FreeDeviceGroups(groups, count);
}

// Managing all of one class takes back only that class's devices; managing all takes back the rest.
// The paths go back to the driver at once: their disks are removed, the paths disabled and enabled.
TEST_F(LibopsDevicesTest, ManageAllTakesBackTheExcludedDevicesOfOneClassThenOfAll) {
    std::string record;
    MpVolInfo hpxp = VolumeOf("hpxp", &record), ess = VolumeOf("ess", &record);
    std::vector<std::string> ids = ExcludeAndRestart({"hpxp", "ess"});
    ASSERT_FALSE(Listed(Volumes("Mpaa"), ess.deviceId));

    EXPECT_EQ(LibmpManageAll("ess"), LIBMP_OK) << LibopsPrinted();
    EXPECT_TRUE(Listed(Volumes("Mpaa"), ess.deviceId));
    EXPECT_FALSE(Listed(Volumes("Mpaa"), hpxp.deviceId));
    EXPECT_EQ(FileLines(ReadEtc("mpaa.excluded")), Excluded({"hpxp"}, {ids[0]}));
    std::vector<std::pair<std::string, std::string>> left = Unmanaged();
    EXPECT_EQ(left.size(), hpxp.pathCount);
    for (const auto& entry : left)
        EXPECT_EQ(entry.first, ids[0]);

    EXPECT_EQ(LibmpManageAll(nullptr), LIBMP_OK) << LibopsPrinted();
    EXPECT_TRUE(Listed(Volumes("Mpaa"), hpxp.deviceId));
    EXPECT_TRUE(FileLines(ReadEtc("mpaa.excluded")).empty());
    EXPECT_TRUE(Unmanaged().empty());
    EXPECT_EQ(DisabledNatives(), 0u);
}

// A path whose disk is being read cannot be taken from under the reader: the device is managed
// over its other paths, and the busy one is told to wait for a reboot or another manage.
TEST_F(LibopsDevicesTest, ABusyPathIsLeftWithAWarningWhileTheOthersGoBackToTheDriver) {
    std::string record;
    MpVolInfo volume = VolumeOf("hpxp", &record);
    ExcludeAndRestart({"hpxp"});
    u32 disk = ~0u;
    TorvDev* busy = ServedPath(&disk);
    ASSERT_NE(busy, nullptr);
    ASSERT_NO_FATAL_FAILURE(held_.Hold(HeldRead::PathOf(busy), busy));
    ASSERT_EQ(HeldRead::Busy(), busy);
    const std::string name = "harddisk" + std::to_string(disk);

    EXPECT_EQ(LibmpManageDevice(name.c_str()), LIBMP_INVALID_PARAMETER);
    EXPECT_NE(LibopsPrinted().find("Warning: management of the path " + name +
                                   " will be configured \nupon reboot, or after closing all the applications using\n"
                                   "the path and issuing another torvcli manage.\n"),
              std::string::npos)
        << LibopsPrinted();
    EXPECT_TRUE(FileLines(ReadEtc("mpaa.excluded")).empty());
    EXPECT_EQ(TorvBaseDeviceClaimer(busy), nullptr) << "the busy path is still the disk the front end reads";
    for (const MpVolInfo& listed : Volumes("Mpaa")) {
        if (std::memcmp(&listed.deviceId, &volume.deviceId, sizeof volume.deviceId) == 0) {
            EXPECT_EQ(listed.pathCount, volume.pathCount - 1);
        }
    }
    EXPECT_TRUE(Listed(Volumes("Mpaa"), volume.deviceId));
    EXPECT_EQ(DisabledNatives(), 0u);
}

// A class unmanaged when the driver started leaves its paths to the host. Managing it then cannot
// finish: each of its disks is named, the class stays manage_incomplete, and the next start makes
// it managed.
TEST_F(LibopsDevicesTest, ManagingAClassWhoseDisksTheDriverHasNotTakenWarnsAndIsFinishedAtTheNextStart) {
    WriteLams("managed:hpxp\nmanaged:hitachi\nunmanaged:ess\nmanaged:omnivar\nmanaged:generic:QEL:BRANTOR_ISCSI\n");
    ASSERT_NO_FATAL_FAILURE(SetManagedLams({"hpxp", "hitachi", "vqe", "generic"}));
    Restart();
    ASSERT_EQ(ModuleState("ess"), LIBMP_STATE_UNMANAGED);
    // The class's paths, which no driver took: every path the host serves as a disk of its own.
    std::vector<std::string> disks;
    ASSERT_TRUE(Eventually([&] {
        disks.clear();
        for (TorvDev* native : TorvMachineNatives()) {
            u32 disk = native != nullptr ? TorvDevToTorvUserDev(native)->DiskNumber : ~0u;
            if (disk != ~0u && TorvBaseDeviceClaimer(native) == nullptr)
                disks.push_back("harddisk" + std::to_string(disk));
        }
        return disks.size() == 8;
    })) << disks.size();

    testing::internal::CaptureStderr();
    EXPECT_EQ(LibmpManageClass("ess"), LIBMP_INVALID_PARAMETER) << LibopsPrinted();
    std::string warnings = testing::internal::GetCapturedStderr();
    for (const std::string& disk : disks)
        EXPECT_NE(warnings.find("Warning: Device " + disk + " cannot be managed at this time.\n"), std::string::npos)
            << warnings;
    EXPECT_NE(warnings.find("Warning: The ess devices listed above will be\nconfigured upon reboot, or after closing "
                            "all the\napplications using the devices and issuing another\ntorvcli manage.\n"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(FileLines(ReadEtc("mpaa.lams"))[2], "manage_incomplete:ess");
    EXPECT_EQ(ModuleState("ess"), LIBMP_STATE_MANAGE_INCOMPLETE);

    Restart();
    EXPECT_EQ(LibmpRestoreClassStates(nullptr, LAM_CLASS_ALL), LIBMP_OK) << LibopsPrinted();
    EXPECT_EQ(FileLines(ReadEtc("mpaa.lams"))[2], "managed:ess");
    EXPECT_EQ(ModuleState("ess"), LIBMP_STATE_MANAGED);
}

}  // namespace
