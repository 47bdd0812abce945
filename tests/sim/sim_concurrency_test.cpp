// Many threads writing and reading through the paths while another adds and clears fault
// rules, bounces links, resets LUNs and adds initiators: no command sees torn state, and
// every block holds the last write that was answered GOOD. And a move of every LUN of an array
// at once, by control call and by command, is seen whole by every command.
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "sim_test_family.h"
#include "sim_test_support.h"

namespace {

constexpr u32 kThreads = 8, kIterations = 300, kBlocksPerThread = 32;

TorvTargetResult Execute(const SimPathInfo& path, const Cdb& cdb, void* data, u32 length, u32 direction) {
    TorvTargetResult r;
    path.Ops->Execute(path.Context, cdb.data(), (u32)cdb.size(), data, length, direction, &r);
    return r;
}

// Sends until the answer is GOOD: faults, unit attentions and down links are all passing.
bool UntilGood(const std::vector<const SimPathInfo*>& paths, u32* turn, const Cdb& cdb, void* data, u32 direction) {
    for (int attempt = 0; attempt < 100000; attempt++) {
        const SimPathInfo& p = *paths[(*turn)++ % paths.size()];
        if (IsGood(Execute(p, cdb, data, 512, direction))) return true;
    }
    return false;
}

void Disturb(SimNetwork* net, const std::atomic<bool>& done) {
    std::mt19937 random(7);
    auto pick = [&random](u32 n) { return (u32)(random() % n); };
    while (!done.load()) {
        SimFaultRule rule;
        rule.Scope = {pick(4), pick(2), kCorv, pick(2), pick(6)};
        rule.Kind = pick(SIM_FAULT_REMAP);  // every kind but remap, which would move data between LUNs
        rule.Count = 1 + pick(3);
        rule.Opcode = pick(2) ? SIM_ANY_OPCODE : 0x2A;
        rule.SenseKey = 0x06;
        rule.Asc = 0x29;
        rule.DelayNs = 1000;
        u64 id = SimAddFault(net, rule);
        switch (pick(8)) {
        case 0: SimClearFaults(net); break;
        case 1: SimRemoveFault(net, id); break;
        case 2: {
            SimScope link{pick(3), pick(2), kCorv, pick(2), pick(6)};
            SimSetLink(net, link, 0);
            std::this_thread::yield();
            SimSetLink(net, link, 1);
            break;
        }
        case 3: SimResetLun(net, kCorv, pick(6)); break;
        case 4: SimRaiseUnitAttention(net, kCorv, pick(6), 0x2A, 0x09); break;
        case 5: SimAddInitiator(net, "another host"); break;
        case 6: SimListPaths(net); break;
        default: break;
        }
        std::this_thread::yield();
    }
    SimClearFaults(net);
}

TEST(SimConcurrency, ParallelIoKeepsEveryAnsweredWriteWhileRulesChange) {
    SimNetworkDesc desc;
    SimCorvaniteVolumeNetwork(&desc);
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    std::vector<SimPathInfo> all = SimListPaths(net);
    std::vector<std::vector<const SimPathInfo*>> byLun(kVolumes);
    for (const SimPathInfo& p : all)
        if (p.Lun < kVolumes) byLun[p.Lun].push_back(&p);

    std::atomic<bool> done{false};
    std::atomic<u32> failures{0};
    std::vector<std::map<u32, u32>> expected(kThreads);  // per thread: LBA -> seed of the last GOOD write
    std::thread disturber(Disturb, net, std::cref(done));
    std::vector<std::thread> workers;
    for (u32 t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            const auto& paths = byLun[t % kVolumes];
            u32 turn = t;
            for (u32 k = 0; k < kIterations; k++) {
                u32 lba = t * kBlocksPerThread + k % kBlocksPerThread;
                u32 seed = t * 100000 + k;
                std::vector<u8> data = Pattern(seed, 512), back(512);
                if (!UntilGood(paths, &turn, Rw10(true, lba, 1), data.data(), TORV_TARGET_DATA_OUT) ||
                    !UntilGood(paths, &turn, Rw10(false, lba, 1), back.data(), TORV_TARGET_DATA_IN) || back != data) {
                    failures++;
                    return;
                }
                expected[t][lba] = seed;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    done = true;
    disturber.join();
    EXPECT_EQ(failures.load(), 0u);

    for (u32 t = 0; t < kThreads; t++) {
        for (const SimPathInfo* p : byLun[t % kVolumes]) {
            u32 turn = 0;
            for (const auto& [lba, seed] : expected[t]) {
                std::vector<u8> back(512);
                ASSERT_TRUE(UntilGood({p}, &turn, Rw10(false, lba, 1), back.data(), TORV_TARGET_DATA_IN));
                EXPECT_EQ(back, Pattern(seed, 512)) << p->Name << " LBA " << lba;
            }
        }
    }
    SimDestroyNetwork(net);
}

TEST(SimConcurrency, AMoveOfEveryLunIsSeenWholeByEveryCommand) {
    SimTestFamilyRegister();
    SimNetworkDesc desc;
    std::string error;
    ASSERT_EQ(SimParseNetwork(kTestFamilyNetwork, &desc, &error), 0) << error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    ASSERT_EQ(SimSetLunOwner(net, 0, SIM_NONE, 0), 0);  // the description gives them different owners
    std::atomic<bool> done{false};
    std::atomic<u32> torn{0}, seen{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            u32 initiator = t % 2 ? 0 : SimAddInitiator(net, "reader");
            while (!done.load()) {
                u8 page[255];
                TorvTargetResult r;
                SimExecute(net, initiator, 0, t % 3, t % 3, Inquiry(255, true, kTestOwnersPage).data(), 6, page,
                           sizeof page, TORV_TARGET_DATA_IN, &r);
                if (!IsGood(r) || page[3] != 4) {
                    torn++;
                    continue;
                }
                for (u32 i = 1; i < 4; i++)
                    if (page[4 + i] != page[4]) torn++;
                seen++;
            }
        });
    }
    // Moves by command through a port of each group in turn, and by control call.
    u32 mover = SimAddInitiator(net, "mover");
    for (u32 round = 0; round < 20000 || seen.load() < 5000; round++) {
        if (round % 2) {
            SimSetLunOwner(net, 0, SIM_NONE, round / 2 % 2);
            continue;
        }
        u8 list[11] = {0, 0, 0, 0, 0, 0, 0, 0, kTestMovePage, 0x01, 0x01};
        Cdb select{0x55, 0x10, 0, 0, 0, 0, 0, 0, sizeof list, 0};
        TorvTargetResult r;
        SimExecute(net, mover, 0, round / 2 % 2 ? 2 : 0, round % 3, select.data(), 10, list, sizeof list,
                   TORV_TARGET_DATA_OUT, &r);
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0u);
    SimDestroyNetwork(net);
}

}  // namespace
