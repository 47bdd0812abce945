// Plain READs and WRITEs read a LUN's state shared while anything that changes it holds it
// alone: a change racing plain I/O is seen by each command whole or not at all, and the unit
// attentions it raises still reach every nexus once.
#include <atomic>
#include <thread>
#include <vector>

#include "sim_internal.h"
#include "sim_test_support.h"

namespace {

constexpr u8 kStopAndStart = 0xC7;  // the race family's vendor command
constexpr u32 kReaders = 6;

// Stops the LUN, lets other threads run, and starts it again, all in one command: no other
// command may see it stopped.
void StopAndStart(SimCmd* cmd) {
    cmd->Lun->Stopped = true;
    for (int i = 0; i < 50; i++) std::this_thread::yield();
    cmd->Lun->Stopped = false;
    SimGood(cmd, 0);
}

const char* const kRaceKinds[] = {"lun", nullptr};
const SimCommand kRaceCommands[] = {{kStopAndStart, SIM_SA_NONE, 6, 0, nullptr, StopAndStart}};
const SimPersonality kRaceFamily = {
    "racefamily", kRaceKinds, nullptr, nullptr, 0, nullptr, 0, kRaceCommands, 1,
    nullptr,      nullptr,    nullptr, nullptr, nullptr, 0,
};

const char* const kRaceNetwork = R"({
  "hostBuses": [{"bus": 0, "sees": [{"array": "race", "port": "P0"}]}],
  "arrays": [{
    "name": "race", "family": "racefamily",
    "ports": [{"name": "P0", "targetId": "0x5006000000000030"}],
    "luns": [{"lun": 0, "kind": "lun", "blocks": 4096}]
  }]
})";

SimNetwork* RaceNetwork() {
    static std::once_flag once;
    std::call_once(once, [] { SimAddFamily(&kRaceFamily); });
    SimNetworkDesc desc;
    std::string error;
    if (SimParseNetwork(kRaceNetwork, &desc, &error) != 0) return nullptr;
    return SimCreateNetwork(desc, &error);
}

TorvTargetResult Send(SimNetwork* net, u32 initiator, u32 lun, const Cdb& cdb, void* data, u32 length,
                      u32 direction) {
    TorvTargetResult r;
    SimExecute(net, initiator, 0, 0, lun, cdb.data(), (u32)cdb.size(), data, length, direction, &r);
    return r;
}

Cdb Read16(u64 lba, u32 blocks) {
    Cdb cdb(16, 0);
    cdb[0] = 0x88;
    for (int i = 0; i < 8; i++) cdb[2 + i] = (u8)(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) cdb[10 + i] = (u8)(blocks >> (24 - 8 * i));
    return cdb;
}

// Makes first contact, so that the power-on unit attention is out of the way.
u32 ContactedInitiator(SimNetwork* net, u32 lun) {
    u32 initiator = SimAddInitiator(net, "reader");
    u8 sense[18];
    Send(net, initiator, lun, RequestSense(), sense, sizeof sense, TORV_TARGET_DATA_IN);
    return initiator;
}

TEST(SimLunLock, NoPlainCommandSeesAChangeHalfway) {
    SimNetwork* net = RaceNetwork();
    ASSERT_NE(net, nullptr);
    std::atomic<bool> done{false};
    std::atomic<u32> answered{0}, halfway{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < kReaders; t++) {
        readers.emplace_back([&, t] {
            u32 initiator = ContactedInitiator(net, 0);
            std::vector<u8> block(512, (u8)t);
            while (!done.load()) {
                u32 lba = t * 16 + answered.load() % 16;
                TorvTargetResult r = t % 3 == 0   ? Send(net, initiator, 0, Rw10(false, lba, 1), block.data(), 512,
                                                         TORV_TARGET_DATA_IN)
                                     : t % 3 == 1 ? Send(net, initiator, 0, Rw10(true, lba, 1), block.data(), 512,
                                                         TORV_TARGET_DATA_OUT)
                                                  : Send(net, initiator, 0, Read16(lba, 1), block.data(), 512,
                                                         TORV_TARGET_DATA_IN);
                if (!IsGood(r)) halfway++;
                answered++;
            }
        });
    }
    u32 changer = ContactedInitiator(net, 0);
    for (u32 round = 0; round < 2000 || answered.load() < 20000; round++) {
        TorvTargetResult r = Send(net, changer, 0, {kStopAndStart, 0, 0, 0, 0, 0}, nullptr, 0, TORV_TARGET_NO_DATA);
        ASSERT_TRUE(IsGood(r)) << Describe(r);
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(halfway.load(), 0u) << "of " << answered.load();
    SimDestroyNetwork(net);
}

// Each round raises a unit attention on every nexus and waits until every reader has had it:
// a reader between rounds finds none pending and reads shared, so each must see each exactly once.
TEST(SimLunLock, AUnitAttentionRacingPlainReadsReachesEachNexusOnce) {
    SimNetworkDesc desc;
    SimCorvaniteVolumeNetwork(&desc);
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    constexpr u32 kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<u32> ready{0}, had{0}, wrong{0};
    std::vector<u32> seen(kReaders, 0);
    std::vector<std::thread> readers;
    for (u32 t = 0; t < kReaders; t++) {
        readers.emplace_back([&, t] {
            u32 initiator = ContactedInitiator(net, 0);
            ready++;
            u8 block[512];
            while (!done.load()) {
                TorvTargetResult r = Send(net, initiator, 0, Rw10(false, t, 1), block, sizeof block, TORV_TARGET_DATA_IN);
                if (HasSense(r, 0x06, 0x2A, 0x09)) {
                    seen[t]++;
                    had++;
                } else if (!IsGood(r)) {
                    wrong++;
                }
            }
        });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    u32 rounds = 0;
    for (; rounds < kRounds; rounds++) {
        ASSERT_EQ(SimRaiseUnitAttention(net, kCorv, 0, 0x2A, 0x09), 0);
        // Bounded so that a reader that never gets it fails the test rather than hanging it.
        for (u32 spins = 0; had.load() < (rounds + 1) * kReaders && spins < 10000000; spins++)
            std::this_thread::yield();
        if (had.load() < (rounds + 1) * kReaders) break;
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(wrong.load(), 0u);
    for (u32 t = 0; t < kReaders; t++) EXPECT_EQ(seen[t], rounds) << "reader " << t;
    SimDestroyNetwork(net);
}

}  // namespace
