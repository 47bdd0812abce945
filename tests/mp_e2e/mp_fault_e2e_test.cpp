// The faults of recognition and export built soundly: a removal that does not deadlock with the
// general request of its own path, a volume id configured twice that keeps one volume device, a
// recognition INQUIRY buffer that starts zeroed, path records that stay while requests that
// arrived on them are open, and exports that fail without leaving half a set-up behind.
#include <thread>

#include "mp_e2e_wraps.h"
#include "mp_e2e_held_retry.h"

using namespace mp;

namespace {

#define MP_E2E_TAG_VOLUME_DEVICE TORV_TAG('M', 'p', 'V', 'd')

class MpFaultTest : public MpMachineTest {
protected:
    void TearDown() override {
        gMpE2eFailExportKind = 0;
        gMpE2eShortInquiry = 0;
        MpMachineTest::TearDown();
    }

    static u32 Holds(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        u32 holds = path->holds;
        TorvPutLock(&path->vol->MpVolLock);
        return holds;
    }
    static u32 Closing(MpDevice* path) {
        TorvGetLock(&path->vol->MpVolLock);
        u32 closing = path->closing;
        TorvPutLock(&path->vol->MpVolLock);
        return closing;
    }
    static u32 DevicesOf(UlkDeviceInfo* info) {
        std::vector<TorvDev*> devices(256);
        u32 count = TorvBaseListDevices(TORV_LIST_ALL, devices.data(), static_cast<u32>(devices.size()));
        u32 found = 0;
        for (u32 i = 0; i < count && i < devices.size(); i++) {
            found += devices[i]->DeviceInfo == info;
        }
        return found;
    }
};

// The general request that configures a volume id holds its path and takes MpSema; the removal
// of that path waits for its holds. The removal drains without MpSema, so both end.
TEST_F(MpFaultTest, ARemovalAndTheGeneralRequestOfItsPathBothFinish) {
    const size_t i = MpE2ePath(0, 0, 2);
    MpDevice* path = PathOf(i);
    MpVol* vol = path->vol;
    TorvDev* native = Native(i);
    // Without its volume device, the volume is exported again by the next good test of a path.
    ASSERT_EQ(TorvBaseUnconfigDeviceId(&vol->deviceId), nullptr);
    ASSERT_EQ(vol->volumeDevice, nullptr);
    // The export waits behind other work on its daemon until the removal waits for it. The host
    // is not idle meanwhile (work is queued), so the test watches the counts instead.
    MpDaemonHold blocker(MP_DAEMON_GENERAL_REQUEST);
    EXPECT_EQ(MpTestPath(path, vol, 0), 0);
    EXPECT_EQ(Holds(path), 1u) << "the queued export holds the path";
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    for (;;) {
        TorvGetLock(&vol->MpVolLock);
        u32 waiters = vol->waiters;
        TorvPutLock(&vol->MpVolLock);
        if (waiters != 0) {
            break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(Closing(path), 1u);
    blocker.Release();
    TorvBaseWaitIdle();
    EXPECT_TRUE(Settle(i, native)) << "the export ran and the removal ended";
    EXPECT_EQ(FindPathRecord(i), nullptr);
    ASSERT_NE(vol->volumeDevice, nullptr) << "the export configured the volume id";
    EXPECT_TRUE(TorvBaseDeviceIsExported(vol->volumeDevice->pathDevice));
}

// Recognition and the general request both configure a volume whose first path came alive; a
// base that does not serialise them lets both reach MpConfigDeviceId.
TEST_F(MpFaultTest, ConfiguringAVolumeIdAgainAnswersTheVolumeDeviceAlreadyThere) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 1));
    TorvDev* existing = vol->volumeDevice->pathDevice;
    UlkDeviceInfo* info = UlkDeviceIdOpen(&vol->deviceId);
    EXPECT_EQ(MpConfigDeviceId(info), existing);
    EXPECT_EQ(VolumeDeviceCount(), kMpE2eVolumes);
    EXPECT_EQ(vol->refs, 5u);

