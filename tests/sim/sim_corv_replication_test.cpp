// The high-end array's replication state per device: what the network description gives it, host
// writes refused while a device's links are active, and the description's checks.
#include "sim_test_support.h"

namespace {

// One array: a volume replicated with its links active that refuses writes, a volume suspended,
// and one not replicated.
const char* const kReplicated = R"({
  "hostBuses": [{"bus": 0, "sees": [{"array": "r", "port": "FA-1A"}]}],
  "arrays": [
    {"name": "r", "family": "corvanite", "serial": "000190300184", "revision": "5669", "arrayDigits": "4D",
     "model": 16, "ports": [{"name": "FA-1A", "targetId": "0x5000097300B00002", "director": 1}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 4096, "devnum": "0x10", "replication": 128,
               "failWritesWhileActive": true},
              {"lun": 1, "kind": "volume", "blocks": 4096, "devnum": "0x11", "replication": 64,
               "failWritesWhileActive": true},
              {"lun": 2, "kind": "volume", "blocks": 4096, "devnum": "0x12"}]}
  ]
})";

class SimCorvReplicationTest : public SimNetworkTest {
protected:
    void Network(SimNetworkDesc* desc) override {
        std::string error;
        ASSERT_EQ(SimParseNetwork(kReplicated, desc, &error), 0) << error;
        ASSERT_EQ(SimCheckNetwork(*desc, &error), 0) << error;
    }
    TorvTargetResult Write(u32 lun, u32 lba) {
        DrainUnitAttentions(kBus0, 0, lun);
        return WriteBlock(kBus0, 0, lun, lba, Pattern(lba, 512));
    }
};

TEST_F(SimCorvReplicationTest, TheDescriptionGivesEachVolumeItsState) {
    const struct {
        u32 DevNum;
        u8 State;
        bool FailWrites;
    } cases[] = {{0x10, SIM_REPL_LINKS_ACTIVE, true}, {0x11, SIM_REPL_SUSPENDED, true}, {0x12, 0, false}};
    for (const auto& c : cases) {
        SimReplication r;
        ASSERT_EQ(SimCorvGetReplication(net, 0, c.DevNum, &r), 0);
        EXPECT_EQ(r.State, c.State) << c.DevNum;
        EXPECT_EQ(r.FailWritesWhileActive, c.FailWrites) << c.DevNum;
        EXPECT_FALSE(r.OfflinePending);
    }
    SimReplication r;
    EXPECT_EQ(SimCorvGetReplication(net, 0, 0x13, &r), -1) << "no volume of the array has it";
    EXPECT_EQ(SimCorvGetReplication(net, 1, 0x10, &r), -1);
}

TEST_F(SimCorvReplicationTest, WritesAreRefusedOnlyWhileTheLinksAreActive) {
    EXPECT_TRUE(HasSense(Write(0, 8), 0x07, 0x27, 0)) << "links active";
    EXPECT_EQ(ReadBlock(kBus0, 0, 0, 8), std::vector<u8>(512, 0)) << "a refused write changes nothing";
    EXPECT_TRUE(IsGood(Write(1, 8))) << "suspended";
    EXPECT_TRUE(IsGood(Write(2, 8))) << "not replicated";
    // Offline: suspended, the links no longer active.
    SimReplication offline;
    offline.State = SIM_REPL_SUSPENDED;
    offline.FailWritesWhileActive = true;
    ASSERT_EQ(SimCorvSetReplication(net, 0, 0x10, offline), 0);
    EXPECT_TRUE(IsGood(Write(0, 8)));
    EXPECT_EQ(ReadBlock(kBus0, 0, 0, 8), Pattern(8, 512));
    // A device set to refuse nothing takes writes with its links active.
    SimReplication active;
    active.State = SIM_REPL_LINKS_ACTIVE;
    ASSERT_EQ(SimCorvSetReplication(net, 0, 0x10, active), 0);
    EXPECT_TRUE(IsGood(Write(0, 16)));
}

TEST(SimCorvReplicationDescription, AStateWithOtherBitsIsRefused) {
    std::string text = kReplicated;
    text.replace(text.find("\"replication\": 64"), 17, "\"replication\": 65");
    SimNetworkDesc desc;
    std::string error;
    EXPECT_EQ(SimParseNetwork(text, &desc, &error), -1);
    EXPECT_NE(error.find("arrays[0].luns[1].replication"), std::string::npos) << error;
}

}  // namespace
