// Mp and the base's own commands end to end: command 22 forwards a removal of Mp's volume device
// to the base, which refuses it while a request is outstanding on the volume; the base takes a
// path's device out only while the path is idle, and the path comes back to Mp through the
// base's add and restore commands.
#include <algorithm>

#include "mp_io_support.h"
#include "torv_iocmd.h"

using namespace mp;

namespace {

class MpBaseCommandsTest : public MpIoTest {
protected:
    static u32 Base(u32 command, void* data, u32 length) {
        return VyreIocmd(VYRE_IOCMD_BASE_NAME, command, data, length);
    }
    static u32 Base(u32 command, UlkDeviceId* id) { return Base(command, id, sizeof *id); }
    static u32 Forward(UlkDeviceId* id) { return VyreIocmd("Mp", MP_IOCMD_FORWARD, id, sizeof *id); }
    static UlkDeviceId PathId(size_t path) { return Native(path)->DeviceInfo->Id; }

    // A read of the volume held outstanding: every path of its LUN hangs on READ.
    void HoldRead(u64 lun) {
        hang_ = Fault(LunScope(lun), 0x28, SIM_FAULT_HANG);
        held_.ReadWrite(true, 0, 1).SubmitAsync(VolumeDevice(lun));
        TorvBaseWaitIdle();
        ASSERT_EQ(held_.Completions(), 0u);
    }
    // The hang ends; the read times out and succeeds on its retry.
    void ReleaseRead() {
        SimRemoveFault(Net(), hang_);
        for (int step = 0; step < 10 && held_.Completions() == 0; ++step) {
            TorvClockAdvance(TORV_DEFAULT_CMD_TIMEOUT_SECONDS * kSecond);
        }
        ASSERT_TRUE(held_.Succeeded());
    }
    // The path of the volume LUN that carries the held read, and one that carries nothing.
    static size_t BusyPath(u64 lun, bool busy) {
        for (size_t path : PathsOf(lun)) {
            if ((TorvBaseDeviceOpenRequests(Native(path)) > 0) == busy) {
                return path;
            }
        }
        ADD_FAILURE() << "no " << (busy ? "busy" : "idle") << " path";
        return PathsOf(lun)[0];
    }
    static std::vector<std::string> NativeNames(const UlkDeviceId& id) {
        auto list = std::make_unique<VyreNativeDeviceList>();
        list->Id = id;
        EXPECT_EQ(Base(VYRE_IOC_NATIVE_DEVICES, list.get(), sizeof *list), (u32)VYRE_OK);
        std::vector<std::string> names;
        for (u32 i = 0; i < list->Count; ++i) {
            names.emplace_back(list->Devices[i].Name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string ObjectName(size_t path) {
        char name[VYRE_NATIVE_DEVICE_NAME_LEN];
        TorvBaseNativeObjectName(Native(path), name, sizeof name);
        return name;
    }

    MpIoRequest held_;
    u64 hang_ = 0;
};

TEST_F(MpBaseCommandsTest, AForwardedRemovalOfTheVolumeDeviceIsRefusedWhileARequestIsOutstanding) {
    MpVol* vol = Vol(0);
    TorvDev* device = VolumeDevice(0);
    UlkDeviceId id = vol->deviceId;
    HoldRead(0);
    EXPECT_EQ(Forward(&id), (u32)VYRE_DELETE_REFUSED);
    ASSERT_NE(vol->volumeDevice, nullptr);
    EXPECT_EQ(vol->volumeDevice->pathDevice, device);
    EXPECT_EQ(TorvBaseDeviceIsExported(device), 1);
    EXPECT_EQ(MpExt.forwardsInProgress, 0u);

    ReleaseRead();
    EXPECT_EQ(Forward(&id), (u32)VYRE_OK);
    EXPECT_EQ(vol->volumeDevice, nullptr);
    EXPECT_EQ(TorvBaseDeviceIsExported(device), 0);
    EXPECT_EQ(Forward(&id), (u32)VYRE_NO_SUCH_VOLUME) << "nothing is left to remove";
    EXPECT_EQ(MpExt.forwardsInProgress, 0u);
}

TEST_F(MpBaseCommandsTest, AForwardNamingAnotherExtensionNeverReachesTheBase) {
    const size_t path = MpE2ePath(0, 1, 1);
    UlkDeviceId native = PathId(path);
    EXPECT_EQ(Forward(&native), (u32)VYRE_BAD_ARGUMENT) << "the base would take this path out";
    EXPECT_EQ(PathOf(path)->native, Native(path));
    UlkDeviceId foreign = Vol(1)->deviceId;
    std::memcpy(foreign.Owner, "Mpaa", 5);
    EXPECT_EQ(Forward(&foreign), (u32)VYRE_BAD_ARGUMENT);
    // Only the name and its terminating zero are compared: this one reaches the base, which
    // knows no such device.
    UlkDeviceId tail = Vol(1)->deviceId;
    tail.Owner[3] = 'a';
    EXPECT_EQ(Forward(&tail), (u32)VYRE_NO_SUCH_VOLUME);
    EXPECT_NE(Vol(1)->volumeDevice, nullptr);
}

TEST_F(MpBaseCommandsTest, APathsDeviceIsTakenOutOnlyWhileIdleAndAddedBackToMp) {
    UlkDeviceId volume = Vol(2)->deviceId;
    HoldRead(2);
    const size_t busy = BusyPath(2, true);
    const size_t idle = BusyPath(2, false);
    UlkDeviceId busyId = PathId(busy);
    EXPECT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &busyId), (u32)VYRE_DELETE_REFUSED);
    EXPECT_EQ(PathOf(busy)->native, Native(busy)) << "a refused removal leaves the path as it was";

    std::vector<std::string> before = NativeNames(volume);
    ASSERT_EQ(before.size(), 4u);
    const std::string idleName = ObjectName(idle);
    UlkDeviceId idleId = PathId(idle);
    ASSERT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &idleId), (u32)VYRE_OK);
    EXPECT_EQ(FindPathRecord(idle), nullptr) << "an unconfigured path goes with its device";
    std::vector<std::string> after = NativeNames(volume);
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(std::count(after.begin(), after.end(), idleName), 0);

