// Mpap's test daemon on the machine: with the owner's ports gone, the move walks every path of the
// other controller in list order until one takes the volume, and its lines name the controllers
// by number; a host RELEASE whose CLEAR fails is logged with Mpap's own text.
#include "mp_events.h"
#include "mp_host_request.h"
#include "mpap_machine.h"
#include "mpm_log.h"

namespace {

using namespace mpap;

class MpapTestDaemonTest : public MpapMachineTest {
protected:
    void SetUp() override { Boot(); }

    static std::string NameOf(const MpDevice* path) {
        for (const SimPathInfo& info : TorvMachinePaths()) {
            if (PathOf(info.Name) == path) return info.Name;
        }
        return "";
    }
    // The first path of controller B in the volume's list: the one the walk tries first.
    static MpDevice* FirstPathOfB(MpVol* vol) {
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if (path->groupMember == 1) return path;
        }
        return nullptr;
    }
    // Every START STOP UNIT through the named path answers NOT READY, becoming ready.
    static void MovesNotReadyThrough(const std::string& name) {
        SimNetwork* net = TorvMachineNetwork();
        // "busN:array:port:lunL"
        size_t a = name.find(':'), b = name.find(':', a + 1), c = name.find(':', b + 1);
        std::string array = name.substr(a + 1, b - a - 1), port = name.substr(b + 1, c - b - 1);
        u32 bus = static_cast<u32>(std::stoul(name.substr(3, a - 3)));
        u32 lun = static_cast<u32>(std::stoul(name.substr(c + 4)));
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_PATH, SimFindBus(net, bus), SimArray(array.c_str()),
                      SimFindPort(net, SimArray(array.c_str()), port.c_str()), lun};
        rule.Opcode = 0x1B;
        rule.Kind = SIM_FAULT_CHECK_CONDITION;
        rule.SenseKey = 0x02;
        rule.Asc = 0x04;
        rule.Ascq = 0x01;
        ASSERT_NE(SimAddFault(net, rule), 0u);
    }
};

// The first path of controller B keeps asking to try again: the walk goes on to the next path of
// B, which takes the volume, and the write succeeds there.
TEST_F(MpapTestDaemonTest, TheMoveGoesOnToTheNextPathWhenOneAsksToTryAgain) {
    MpLogMask |= MP_LOG_TEST_PATH_2 | MP_LOG_SUSPEND | MP_LOG_ALL_PATHS_TRIED;
    MpVol* vol = Vol("hsv0", 0);
    MpDevice* first = FirstPathOfB(vol);
    ASSERT_NE(first, nullptr);
    const std::string firstName = NameOf(first);
    MovesNotReadyThrough(firstName);
    SetCtlrLinks("hsv0", 'A', false);
    TorvLogClear();

    MpIoRequest write;
    write.ReadWrite(false, 60, 1).Fill(std::vector<u8>(512, 0x5A)).SubmitAsync(vol->pseudoPath->device);
    TorvBaseWaitIdle();
    // Each try that asks to try again is followed by a 1 s wait.
    for (u32 second = 0; second < 90 && write.Completions() == 0; second++) {
        TorvClockAdvance(kMpapSecond);
        TorvBaseWaitIdle();
    }
    ASSERT_TRUE(write.Succeeded());
    EXPECT_EQ(SimOwner("hsv0", 0), 1u);
    EXPECT_EQ(Owner(vol), 1);
    const std::string ctlrA = MpapCtlrName(first, 0), ctlrB = MpapCtlrName(first, 1);
    EXPECT_TRUE(Traced("TestDaemonCalloutGuts() - Assign of vol " + std::string(vol->name) + " to " + ctlrB +
                       " failed... continue"));
    EXPECT_TRUE(Traced("Swap(vol " + std::string(vol->name) + " to " + ctlrB + "): retry=0 status=1"));
    EXPECT_EQ(Events(MP_MSG_TRESPASSED), (std::vector<std::vector<std::string>>{{vol->name, ctlrB}}));
    EXPECT_TRUE(Traced("Suspended Vol " + std::string(vol->name) + " (activeGroup=0)"));
    EXPECT_TRUE(Traced("Resumed Vol " + std::string(vol->name) + " (activeGroup=1)"));
    EXPECT_FALSE(Traced("activeGroup=SP"));
    SetCtlrLinks("hsv0", 'A', true);
}

// A RELEASE from a host that holds no registration: the CLEAR meets RESERVATION CONFLICT, the
// failure is logged, and the host's RELEASE still succeeds.
TEST_F(MpapTestDaemonTest, AFailedReleaseIsLoggedWithItsOwnText) {
    TorvLogClear();
    MpIoRequest release;
    ASSERT_EQ(release.Scsi({0x17, 0, 0, 0, 0, 0}, 0, false).SubmitSync(Vol("hsg0", 0)->pseudoPath->device),
              STATUS_SUCCESS);
    EXPECT_TRUE(Traced("SCSI-2 release failed with  SCSI status 0x18"));
    EXPECT_FALSE(Traced("failed on with"));
}

}  // namespace
