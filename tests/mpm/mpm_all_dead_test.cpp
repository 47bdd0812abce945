// The all-paths-dead decision: under Basic Failover, the set's paths dead while paths left out
// still answer marks the set dead once and not the volume; with no live path at all the volume
// is all-paths-dead, and the other volumes whose paths can no longer serve them are looked at
// too, and turn dead.
#include "mp_events.h"
#include "mp_iocmd.h"
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmAllDeadTest : public MpmMachineTest {
protected:
    static std::vector<std::string> EventVolumes(u32 messageId) {
        std::vector<std::string> names;
        for (const std::vector<std::string>& strings : Events(messageId)) names.push_back(strings.back());
        return names;
    }
    static void SetLink(MpDevice* path, bool up) {
        ASSERT_EQ(TorvMachineSetLink(TorvDevToTorvUserDev(path->native)->Name, up ? 1 : 0), 0);
    }
    static NTSTATUS Write(u32 lun) {
        MpmRequest write;
        write.Block(false, 70, std::vector<u8>(kMpmBlock, 9)).SubmitAsync(VolumeDevice(lun));
        AdvanceUntil(write, 200 * kMpmSecond);
        EXPECT_EQ(write.Completions(), 1u);
        return write.Status();
    }
};

TEST_F(MpmAllDeadTest, BasicFailoverSetDeadWhileLeftOutPathsAnswerIsSaidOnceAndLeavesTheVolume) {
    MpVol* vol = Vol(0);
    TorvGetLock(&vol->MpVolLock);
    vol->policy = MP_POLICY_ACTIVE_PAIR;
    MpSetBasicFailoverPaths(vol);
    TorvPutLock(&vol->MpVolLock);
    u32 inSet = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->groupMember != -1) {
            SetLink(path, false);
            inSet++;
        }
    }
    ASSERT_EQ(inSet, 2u);
    EXPECT_FALSE(NT_SUCCESS(Write(0))) << "the paths left out carry no I/O";
    EXPECT_EQ(TraceCount("All paths selected for BasicFailover to " + std::string(vol->name) + " are dead."), 1u);
    EXPECT_EQ(EventVolumes(MP_MSG_ALL_PATHS_DEAD), std::vector<std::string>{vol->name});
    EXPECT_EQ(vol->basicFailoverAllDead, 1);
    EXPECT_EQ(vol->allDeadLogged, 0) << "live paths remain";
    EXPECT_EQ(vol->dead, 0);
    EXPECT_FALSE(NT_SUCCESS(Write(0)));
    EXPECT_EQ(EventVolumes(MP_MSG_ALL_PATHS_DEAD).size(), 1u) << "said once";
}

TEST_F(MpmAllDeadTest, AVolumeFoundAllPathsDeadHasTheOtherVolumesLookedAt) {
    SetSpLinks(kSpA, false);
    SetSpLinks(kSpB, false);
    TorvClockAdvance(70 * kMpmSecond);  // every path tested dead by the periodic callout
    EXPECT_TRUE(EventVolumes(MP_MSG_ALL_PATHS_DEAD).empty()) << "tests alone decide nothing";
    EXPECT_FALSE(NT_SUCCESS(Write(0)));
    TorvBaseWaitIdle();
    std::vector<std::string> allDead = EventVolumes(MP_MSG_ALL_PATHS_DEAD);
    std::sort(allDead.begin(), allDead.end());
    EXPECT_EQ(allDead, (std::vector<std::string>{Vol(0)->name, Vol(1)->name}));
    std::vector<std::string> dead = EventVolumes(MP_MSG_VOL_DEAD);
    EXPECT_NE(std::find(dead.begin(), dead.end(), std::string(Vol(1)->name)), dead.end())
        << "the volume without I/O is dead too";
    EXPECT_EQ(Vol(1)->dead, 1);
}

}  // namespace
