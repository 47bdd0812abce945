// Path choice: the policies' costs and penalties as tables, eligibility, the choosing loop and
// policy 7's active pair, over records built by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "mp_test_support.h"

using namespace mp;

namespace {

// One volume with paths on buses, and one request to choose a path for.
class MpChoiceRig {
public:
    // Building a rig resets Mp's globals, so a test must change MpExt after it has made its rig,
    // not before.
    MpChoiceRig() : vol_(new MpVol{}) {
        MpResetGlobals();
        request_.vol = vol_.get();
    }

    // The rig owns the bus through a unique_ptr, so the returned pointer stays good when the
    // vector grows with later buses. The same holds for the paths below.
    MpBus* Bus(u32 busNumber, u32 instance) {
        buses_.push_back(std::make_unique<MpBus>());
        MpBus* bus = buses_.back().get();
        bus->busNumber = busNumber;
        bus->busInstance = instance;
        return bus;
    }
    // A live, active path pushed at the head of the volume's list, as recognition adds them.
    MpDevice* Path(u32 index, MpBus* bus = nullptr) {
        // Because each path goes to the head, the volume's list runs in the reverse order of the
        // calls. Tests that depend on list order therefore create the path they want first in the
        // list last.
        paths_.push_back(std::make_unique<MpDevice>());
        MpDevice* path = paths_.back().get();
        path->index = index;
        path->bus = bus;
        path->native = &native_;
        path->active = 1;
        UlkNativeId id{};
        // The bus number is written into the device id as well, so that it agrees with the bus
        // record. A path without a bus gets 0.
        id.Bus = bus != nullptr ? bus->busNumber : 0;
        std::memcpy(path->deviceId.Id, &id, sizeof id);
        path->volNext = vol_->paths;
        vol_->paths = path;
        return path;
    }
    MpVol* vol() { return vol_.get(); }
    MpTirp* r() { return &request_; }
    // The request takes request as its host request, classified as MpStart has it classified.
    void Classify(Tirp* request) {
        // The rig only borrows the host request: the caller creates it and destroys it once the
        // choice is made. A failed assertion here leaves this function but not the test that
        // called it.
        request_.tirp = request;
        ASSERT_EQ(MpPlatformClassify(&request_), 0);
    }

private:
    std::unique_ptr<MpVol> vol_;
    std::vector<std::unique_ptr<MpBus>> buses_;
    std::vector<std::unique_ptr<MpDevice>> paths_;
    // All paths of a rig share this one empty device. It gives them a native pointer that is not
    // null, without which a path is not eligible.
    TorvDev native_{};
    MpTirp request_{};
};

// ---- Costs ---------------------------------------------------------------------------------
TEST(MpPathCost, AdaptiveIdlePathsPreferTheIndexJustBelowTheLast) {
    MpChoiceRig rig;
    rig.vol()->lastIndex = 3;
    const struct {
        u32 index;
        i64 cost;
    } cases[] = {{2, -63}, {4, -1}, {3, 0}, {0, -61}, {63, -60}};
    for (const auto& c : cases) {
        MpDevice* path = rig.Path(c.index);
        EXPECT_EQ(MpPathCost(MP_POLICY_ADAPTIVE, path, rig.r()), c.cost) << "index " << c.index;
    }
}

TEST(MpPathCost, AdaptiveWeighsTheBusLoadOfOtherVolumes) {
    MpChoiceRig rig;
    MpExt.mode.stickyCoefficient = 0;
    MpBus* bus = rig.Bus(1, 1025);  // shares load slot 1 with instance 1
    bus->pendingWeight = 10;
    rig.vol()->busPending[1] = 4;  // this volume's own share is not counted
    bus->writeBlocks = 2;
    bus->readBlocks = 4;
    bus->outstanding = 1;
    MpDevice* path = rig.Path(0, bus);
    // The volume's own 4 are taken off the slot's pending weight of 10, which leaves 6. The sum is
    // 12000 + 64 + 100 + 200 = 12364.
    EXPECT_EQ(MpPathCost(MP_POLICY_ADAPTIVE, path, rig.r()), 2000 * 6 + 32 * 2 + 25 * 4 + 200 * 1);
}

// In signed 32-bit arithmetic 2^31 would turn into a large negative number, and the busiest bus
// would look like the cheapest. The cost must stop at MP_COST_MAX instead, also when every counter
// is at its own maximum.
TEST(MpPathCost, AdaptiveCostOfABusyBusSaturatesInsteadOfWrapping) {
    MpChoiceRig rig;
    MpBus* bus = rig.Bus(1, 0);
    bus->writeBlocks = 1u << 26;  // 32 x 2^26 = 2^31: one past the 32-bit range
    MpDevice* path = rig.Path(0, bus);
    EXPECT_EQ(MpPathCost(MP_POLICY_ADAPTIVE, path, rig.r()), MP_COST_MAX);
    bus->writeBlocks = 0xFFFFFFFF;
    bus->readBlocks = 0xFFFFFFFF;
    bus->outstanding = 0xFFFFFFFF;
    bus->pendingWeight = 0xFFFFFFFF;
    EXPECT_EQ(MpPathCost(MP_POLICY_ADAPTIVE, path, rig.r()), MP_COST_MAX);
    EXPECT_EQ(MpPathCost(MP_POLICY_LEAST_BLOCKS, path, rig.r()), MP_COST_MAX);
}

TEST(MpPathCost, EachPolicyCostsAsItsTableSays) {
    MpChoiceRig rig;
    MpBus* bus = rig.Bus(1, 0);
    bus->outstanding = 7;
    bus->readBlocks = 3;
    bus->writeBlocks = 4;
    MpDevice* arrival = rig.Path(9, bus);
    MpDevice* last = rig.Path(6);
    MpDevice* other = rig.Path(4);
    rig.r()->arrival = arrival;
    rig.vol()->lastPath = last;
    // The last index (5) deliberately differs from the index of the last path (6), so the table
    // tells the two fields apart: round robin counts on from lastIndex, while the last-path policy
    // compares the path with lastPath.
    rig.vol()->lastIndex = 5;
    const struct {
        u32 policy;
        MpDevice* path;
        i64 cost;
    } cases[] = {
        {MP_POLICY_LEAST_REQUESTS, arrival, 7},  {MP_POLICY_LEAST_REQUESTS, other, 0},
        {MP_POLICY_LEAST_BLOCKS, arrival, 7},    {MP_POLICY_LEAST_BLOCKS, other, 0},
        {MP_POLICY_ROUND_ROBIN, last, 0},        {MP_POLICY_ROUND_ROBIN, other, 62},
        {MP_POLICY_ARRIVAL_FIRST, arrival, 0},   {MP_POLICY_ARRIVAL_FIRST, other, 5},
        {MP_POLICY_LAST_PATH_FIRST, last, 0},    {MP_POLICY_LAST_PATH_FIRST, arrival, 1},
        {MP_POLICY_LAST_PATH_FIRST, other, 6},   {MP_POLICY_ARRIVAL_ONLY, arrival, 0},
        {MP_POLICY_ARRIVAL_ONLY, other, 5},      {MP_POLICY_ACTIVE_PAIR, other, 5},
        {MP_POLICY_8, arrival, 0},               {MP_POLICY_8, last, 7},
        {9, other, 5},                           {0xFFFFFFFF, other, 5},  // outside the table: policy 4
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MpPathCost(c.policy, c.path, rig.r()), c.cost) << "policy " << c.policy << " index " << c.path->index;
    }
}

