// A failed owner test is tried once more while the path still answers as the array's LUN.
// Every path test registers the host's key on the path again, and the array's answer to that
// register command says whether the LUN is ready there: not ready (02/04/xx) marks the volume
// not ready until a later test is answered GOOD; a LUN becoming ready (02/04/01, 02/04/03) and
// other errors leave it as it was.
#include "mpm_machine.h"

namespace {

using namespace mpm;

class MpmReadinessTest : public MpmMachineTest {
protected:
    static MpDevice* Path() { return PathOf(PathIndex(0, kSpA, 0, 0)); }
    static int TestAndReadNotReady() {
        MpDevice* path = Path();
        MpRWSemaTakeReader(path->vol->gate);
        EXPECT_EQ(MpmTestPath(path, path->vol, 0, nullptr), 0);
        MpRWSemaReleaseReader(path->vol->gate);
        TorvGetLock(&path->vol->MpVolLock);
        int notReady = path->vol->notReady;
        TorvPutLock(&path->vol->MpVolLock);
        return notReady;
    }
    // The register form's answer on the SP's paths.
    static void FaultRegister(u8 key, u8 asc, u8 ascq) {
        FaultSp(kSpA, 0, 0x5F, SIM_FAULT_CHECK_CONDITION, key, asc, ascq);
    }
};

TEST_F(MpmReadinessTest, ThePathTestsRegisterCommandDecidesTheVolumesReadiness) {
    struct Case {
        const char* what;
        u8 key, asc, ascq;
        int notReady;
    } cases[] = {
        {"not ready", 0x02, 0x04, 0x00, 1},
        {"becoming ready", 0x02, 0x04, 0x01, 0},
        {"being formatted", 0x02, 0x04, 0x03, 0},
        {"another error", 0x05, 0x24, 0x00, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(TestAndReadNotReady(), 0) << "ready before";
        FaultRegister(c.key, c.asc, c.ascq);
        EXPECT_EQ(TestAndReadNotReady(), c.notReady);
        SimClearFaults(Net());
        EXPECT_EQ(TestAndReadNotReady(), 0) << "a GOOD answer makes it ready";
    }
    MpmRequest read;
    EXPECT_EQ(read.Block(true, 0).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
}

TEST_F(MpmReadinessTest, ANotReadyVolumeRefusesReadsAndWritesUntilAPathTestFindsItReady) {
    FaultRegister(0x02, 0x04, 0x00);
    ASSERT_EQ(TestAndReadNotReady(), 1);
    MpmRequest read;
    EXPECT_FALSE(NT_SUCCESS(read.Block(true, 0).SubmitSync(VolumeDevice(0))));
    SimClearFaults(Net());
    ASSERT_EQ(TestAndReadNotReady(), 0);
    MpmRequest again;
    EXPECT_EQ(again.Block(true, 0).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
}

TEST_F(MpmReadinessTest, AnOwnerPageThatFailsOnceIsReadAgainWhileThePathStillAnswers) {
    struct Case {
        const char* what;
        u32 failures;  // of every INQUIRY on the path
        int dead;
    } cases[] = {
        {"one failure", 1, 0},
        {"the INQUIRY fails too", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SimPathInfo& info = TorvMachinePaths()[PathIndex(0, kSpA, 0, 0)];
        SimFaultRule rule;
        rule.Scope = SimScope{SIM_SCOPE_PATH, info.Initiator, info.Array, info.Port, info.Lun};
        rule.Opcode = 0x12;
        rule.Count = c.failures;
        ASSERT_NE(SimAddFault(Net(), rule), 0u);
        TestAndReadNotReady();
        TorvGetLock(&Path()->vol->MpVolLock);
        EXPECT_EQ(Path()->dead, c.dead);
        TorvPutLock(&Path()->vol->MpVolLock);
        SimClearFaults(Net());
        TestAndReadNotReady();
        ASSERT_EQ(Path()->dead, 0);
    }
}

}  // namespace
