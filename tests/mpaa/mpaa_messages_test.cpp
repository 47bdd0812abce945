// What Mpaa's messages say of its modules' arrays: a dying path's bus is named by the volume's
// module and its port text, and "All paths to ... are dead." is raised only for a volume that a
// path once reached.
#include <atomic>

#include "mpaa_machine.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_devices.h"

namespace {

std::vector<TorvEventEntry> EventsWithId(u32 messageId) {
    std::vector<TorvEventEntry> found;
    for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
        if (entry.MessageId == messageId) found.push_back(entry);
    }
    return found;
}

class MpaaMessagesTest : public MpaaMachineTest {
protected:
    static void SetLink(const std::string& path, bool up) {
        ASSERT_EQ(TorvMachineSetLink(path.c_str(), up ? 1 : 0), 0) << path;
    }

    // The four paths of LUN 0 of an array.
    static std::vector<std::string> PathsOf(const std::string& array) {
        std::vector<std::string> names;
        for (const char* bus : {"bus0", "bus1"})
            for (const char* port : {"CL1A", "CL2B"}) names.push_back(std::string(bus) + ":" + array + ":" + port + ":lun0");
        return names;
    }

    // A READ(10) of one block through the device; answers once it has completed.
    static NTSTATUS Read(TorvDev* device) {
        IRP* irp = IoAllocateIrp(1, 0);
        IoSetNextIrpStackLocation(irp);
        SCSI_REQUEST_BLOCK srb{};
        u8 sense[32] = {};
        std::vector<u8> data(SIM_BLOCK_SIZE);
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = 0x28;
        srb.Cdb[8] = 1;
        srb.DataBuffer = data.data();
        srb.DataTransferLength = SIM_BLOCK_SIZE;
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
        srb.OriginalRequest = irp;
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        struct Outcome {
            std::atomic<u32> completions{0};
            std::atomic<NTSTATUS> status{STATUS_SUCCESS};
        } outcome;
        auto done = [](IRP*, NTSTATUS status, void* context) {
            auto* o = static_cast<Outcome*>(context);
            o->status.store(status);
            o->completions.fetch_add(1);
        };
        EXPECT_EQ(TorvHostSubmit(device, irp, TIRP_KIND_HOST, done, &outcome), STATUS_PENDING);
        TorvBaseWaitIdle();
        EXPECT_EQ(outcome.completions.load(), 1u);
        IoFreeIrp(irp);
        return outcome.status.load();
    }
};

struct KillBusCase {
    const char* family;
    const char* text;  // the message, or NULL when the module gives no port text
};

class MpaaKillBusTest : public MpaaMessagesTest, public ::testing::WithParamInterface<KillBusCase> {
protected:
    MpaaKillBusTest() { parameters_ = {{"MpaaDisableProactiveDeath", 0}}; }
};

TEST_P(MpaaKillBusTest, ADyingPathNamesItsBusByTheModulesPortText) {
    const KillBusCase& c = GetParam();
    Boot();
    std::string name = std::string("bus0:") + c.family + ":CL1A:lun0";
    mpaa::MpDevice* path = ClaimedPath(PathIndex(name));
    ASSERT_NE(path, nullptr);
    SetLink(name, false);
    EXPECT_EQ(mpaa::MpTestPath(path, path->vol, 0), 0);
    TorvBaseWaitIdle();
    ASSERT_EQ(path->dead, 1u);
    std::vector<TorvEventEntry> kill = EventsWithId(MP_MSG_KILL_BUS);
    if (c.text == nullptr) {
        EXPECT_TRUE(kill.empty());
        return;
    }
    ASSERT_EQ(kill.size(), 1u);
    EXPECT_EQ(kill[0].Tag, "Mpaa");
    EXPECT_EQ(kill[0].Text, std::string(c.text) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lam, MpaaKillBusTest,
    ::testing::Values(KillBusCase{"hpxp", "Killing bus 0 to hpxp CL1A port 5000A00000000100."},
                      KillBusCase{"hitachi", "Killing bus 0 to hitachi CL1A port 0001."},
                      KillBusCase{"ess", "Killing bus 0 to ess CL1A  port 00."},
                      KillBusCase{"omnivar", nullptr}, KillBusCase{"generic", nullptr}),
    [](const ::testing::TestParamInfo<KillBusCase>& info) { return std::string(info.param.family); });

TEST_F(MpaaMessagesTest, AllPathsDeadIsRaisedOnlyForAVolumeAPathOnceReached) {
    Boot();
    // hpxp's paths were found alive at recognition. Those of hitachi's volume are replaced by
    // paths that join the exported volume untested, so none of them was ever found alive.
    mpaa::MpExt.mode.skipFirstTest = 1;
    for (const std::string& name : PathsOf("hitachi")) {
        size_t index = PathIndex(name);
        ASSERT_EQ(TorvMachineRemovePath(index), 0);
        ASSERT_NE(TorvMachineReattachPath(index), nullptr);
        ASSERT_NE(ClaimedPath(index), nullptr);
        EXPECT_EQ(ClaimedPath(index)->seenAlive, 0u);
    }
    mpaa::MpVol* reached = ClaimedPath(PathIndex("bus0:hpxp:CL1A:lun0"))->vol;
    mpaa::MpVol* neverReached = ClaimedPath(PathIndex("bus0:hitachi:CL1A:lun0"))->vol;
    ASSERT_NE(neverReached->volumeDevice, nullptr);

    for (const char* array : {"hpxp", "hitachi"})
        for (const std::string& name : PathsOf(array)) SetLink(name, false);
    EXPECT_FALSE(NT_SUCCESS(Read(neverReached->volumeDevice->pathDevice)));
    EXPECT_EQ(neverReached->allPathsDead, 1u);
    EXPECT_TRUE(EventsWithId(MP_MSG_ALL_PATHS_DEAD).empty());

    EXPECT_FALSE(NT_SUCCESS(Read(reached->volumeDevice->pathDevice)));
    EXPECT_EQ(reached->allPathsDead, 1u);
    std::vector<TorvEventEntry> dead = EventsWithId(MP_MSG_ALL_PATHS_DEAD);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].Text, "All paths to vol " + std::string(reached->name) + " are dead.\r\n");
}

}  // namespace