// The path just used is not excluded, only put at the end of the circle: after 5, index 6 costs 0
// and index 5 itself costs 63. A volume with a single path thus still gets it again.
TEST(MpPathCost, RoundRobinGoesOnFromTheLastIndex) {
    MpChoiceRig rig;
    rig.vol()->lastIndex = 5;
    EXPECT_EQ(MpPathCost(MP_POLICY_ROUND_ROBIN, rig.Path(6), rig.r()), 0);
    EXPECT_EQ(MpPathCost(MP_POLICY_ROUND_ROBIN, rig.Path(5), rig.r()), 63);
}

// Standby adds 0x20000000 and deferral 0x40000000, so at equal load a standby path is taken before
// a deferred one. The limit applies after each step: 0x30000000 becomes 0x50000000 with standby,
// and deferral would make it 0x90000000, past 0x7FFFFFFF.
TEST(MpPathCost, PenaltiesAddAndCapAtTheLargestCost) {
    MpChoiceRig rig;
    MpBus* bus = rig.Bus(1, 0);
    MpDevice* path = rig.Path(0, bus);
    const struct {
        u32 standby;
        u32 deferred;
        u32 outstanding;
        i64 cost;
    } cases[] = {
        {0, 0, 5, 5},
        {1, 0, 5, 0x20000005},
        {0, 1, 5, 0x40000005},
        {1, 1, 0, 0x60000000},
        {0, 1, 0x3FFFFFFF, 0x7FFFFFFF},           // just fits
        {0, 1, 0x40000000, 0x7FFFFFFF},           // overflows: capped
        {1, 1, 0x30000000, 0x7FFFFFFF},           // fits after standby, not after deferral
        {1, 0, 0xFFFFFFFF, 0x7FFFFFFF},           // already at the cap
    };
    for (const auto& c : cases) {
        path->standby = c.standby;
        path->deferred = c.deferred;
        bus->outstanding = c.outstanding;
        EXPECT_EQ(MpPathCost(MP_POLICY_LEAST_REQUESTS, path, rig.r()), c.cost)
            << "standby " << c.standby << " deferred " << c.deferred << " outstanding " << c.outstanding;
    }
}