    ASSERT_EQ(TorvBaseUnconfigDeviceId(&vol->deviceId), nullptr);
    TorvDev* answers[2] = {nullptr, nullptr};
    std::thread first([&] { answers[0] = MpConfigDeviceId(info); });
    std::thread second([&] { answers[1] = MpConfigDeviceId(info); });
    first.join();
    second.join();
    TorvBaseWaitIdle();
    ASSERT_NE(answers[0], nullptr);
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(vol->volumeDevice->pathDevice, answers[0]);
    EXPECT_EQ(VolumeDeviceCount(), kMpE2eVolumes);
    EXPECT_EQ(vol->refs, 5u) << "one reference for one volume device";
    EXPECT_EQ(DevicesOf(info), 1u);
    UlkDeviceIdClose(info);
}

// A device may send fewer INQUIRY bytes than asked for (and a base need not clear the buffer):
// what it did not send reads as zero, not as heap contents.
TEST_F(MpFaultTest, TheBytesAShortInquiryDoesNotSendReadAsZero) {
    const size_t i = MpE2ePath(1, 1, 0);
    ASSERT_TRUE(Remove(i));
    // A new path of an exported volume is not tested: it keeps the data it was claimed with.
    MpExt.mode.skipFirstTest = 1;
    gMpE2eShortInquiry = 200;
    TorvDev* native = Reattach(i);
    gMpE2eShortInquiry = 0;
    ASSERT_NE(native->ClaimerObject, nullptr);
    MpDevice* path = PathOf(i);
    EXPECT_EQ(path->lastTest, 0u) << "not tested";
    EXPECT_EQ(path->dead, 1u);
    EXPECT_EQ(path->deferred, 1u);
    EXPECT_EQ(std::memcmp(path->addInquiry + 8, "QEL     CORVANITE", 17), 0);
    u32 nonzero = 0;
    for (u32 b = 200; b < sizeof path->addInquiry; b++) {
        nonzero += path->addInquiry[b] != 0;
    }
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(path->port->key[43], 0);
}

TEST_F(MpFaultTest, ARemovalIsRefusedWhileRequestsThatArrivedOnThePathAreOpen) {
    const size_t i = MpE2ePath(0, 1, 3);
    MpDevice* path = PathOf(i);
    TorvDev* native = Native(i);
    // A read that arrived on the path's device fails there and is retried on another path of the
    // volume, where the array takes five seconds to answer it.
    SimFaultRule failure;
    failure.Scope = PathScope(i);
    failure.Opcode = 0x28;
    failure.Kind = SIM_FAULT_TRANSPORT;
    failure.Count = 1;
    ASSERT_NE(SimAddFault(Net(), failure), 0u);
    SimFaultRule slow;
    slow.Scope = SimScope{SIM_SCOPE_LUN, 0, Info(i).Array, 0, Info(i).Lun};
    slow.Opcode = 0x28;
    slow.Kind = SIM_FAULT_DELAY;
    slow.DelayNs = 5 * kSecond;
    ASSERT_NE(SimAddFault(Net(), slow), 0u);
    MpIoRequest read;
    read.ReadWrite(true, 8, 1);
    read.SubmitAsync(path->pathDevice);
    TorvBaseWaitIdle();
    ASSERT_EQ(read.Completions(), 0u);
    ASSERT_EQ(path->arrivals, 1u);
    ASSERT_EQ(path->outstanding, 0u) << "it runs on another path";

    EXPECT_FALSE(Remove(i));
    TorvClockAdvance(2 * kSecond);  // the base retries, and is refused again
    EXPECT_FALSE(Settle(i, native));
    EXPECT_EQ(FindPathRecord(i), path);
    EXPECT_EQ(Closing(path), 0u) << "a refusal changes nothing";
    EXPECT_TRUE(TorvBaseDeviceIsExported(path->pathDevice));

    TorvClockAdvance(4 * kSecond);
    EXPECT_TRUE(read.Succeeded());
    EXPECT_TRUE(Settle(i, native));
    EXPECT_EQ(FindPathRecord(i), nullptr);
}

