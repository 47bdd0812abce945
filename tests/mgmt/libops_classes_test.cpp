// Class and device management against a machine with Mpaa: "mpaa.lams", "mpaa.excluded" and its
// registry mirror kept in step with the driver, across restarts of the host.
#include <gtest/gtest.h>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "platfinc.h"
#include "torv_test_libops_devices.h"
#include "win32/win_setupapi.h"

namespace {

using LibopsClassTest = LibopsDeviceTest;

TEST_F(LibopsClassTest, UnmanagingAClassWritesTheFileDropsItsExclusionsAndTellsTheDriver) {
    std::string hpxp(128, 'A'), ess(128, 'B');
    std::ofstream(Etc("mpaa.excluded")) << "global:version:4.5.0\nhpxp:" << hpxp << "\ness:" << ess << "\n";
    ASSERT_EQ(ModuleState("hpxp"), LIBMP_STATE_MANAGED);
    EXPECT_EQ(LibmpUnmanageClass("hpxp"), LIBMP_OK) << LibopsPrinted();
    EXPECT_EQ(FileLines(ReadEtc("mpaa.lams"))[0], "unmanage_incomplete:hpxp");
    EXPECT_EQ(FileLines(ReadEtc("mpaa.excluded")), std::vector<std::string>{"ess:" + ess});
    EXPECT_EQ(ModuleState("hpxp"), LIBMP_STATE_UNMANAGE_INCOMPLETE);
    EXPECT_EQ(ModuleState("ess"), LIBMP_STATE_MANAGED);
    // A second unmanage finds the class on its way out and goes on with it; a finished one is done.
    EXPECT_EQ(LibmpUnmanageClass("hpxp"), LIBMP_OK);
    EXPECT_EQ(LibmpFinishUnmanage("hpxp"), LIBMP_OK);
    EXPECT_EQ(FileLines(ReadEtc("mpaa.lams"))[0], "unmanaged:hpxp");
    LibopsPrinted().clear();
    EXPECT_EQ(LibmpUnmanageClass("hpxp"), LIBMP_FAILED);
    EXPECT_EQ(LibopsPrinted(), "Warning: class Hpxp already unmanaged.\n");
    EXPECT_EQ(LibmpUnmanageClass("nosuch"), LIBMP_FAILED);
}

// The file is written before the driver is told: when it cannot be, the driver is not told.
TEST_F(LibopsClassTest, AFileThatCannotBeWrittenStopsTheChangeBeforeTheDriver) {
    ASSERT_EQ(LibmpIsClass("hpxp"), 1);
    // The list's lock cannot be taken: the file cannot be written.
    std::filesystem::remove(Etc("mpaa_lck.lams"));
    std::filesystem::create_directory(Etc("mpaa_lck.lams"));
    EXPECT_EQ(LibmpUnmanageClass("hpxp"), LIBMP_FAILED);
    EXPECT_NE(LibopsPrinted().find("Warning: cannot update persistent store.\n"), std::string::npos) << LibopsPrinted();
    EXPECT_EQ(ModuleState("hpxp"), LIBMP_STATE_MANAGED);
}

// The process ended after the file said unmanage_incomplete and before command 60: the next start
// finishes the change in the file without telling the driver, and re-enables the managed ones.
TEST_F(LibopsClassTest, AStartCompletesChangesThatWereInterrupted) {
    WriteLams("unmanage_incomplete:hpxp\nmanage_incomplete:ess\nmanaged:hitachi\nunmanaged:omnivar\n");
    Restart();
    ASSERT_EQ(LibmpSetClassState("ess", LIBMP_STATE_MANAGE_INCOMPLETE), LIBMP_OK);
    ASSERT_EQ(LibmpSetClassState("hitachi", LIBMP_STATE_MANAGE_INCOMPLETE), LIBMP_OK);
    ASSERT_EQ(LibmpSetClassState("omnivar", LIBMP_STATE_UNMANAGED), LIBMP_OK);
    // A state no command of the restore would give it: it shows a command 60 to hpxp.
    ASSERT_EQ(LibmpSetClassState("hpxp", LIBMP_STATE_MANAGE_INCOMPLETE), LIBMP_OK);
    EXPECT_EQ(LibmpRestoreClassStates(nullptr, LAM_CLASS_ALL), LIBMP_OK) << LibopsPrinted();
    EXPECT_EQ(FileLines(ReadEtc("mpaa.lams")),
              (std::vector<std::string>{"unmanaged:hpxp", "managed:ess", "managed:hitachi", "unmanaged:omnivar"}));
    EXPECT_EQ(ModuleState("hpxp"), LIBMP_STATE_MANAGE_INCOMPLETE) << "command 60 went to the interrupted unmanage";
    EXPECT_EQ(ModuleState("ess"), LIBMP_STATE_MANAGED);
    EXPECT_EQ(ModuleState("hitachi"), LIBMP_STATE_MANAGED);
    EXPECT_EQ(ModuleState("omnivar"), LIBMP_STATE_UNMANAGED);
}

// A generic array is set up with command 62; the generic module's own state is not touched.
TEST_F(LibopsClassTest, AGenericLineIsReenabledByItsArrayNotByTheModule) {
    MpManagedArrayEntry entry{};
    std::memcpy(entry.Vendor, "QEL", 3);
    std::memcpy(entry.Product, "BRANTOR_ISCSI", 13);
    entry.Value = 0;
    ASSERT_EQ(LibmpSetManagedArray(&entry), LIBMP_OK);
    ASSERT_NE(LibmpGetManagedArray(0, &entry), LIBMP_OK);
    ASSERT_EQ(LibmpSetClassState("generic", LIBMP_STATE_UNMANAGED), LIBMP_OK);
    StrList list{};
    ASSERT_EQ(StrListAppend(&list, "managed:generic:QEL:BRANTOR_ISCSI"), 0);
    EXPECT_EQ(LibmpRestoreClassStates(&list, LAM_CLASS_ALL), LIBMP_OK);
    StrListFree(&list);
    ASSERT_EQ(LibmpGetManagedArray(0, &entry), LIBMP_OK);
    EXPECT_EQ(std::string(entry.Vendor, 3) + ":" + std::string(entry.Product, 13), "QEL:BRANTOR_ISCSI");
    EXPECT_EQ(ModuleState("generic"), LIBMP_STATE_UNMANAGED);
}

TEST_F(LibopsClassTest, ManagingAClassBringsItFromUnmanagedToManaged) {
    ASSERT_EQ(LibmpUnmanageClass("ess"), LIBMP_OK);
    ASSERT_EQ(LibmpFinishUnmanage("ess"), LIBMP_OK);
    Reinit();
    EXPECT_EQ(LibmpManageClass("ess"), LIBMP_OK) << LibopsPrinted();
    std::vector<std::string> lines = FileLines(ReadEtc("mpaa.lams"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "managed:ess"), lines.end()) << ReadEtc("mpaa.lams");
    EXPECT_EQ(ModuleState("ess"), LIBMP_STATE_MANAGED);
    LibopsPrinted().clear();
    EXPECT_EQ(LibmpManageClass("ess"), LIBMP_FAILED);
    EXPECT_EQ(LibopsPrinted(), "Warning: class Ess already managed.\n");
}

// One device kept from multipath control, and taken back, across restarts of the host.
TEST_F(LibopsClassTest, ADeviceIsExcludedAndTakenBack) {
    std::string record;
    MpVolInfo volume = VolumeOf("hpxp", &record);
    std::vector<std::string> natives = NativesOf(volume.deviceId);
    ASSERT_EQ(natives.size(), 4u);
    EXPECT_EQ(LibmpUnmanageDevice(record.c_str(), 1), LIBMP_OK) << LibopsPrinted();
    char hex[LIBMP_ID_TEXT_SIZE];
    HexEncode(reinterpret_cast<const u8*>(&volume.deviceId), sizeof volume.deviceId, hex);
    EXPECT_EQ(FileLines(ReadEtc("mpaa.excluded")), std::vector<std::string>{std::string("hpxp:") + hex});
    EXPECT_EQ(ExcludedMirror(), std::string("hpxp:") + hex + "||");
    MpExcludedDeviceEntry listed{};
    ASSERT_EQ(channel_.Iocmd("Mpaa", LIBMP_CMD_GET_EXCLUDED_DEVICE, &listed, sizeof listed), 0u);
    EXPECT_EQ(std::memcmp(&listed.Id, &volume.deviceId, sizeof listed.Id), 0);
    EXPECT_EQ(DisabledNatives(), 4u);
    char pseudo[64];
    std::snprintf(pseudo, sizeof pseudo, "\\Device\\TorvDisk%08x", volume.userDev);
    for (const TorvDeviceEntry& entry : TestListHostDevices())
        EXPECT_NE(std::string(entry.ObjectName), pseudo) << "the volume's disk is still there";

    Restart();
    EXPECT_FALSE(Listed(Volumes("Mpaa"), volume.deviceId)) << "the excluded volume's paths were claimed";
    // Each path no driver claims is served as the base's disk over it, listed unmanaged.
    std::vector<std::pair<std::string, std::string>> unmanaged;
    ASSERT_TRUE(Eventually([&] { return (unmanaged = Unmanaged()).size() == natives.size(); })) << unmanaged.size();
    const std::string name = unmanaged[0].second;
    EXPECT_EQ(LibmpManageDevice(name.c_str()), LIBMP_OK) << LibopsPrinted();
    EXPECT_EQ(FileLines(ReadEtc("mpaa.excluded")), std::vector<std::string>{});
    EXPECT_EQ(ExcludedMirror(), "|");
    EXPECT_NE(channel_.Iocmd("Mpaa", LIBMP_CMD_GET_EXCLUDED_DEVICE, &listed, sizeof listed), 0u);
    EXPECT_EQ(DisabledNatives(), 0u);
    EXPECT_TRUE(Listed(Volumes("Mpaa"), volume.deviceId)) << "the paths went back to the driver at once";
    LibopsPrinted().clear();
    EXPECT_EQ(LibmpManageDevice(name.c_str()), LIBMP_INVALID_PARAMETER);
    EXPECT_EQ(LibopsPrinted(), "Warning: device " + name + " already managed.\n");

    Restart();
    EXPECT_TRUE(Listed(Volumes("Mpaa"), volume.deviceId));
}

// A disable that needs a reboot is told and leaves the native disk as it is.
TEST_F(LibopsClassTest, ADisableThatNeedsARebootIsToldAndLeavesTheNativeEnabled) {
    std::string record;
    MpVolInfo volume = VolumeOf("ess", &record);
    std::vector<std::string> natives = NativesOf(volume.deviceId);
    ASSERT_FALSE(natives.empty());
    for (const std::string& native : natives)
        TorvSetupRequireReboot(native.c_str(), TRUE);
    EXPECT_EQ(LibmpUnmanageDevice(record.c_str(), 1), LIBMP_OK);
    for (const std::string& native : natives)
        TorvSetupRequireReboot(native.c_str(), FALSE);
    EXPECT_NE(LibopsPrinted().find("Warning: management of this device will be fully disabled\nupon reboot"),
              std::string::npos)
        << LibopsPrinted();
    EXPECT_EQ(DisabledNatives(), 0u);
    EXPECT_EQ(FileLines(ReadEtc("mpaa.excluded")).size(), 1u);
}

}  // namespace