TEST(MpCostPolicy, ANonReadWriteRequestIsCostedArrivalFirst) {
    MpChoiceRig rig;
    rig.vol()->mode.policy = MP_POLICY_ROUND_ROBIN;
    EXPECT_EQ(MpCostPolicy(rig.r(), 1), MP_POLICY_ROUND_ROBIN);
    EXPECT_EQ(MpCostPolicy(rig.r(), 0), MP_POLICY_ARRIVAL_FIRST);
    u8 cdb[16] = {0x2A};  // a WRITE(10) carried by a pass-through request
    rig.r()->cdb = cdb;
    EXPECT_EQ(MpCostPolicy(rig.r(), 0), MP_POLICY_ROUND_ROBIN);
    // With WRITE BUFFER (0x3B) in the CDB the request no longer counts as a write, so the next
    // change of result, with the same CDB, is due to the chain tag alone.
    cdb[0] = 0x3B;
    EXPECT_EQ(MpCostPolicy(rig.r(), 0), MP_POLICY_ARRIVAL_FIRST);
    MpChainTag tag{};
    rig.r()->tag = &tag;  // a chain keeps the volume's policy
    EXPECT_EQ(MpCostPolicy(rig.r(), 0), MP_POLICY_ROUND_ROBIN);
}

// ---- Eligibility ---------------------------------------------------------------------------
TEST(MpPathUsable, FollowsTheEligibilityRules) {
    MpChoiceRig rig;
    MpDevice* first = rig.Path(1);  // becomes the second in list order
    MpDevice* head = rig.Path(0);
    MpTirp* r = rig.r();
    r->arrival = first;
    EXPECT_TRUE(MpPathUsable(head, r));

    head->closing = 1;
    EXPECT_FALSE(MpPathUsable(head, r)) << "closing";
    head->closing = 0;
    TorvDev* native = head->native;
    head->native = nullptr;
    EXPECT_FALSE(MpPathUsable(head, r)) << "no native device";
    head->native = native;

    r->localOnly = 1;
    EXPECT_FALSE(MpPathUsable(head, r)) << "a local-only request never goes to a live path";
    head->dead = 1;
    EXPECT_FALSE(MpPathUsable(head, r)) << "dead without deadOk";
    r->deadOk = 1;
    EXPECT_TRUE(MpPathUsable(head, r)) << "dead with deadOk";
    head->dead = 0;
    r->localOnly = r->deadOk = 0;

    // The tried mask has 64 bits, one for each index, so a path without an index of its own could
    // not be marked as tried and is not used at all.
    head->index = MP_NO_PATH_INDEX;
    EXPECT_FALSE(MpPathUsable(head, r)) << "beyond the 64th path";
    head->index = 0;
    head->active = 0;
    EXPECT_FALSE(MpPathUsable(head, r)) << "outside the active pair";
    head->active = 1;
}

