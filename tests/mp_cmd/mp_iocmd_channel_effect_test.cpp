// What Mp's commands change, sent as a user program sends them: the volumes a walk of command 1
// finds, where requests go after a volume's mode (5) or a path's standby flag (6) changed, the
// periodic work after a new schedule (13), a configured path kept through its removal (20, 21),
// and the configuration changes that end a wait of command 41.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "config_change_wait.h"
#include "mp_channel_support.h"
#include "mp_io_support.h"

using namespace mp;

namespace {

// What the management library answers for a command the driver refused.
constexpr int kLibDriverStatus = -3;

class MpChannelEffectTest : public MpChannelCmdTest {
protected:
    static void SetVolMode(MpVol* vol, const std::function<void(MpVolMode&)>& change) {
        auto buffer = Zeroed<MpSetVolMode>();
        buffer->volId = vol->deviceId;
        buffer->mode = vol->mode;
        change(buffer->mode);
        ASSERT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, buffer.get()), (u32)VYRE_OK);
    }
    static void SetStandby(MpDevice* path, u32 standby) {
        MpPathMode mode{};
        mode.userDev = UserDevOf(path->native);
        mode.standby = standby;
        ASSERT_EQ(Mp(MP_IOCMD_SET_PATH_MODE, &mode), (u32)VYRE_OK);
    }
    static void SetExtMode(const std::function<void(MpExtMode&)>& change) {
        MpExtMode mode{};
        ASSERT_EQ(Mp(MP_IOCMD_GET_EXT_MODE, &mode), (u32)VYRE_OK);
        change(mode);
        ASSERT_EQ(Mp(MP_IOCMD_SET_EXT_MODE, &mode), (u32)VYRE_OK);
    }

    static TorvDev* VolumeDevice(MpVol* vol) { return vol->volumeDevice->pathDevice; }
    // Sends that many one-block reads to the device, one after the other.
    static void Reads(TorvDev* device, u32 count) {
        for (u32 n = 0; n < count; n++) {
            MpIoRequest read;
            read.ReadWrite(true, n, 1);
            EXPECT_EQ(read.SubmitSync(device), STATUS_SUCCESS);
        }
    }
    // The requests each path of the volume completed since the last look.
    static std::map<MpDevice*, u32> Carried(MpVol* vol, std::map<MpDevice*, u32>* seen) {
        std::map<MpDevice*, u32> carried;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            carried[path] = path->pathDone - (*seen)[path];
            (*seen)[path] = path->pathDone;
        }
        return carried;
    }
    static u64 DelayLun(size_t path, u64 delayNs) {
        SimFaultRule rule;
        rule.Scope = SimScope{SIM_SCOPE_LUN, 0, Info(path).Array, 0, Info(path).Lun};
        rule.Kind = SIM_FAULT_DELAY;
        rule.DelayNs = delayNs;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }
    static void SetLink(size_t path, int up) { ASSERT_EQ(SimSetLink(Net(), PathScope(path), up), 0); }
};

TEST_F(MpChannelEffectTest, CommandOneWalkedFromInstanceZeroListsEveryVolume) {
    std::set<u64> listed;
    auto buffer = Zeroed<MpVolInfoFromInstance>();
    for (u64 instance = 0; instance < MpExt.volCounter; instance++) {
        buffer->instance = instance;
        ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, buffer.get()), (u32)VYRE_OK) << instance;
        EXPECT_EQ(buffer->info.pathCount, 4u) << instance;
        u64 volId;
        std::memcpy(&volId, buffer->info.deviceId.Id, sizeof volId);
        listed.insert(volId);
    }
    std::set<u64> volumes;
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        volumes.insert(vol->volId);
    }
    EXPECT_EQ(volumes.size(), kMpE2eVolumes);
    EXPECT_EQ(listed, volumes);

    // The walk ends where the library sees the driver's refusal, with its status.
    buffer->instance = MpExt.volCounter;
    u32 status = 0;
    EXPECT_EQ(VyreCoreIocmd(Channel().Core(), "Mp", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, buffer.get(),
                            sizeof *buffer, &status),
              kLibDriverStatus);
    EXPECT_EQ(status, MP_IOCMD_INSTANCE_TOO_BIG);
}

TEST_F(MpChannelEffectTest, AVolumesPolicySaysWhichPathsItsRequestsTake) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 1));
    std::map<MpDevice*, u32> seen;
    Carried(vol, &seen);
    SetVolMode(vol, [](MpVolMode& mode) { mode.policy = MP_POLICY_ROUND_ROBIN; });
    Reads(VolumeDevice(vol), 8);
    for (const auto& [path, count] : Carried(vol, &seen)) {
        EXPECT_EQ(count, 2u) << "round robin: " << MpPathName(path);
    }
    SetVolMode(vol, [](MpVolMode& mode) { mode.policy = MP_POLICY_ARRIVAL_ONLY; });
    Reads(VolumeDevice(vol), 8);
    for (const auto& [path, count] : Carried(vol, &seen)) {
        EXPECT_EQ(count, path == vol->paths ? 8u : 0u) << "arrival only: " << MpPathName(path);
    }
}

