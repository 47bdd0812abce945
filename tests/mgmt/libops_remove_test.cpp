// Removing saved paths from their extension and the base, with the administrator's answer to the
// prompt before the last live path of a volume goes.
#include <gtest/gtest.h>

#include <cstdio>

#include "bin_encode.h"
#include "libmp_restore.h"
#include "torv_test_device_list.h"
#include "torv_test_libops.h"
#include "torv_test_libops_devices.h"

namespace {

class LibopsRemoveTest : public LibopsMachineTest {
protected:
    void TearDown() override {
        held_.Release();
        std::fclose(stdin);
        LibopsMachineTest::TearDown();
    }
    // The standard input reads this text, then ends.
    void Answer(const std::string& text) {
        std::string file = root_ + "/answers";
        std::ofstream(file) << text;
        ASSERT_NE(std::freopen(file.c_str(), "r", stdin), nullptr);
    }
    // The Mp path records of the first volume, the one over bus 1 tested dead after its link went.
    void OneLivePath(std::string* live, std::string* dead) {
        ASSERT_EQ(TorvMachineSetLink("bus1", 0), 0);
        MpVolInfo volume = Volumes("Mp").at(0);
        for (u32 p = 0; p < volume.pathCount; ++p) {
            MpRestorePath test{};
            test.userDev = volume.paths[p].userDev;
            channel_.Iocmd("Mp", MP_IOCMD_RESTORE_PATH, &test, sizeof test);
        }
        ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
        char id[81];
        LibmpVolumeIdText(&volume.deviceId, id);
        for (const std::string& record : Records(LIBMP_LIST_PATHS))
            if (Field(record, 0) == "path" && Field(record, 5) == id)
                (Field(record, 14) == "1" ? *live : *dead) = record;
        ASSERT_FALSE(live->empty());
        ASSERT_FALSE(dead->empty());
    }
    static size_t NativeCount() {
        size_t count = 0;
        for (const TorvDeviceEntry& entry : TestListHostDevices())
            count += entry.Kind == TORV_DEVICE_NATIVE;
        return count;
    }
    u32 MpPaths() {
        MpVolInfo volume = Volumes("Mp").at(0);
        return volume.pathCount;
    }
    // The native device of a saved path record (its field 32), NULL when none.
    static TorvDev* NativeOf(const std::string& record) {
        UlkDeviceId id;
        if (HexDecode(Field(record, 32).c_str(), reinterpret_cast<u8*>(&id), sizeof id) != 0)
            return nullptr;
        for (TorvDev* native : TorvMachineNatives())
            if (native != nullptr && std::memcmp(&native->DeviceInfo->Id, &id, sizeof id) == 0)
                return native;
        return nullptr;
    }
    // The disk the host serves for a device, by its user device number.
    static TorvDev* DiskOf(u32 userDev) {
        TorvDev* devices[256];
        u32 count = TorvBaseListDevices(TORV_LIST_TOP, devices, 256);
        for (u32 i = 0; i < count && i < 256; ++i)
            if (TorvDevToTorvUserDev(devices[i])->UserDev == userDev)
                return devices[i];
        return nullptr;
    }

    HeldRead held_;
};

struct PromptCase {
    const char* Input;
    int Result, Quit, All;
    bool Removed;
};

// The prompt asks again until the answer begins with one of "ynaq"; the end of the input is 'q'.
TEST_F(LibopsRemoveTest, TheLastLivePathIsRemovedOnlyWhenTheAdministratorAgrees) {
    const PromptCase cases[] = {
        {"x\n\nn\n", 1, 0, 0, false},
        {"q\n", 0, 1, 0, false},
        {"", 0, 1, 0, false},
        {"maybe\n", 0, 1, 0, false},
        {"yes\n", 1, 0, 0, true},
    };
    std::string live, dead;
    ASSERT_NO_FATAL_FAILURE(OneLivePath(&live, &dead));
    for (const PromptCase& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Answer(c.Input));
        LibopsPrinted().clear();
        int all = 0, quit = 0;
        u32 status = 0;
        EXPECT_EQ(LibmpRemovePath(live.c_str(), 0, &all, &quit, &status), c.Result) << c.Input;
        EXPECT_EQ(quit, c.Quit) << c.Input;
        EXPECT_EQ(all, c.All) << c.Input;
        EXPECT_EQ(MpPaths(), c.Removed ? 1u : 2u) << c.Input;
        EXPECT_NE(LibopsPrinted().find("Warning: removing last active path to volume 0000 of Corvanite storage array "
                                       "00019030014D.\nProceed? [y|n|a|q] "),
                  std::string::npos)
            << LibopsPrinted();
    }
}

// 'a' answers for every later last path: no second question.
TEST_F(LibopsRemoveTest, AllAnswersForTheLaterLastPaths) {
    std::string live, dead;
    ASSERT_NO_FATAL_FAILURE(OneLivePath(&live, &dead));
    ASSERT_NO_FATAL_FAILURE(Answer("a\n"));
    int all = 0, quit = 0;
    u32 status = 0;
    EXPECT_EQ(LibmpRemovePath(live.c_str(), 0, &all, &quit, &status), 1) << std::hex << status;
    EXPECT_EQ(all, 1);
    LibopsPrinted().clear();
    EXPECT_EQ(LibmpRemovePath(dead.c_str(), 0, &all, &quit, &status), 1) << std::hex << status;
    EXPECT_EQ(LibopsPrinted().find("Proceed?"), std::string::npos) << LibopsPrinted();
}

