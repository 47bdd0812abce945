// The snapshot and its restore with the active-passive extensions loaded beside Mp and Mpaa: the
// midrange arrays under Mpm and a dual-controller array under Mpap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "libmp_restore.h"
#include "registry/registry_store.h"
#include "sim_hphsx.h"
#include "torv_test_libops.h"

namespace {

class LibopsActivePassiveTest : public LibopsMachineTest {
protected:
    LibopsActivePassiveTest() { drivers_ = {"VyreMP", "VyreMPAA", "VyreMPM", "VyreMPAP"}; }
    // Mpap's module enabled and listed managed beside Mpaa's.
    void PrepareMachine(SimNetworkDesc* network) override {
        SimLamJoinNetwork(network);
        SimMeridaneJoinDefault(network);
        SimHphsxJoinNetwork(network);
        const char* managed[] = {"hpxp", "hitachi", "ess", "vqe", "generic", "hphsx"};
        ASSERT_EQ(TorvRegStoreOpen((root_ + "/registry.db").c_str()), TORV_REG_OK);
        EXPECT_EQ(TorvRegSetMultiString(LAM_KEY_PATH, "ManagedLams", managed, 6), TORV_REG_OK);
        TorvRegStoreClose();
        std::ofstream(Etc("mpaa.lams"), std::ios::app) << "managed:hphsx\n";
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LibopsMachineTest::SetUp());
        ASSERT_EQ(LibmpPrepareSnapshot(0), 1) << LibopsPrinted();
    }
    // The records of a keyword.
    static std::vector<std::string> Of(const std::string& keyword) {
        std::vector<std::string> records;
        for (u32 list = LIBMP_LIST_PATHS; list <= LIBMP_LIST_SETTINGS; ++list)
            for (const std::string& record : Records(list))
                if (Keyword(record) == keyword)
                    records.push_back(record);
        return records;
    }
};

// Each of the extensions' volumes, paths, array ports and settings has its record, with the
// owner and controller fields of the active-passive arrays.
TEST_F(LibopsActivePassiveTest, TheSnapshotHoldsTheActivePassiveRecords) {
    std::vector<MpVolInfo> midrange = Volumes("Mpm"), dual = Volumes("Mpap");
    ASSERT_FALSE(midrange.empty());
    ASSERT_FALSE(dual.empty());
    u32 midrangePaths = 0, dualPaths = 0;
    for (const MpVolInfo& volume : midrange)
        midrangePaths += volume.pathCount;
    for (const MpVolInfo& volume : dual)
        dualPaths += volume.pathCount;
    EXPECT_EQ(Of("volume_m").size(), midrange.size());
    EXPECT_EQ(Of("path_m").size(), midrangePaths);
    EXPECT_EQ(Of("volume_ap").size(), dual.size());
    EXPECT_EQ(Of("path_ap").size(), dualPaths);
    EXPECT_FALSE(Of("arrPort_m").empty());
    EXPECT_FALSE(Of("arrPort_ap").empty());
    EXPECT_EQ(Of("mpext_cfg_m"), std::vector<std::string>{"mpext_cfg_m:unused:Mpm:0:"});
    EXPECT_EQ(Of("mpext_cfg_ap"), std::vector<std::string>{"mpext_cfg_ap:unused:Mpap:0:hphsx"});
    for (const std::string& record : Of("volume_m")) {
        EXPECT_EQ(Field(record, 15).size(), 16u) << "the default and current owners: " << record;
        EXPECT_EQ(Field(record, 13), "Mpm");
    }
    for (const std::string& record : Of("path_m"))
        EXPECT_EQ(Field(record, 33).size(), 8u) << "the path's controller: " << record;
    for (const std::string& record : Of("volume_ap")) {
        EXPECT_EQ(Field(record, 15).size(), 2u) << "the owner flag and group state: " << record;
        EXPECT_EQ(Field(record, 18), "hphsx");
    }
}

// Every port of both dual-controller arrays is named by its controller and port number.
TEST_F(LibopsActivePassiveTest, TheDualControllerArrayPortsNameTheirControllerAndPort) {
    std::map<std::string, std::vector<std::string>> texts;
    for (const std::string& record : Of("arrPort_ap"))
        texts[Field(record, 5)].push_back(Field(record, 7));
    ASSERT_EQ(texts.size(), 2u);
    for (auto& [product, seen] : texts) {
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"A 0", "A 1", "B 0", "B 1"})) << product;
    }
}

// Settings of both extensions saved, the host restarted, then loaded: the new snapshot equals
// the saved one apart from counters.
TEST_F(LibopsActivePassiveTest, ALoadedConfigurationRestoresTheirSettingsAfterARestart) {
    for (const char* extension : {"Mpm", "Mpap"})
        ASSERT_NO_FATAL_FAILURE(ChangeFirstVolume(extension, MP_POLICY_ROUND_ROBIN));
    u32 status = 0;
    ASSERT_EQ(LibmpSetDeadPathTestFlag(1, "", 1, &status), 1) << std::hex << status;
    ASSERT_EQ(LibmpSetDeadPathTestFlag(3, "hphsx", 1, &status), 1) << std::hex << status;
    std::vector<std::string> saved, loaded;
    ASSERT_NO_FATAL_FAILURE(SaveRestartLoad(&saved, &loaded));
    EXPECT_NE(std::find(saved.begin(), saved.end(), "mpext_cfg_m:unused:Mpm:1:"), saved.end());
    EXPECT_NE(std::find(saved.begin(), saved.end(), "mpext_cfg_ap:unused:Mpap:1:hphsx"), saved.end());
    ExpectSameApartFromCounters(saved, loaded);
}

}  // namespace