TEST(MpPathUsable, ArrivalPathOnlyKeepsTheRequestOnItsArrivalPath) {
    MpChoiceRig rig;
    MpDevice* second = rig.Path(1);
    MpDevice* head = rig.Path(0);
    MpDevice volumeDevice{};
    rig.vol()->volumeDevice = &volumeDevice;
    rig.vol()->mode.policy = MP_POLICY_ARRIVAL_ONLY;
    MpTirp* r = rig.r();
    // The rule binds the path to the request's arrival, not to its place in the list: the head is
    // refused and the second path accepted.
    r->arrival = second;
    EXPECT_FALSE(MpPathUsable(head, r));
    EXPECT_TRUE(MpPathUsable(second, r));
    r->everyPath = 1;
    EXPECT_TRUE(MpPathUsable(head, r)) << "an every-path request is not bound";
    r->everyPath = 0;
    // The volume device is not in the path list, so comparing with the arrival alone would leave
    // the request without a path. The head of the list stands in for it.
    r->arrival = &volumeDevice;
    EXPECT_TRUE(MpPathUsable(head, r)) << "from the volume device: the first path of the list";
    EXPECT_FALSE(MpPathUsable(second, r));
}

TEST(MpPathUsable, AChainContinuationGoesOnlyToItsPinnedPath) {
    MpChoiceRig rig;
    MpDevice* pinned = rig.Path(1);
    MpDevice* other = rig.Path(0);
    MpChainTag tag{};
    tag.pinned = pinned;
    u8 cdb[16] = {0x3B, 0x01, 0x00, 0, 0x12, 0x34};  // byte 2 AND 0x13 is not 0x11: continuation
    MpTirp* r = rig.r();
    r->tag = &tag;
    r->cdb = cdb;
    EXPECT_TRUE(MpPathUsable(pinned, r));
    EXPECT_FALSE(MpPathUsable(other, r));
    // Now 0x11 AND 0x13 gives 0x11. The tag still names the pinned path, but the pin does not bind
    // the start of a chain.
    cdb[2] = 0x11;  // a chain start may take any path
    EXPECT_TRUE(MpPathUsable(other, r));
}

// ---- Choosing ------------------------------------------------------------------------------
// Reads and writes (isRw 1) and other commands (isRw 0), as the base classifies them.
const int kRw = 1;
const int kNotRw = 0;

// The list runs 2, 1, 0. Paths 2 and 0 both cost 0, and the later one must be strictly cheaper to
// replace the earlier, so 2 stays. Raising the shared idle bus to 4 makes both dearer than the 3
// of the busy bus.
TEST(MpSelectPath, TheCheapestPathWinsAndEqualCostsKeepTheListHead) {
    MpChoiceRig rig;
    rig.vol()->mode.policy = MP_POLICY_LEAST_REQUESTS;
    MpBus* busy = rig.Bus(1, 0);
    MpBus* idle = rig.Bus(2, 1);
    busy->outstanding = 3;
    rig.Path(0, idle);
    MpDevice* onBusy = rig.Path(1, busy);
    MpDevice* newest = rig.Path(2, idle);
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), newest) << "two idle paths: the one added last";
    EXPECT_EQ(rig.r()->path, newest);
    idle->outstanding = 4;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), onBusy);
}

