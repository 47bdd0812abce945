// Completion and the test daemon on the machine: a failure that is the request's own fails it
// without touching the path, an unbound LUN fails at once and serves again once bound, and an
// upgrading SP is waited out (or its LUNs moved to the peer).
#include <thread>

#include "mp_events.h"
#include "mpm_array_state.h"
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmCompleteTest : public MpmMachineTest {
protected:
    static void SetUnbound(u32 lun, bool unbound) {
        SimMeridaneState state = MeridaneState();
        state.UnboundMask = unbound ? state.UnboundMask | (1u << lun) : state.UnboundMask & ~(1u << lun);
        ASSERT_EQ(SimSetFamilyState(Net(), 0, &state, sizeof state), 0);
    }
    static void SetUpgrade(u32 sp, bool upgrading) { SetMeridaneUpgrade(sp, upgrading); }
    static std::pair<int, int> DeadDeferred(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        std::pair<int, int> state{path->dead, path->deferred};
        TorvPutLock(&path->vol->MpVolLock);
        return state;
    }
    static u32 OwnerPathsTouched() {
        u32 touched = 0;
        for (u32 bus = 0; bus < 2; bus++) {
            for (u32 port = 0; port < 2; port++) {
                std::pair<int, int> state = DeadDeferred(PathOf(PathIndex(bus, kSpA, port, 0)));
                touched += state.first + state.second;
            }
        }
        return touched;
    }
};

// A snapshot deactivated or a clone synchronizing: the request fails after one attempt and the
// path stays as it was.
TEST_F(MpmCompleteTest, ANotPathErrorFailsTheRequestWithoutTouchingThePath) {
    FaultSp(kSpA, 0, 0x2A, SIM_FAULT_CHECK_CONDITION, 0x05, 0x25, 0x01);
    u32 before = ArrivedOn(kSpA, 0) + ArrivedOn(kSpB, 0);
    MpmRequest write;
    EXPECT_FALSE(NT_SUCCESS(write.Block(false, 10, std::vector<u8>(kMpmBlock, 5)).SubmitSync(VolumeDevice(0))));
    EXPECT_EQ(ArrivedOn(kSpA, 0) + ArrivedOn(kSpB, 0) - before, 1u) << "sent once, on one path";
    EXPECT_EQ(OwnerPathsTouched(), 0u);
    EXPECT_EQ(SimOwner(0), kSpA);

    // The same sense with another qualifier is the path's: the request is retried elsewhere.
    SimClearFaults(Net());
    FaultSp(kSpA, 0, 0x2A, SIM_FAULT_CHECK_CONDITION, 0x05, 0x25, 0x00);
    MpmRequest other;
    other.Block(false, 10, std::vector<u8>(kMpmBlock, 5)).SubmitAsync(VolumeDevice(0));
    AdvanceUntil(other, 120 * kMpmSecond);
    EXPECT_GT(ArrivedOn(kSpA, 0) + ArrivedOn(kSpB, 0) - before, 2u) << "retried on other paths";
    EXPECT_GT(OwnerPathsTouched(), 0u);
}

TEST_F(MpmCompleteTest, AnUnboundLunFailsAtOnceAndServesAgainOnceBound) {
    SetUnbound(0, true);
    MpmRequest write;
    EXPECT_FALSE(NT_SUCCESS(write.Block(false, 20, std::vector<u8>(kMpmBlock, 6)).SubmitSync(VolumeDevice(0))))
        << "failed without the clock moving";
    std::vector<std::vector<std::string>> unbound = Events(MP_MSG_VOL_UNBOUND);
    ASSERT_EQ(unbound.size(), 1u);
    EXPECT_EQ(unbound[0].back(), Vol(0)->name);
    MpmRequest again;
    EXPECT_FALSE(NT_SUCCESS(again.Block(true, 20).SubmitSync(VolumeDevice(0))));
    EXPECT_EQ(Events(MP_MSG_VOL_UNBOUND).size(), 1u) << "said once";

    SetUnbound(0, false);
    TorvClockAdvance(40 * kMpmSecond);  // the periodic retest of the paths
    MpmRequest bound;
    EXPECT_EQ(bound.Block(false, 20, std::vector<u8>(kMpmBlock, 7)).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
}

// SP A upgrades for 20 s and refuses I/O meanwhile. With SP B reachable its LUNs move there at
// once; without it the request waits, probing, and is sent again when the page clears.
TEST_F(MpmCompleteTest, AnUpgradingSpIsWaitedOutOrLeftForItsPeer) {
    struct Case {
        const char* what;
        bool peerUp;
        bool waits;
        u32 endsOn;
    } cases[] = {
        {"peer up", true, false, kSpB},
        {"peer down", false, true, kSpA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimClearFaults(Net());
        ASSERT_EQ(SimSetLunOwner(Net(), 0, 0, kSpA), 0);
        SetSpLinks(kSpA, true);
        SetSpLinks(kSpB, true);
        TorvClockAdvance(40 * kMpmSecond);  // every path retested alive
        MpmRequest settle;
        ASSERT_EQ(settle.Block(true, 0).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
        ASSERT_EQ(SimOwner(0), kSpA);
        if (!c.peerUp) SetSpLinks(kSpB, false);
        SetUpgrade(kSpA, true);
        FaultSp(kSpA, 0, 0x2A, SIM_FAULT_CHECK_CONDITION, 0x02, 0x04, 0x01);
        MpmRequest write;
        write.Block(false, 30, std::vector<u8>(kMpmBlock, 8)).SubmitAsync(VolumeDevice(0));
        AdvanceUntil(write, 19 * kMpmSecond);
        EXPECT_EQ(write.Completions(), c.waits ? 0u : 1u);
        SetUpgrade(kSpA, false);
        SimClearFaults(Net());
        AdvanceUntil(write, 30 * kMpmSecond);
        EXPECT_TRUE(write.Succeeded());
        EXPECT_EQ(SimOwner(0), c.endsOn);
    }
}

}  // namespace
