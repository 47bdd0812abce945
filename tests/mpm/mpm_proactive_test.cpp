// Proactive action after Mpm's path test: a path that a test finds dead kills its bus once and,
// with proactive death on, the live paths on that bus; a path that revives clears its bus and
// defers the dead paths on it, whatever the proactive-death setting.
#include <cstdio>

#include "mp_events.h"
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmProactiveTest : public MpmMachineTest {
protected:
    static void Test(MpDevice* path) {
        MpRWSemaTakeReader(path->vol->gate);
        EXPECT_EQ(MpmTestPath(path, path->vol, 1, nullptr), 0);
        MpRWSemaReleaseReader(path->vol->gate);
    }
    struct ProactiveDeath {
        u32 saved = MpExt.proactiveDeathOff;
        explicit ProactiveDeath(u32 off) { MpExt.proactiveDeathOff = off; }
        ~ProactiveDeath() { MpExt.proactiveDeathOff = saved; }
    };
};

TEST_F(MpmProactiveTest, APathFoundDeadKillsItsBusAndARevivedOneDefersTheDeadOnIt) {
    struct Case {
        const char* name;
        u32 proactiveOff;
        bool kills;
    } cases[] = {
        {"proactive death on", 0, true},
        {"proactive death off (the default)", 1, false},
    };
    EXPECT_EQ(MpExt.proactiveDeathOff, 1u) << "off unless the registry turns it on";
    const size_t tested = PathIndex(0, kSpA, 0, 0);
    MpDevice* path = PathOf(tested);
    MpDevice* sibling = PathOf(PathIndex(0, kSpA, 0, 1));    // the same bus: host bus 0, SP A port 0
    MpDevice* elsewhere = PathOf(PathIndex(0, kSpA, 1, 1));  // SP A port 1
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProactiveDeath setting(c.proactiveOff);
        TorvLogClear();
        SetPathLink(tested, false);
        Test(path);
        ASSERT_EQ(Dead(path), 1);
        EXPECT_EQ(path->bus->killed, c.kills ? 1 : 0);
        EXPECT_EQ(Dead(sibling), c.kills ? 1 : 0);
        EXPECT_EQ(Dead(elsewhere), 0);
        std::vector<std::vector<std::string>> kills = Events(MP_MSG_KILL_BUS);
        ASSERT_EQ(kills.size(), c.kills ? 1u : 0u);
        if (c.kills) {
            char array[64];
            std::snprintf(array, sizeof array, "Meridane %16.16s", reinterpret_cast<const char*>(path->array->serial));
            EXPECT_EQ(kills[0], (std::vector<std::string>{std::to_string(path->bus->busNumber), array, "A0"}));
            Test(path);
            EXPECT_EQ(Events(MP_MSG_KILL_BUS).size(), 1u) << "a killed bus is killed once";
        }

        // The path answers again: its bus lives, and the dead path beside it is tried soon.
        SetDead(sibling);
        SetPathLink(tested, true);
        Test(path);
        ASSERT_EQ(Dead(path), 0);
        EXPECT_EQ(path->bus->killed, 0);
        EXPECT_EQ(Deferred(sibling), 1);
        EXPECT_EQ(Deferred(elsewhere), 0);
        Test(sibling);
        ASSERT_EQ(Dead(sibling), 0);
    }
}

}  // namespace