TEST(MpSelectPath, ABusyBusNeverLooksCheapestUnderTheAdaptivePolicy) {
    MpChoiceRig rig;
    MpBus* busy = rig.Bus(1, 0);
    MpBus* light = rig.Bus(2, 1);
    // 32 x 0x05000000 is 0xA0000000, negative if read as a signed 32-bit number, against 32000 for
    // the blocks of the light bus. The busy path is also the list head, so it would win even a
    // tie.
    busy->writeBlocks = 0x05000000;  // 32 x blocks passes 2^31
    light->writeBlocks = 1000;
    MpDevice* onLight = rig.Path(1, light);
    rig.Path(0, busy);
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), onLight);
}

// The indexes lie on both sides of bit 32, so a mask or shift of only 32 bits would leave out the
// wrong path. With 31 as the arrival path the costs are 0 for it, 33 for index 32 and 64 for index
// 63, which gives the order in which they are used up.
TEST(MpSelectPath, TriedPathsAreLeftOutByTheirIndexAlone) {
    MpChoiceRig rig;
    rig.vol()->mode.policy = MP_POLICY_ARRIVAL_FIRST;
    MpDevice* p32 = rig.Path(32);
    MpDevice* p31 = rig.Path(31);
    MpDevice* p63 = rig.Path(63);
    rig.r()->arrival = p31;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), p31);
    rig.r()->tried = 1ull << 31;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), p32);
    rig.r()->tried |= 1ull << 32;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), p63);
    rig.r()->tried |= 1ull << 63;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), nullptr);
    // A failed choice also clears the path in the request; otherwise it would keep the path chosen
    // by the call before.
    EXPECT_EQ(rig.r()->path, nullptr);
}

TEST(MpSelectPath, AnInquiryOnAnAdaptiveVolumeGoesToItsArrivalPath) {
    MpChoiceRig rig;
    MpDevice* arrival = rig.Path(1);
    rig.Path(0);
    rig.vol()->lastIndex = 1;  // the adaptive cost prefers index 0 (-63 against 0)
    // The inquiry is costed arrival first instead: 0 for the arrival path and 1 for index 0, so
    // the same two paths rank the other way round.
    rig.r()->arrival = arrival;
    EXPECT_EQ(MpSelectPath(rig.r(), kNotRw), arrival);
    EXPECT_NE(MpSelectPath(rig.r(), kRw), arrival) << "a read takes the volume's own policy";
}

// The path itself stays usable throughout. The refusal comes from the volume's state and hits
// reads and writes only, so commands such as TEST UNIT READY can still reach the device.
TEST(MpSelectPath, AVolumeNotReadyGetsNoPathForDataButStillForOtherCommands) {
    MpChoiceRig rig;
    MpDevice* path = rig.Path(0);
    rig.r()->arrival = path;
    rig.vol()->notReady = 1;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), nullptr) << "a read";
    EXPECT_EQ(MpSelectPath(rig.r(), kNotRw), path) << "TEST UNIT READY";
    rig.vol()->notReady = 0;
    rig.vol()->dead = 1;
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), nullptr) << "a dead volume takes no data either";
    EXPECT_EQ(MpSelectPath(rig.r(), kNotRw), path);
}