// The adaptive policy counts the weight other volumes' requests put on a bus against it: one
// request of a volume of priority 1000 makes its bus dearer than two of priority 0 on each of
// the other buses.
TEST_F(MpChannelEffectTest, AVolumesPriorityWeighsOnTheBusesItsRequestsAreOn) {
    const u64 weightedLun = 0, otherLun = 2;
    MpVol* chooser = VolOf(MpE2ePath(0, 0, 1));
    MpVol* weighted = VolOf(MpE2ePath(0, 0, weightedLun));
    MpVol* other = VolOf(MpE2ePath(0, 0, otherLun));
    SetVolMode(other, [](MpVolMode& mode) { mode.policy = MP_POLICY_ARRIVAL_ONLY; });
    const size_t weightedPath = MpE2ePath(0, 1, weightedLun);
    MpBus* weightedBus = PathOf(weightedPath)->bus;
    for (u32 priority : {0u, 1000u}) {
        SetVolMode(weighted, [priority](MpVolMode& mode) {
            mode.policy = MP_POLICY_ARRIVAL_ONLY;
            mode.priority = priority;
        });
        // Held by the array: one request of the weighted volume on its path's bus, two of the
        // other volume on each other bus.
        u64 delays[] = {DelayLun(weightedPath, kSecond), DelayLun(MpE2ePath(0, 0, otherLun), kSecond)};
        std::vector<std::unique_ptr<MpIoRequest>> held;
        auto hold = [&](size_t path) {
            held.push_back(std::make_unique<MpIoRequest>());
            held.back()->ReadWrite(true, 0, 1).SubmitAsync(PathOf(path)->pathDevice);
        };
        hold(weightedPath);
        for (size_t path : {MpE2ePath(0, 0, otherLun), MpE2ePath(1, 0, otherLun), MpE2ePath(1, 1, otherLun)}) {
            hold(path);
            hold(path);
        }
        TorvBaseWaitIdle();
        EXPECT_EQ(weightedBus->pendingWeight, priority);

        std::map<MpDevice*, u32> seen;
        Carried(chooser, &seen);
        Reads(VolumeDevice(chooser), 1);
        for (const auto& [path, count] : Carried(chooser, &seen)) {
            if (count != 0) {
                EXPECT_EQ(path->bus == weightedBus, priority == 0) << "priority " << priority << ": " << MpPathName(path);
            }
        }
        TorvClockAdvance(kSecond);
        for (u64 delay : delays) {
            EXPECT_EQ(SimRemoveFault(Net(), delay), 1);
        }
        for (const auto& request : held) {
            EXPECT_TRUE(request->Succeeded());
        }
        EXPECT_EQ(weightedBus->pendingWeight, 0u);
    }
}

TEST_F(MpChannelEffectTest, AStandbyPathIsChosenLast) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 2));
    SetVolMode(vol, [](MpVolMode& mode) { mode.policy = MP_POLICY_ROUND_ROBIN; });
    MpDevice* standby = PathOf(MpE2ePath(1, 0, 2));
    std::map<MpDevice*, u32> seen;
    Carried(vol, &seen);
    struct Case {
        const char* what;
        bool othersStandby;
        bool pathStandby;
        u32 reads;
        u32 pathCarries;  // of the reads
    };
    const Case cases[] = {
        {"the path alone on standby", false, true, 9, 0},
        {"every path on standby", true, true, 8, 2},
        {"every other path on standby", true, false, 8, 8},
    };
    for (const Case& c : cases) {
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            SetStandby(path, path == standby ? c.pathStandby : c.othersStandby);
        }
        Reads(VolumeDevice(vol), c.reads);
        auto carried = Carried(vol, &seen);
        EXPECT_EQ(carried[standby], c.pathCarries) << c.what;
        if (c.pathCarries == 0) {
            for (const auto& [path, count] : carried) {
                EXPECT_EQ(count, path == standby ? 0u : 3u) << c.what << ": " << MpPathName(path);
            }
        }
    }
}

