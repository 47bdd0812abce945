// How each load-balancing policy spreads real I/O: 10,000 mixed reads and writes from many
// threads to one volume device, held outstanding by the array (a delay on the LUN) so that the
// load counters the policies read are at their fullest, then let go on the virtual clock. After
// the drain every request was completed once and every load counter is back to 0.
#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u32 kRequests = 10000;
constexpr u32 kThreads = 8;
constexpr u32 kMaxBlocks = 8;
constexpr u64 kLun = 1;

struct PathShare {
    u32 requests = 0;
    u32 blocks = 0;
};

class MpPolicyIoTest : public MpIoTest {
protected:
    static void SetPolicy(MpVol* vol, u32 policy) {
        TorvGetLock(&vol->MpVolLock);
        vol->mode.policy = policy;
        if (policy == MP_POLICY_ACTIVE_PAIR) {
            MpSetBasicFailoverPaths(vol);
        } else {
            MpSetAllPathsActive(vol);
        }
        TorvPutLock(&vol->MpVolLock);
    }

    // Sends the mix through the volume device and answers what each path carried.
    std::map<MpDevice*, PathShare> RunMix(u32 policy) {
        MpVol* vol = Vol(kLun);
        SetPolicy(vol, policy);
        std::map<MpDevice*, PathShare> before;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            before[path] = PathShare{path->pathDone, path->pathBlocks};
        }
        std::vector<std::unique_ptr<MpIoRequest>> requests(kRequests);
        std::mt19937 random(policy + 1);
        for (auto& request : requests) {
            request = std::make_unique<MpIoRequest>();
            bool read = random() % 2 == 0;
            request->ReadWrite(read, random() % 4096, 1 + random() % kMaxBlocks);
        }
        u64 delay = Delay(LunScope(kLun), kSecond);
        TorvDev* device = VolumeDevice(kLun);
        std::vector<std::thread> senders;
        for (u32 t = 0; t < kThreads; t++) {
            senders.emplace_back([&, t] {
                for (u32 i = t; i < kRequests; i += kThreads) {
                    requests[i]->SubmitAsync(device);
                }
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        TorvBaseWaitIdle();
        u32 outstanding = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            outstanding += path->outstanding;
        }
        EXPECT_EQ(outstanding, kRequests) << "the array holds every request until the clock moves";
        TorvClockAdvance(kSecond);
        EXPECT_EQ(SimRemoveFault(Net(), delay), 1);

        for (const auto& request : requests) {
            EXPECT_EQ(request->Completions(), 1u);
            EXPECT_TRUE(NT_SUCCESS(request->Status()));
        }
        ExpectNoLoad(vol);
        std::map<MpDevice*, PathShare> shares;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            shares[path] = PathShare{path->pathDone - before[path].requests, path->pathBlocks - before[path].blocks};
        }
        return shares;
    }

    static u32 Total(const std::map<MpDevice*, PathShare>& shares) {
        u32 total = 0;
        for (const auto& [path, share] : shares) {
            total += share.requests;
        }
        return total;
    }
    static MpDevice* LowestIndex(MpVol* vol, bool activeOnly) {
        MpDevice* lowest = nullptr;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if ((!activeOnly || path->active) && (lowest == nullptr || path->index < lowest->index)) {
                lowest = path;
            }
        }
        return lowest;
    }
};

TEST_F(MpPolicyIoTest, SpreadingPoliciesShareTheLoadAndTheCountersReturnToZero) {
    MpVol* vol = Vol(kLun);
    // Least requests and round robin: each of the four paths (each on its own bus) carries a
    // quarter exactly.
    for (u32 policy : {MP_POLICY_LEAST_REQUESTS, MP_POLICY_ROUND_ROBIN}) {
        auto shares = RunMix(policy);
        ASSERT_EQ(shares.size(), 4u);
        for (const auto& [path, share] : shares) {
            EXPECT_EQ(share.requests, kRequests / 4) << "policy " << policy << " " << MpPathName(path);
        }
    }
    // Least blocks: the paths' blocks never drift further apart than one request.
    {
        auto shares = RunMix(MP_POLICY_LEAST_BLOCKS);
        u32 most = 0, least = ~0u;
        for (const auto& [path, share] : shares) {
            most = std::max(most, share.blocks);
            least = std::min(least, share.blocks);
        }
        EXPECT_LE(most - least, kMaxBlocks);
        EXPECT_EQ(Total(shares), kRequests);
    }
    // Adaptive: the load of outstanding requests and blocks spreads the mix over every path.
    {
        auto shares = RunMix(MP_POLICY_ADAPTIVE);
        for (const auto& [path, share] : shares) {
            EXPECT_GE(share.requests, kRequests / 5) << MpPathName(path);
            EXPECT_LE(share.requests, kRequests * 3 / 10) << MpPathName(path);
        }
    }
    ExpectNoLoad(vol);
}

TEST_F(MpPolicyIoTest, PathBoundPoliciesKeepTheMixOnOnePath) {
    MpVol* vol = Vol(kLun);
    struct Case {
        u32 policy;
        MpDevice* (*expected)(MpVol* vol);
    };
    const Case cases[] = {
        // Arrival first (and 8, which has no cost of its own): the volume device is no path, so
        // every path costs its index + 1 and the lowest index wins.
        {MP_POLICY_ARRIVAL_FIRST, [](MpVol* v) { return LowestIndex(v, false); }},
        {MP_POLICY_8, [](MpVol* v) { return LowestIndex(v, false); }},
        // Arrival only, from the volume device: the first path of the volume's list.
        {MP_POLICY_ARRIVAL_ONLY, [](MpVol* v) { return v->paths; }},
        // Active pair: the lower index of the pair on the remembered host bus.
        {MP_POLICY_ACTIVE_PAIR, [](MpVol* v) { return LowestIndex(v, true); }},
    };
    for (const Case& c : cases) {
        auto shares = RunMix(c.policy);
        MpDevice* expected = c.expected(vol);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(shares[expected].requests, kRequests) << "policy " << c.policy;
        if (c.policy == MP_POLICY_ACTIVE_PAIR) {
            u32 active = 0;
            for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
                active += path->active;
            }
            EXPECT_EQ(active, 2u);
        }
    }
    // Last path first: whatever path the volume used last keeps every request.
    MpDevice* last = vol->lastPath;
    auto shares = RunMix(MP_POLICY_LAST_PATH_FIRST);
    EXPECT_EQ(shares[last].requests, kRequests);
    ExpectNoLoad(vol);
}

}  // namespace