// The choice as a plain loop over the paths: the first usable, untried path of the lowest cost
// under MpPathCost, which reads every bus counter.
MpDevice* CheapestByEveryCost(MpTirp* r, u32 policy) {
    MpDevice* best = nullptr;
    i64 bestCost = 0;
    for (MpDevice* path = r->vol->paths; path != nullptr; path = path->volNext) {
        // The usable check must come first: it turns away a path beyond the 64th, whose index is
        // too large for the shift that follows.
        if (!MpPathUsable(path, r) || (r->tried & (1ull << path->index)) != 0) {
            continue;
        }
        i64 cost = MpPathCost(policy, path, r);
        // The null check lets the first candidate in at whatever cost, even MP_COST_MAX, so a lone
        // saturated path is still chosen. The strict comparison keeps the earlier path on equal
        // costs.
        if (best == nullptr || cost < bestCost) {
            best = path;
            bestCost = cost;
        }
    }
    return best;
}

// Seeded states of six paths on four buses (one path without a bus, one sometimes beyond the
// 64th): loads small and past the 32-bit range, standby and deferred paths, dead and inactive ones, tried indexes, and the
// arrival and last paths anywhere in the list.
TEST(MpSelectPath, EveryPolicyChoosesAsThePlainLoopOverEveryCost) {
    const u32 policies[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF};
    const i32 stickies[] = {-1, 0, 3};
    // The fixed seed makes each run produce the same states, so a round number in a failure
    // message can be reproduced. The shift drops the low bits, which repeat after short periods in
    // a generator of this kind.
    u32 seed = 12345;
    auto next = [&seed](u32 range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    // About one load in four lies between 0x10000000 and 0x1FFFFFFF, where the weighted sums pass
    // 2^31. The others are 0 to 7, small enough for equal costs to turn up.
    auto load = [&next]() { return next(4) == 0 ? 0x10000000u + next(1u << 28) : next(8); };
    for (int round = 0; round < 300; round++) {
        MpChoiceRig rig;
        MpExt.mode.stickyCoefficient = stickies[round % 3];
        MpBus* buses[4];
        for (u32 b = 0; b < 4; b++) {
            buses[b] = rig.Bus(b % 2, b + (b == 3 ? MP_MAX_BUSPORTS : 0));  // bus 3 shares slot 0
            buses[b]->outstanding = load();
            buses[b]->readBlocks = load();
            buses[b]->writeBlocks = load();
            buses[b]->pendingWeight = load();
        }
        for (u32 slot = 0; slot < 3; slot++) {
            rig.vol()->busPending[slot] = static_cast<i32>(next(6));
        }
        std::vector<MpDevice*> paths;
        for (u32 i = 0; i < 6; i++) {
            // Each path draws from its own ten numbers, 0 to 9 for the first and 50 to 59 for the
            // sixth, so no two share an index and all of these fit the 64-bit mask.
            u32 index = i == 2 && next(8) == 0 ? MP_NO_PATH_INDEX : i * 10 + next(10);
            MpDevice* path = rig.Path(index, i == 5 ? nullptr : buses[next(4)]);
            path->standby = next(4) == 0;
            path->deferred = next(4) == 0;
            path->dead = next(6) == 0;
            path->active = next(8) != 0;
            paths.push_back(path);
        }
        MpTirp* r = rig.r();
        r->arrival = paths[next(6)];
        rig.vol()->lastPath = next(3) == 0 ? nullptr : paths[next(6)];
        // The last index is drawn apart from the last path, so the two may disagree, and it may
        // name an index that no path has.
        rig.vol()->lastIndex = next(3) == 0 ? next(64) : paths[next(6)]->index;
        // The remainder is taken before the shift, which keeps the shift in range when the drawn
        // path has no index of its own.
        r->tried = next(2) == 0 ? 0 : 1ull << paths[next(6)]->index % MP_MAX_PATHS;
        r->deadOk = next(3) == 0;
        for (u32 policy : policies) {
            rig.vol()->mode.policy = policy;
            // The plain loop calls the same MpPathUsable and MpPathCost, so this compares only the
            // choosing: which paths are visited, how ties fall and whether saved work changes the
            // result. The rules and costs themselves are checked by the tables above.
            EXPECT_EQ(MpSelectPath(r, kRw), CheapestByEveryCost(r, policy)) << "round " << round << " policy " << policy;
            // The request has neither CDB nor chain tag, so as a non-read it is costed arrival
            // first under every policy. Eligibility still follows the volume's policy in both
            // functions.
            EXPECT_EQ(MpSelectPath(r, kNotRw), CheapestByEveryCost(r, MP_POLICY_ARRIVAL_FIRST))
                << "round " << round << " policy " << policy << ", not a read or write";
        }
    }
}

// ---- Policy 7 ------------------------------------------------------------------------------
struct PairCase {
    // Also the name of the generated test, so it may hold only letters and digits.
    const char* what;
    i32 rememberedBus;  // before the call
    // Paths in list order (head first): host bus, director, port byte.
    std::vector<std::array<u32, 3>> paths;
    std::vector<int> active;  // expected active flags in list order
    // The bus remembered after the call; -1 stands for none.
    i32 busAfter;
};

// GoogleTest finds this by its name and signature and prints the case's name in messages instead
// of the raw bytes of the structure.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.what; }

class MpBasicFailoverTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(MpBasicFailoverTest, ChoosesTheActivePair) {
    const PairCase& c = GetParam();
    MpChoiceRig rig;
    std::vector<MpDevice*> list;
    // Paths are created from the last to the first, because each one goes to the head; the
    // finished list then has the order of the table. Every path gets a bus record of its own, so
    // paths on the same host bus have only the bus number in common.
    for (size_t i = c.paths.size(); i-- > 0;) {
        MpDevice* path = rig.Path(static_cast<u32>(i), rig.Bus(c.paths[i][0], static_cast<u32>(i)));
        path->director = static_cast<u8>(c.paths[i][1]);
        path->portByte = static_cast<u8>(c.paths[i][2]);
        // All paths start active, so an expected 0 shows that the call cleared the flag.
        path->active = 1;
        list.insert(list.begin(), path);
    }
    MpExt.basicFailoverBus = c.rememberedBus;
    MpSetBasicFailoverPaths(rig.vol());
    std::vector<int> active;
    for (MpDevice* path = rig.vol()->paths; path != nullptr; path = path->volNext) {
        active.push_back(static_cast<int>(path->active));
    }
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(MpExt.basicFailoverBus, c.busAfter);
}

// With no bus remembered, the head of the list is taken and its bus is kept. Its partner is the
// path that differs in both director and port, else in director, else in port: in the second case
// the third path wins over the second, although it comes later. With bus 2 remembered, the paths
// on bus 1 are passed over. If the remembered bus has no path, none is active and the bus stays
// remembered.
INSTANTIATE_TEST_SUITE_P(
    MpPairs, MpBasicFailoverTest,
    ::testing::Values(
        PairCase{"OtherDirectorAndPortFirst", -1, {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {1, 2, 2}}, {1, 0, 0, 1}, 1},
        PairCase{"ThenOtherDirector", -1, {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}}, {1, 0, 1}, 1},
        PairCase{"ThenOtherPort", -1, {{1, 1, 1}, {1, 1, 1}, {1, 1, 2}}, {1, 0, 1}, 1},
        PairCase{"AloneWhenNothingDiffers", -1, {{1, 1, 1}, {1, 1, 1}}, {1, 0}, 1},
        PairCase{"OnlyOnTheRememberedBus", 2, {{1, 1, 1}, {2, 1, 1}, {1, 2, 2}, {2, 2, 2}}, {0, 1, 0, 1}, 2},
        PairCase{"NoPathOnTheRememberedBus", 5, {{1, 1, 1}, {2, 2, 2}}, {0, 0}, 5}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.what); });

