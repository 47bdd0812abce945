// Proactive action on Mpap's machine: a path that revives defers the dead paths on its bus; a
// path found dead by a test that read its report kills its bus and, with proactive death on, the
// live paths on it; a LUN no longer presented takes every live path of its volume with it.
#include "mp_events.h"
#include "mpap_machine.h"
#include "mpm_log.h"

namespace {

using namespace mpap;

class MpapProactiveTest : public MpapMachineTest {
protected:
    void SetUp() override { Boot(); }

    static void SetDead(MpDevice* path, int dead) {
        TorvGetLock(&path->vol->MpVolLock);
        MpSetPathDead(path, dead);
        TorvPutLock(&path->vol->MpVolLock);
    }
    static int Dead(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        int dead = path->dead;
        TorvPutLock(&path->vol->MpVolLock);
        return dead;
    }
    static int Deferred(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        int deferred = path->deferred;
        TorvPutLock(&path->vol->MpVolLock);
        return deferred;
    }
    static void Test(MpDevice* path) {
        MpVol* vol = path->vol;
        MpRWSemaTakeReader(vol->gate);
        EXPECT_EQ(MpmTestPath(path, vol, 0, nullptr), 0);
        MpRWSemaReleaseReader(vol->gate);
    }
    struct ProactiveDeath {
        u32 saved = MpExt.proactiveDeathOff;
        explicit ProactiveDeath(u32 off) { MpExt.proactiveDeathOff = off; }
        ~ProactiveDeath() { MpExt.proactiveDeathOff = saved; }
    };
};

// The path of LUN 0 through bus 0 and port A-0 revives: the dead path of LUN 1 on that bus is
// deferred, the dead one on the other host bus is not.
TEST_F(MpapProactiveTest, ARevivedPathDefersTheDeadPathsOnItsBus) {
    MpDevice* tested = PathOf("bus0:hsg0:A-0:lun0");
    MpDevice* sameBus = PathOf("bus0:hsg0:A-0:lun1");
    MpDevice* otherBus = PathOf("bus1:hsg0:A-0:lun1");
    for (MpDevice* path : {tested, sameBus, otherBus}) SetDead(path, 1);
    Test(tested);
    EXPECT_EQ(Dead(tested), 0);
    EXPECT_EQ(Deferred(sameBus), 1);
    EXPECT_EQ(Deferred(otherBus), 0);
    EXPECT_EQ(tested->bus->killed, 0);
}

// A path that a test found dead: its bus is killed once with the array's vendor text and serial
// and the port, and the live path of the other LUN on that bus dies too; nothing when the test
// read no report or proactive death is off.
TEST_F(MpapProactiveTest, APathFoundDeadKillsItsBusAndTheLivePathsOnIt) {
    struct Case {
        const char* name;
        u8 lunState;
        u32 proactiveOff;
        bool acts;
    } cases[] = {
        {"report read", MPAP_LUN_OWNED_HERE, 0, true},
        {"no report", MPAP_LUN_NOT_PRESENTED, 0, false},
        {"proactive death off", MPAP_LUN_OWNED_HERE, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProactiveDeath setting(c.proactiveOff);
        TorvLogClear();
        MpDevice* path = PathOf("bus0:hsg0:A-0:lun0");
        MpDevice* sibling = PathOf("bus0:hsg0:A-0:lun1");
        MpDevice* elsewhere = PathOf("bus0:hsg0:A-1:lun1");
        SetDead(path, 1);
        MpTestResult result{};
        result.lunPathReport.lun_state = c.lunState;
        MpForkAfterTest(path, path->vol, 0, &result);
        EXPECT_EQ(path->bus->killed, c.acts ? 1 : 0);
        EXPECT_EQ(Dead(sibling), c.acts ? 1 : 0);
        EXPECT_EQ(Dead(elsewhere), 0);
        std::vector<std::vector<std::string>> kills = Events(MP_MSG_KILL_BUS);
        ASSERT_EQ(kills.size(), c.acts ? 1u : 0u);
        if (c.acts) {
            char port[8];
            std::snprintf(port, sizeof port, "A%d", path->bus->key.port);
            EXPECT_EQ(kills[0], (std::vector<std::string>{std::to_string(path->bus->busNumber),
                                                          std::string("DEC ") + reinterpret_cast<char*>(path->array->serial),
                                                          port}));
            MpForkAfterTest(path, path->vol, 0, &result);
            EXPECT_EQ(Events(MP_MSG_KILL_BUS).size(), 1u) << "a killed bus is killed once";
        }
        // Back to live paths and a live bus for the next case.
        for (MpDevice* p : {path, sibling}) Test(p);
        ASSERT_EQ(path->bus->killed, 0);
    }
}

// A LUN no longer presented: every live path of the volume is marked dead proactively, and
// none with proactive death off.
TEST_F(MpapProactiveTest, AnUnpresentedLunTakesEveryLivePathWithProactiveDeathOn) {
    MpVol* vol = Vol("hsv0", 1);
    u32 paths = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) paths++;
    for (u32 off : {1u, 0u}) {
        SCOPED_TRACE(off);
        ProactiveDeath setting(off);
        TorvLogClear();
        TorvGetLock(&vol->MpVolLock);
        MpapKillPathsProactively(vol);
        u32 dead = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) dead += path->dead;
        TorvPutLock(&vol->MpVolLock);
        EXPECT_EQ(dead, off ? 0u : paths);
        // The proactive message names the volume; the plain one the array.
        size_t marked = 0;
        for (const std::vector<std::string>& entry : Events(MP_MSG_PATH_DEAD)) {
            marked += entry.size() == 2 && entry[1] == vol->name;
        }
        EXPECT_EQ(marked, off ? 0u : paths);
    }
}

}  // namespace
