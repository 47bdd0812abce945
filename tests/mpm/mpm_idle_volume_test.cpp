// A volume that has lost its last path and its volume device: kept for its return while the
// free-idle-volumes setting is off, freed while it is on (a returning path then makes a new
// volume), and freed safely while its queue-full wait is still on.
#include <memory>
#include <thread>

#include "mpm_log.h"
#include "mpm_machine.h"

namespace mpm {
extern u32 MpPagingIoTimeout;
extern u32 MpNotDoneWait;
}

namespace {

using namespace mpm;

constexpr u32 kVolumeTag = TORV_TAG('M', 'm', 'V', 'o');
constexpr u32 kDelayTag = TORV_TAG('M', 'm', 'D', 'l');
constexpr u32 kLun = 1;  // owned by SP B

// What a test keeps of the LUN's volume before it may be freed.
struct VolumeBefore {
    explicit VolumeBefore(MpVol* v) : vol(v), deviceId(v->deviceId), instance(v->instance) {
        std::memcpy(volId, v->volId, sizeof volId);
    }
    MpVol* vol;
    u8 volId[MP_VOL_ID_SIZE];
    UlkDeviceId deviceId;
    u64 instance;
    u64 volumes = TorvMemTagCount(kVolumeTag);  // volume records alive
};

class MpmIdleVolumeTest : public MpmMachineTest {
protected:
    void SetUp() override {
        MpmMachineTest::SetUp();
        savedMask_ = MpLogMask;
        MpLogMask |= MP_LOG_VOL_CREATE;
    }
    void TearDown() override {
        JoinWriter();
        MpLogMask = savedMask_;
        MpmMachineTest::TearDown();
    }
    static std::vector<size_t> PathsOf(u32 lun) {
        std::vector<size_t> paths;
        for (u32 bus = 0; bus < 2; bus++)
            for (u32 sp = 0; sp < 2; sp++)
                for (u32 port = 0; port < 2; port++) paths.push_back(PathIndex(bus, sp, port, lun));
        return paths;
    }
    // A removal that waits for a request to leave the volume's gate reads as refused until it
    // has ended.
    static void RemovePaths(u32 lun) {
        for (size_t path : PathsOf(lun)) {
            int removed = 1;
            for (int tries = 0; tries < 5000 && removed == 1; tries++) {
                removed = TorvMachineRemovePath(path);
                if (removed == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(removed, 0) << TorvMachinePaths()[path].Name;
        }
    }
    static void ReattachPaths(u32 lun) {
        for (size_t path : PathsOf(lun)) ASSERT_NE(TorvMachineReattachPath(path), nullptr);
    }
    static void RemoveVolumeDevice(const UlkDeviceId& id) { ASSERT_EQ(TorvBaseUnconfigDeviceId(&id), nullptr); }
    // The exported device of the id, or NULL.
    static TorvDev* ExportedOf(const UlkDeviceId& id) {
        UlkDeviceInfo* info = UlkDeviceIdOpen(&id);
        TorvDev* device = info != nullptr ? info->Device : nullptr;
        UlkDeviceIdClose(info);
        return device;
    }
    // Command 1 for the instance.
    static u32 Command1(u64 instance) {
        auto buffer = std::make_unique<MpVolInfoFromInstance>();
        std::memset(buffer.get(), 0, sizeof *buffer);
        buffer->instance = instance;
        return MpmIocmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, buffer.get(), sizeof *buffer);
    }
    static MpVol* Listed(const u8* volId) {
        MpRWSemaTakeReader(&MpExt.gate);
        MpVol* vol = MpFindVol(volId);
        MpRWSemaReleaseReader(&MpExt.gate);
        return vol;
    }
    static i32 QfullWait(MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        i32 on = vol->qfullWait;
        TorvPutLock(&vol->MpVolLock);
        return on;
    }
    // The next WRITE(10) to the LUN is answered TASK SET FULL.
    static void AddBusyRule(u32 lun) {
        SimFaultRule busy;
        busy.Scope = SimScope{SIM_SCOPE_LUN, 0, 0, 0, lun};
        busy.Opcode = 0x2A;
        busy.Count = 1;
        busy.Kind = SIM_FAULT_TASK_SET_FULL;
        ASSERT_NE(SimAddFault(Net(), busy), 0u);
    }
    // A write sent by its own thread and answered TASK SET FULL once: its sender sleeps a second
    // before it sends again, and the queue-full wait is on.
    void SendBusyAnsweredWrite(MpmRequest* write, u32 lun, u32 lba) {
        AddBusyRule(lun);
        write->Block(false, lba, std::vector<u8>(kMpmBlock, 3));
        TorvDev* device = VolumeDevice(lun);
        writer_ = std::thread([write, device] { write->SubmitSync(device); });
        for (int i = 0; i < 5000 && TorvMemTagCount(kDelayTag) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(QfullWait(Vol(lun)), 1);
    }
    void JoinWriter() {
        if (writer_.joinable()) writer_.join();
    }
    // A block written to the LUN's volume device reads back.
    static void ServesIo(u32 lun, u32 lba) {
        std::vector<u8> data(kMpmBlock, static_cast<u8>(0x40 + lba));
        MpmRequest write;
        ASSERT_EQ(write.Block(false, lba, data).SubmitSync(VolumeDevice(lun)), STATUS_SUCCESS);
        MpmRequest read;
        ASSERT_EQ(read.Block(true, lba).SubmitSync(VolumeDevice(lun)), STATUS_SUCCESS);
        EXPECT_EQ(read.Data(), data);
    }

    u32 savedMask_ = 0;
    std::thread writer_;
};

// Whichever goes last, the last path or the volume device, lets the volume go.
TEST_F(MpmIdleVolumeTest, TheLastReleaseFreesTheVolumeOnlyWhileTheSettingIsOn) {
    struct Case {
        u32 freeIdle;
        bool deviceFirst;
    } cases[] = {{1, false}, {1, true}, {0, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "free idle " << c.freeIdle << (c.deviceFirst ? ", device first" : ""));
        ChangeExtMode([&](MpExtMode& m) { m.freeIdleVolumes = c.freeIdle; });
        const VolumeBefore before(Vol(kLun));
        MpVol* vol = before.vol;
        const u8* volId = before.volId;
        const UlkDeviceId& deviceId = before.deviceId;
        const u64 instance = before.instance;
        const std::string destroyed = std::string("Destroy volume ") + vol->name + ".";
        const u32 destroyedBefore = TraceCount(destroyed);
        const u64 volumes = before.volumes;
        ASSERT_NE(ExportedOf(deviceId), nullptr);

        if (c.deviceFirst) {
            RemoveVolumeDevice(deviceId);
            EXPECT_EQ(Command1(instance), VYRE_OK) << "its paths keep it";
            RemovePaths(kLun);
        } else {
            RemovePaths(kLun);
            EXPECT_EQ(Listed(volId), vol) << "its volume device keeps it";
            EXPECT_EQ(Command1(instance), VYRE_OK);
            EXPECT_EQ(TraceCount(destroyed), destroyedBefore);
            RemoveVolumeDevice(deviceId);
        }
        EXPECT_EQ(ExportedOf(deviceId), nullptr);
        EXPECT_EQ(Command1(instance), VYRE_NO_SUCH_VOLUME);
        if (c.freeIdle) {
            EXPECT_EQ(Listed(volId), nullptr);
            EXPECT_EQ(TraceCount(destroyed), destroyedBefore + 1);
            EXPECT_EQ(TorvMemTagCount(kVolumeTag), volumes - 1) << "freed";
        } else {
            EXPECT_EQ(Listed(volId), vol) << "kept for its return";
            EXPECT_EQ(vol->refs, 0u);
            EXPECT_EQ(TraceCount(destroyed), destroyedBefore);
            EXPECT_EQ(TorvMemTagCount(kVolumeTag), volumes);
        }

        ReattachPaths(kLun);
        MpVol* back = Vol(kLun);
        ASSERT_NE(back->pseudoPath, nullptr) << "exported again";
        EXPECT_EQ(Listed(volId), back);
        if (c.freeIdle) {
            EXPECT_GT(back->instance, instance) << "a new volume";
        } else {
            EXPECT_EQ(back, vol) << "the kept volume is reused";
            EXPECT_EQ(back->instance, instance);
        }
        EXPECT_EQ(Command1(back->instance), VYRE_OK);
        ServesIo(kLun, 70);
    }
}

// The volume goes while the queue-full wait a busy answer began is still on: its timer is
// cancelled, or, when the timer is already firing, the volume is left to the wait's end.
TEST_F(MpmIdleVolumeTest, AVolumeFreedDuringItsQueueFullWaitLeavesNoTimerOnFreedMemory) {
    for (bool lateCancel : {false, true}) {
        SCOPED_TRACE(lateCancel ? "the timer fires anyway" : "the timer is cancelled");
        ChangeExtMode([&](MpExtMode& m) { m.freeIdleVolumes = 1; });
        const VolumeBefore before(Vol(kLun));
        TorvDev* device = VolumeDevice(kLun);

        // A read held 45 s at the array keeps the volume from draining; a write answered TASK SET
        // FULL begins the queue-full wait, which goes on a second at a time while the read is out.
        FaultSp(kSpB, kLun, 0x28, SIM_FAULT_DELAY, 0, 0, 0, 45 * kMpmSecond);
        MpmRequest read;
        read.Block(true, 80).SubmitAsync(device);
        TorvBaseWaitIdle();
        TorvClockAdvance(kMpmSecond / 2);
        MpmRequest write;
        SendBusyAnsweredWrite(&write, kLun, 81);
        TorvClockAdvance(kMpmSecond);
        JoinWriter();
        EXPECT_TRUE(write.Succeeded());
        // The read comes back at 45 s; the wait's next look is half a second later.
        for (int s = 0; s < 43; s++) TorvClockAdvance(kMpmSecond);
        TorvClockAdvance(kMpmSecond * 7 / 10);
        TorvBaseWaitIdle();
        ASSERT_TRUE(read.Succeeded());
        ASSERT_EQ(QfullWait(before.vol), 1) << "the wait's timer is armed";
        SimClearFaults(Net());

        RemovePaths(kLun);
        if (lateCancel) TorvInjectLateTimeoutCancel(1);
        RemoveVolumeDevice(before.deviceId);
        EXPECT_EQ(Listed(before.volId), nullptr) << "off the list at once";
        EXPECT_EQ(TorvMemTagCount(kVolumeTag), before.volumes - (lateCancel ? 0 : 1));
        TorvClockAdvance(2 * kMpmSecond);
        TorvBaseWaitIdle();
        EXPECT_EQ(TorvMemTagCount(kVolumeTag), before.volumes - 1) << "freed once the wait has ended";

        ReattachPaths(kLun);
        ServesIo(kLun, 82);
    }
}

// The last paths go while a paging write waits on the not-done queue (it holds no gate): the
// volume device keeps the volume until the write has finished, once, and the device's removal
// then frees the volume.
TEST_F(MpmIdleVolumeTest, APagingWriteParkedWhenTheLastPathGoesFinishesBeforeTheVolumeIsFreed) {
    ChangeExtMode([&](MpExtMode& m) { m.freeIdleVolumes = 1; });
    const VolumeBefore before(Vol(kLun));
    ASSERT_EQ(TorvHostRaiseUsageNotification(VolumeDevice(kLun), DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
    MpPagingIoTimeout = 120;
    MpNotDoneWait = 30;
    FaultSp(kSpA, kLun, SIM_ANY_OPCODE, SIM_FAULT_TRANSPORT);
    FaultSp(kSpB, kLun, SIM_ANY_OPCODE, SIM_FAULT_TRANSPORT);
    MpmRequest paging;
    paging.Block(false, 40, std::vector<u8>(kMpmBlock, 1)).AddSrbFlags(SRB_CLASS_FLAGS_PAGING);
    paging.SubmitAsync(VolumeDevice(kLun));
    for (int step = 0; step < 90 && Parked() == 0; step++) TorvClockAdvance(kMpmSecond);
    ASSERT_EQ(Parked(), 1u) << "the paging write waits on the not-done queue";

    RemovePaths(kLun);
    EXPECT_EQ(Listed(before.volId), before.vol) << "its volume device keeps it";
    EXPECT_NE(TorvBaseUnconfigDeviceId(&before.deviceId), nullptr) << "refused while the write is open";
    for (int step = 0; step < 300 && paging.Completions() == 0; step++) TorvClockAdvance(kMpmSecond);
    TorvBaseWaitIdle();
    EXPECT_EQ(paging.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(paging.Status())) << "no path is left";
    EXPECT_EQ(Listed(before.volId), before.vol);
    RemoveVolumeDevice(before.deviceId);
    EXPECT_EQ(Listed(before.volId), nullptr);
    EXPECT_EQ(TorvMemTagCount(kVolumeTag), before.volumes - 1);
}

// A stop that cancels the queue-full wait's timer still frees the idle volume that the wait kept.
TEST_F(MpmIdleVolumeTest, AStopDuringTheQueueFullWaitLeavesNoVolumeBehind) {
    ChangeExtMode([&](MpExtMode& m) { m.freeIdleVolumes = 1; });
    MpVol* vol = Vol(kLun);
    MpmRequest write;
    SendBusyAnsweredWrite(&write, kLun, 95);
    // The first removal wakes the sender's sleep: it sends again and finishes.
    RemovePaths(kLun);
    JoinWriter();
    ASSERT_EQ(write.Completions(), 1u);
    ASSERT_EQ(QfullWait(vol), 1) << "the wait's timer is armed";
    TorvMachineStopDrivers();
    EXPECT_EQ(TorvMemTagCount(kVolumeTag), 0u);
}

}  // namespace