TEST(MpSetAllPathsActive, ActivatesEveryPathAndForgetsTheBus) {
    MpChoiceRig rig;
    MpDevice* a = rig.Path(0, rig.Bus(1, 0));
    MpDevice* b = rig.Path(1, rig.Bus(2, 1));
    a->active = b->active = 0;
    MpExt.basicFailoverBus = 2;
    MpSetAllPathsActive(rig.vol());
    EXPECT_TRUE(a->active && b->active);
    // With -1 the next choice of a pair is free to take the bus of the first path again.
    EXPECT_EQ(MpExt.basicFailoverBus, -1);
}

TEST(MpSelectPath, PolicySevenSendsOnlyToTheActivePair) {
    MpChoiceRig rig;
    rig.vol()->mode.policy = MP_POLICY_ACTIVE_PAIR;
    MpDevice* b = rig.Path(1, rig.Bus(2, 1));
    MpDevice* a = rig.Path(0, rig.Bus(1, 0));
    rig.r()->arrival = b;
    MpExt.basicFailoverBus = 1;
    MpSetBasicFailoverPaths(rig.vol());
    // The arrival path would be preferred by cost, but the pair was chosen on bus 1, so it is
    // inactive and not eligible.
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), a) << "the arrival path is on another bus";
    MpExt.basicFailoverBus = 7;
    MpSetBasicFailoverPaths(rig.vol());
    // There is no falling back to an inactive path: with no path on bus 7 the request gets none.
    EXPECT_EQ(MpSelectPath(rig.r(), kRw), nullptr);
}