// The base lets a removal through only once no request that arrived on the path's device is
// open, and the layer counts its arrivals down before the base finishes them: no request of this
// base can still be finishing on the record. The drain waits for the arrivals all the same, for a
// base that finishes a request before its layer has; the test counts that one by hand.
TEST_F(MpFaultTest, TheDrainOfARemovalWaitsForArrivalsAsWell) {
    MpVol* vol = VolOf(MpE2ePath(1, 0, 0));
    MpDevice* path = vol->paths;
    size_t i = 0;
    while (PathOf(i) != path) {
        i++;
    }
    TorvDev* native = Native(i);
    MpHeldRetry load(Net(), PathScope(i), vol);
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    ASSERT_TRUE(load.WaitForTheDrain());
    EXPECT_EQ(Closing(path), 1u);
    EXPECT_EQ(Holds(path), 1u) << "the failed read's retry holds the path";

    path->arrivals = 1;
    load.Release();
    EXPECT_EQ(Holds(path), 0u);
    EXPECT_FALSE(Settle(i, native));
    EXPECT_EQ(FindPathRecord(i), path);

    MpDrainCountDown(vol, &path->arrivals, 0);
    TorvBaseWaitIdle();
    EXPECT_TRUE(Settle(i, native));
    EXPECT_EQ(FindPathRecord(i), nullptr);
}

TEST_F(MpFaultTest, AVolumeDeviceThatCannotBeExportedIsUndone) {
    MpVol* vol = VolOf(MpE2ePath(1, 0, 1));
    ASSERT_EQ(TorvBaseUnconfigDeviceId(&vol->deviceId), nullptr);
    UlkDeviceInfo* info = UlkDeviceIdOpen(&vol->deviceId);
    gMpE2eFailExportKind = ULK_DEVID_CORV_VOLUME;
    EXPECT_EQ(MpConfigDeviceId(info), nullptr);
    EXPECT_EQ(gMpE2eFailExportKind, 0u) << "the export was tried";
    EXPECT_EQ(vol->volumeDevice, nullptr);
    EXPECT_EQ(vol->volumeIdInfo, nullptr);
    EXPECT_EQ(info->Device, nullptr);
    EXPECT_EQ(vol->refs, 4u) << "only its paths hold it";
    EXPECT_EQ(VolumeDeviceCount(), kMpE2eVolumes - 1);
    EXPECT_EQ(TorvMemTagCount(MP_E2E_TAG_VOLUME_DEVICE), kMpE2eVolumes - 1);
    EXPECT_EQ(DevicesOf(info), 0u);
    TorvDev* groupMembers[8];
    EXPECT_EQ(TorvBaseGroupDevices(vol->group, groupMembers, 8), 4u) << "its paths' native devices only";

    TorvDev* device = MpConfigDeviceId(info);
    ASSERT_NE(device, nullptr) << "a later configuration succeeds";
    EXPECT_EQ(vol->volumeDevice->pathDevice, device);
    EXPECT_EQ(vol->refs, 5u);
    UlkDeviceIdClose(info);
    TorvBaseWaitIdle();
}

TEST_F(MpFaultTest, APathDeviceThatCannotBeExportedLeavesTheNativeDeviceUnclaimed) {
    const size_t i = MpE2ePath(1, 1, 3);
    MpVol* vol = VolOf(i);
    ASSERT_TRUE(Remove(i));
    EXPECT_EQ(vol->refs, 4u);
    gMpE2eFailExportKind = ULK_DEVID_NATIVE;
    TorvDev* native = Reattach(i);
    EXPECT_EQ(gMpE2eFailExportKind, 0u) << "the export was tried";
    EXPECT_EQ(TorvBaseDeviceClaimer(native), nullptr);
    EXPECT_EQ(native->ClaimerObject, nullptr);
    EXPECT_EQ(TorvBaseDeviceStartCount(native), 0u);
    EXPECT_EQ(FindPathRecord(i), nullptr);
    EXPECT_EQ(vol->refs, 4u);
    EXPECT_EQ(__builtin_popcountll(vol->pathIndexes), 3);
    TorvDev* groupMembers[8];
    EXPECT_EQ(TorvBaseGroupDevices(vol->group, groupMembers, 8), 4u) << "three paths and the volume device";
}

}  // namespace