// A path the extension no longer has (0x930) still leaves the base.
TEST_F(LibopsRemoveTest, APathTheExtensionDoesNotKnowIsStillRemovedFromTheBase) {
    std::string live, dead;
    ASSERT_NO_FATAL_FAILURE(OneLivePath(&live, &dead));
    MpPathConfig config{};
    ASSERT_EQ(HexDecode(Field(dead, 32).c_str(), reinterpret_cast<u8*>(&config.pathId), sizeof config.pathId), 0);
    ASSERT_EQ(LibmpDecodeInquiryField(dead.c_str(), 26, config.inquiry), 1);
    // The path was never made a configured one: the extension does not know it as such.
    ASSERT_EQ(channel_.Iocmd("Mp", MP_IOCMD_REMOVE_PATH, &config, sizeof config), 0x930u);
    size_t natives = NativeCount();
    int all = 0, quit = 0;
    u32 status = 0;
    EXPECT_EQ(LibmpRemovePath(dead.c_str(), 0, &all, &quit, &status), 1) << std::hex << status << LibopsPrinted();
    EXPECT_EQ(NativeCount(), natives - 1);
}

// A path whose native device has a request outstanding (a read of the volume's disk held on it)
// cannot leave the base: 0x81C0, and it stays.
TEST_F(LibopsRemoveTest, APathWithARequestOutstandingIsInUse) {
    // A read of Mp's first volume held on whichever path it took.
    MpVolInfo volume = Volumes("Mp").at(0);
    const SimPathInfo& first = TorvMachinePaths().at(0);
    ASSERT_NO_FATAL_FAILURE(held_.Hold(SimScope{SIM_SCOPE_LUN, 0, first.Array, 0, first.Lun}, DiskOf(volume.userDev)));
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    std::string record;
    for (const std::string& path : Records(LIBMP_LIST_PATHS))
        if (Field(path, 0) == "path" && NativeOf(path) == HeldRead::Busy())
            record = path;
    ASSERT_FALSE(record.empty());
    size_t natives = NativeCount();
    int all = 0, quit = 0;
    u32 status = 0;
    EXPECT_EQ(LibmpRemovePath(record.c_str(), 0, &all, &quit, &status), 0);
    EXPECT_EQ(status, 0x81C0u);
    EXPECT_EQ(LibopsPrinted(), "Cannot remove device that is in use: " + Field(record, 2) + "\n");
    EXPECT_EQ(NativeCount(), natives);
    held_.Release();
    EXPECT_EQ(LibmpRemovePath(record.c_str(), 0, &all, &quit, &status), 1) << std::hex << status << LibopsPrinted();
    EXPECT_EQ(NativeCount(), natives - 1);
}

// A saved path tested now: alive or dead, as the extension finds it.
TEST_F(LibopsRemoveTest, ASavedPathIsTestedNow) {
    std::string live, dead;
    ASSERT_NO_FATAL_FAILURE(OneLivePath(&live, &dead));
    int alive = -1;
    EXPECT_EQ(LibmpTestPath(live.c_str(), 0, &alive), 1);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(LibmpTestPath(dead.c_str(), 0, &alive), 1);
    EXPECT_EQ(alive, 0);
    ASSERT_EQ(TorvMachineSetLink("bus1", 1), 0);
    EXPECT_EQ(LibmpTestPath(dead.c_str(), 0, &alive), 1);
    EXPECT_EQ(alive, 1);
}

// The port table counts each port's live and dead paths of the saved records.
TEST_F(LibopsRemoveTest, PortStatisticsCountLiveAndDeadPathsPerPort) {
    std::string live, dead;
    ASSERT_NO_FATAL_FAILURE(OneLivePath(&live, &dead));
    // Mpaa's paths over the bus that went are found dead too.
    for (const MpVolInfo& volume : Volumes("Mpaa"))
        for (u32 p = 0; p < volume.pathCount; ++p) {
            MpRestorePath test{};
            test.userDev = volume.paths[p].userDev;
            channel_.Iocmd("Mpaa", MP_IOCMD_RESTORE_PATH, &test, sizeof test);
        }
    LibmpTable table{};
    u32 added = 0;
    for (const std::string& record : Records(LIBMP_LIST_PATHS))
        added += static_cast<u32>(LibmpAccumulatePortStats(record.c_str(), &table));
    ASSERT_GT(added, 0u);
    u32 live_ = 0, dead_ = 0;
    for (u32 i = 0; i < table.Count; ++i) {
        u32 counts[2];
        std::memcpy(counts, table.Items + i * LIBMP_TABLE_ITEM_SIZE + 44, sizeof counts);
        live_ += counts[0];
        dead_ += counts[1];
    }
    EXPECT_EQ(live_ + dead_, added);
    EXPECT_EQ(added, 40u) << "every Mpaa path has its port's record";
    EXPECT_EQ(dead_, 20u) << "the paths over the bus that went";
    EXPECT_EQ(LibmpAccumulatePortStats("volume:1:2", &table), 0);
    LibmpTableFree(&table);
}

}  // namespace