// The path dies at the callout that arms the new interval; its dead-path retest interval then
// makes it due two callouts on, long before its bus's 30 seconds.
TEST_F(MpChannelEffectTest, TheExtensionsScheduleSaysWhenADeadPathIsTestedAgain) {
    const u64 start = MpNowSeconds();
    SetExtMode([](MpExtMode& mode) {
        mode.periodicInterval = 2;
        mode.deadRetestInterval = 4;
        mode.noLivePathTests = 1;
    });
    TorvClockAdvance(10 * kSecond);  // the timer armed at start fires and arms the new interval
    const size_t i = MpE2ePath(1, 1, 1);
    MpDevice* path = PathOf(i);
    SetLink(i, 0);
    ASSERT_EQ(TestPath(i), 0);
    ASSERT_EQ(path->dead, 1u);
    SetLink(i, 1);
    TorvClockAdvance(2 * kSecond);
    EXPECT_EQ(path->dead, 1u) << "tested 2 seconds ago";
    EXPECT_EQ(path->lastTest, start + 10);
    TorvClockAdvance(2 * kSecond);
    EXPECT_EQ(path->dead, 0u);
    EXPECT_EQ(path->lastTest, start + 14);

    // Without tests of dead paths, not even the bus's interval brings it back.
    SetExtMode([](MpExtMode& mode) { mode.noDeadPathTests = 1; });
    SetLink(i, 0);
    ASSERT_EQ(TestPath(i), 0);
    SetLink(i, 1);
    TorvClockAdvance(2 * MpExt.deadBusInterval * kSecond);
    EXPECT_EQ(path->dead, 1u);
}

TEST_F(MpChannelEffectTest, AConfiguredPathOutlivesItsRemovalUntilCommandTwentyOneTakesItBack) {
    const size_t i = MpE2ePath(0, 1, 0);
    MpDevice* path = PathOf(i);
    auto config = Zeroed<MpPathConfig>();
    config->pathId = path->deviceId;
    std::memcpy(config->inquiry, path->addInquiry, sizeof path->addInquiry);
    ASSERT_EQ(Mp(MP_IOCMD_ADD_PATH, config.get()), (u32)VYRE_OK);
    ASSERT_TRUE(Remove(i));
    EXPECT_EQ(FindPathRecord(i), path);

    // The volume still reports the path, without a device.
    auto info = Zeroed<MpVolInfoFromPath>();
    info->userDev = PathUserDev(MpE2ePath(1, 0, 0));
    ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_PATH, info.get()), (u32)VYRE_OK);
    ASSERT_EQ(info->info.pathCount, 4u);
    u32 withoutDevice = 0;
    for (u32 n = 0; n < info->info.pathCount; n++) {
        withoutDevice += info->info.paths[n].userDev == MP_IOCMD_NO_USER_DEV;
    }
    EXPECT_EQ(withoutDevice, 1u);

    ASSERT_EQ(Mp(MP_IOCMD_REMOVE_PATH, config.get()), (u32)VYRE_OK);
    EXPECT_EQ(FindPathRecord(i), nullptr);
    ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_PATH, info.get()), (u32)VYRE_OK);
    EXPECT_EQ(info->info.pathCount, 3u);
}

// Only the changes of a volume whose Error logging flag is set are configuration changes: the
// test switches the flag so that each round has exactly one.
TEST_F(MpChannelEffectTest, CommandFortyOneIsWokenByADeathOrARecognitionOnAVolumeThatLogsErrors) {
    const size_t i = MpE2ePath(1, 0, 3);
    MpVol* vol = VolOf(i);
    auto logErrors = [vol](bool on) {
        SetVolMode(vol, [on](MpVolMode& mode) { mode.logFlags = on ? MP_VOL_LOG_ERROR : MP_VOL_LOG_WARN; });
    };
    auto counted = [](const char* what, const std::function<void()>& step, u64 changes) {
        u64 before = MpConfigChangeCount();
        step();
        EXPECT_EQ(MpConfigChangeCount() - before, changes) << what;
    };
    {
        ConfigChangeWait wait(Mp);
        EXPECT_TRUE(wait.EndedBy([&] {
            logErrors(true);
            counted("a death", [&] {
                SetLink(i, 0);
                EXPECT_EQ(TestPath(i), 0);
                EXPECT_EQ(PathOf(i)->dead, 1u);
            }, 1);
            logErrors(false);
            counted("a revival without Error logging", [&] {
                SetLink(i, 1);
                EXPECT_EQ(TestPath(i), 0);
                EXPECT_EQ(PathOf(i)->dead, 0u);
            }, 0);
        }));
    }
    // A new path of an exported volume is not tested, so the recognition is the one change.
    SetExtMode([](MpExtMode& mode) { mode.skipFirstTest = 1; });
    {
        ConfigChangeWait wait(Mp);
        EXPECT_TRUE(wait.EndedBy([&] {
            logErrors(false);
            counted("a removal without Error logging", [&] { EXPECT_TRUE(Remove(i)); }, 0);
            logErrors(true);
            counted("a recognition", [&] { EXPECT_NE(Reattach(i), nullptr); }, 1);
        }));
    }
}

}  // namespace
