// The path and volume control commands of the extension through the control channel: the
// standby flag, the test of a path with the restore of its volume to the default SP, a volume
// declared alive again, and the forward of a removal.
#include <cstring>

#include "mp_events.h"
#include "mpm_channel.h"

namespace {

using namespace mpm;

// Changes paths and volumes through the control commands and reads the result from the extension's
// records, the simulated array's LUN owner and the logged events. The tests first bring about the
// state a command is meant to deal with, by moving the LUN, cutting a link or setting the dead
// flags directly, and then send the command. Refused records are checked as well, in the standby
// test also for leaving the state as it was.
class MpmIocmdPathTest : public MpmChannelTest {
protected:
    static MpResurrectVol Resurrect(u32 lun) {
        MpResurrectVol record{};
        std::memcpy(record.volId.Id, Vol(lun)->volId, MP_VOL_ID_SIZE);
        return record;
    }
    // Both flags change under the volume's lock, so code that takes the lock cannot see one
    // without the other.
    static void SetVolDead(u32 lun, i32 dead, i32 everAlive) {
        TorvGetLock(&Vol(lun)->MpVolLock);
        Vol(lun)->dead = dead;
        Vol(lun)->everAlive = everAlive;
        TorvPutLock(&Vol(lun)->MpVolLock);
    }
};

TEST_F(MpmIocmdPathTest, TheStandbyFlagIsSetOnThePath) {
    const size_t index = PathIndex(0, kSpB, 1, 0);
    MpPathMode mode{};
    mode.userDev = UserDevOf(index);
    mode.standby = 5;
    ASSERT_EQ(Mpm(MP_IOCMD_SET_PATH_MODE, &mode), VYRE_OK);
    EXPECT_EQ(PathOf(index)->standby, 1);
    // The refused record asks for 0 while the path holds 1, so a command that stored the flag
    // before checking the reserved bytes would be caught.
    mode.standby = 0;
    mode.reserved12[31] = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_SET_PATH_MODE, &mode), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(PathOf(index)->standby, 1);
    mode.reserved12[31] = 0;
    ASSERT_EQ(Mpm(MP_IOCMD_SET_PATH_MODE, &mode), VYRE_OK);
    EXPECT_EQ(PathOf(index)->standby, 0);
}

TEST_F(MpmIocmdPathTest, RestoringAPathTestsItAndBringsItsVolumeBackToTheDefaultSp) {
    ASSERT_EQ(SimSetLunOwner(Net(), 0, 0, kSpB), 0);  // as another host's assignment would
    MpRestorePath restore{};
    restore.userDev = UserDevOf(PathIndex(1, kSpA, 0, 0));
    ASSERT_EQ(Mpm(MP_IOCMD_RESTORE_PATH, &restore), VYRE_OK);
    // The path tested leads to SP A, and the LUN has moved back there from SP B, so the command
    // does more than test the path.
    EXPECT_EQ(SimOwner(0), kSpA);

    const size_t index = PathIndex(0, kSpA, 1, 0);
    const std::string link = TorvMachinePaths()[index].Name;
    ASSERT_EQ(TorvMachineSetLink(link.c_str(), 0), 0);
    restore.userDev = UserDevOf(index);
    EXPECT_EQ(Mpm(MP_IOCMD_RESTORE_PATH, &restore), VYRE_PATH_DEAD);
    EXPECT_EQ(PathOf(index)->dead, 1);
    ASSERT_EQ(TorvMachineSetLink(link.c_str(), 1), 0);
    // Raising the link is followed by the same command, whose test now succeeds and clears the
    // dead flag that the failed test had set.
    EXPECT_EQ(Mpm(MP_IOCMD_RESTORE_PATH, &restore), VYRE_OK);
    EXPECT_EQ(PathOf(index)->dead, 0);

    restore.reserved8 = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_RESTORE_PATH, &restore), VYRE_BAD_ARGUMENT);
    // Clears the reserved field as well, so that the volume's device is what gets refused.
    restore = MpRestorePath{};
    restore.userDev = TorvDevToTorvUserDev(VolumeDevice(0))->UserDev;
    EXPECT_EQ(Mpm(MP_IOCMD_RESTORE_PATH, &restore), VYRE_NO_SUCH_PATH);
}

TEST_F(MpmIocmdPathTest, AVolumeIsDeclaredAliveOnlyWhenItWasAliveBeforeAndHasALivePath) {
    // The command answers VYRE_OK in all three cases, so the dead flag and the number of events
    // are what tell a revival from none.
    struct Case {
        const char* what;
        i32 everAlive;
        bool pathsDead;
        i32 deadAfter;
        size_t events;
    } cases[] = {
        {"alive before, a live path", 1, false, 0, 1},
        {"never alive", 0, false, 1, 0},
        {"every path dead", 1, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (MpDevice* path = Vol(1)->paths; path != nullptr; path = path->volNext) {
            path->dead = c.pathsDead;
        }
        // Set in each round, because the first case leaves the volume alive.
        SetVolDead(1, 1, c.everAlive);
        // Events from earlier rounds stay in the count, so only the increase is compared: 1 for
        // the first case and 0 for the others.
        size_t before = Events(MP_MSG_VOL_ALIVE).size();
        MpResurrectVol record = Resurrect(1);
        ASSERT_EQ(Mpm(MP_IOCMD_RESURRECT_VOL, &record), VYRE_OK);
        EXPECT_EQ(Vol(1)->dead, c.deadAfter);
        EXPECT_EQ(Events(MP_MSG_VOL_ALIVE).size(), before + c.events);
    }
    // Undoes the last case, which left each path of the volume marked dead.
    for (MpDevice* path = Vol(1)->paths; path != nullptr; path = path->volNext) {
        path->dead = 0;
    }
    SetVolDead(1, 0, 1);
    MpResurrectVol record = Resurrect(1);
    record.reserved64 = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_RESURRECT_VOL, &record), VYRE_BAD_ARGUMENT);
    record = Resurrect(1);
    record.volId.Id[4] ^= 0x40;
    EXPECT_EQ(Mpm(MP_IOCMD_RESURRECT_VOL, &record), VYRE_NO_SUCH_VOLUME);
}

TEST_F(MpmIocmdPathTest, OnlyThisExtensionsDeviceIdsAreForwarded) {
    // A copy, so that the volume's own id keeps its owner.
    UlkDeviceId id = Vol(0)->deviceId;
    std::memcpy(id.Owner, "Mp\0\0", 4);
    EXPECT_EQ(Mpm(MP_IOCMD_FORWARD, &id), VYRE_BAD_ARGUMENT);
    // Comparing only the first three bytes would let this owner through.
    std::memcpy(id.Owner, "Mpmx", 4);
    EXPECT_EQ(Mpm(MP_IOCMD_FORWARD, &id), VYRE_BAD_ARGUMENT) << "the name's terminating zero is part of it";
    EXPECT_EQ(Mpm(MP_IOCMD_FORWARD, &id, sizeof id - 1), VYRE_BAD_SIZE);
}

}  // namespace