    // Mp tests a path it is offered (a read, which would hang here): the add waits for the offer.
    ReleaseRead();
    ASSERT_EQ(Base(VYRE_IOC_ADD_DEVICE, &idleId), (u32)VYRE_OK);
    ASSERT_NE(FindPathRecord(idle), nullptr);
    EXPECT_EQ(TorvBaseDeviceClaimer(Native(idle)), &mp::TorvExtension);
    EXPECT_EQ(PathOf(idle)->vol, Vol(2));
    EXPECT_EQ(NativeNames(volume).size(), 4u);
    EXPECT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &busyId), (u32)VYRE_OK) << "idle now";
}

TEST_F(MpBaseCommandsTest, ARestoredPathIsHandedBackToItsExtension) {
    const size_t path = MpE2ePath(1, 1, 3);
    auto restore = std::make_unique<VyreRestorePath>();
    restore->Id = PathId(path);
    std::strcpy(restore->Extension, "Mp");
    std::memcpy(restore->Inquiry, PathOf(path)->addInquiry,
                std::min(sizeof restore->Inquiry, sizeof PathOf(path)->addInquiry));
    auto Restore = [](VyreRestorePath* buffer) { return Base(VYRE_IOC_RESTORE_PATH, buffer, sizeof *buffer); };

    ASSERT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &restore->Id), (u32)VYRE_OK);
    ASSERT_EQ(FindPathRecord(path), nullptr);
    EXPECT_EQ(Restore(restore.get()), (u32)VYRE_OK);
    ASSERT_NE(FindPathRecord(path), nullptr);
    EXPECT_EQ(TorvBaseDeviceClaimer(Native(path)), &mp::TorvExtension);
    EXPECT_EQ(Restore(restore.get()), (u32)VYRE_OK) << "Mp holds it already";

    const std::pair<const char*, void (*)(VyreRestorePath*)> refused[] = {
        {"an extension not loaded", [](VyreRestorePath* b) { std::strcpy(b->Extension, "JW"); }},
        {"a name without its zero", [](VyreRestorePath* b) { std::memset(b->Extension, 'M', sizeof b->Extension); }},
        {"the last byte set", [](VyreRestorePath* b) { b->Zero = 1; }},
        {"a volume id", [](VyreRestorePath* b) { b->Id.Kind = ULK_DEVID_CORV_VOLUME; }},
    };
    const u32 statuses[] = {VYRE_NO_SUCH_EXTENSION, VYRE_BAD_ARGUMENT, VYRE_BAD_ARGUMENT, VYRE_BAD_ARGUMENT};
    for (size_t i = 0; i < std::size(refused); ++i) {
        VyreRestorePath spoilt = *restore;
        refused[i].second(&spoilt);
        EXPECT_EQ(Restore(&spoilt), statuses[i]) << refused[i].first;
    }

    // A disk Mp does not claim stays nobody's.
    const size_t foreign = MpE2ePath(0, 0, kMpE2eForeignLun);
    VyreRestorePath other = *restore;
    other.Id = PathId(foreign);
    EXPECT_EQ(Restore(&other), (u32)VYRE_BAD_ARGUMENT);
    EXPECT_EQ(TorvBaseDeviceClaimer(Native(foreign)), nullptr);
}

}  // namespace