// The choice tells a read or write apart as the base does, from the host request's class that
// MpStart had the classification hook find.
class MpChoosePathTest : public MpBaseTest {
protected:
    // Completes every command at once with good status and leaves the data buffer untouched, which
    // is enough for attaching the device.
    static void Answer(void*, const u8*, u32, void*, u32, u32, TorvTargetResult* result) {
        result->CmdStatus = TORV_CMD_COMPLETED;
        result->ScsiStatus = 0;
    }
    void SetUp() override {
        MpBaseTest::SetUp();
        // The extensions come up before the device is attached, and the wait lets the work begun
        // by the attach finish before a test uses the device.
        TorvBaseInitExtensions();
        native_ = TorvBaseAttachNative(1, 2, 3, &ops_, nullptr, nullptr);
        TorvBaseWaitIdle();
        ASSERT_NE(native_, nullptr);
    }
    void TearDown() override {
        // The device goes first and its removal is waited for, because the base class then shuts
        // down the extensions and the base beneath it.
        TorvBaseRemoveNative(native_);
        TorvBaseWaitIdle();
        MpBaseTest::TearDown();
    }
    // Attaching takes the address of this table, so it is a member that lives as long as the
    // fixture and not a local of SetUp.
    TorvTargetOps ops_{Answer};
    TorvDev* native_ = nullptr;
};

TEST_F(MpChoosePathTest, AReadToAVolumeNotReadyGetsNoPathButAnInquiryDoes) {
    MpChoiceRig rig;
    MpDevice* path = rig.Path(0);
    rig.r()->arrival = path;
    rig.vol()->notReady = 1;

    TorvSCSIRequest inquiry{};
    inquiry.CdbLength = 6;
    inquiry.Cdb[0] = 0x12;
    Tirp* request = TorvCreateSCSITirp(native_, &inquiry);
    ASSERT_NE(request, nullptr);
    rig.Classify(request);
    EXPECT_EQ(MpChoosePath(rig.r()), path);
    TorvDestroySCSITirp(request);

    u8 block[512];
    request = TorvCreateRwTirp(native_, 0, block, sizeof block, 1, 1, 1);
    ASSERT_NE(request, nullptr);
    // Classifying again replaces the destroyed inquiry in the rig's request. Volume and path are
    // unchanged, so the other answer comes from the request's class alone.
    rig.Classify(request);
    EXPECT_EQ(MpChoosePath(rig.r()), nullptr);
    TorvDestroyRwTirp(request);
}

}  // namespace
