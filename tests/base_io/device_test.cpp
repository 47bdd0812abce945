// The device stack: offers in registration order, export over another extension's device,
// unexport while requests are open, removal with a refused Unrecognize, ids and their
// configuration by the owner, user device numbers, groups and usage notifications.
#include <thread>

#include "base_io_support.h"

namespace {

using Devices = BaseIo;

bool Contains(const std::vector<TorvDev*>& list, TorvDev* device) {
    return std::find(list.begin(), list.end(), device) != list.end();
}

TEST_F(Devices, ANativeDeviceCarriesItsNexusInItsIdAndAUserRecord) {
    TestTarget target;
    TorvDev* native = TorvBaseAttachNative(3, 0x500604800000AB01ull, 7, &TestTarget::Ops, &target, nullptr);
    ASSERT_NE(native, nullptr);
    // Bus, target and LUN together must be unique, so attaching the same three again is refused.
    EXPECT_EQ(TorvBaseAttachNative(3, 0x500604800000AB01ull, 7, &TestTarget::Ops, &target, nullptr), nullptr);
    const UlkDeviceId& id = native->DeviceInfo->Id;
    EXPECT_STREQ(id.Owner, "vyre");
    EXPECT_EQ(id.Format, 1u);
    EXPECT_EQ(id.Kind, (u32)ULK_DEVID_NATIVE);
    UlkNativeId nexus;
    // Copied out because Id is a plain byte array; reading it through a cast pointer could break
    // alignment.
    std::memcpy(&nexus, id.Id, sizeof nexus);
    EXPECT_EQ(nexus.Bus, 3u);
    EXPECT_EQ(nexus.Target, 0x500604800000AB01ull);
    EXPECT_EQ(nexus.Lun, 7u);
    TorvUserDevInfo* user = TorvDevToTorvUserDev(native);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->Name, "Bus 3 Tgt 500604800000ab01 Lun 7");
    EXPECT_NE(user->Dev, 0u);
    EXPECT_EQ(TorvUserDevToTorvDev(user->UserDev), user->Dev);
    // A user number that was not handed out maps to 0, which is why a real Dev must not be 0.
    EXPECT_EQ(TorvUserDevToTorvDev(user->UserDev + 1000), 0u);
    EXPECT_EQ(TorvBaseFindNative(3, 0x500604800000AB01ull, 7), native);
    TorvBaseWaitIdle();
}

// TB and TC are both willing. The offers stop at TB, so TC does not even see the device.
TEST_F(Devices, ANativeDeviceIsOfferedInRegistrationOrderUntilOneClaims) {
    TB.ClaimNative = true;
    TC.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    EXPECT_TRUE(Contains(TA.OfferedList(), native));
    EXPECT_TRUE(Contains(TB.OfferedList(), native));
    EXPECT_FALSE(Contains(TC.OfferedList(), native));
    EXPECT_EQ(TorvBaseDeviceClaimer(native), &TB.Record);
    EXPECT_EQ(TorvBaseDeviceUpper(native), TB.Over(native));
    // The one start is the one TB's Recognize took when it claimed the device.
    EXPECT_EQ(TorvBaseDeviceStartCount(native), 1u);
}

// TB's own device is offered from the extension after TB onwards: TA comes earlier and TB made it,
// which leaves TC.
TEST_F(Devices, AnExportedDeviceIsOfferedToLaterExtensionsNeverToItsCreator) {
    TB.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* byTb = TB.Over(native);
    ASSERT_NE(byTb, nullptr);
    EXPECT_FALSE(Contains(TA.OfferedList(), byTb));
    EXPECT_FALSE(Contains(TB.OfferedList(), byTb));
    EXPECT_TRUE(Contains(TC.OfferedList(), byTb));
    EXPECT_EQ(TorvBaseDeviceClaimer(byTb), nullptr);
    // TC does not claim: the stack's top is TB's device, which shares the native device's id.
    TorvDev* top[4];
    ASSERT_EQ(TorvBaseListDevices(TORV_LIST_TOP, top, 4), 1u);
    EXPECT_EQ(top[0], byTb);
    EXPECT_EQ(byTb->DeviceInfo, native->DeviceInfo);
    EXPECT_EQ(byTb->Lower, native);
}

// The middle layer passes requests without a Done, so this also shows that completions still reach
// the layers around it.
TEST_F(Devices, AStackOfThreeLayersCarriesIoAndCountsItOncePerId) {
    TestTarget target;
    TorvDev* native = AttachUnderThreeLayers(target);
    TorvDev* byTa = TA.Over(native);
    TorvDev* byTb = TB.Over(byTa);
    TorvDev* byTc = TC.Over(byTb);
    ASSERT_NE(byTc, nullptr);
    EXPECT_EQ(byTc->Lower, byTb);
    TB.DispatchMode = Mode::PassSync;
    HostSrb write(0x2A, 1, 1, false);
    write.Fill(Pattern(kBlock, 3));
    ASSERT_EQ(write.SubmitAsync(byTc), STATUS_PENDING);
    // The write was asynchronous; waiting for idle makes its final status readable.
    TorvBaseWaitIdle();
    EXPECT_EQ(write.Status.load(), STATUS_SUCCESS);
    HostSrb read(0x28, 1, 1, true);
    EXPECT_EQ(read.SubmitSync(byTc), STATUS_SUCCESS);
    EXPECT_EQ(read.Data, Pattern(kBlock, 3));
    // One write and one read make 2, although each passed through three layers: the stacked
    // devices share one id and so one user record.
    EXPECT_EQ(TorvDevToTorvUserDev(native)->Counter, 2u);
    for (Layer* l : {&TA, &TB, &TC}) {
        EXPECT_EQ(l->Dispatches.load(), 2);
        EXPECT_TRUE(l->PrivateIntact.load());
    }
}

// The held read keeps the device's open count at 1, which is what makes the unexport refuse.
TEST_F(Devices, UnexportRefusesWhileARequestIsOpenAndSucceedsAfter) {
    TA.ClaimNative = true;
    TA.DispatchMode = Mode::Hold;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* byTa = TA.Over(native);
    HostSrb read(0x28, 0, 1, true);
    ASSERT_EQ(read.SubmitAsync(byTa), STATUS_PENDING);
    TorvBaseWaitIdle();
    EXPECT_EQ(TorvBaseDeviceOpenRequests(byTa), 1u);
    // The refusal returns the busy device itself, and the export stays in force.
    EXPECT_EQ(TorvUnexportDevice(byTa), byTa);
    EXPECT_TRUE(TorvBaseDeviceIsExported(byTa));
    for (Tirp* t : TA.TakeHeld()) {
        // The test acts for the layer here: it sets the outcome, then completes the request, which
        // brings the open count back down.
        TorvSucceedTirp(t);
        TorvIodone(t);
    }
    TorvBaseWaitIdle();
    EXPECT_EQ(read.Completions.load(), 1);
    EXPECT_EQ(TorvUnexportDevice(byTa), nullptr);
    EXPECT_FALSE(TorvBaseDeviceIsExported(byTa));
    // After the unexport a send is refused at the door and does not reach the layer.
    HostSrb late(0x28, 0, 1, true);
    EXPECT_EQ(late.SubmitSync(byTa), STATUS_NO_SUCH_DEVICE);
}

TEST_F(Devices, UnexportFirstReleasesTheClaimOfTheLayerAbove) {
    TA.ClaimNative = true;
    TB.ClaimExported = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* byTa = TA.Over(native);
    ASSERT_NE(TB.Over(byTa), nullptr);
    // The first unexport asks TB and is refused, so TB keeps its claim; the second one succeeds.
    // That makes the two Unrecognize calls checked below.
    TB.RefuseUnrecognize = 1;
    EXPECT_EQ(TorvUnexportDevice(byTa), byTa);
    EXPECT_EQ(TorvBaseDeviceClaimer(byTa), &TB.Record);
    EXPECT_EQ(TorvUnexportDevice(byTa), nullptr);
    EXPECT_EQ(TB.Over(byTa), nullptr);
    EXPECT_EQ(TB.Unrecognizes.load(), 2);
    // The test destroys TA's device itself, so it must also drop the map entry; otherwise TA's
    // Unrecognize would find the destroyed device during TearDown.
    TorvDestroyDevice(byTa);
    std::lock_guard<std::mutex> guard(TA.Mutex);
    TA.Exported.clear();
}

TEST_F(Devices, ARefusedUnrecognizeIsRetriedOnTheBaseClock) {
    TA.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    // Two refusals mean three calls: one at the removal, one after the first retry period and one,
    // successful, after the second.
    TA.RefuseUnrecognize = 2;
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    EXPECT_EQ(TorvBaseRemoveNative(native), 1);  // already removing
    TorvBaseWaitIdle();
    EXPECT_EQ(TA.Unrecognizes.load(), 1);
    // The native device and TA's device are both still there, since a refused removal takes
    // nothing down.
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 2u);
    // One nanosecond short of the period, to show that the retry does not come early; the next
    // line supplies the missing nanosecond.
    TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * kSecondNs - 1);
    EXPECT_EQ(TA.Unrecognizes.load(), 1);
    TorvClockAdvance(1);
    EXPECT_EQ(TA.Unrecognizes.load(), 2);
    TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * kSecondNs);
    EXPECT_EQ(TA.Unrecognizes.load(), 3);
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
    EXPECT_EQ(TorvBaseFindNative(0, 0x5000AB00, 0), nullptr);
}

// The stop takes every claim back from the top of the stack down while every extension still
// runs, and only then runs the extensions' Fini; a refusal is asked again once the host is idle.
// The parameter: how often TB refuses first.
class StopTakeBack : public BaseIo, public ::testing::WithParamInterface<int> {};

TEST_P(StopTakeBack, EveryClaimGoesBackTopDownBeforeAnyFini) {
    TestTarget target;
    TorvDev* native = AttachUnderThreeLayers(target);
    TorvDev* byTa = TA.Over(native);
    ASSERT_NE(TC.Over(TB.Over(byTa)), nullptr);
    TB.RefuseUnrecognize = GetParam();
    TorvBaseFiniExtensions();
    std::vector<std::string> expected = {"unrecognize TC"};
    // One entry for each refusal plus the call that succeeds: parameter 0 gives one "unrecognize
    // TB", parameter 2 gives three.
    expected.insert(expected.end(), GetParam() + 1, "unrecognize TB");
    expected.insert(expected.end(), {"unrecognize TA", "fini TC", "fini TB", "fini TA"});
    EXPECT_EQ(gLayerCalls, expected);
    EXPECT_EQ(TorvBaseDeviceClaimer(native), nullptr);
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 1u) << "only the native device is left";
}

// 0 checks the plain order; 2 checks that TA is not asked until TB has let go.
INSTANTIATE_TEST_SUITE_P(Refusals, StopTakeBack, ::testing::Values(0, 2));

TEST_F(Devices, AnUnclaimedNativeDeviceServesHostsDirectlyAndLeavesAtOnce) {
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* top[2];
    ASSERT_EQ(TorvBaseListDevices(TORV_LIST_TOP, top, 2), 1u);
    EXPECT_EQ(top[0], native);
    EXPECT_EQ(TorvBaseDeviceStartCount(native), 0u);  // offered, started and stopped again by nobody
    u8 inquiry[255];
    EXPECT_EQ(UlkInquiry(native, inquiry, nullptr), 0);
    EXPECT_EQ(std::memcmp(inquiry + 8, "TESTVEND", 8), 0);
    // With no layer to ask, the removal is complete once the base is idle and the clock need not
    // move.
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    TorvBaseWaitIdle();
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
}

// The owner is the name of the extension to be asked for the device; the tag keeps the ids of
// different tests apart. Everything else is zeroed, so equal arguments give equal bytes.
UlkDeviceId VolumeId(const char* owner, u8 tag) {
    UlkDeviceId id{};
    std::strncpy(id.Owner, owner, sizeof id.Owner);
    id.Format = 1;
    id.Kind = ULK_DEVID_CORV_VOLUME;
    id.Id[0] = tag;
    return id;
}

// The first configuration calls TA on the caller's own thread; later ones return the stored device
// without calling it.
TEST_F(Devices, ConfigDeviceIdReentersTheOwnerOnceAndAnswersTheSameDeviceAfter) {
    TA.ClaimNative = true;
    TestTarget target;
    Attach(target);
    UlkDeviceId id = VolumeId("TA", 1);
    UlkDeviceInfo* info = UlkDeviceIdOpen(&id);
    ASSERT_NE(info, nullptr);
    // Opening the same id again gives the same record and raises its count, so two closes are
    // needed further down.
    EXPECT_EQ(UlkDeviceIdOpen(&id), info);
    EXPECT_EQ(info->OpenCount, 2u);
    TorvDev* first = UlkConfigDeviceId(info);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TA.ConfigCalls.load(), 1);
    EXPECT_EQ(TA.ConfigThread.load(), UlkGetThreadId());
    EXPECT_EQ(UlkConfigDeviceId(info), first);
    EXPECT_EQ(TA.ConfigCalls.load(), 1);
    EXPECT_EQ(first->DeviceInfo, info);
    // The volume device has no Lower: it was made for an id, not exported over another device.
    EXPECT_EQ(first->Lower, nullptr);
    TorvBaseWaitIdle();
    EXPECT_TRUE(Contains(TB.OfferedList(), first));
    EXPECT_FALSE(Contains(TA.OfferedList(), first));
    // The volume device carries I/O to the path below it.
    HostSrb read(0x28, 0, 1, true);
    // TA's Dispatch forwards to CreatorObject, which ConfigDeviceId set to TA's first claimed
    // device, the native one.
    EXPECT_EQ(read.SubmitSync(first), STATUS_SUCCESS);
    EXPECT_NE(TorvDevToTorvUserDev(first)->UserDev, TorvDevToTorvUserDev(TA.FirstClaimed)->UserDev);
    UlkDeviceIdClose(info);
    UlkDeviceIdClose(info);
    // Null means that the owner unexported and destroyed the volume device.
    EXPECT_EQ(TorvBaseUnconfigDeviceId(&id), nullptr);
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 2u);  // the path and its native device
}

// Eight threads ask at once. TA has no claim here, so its device has nothing below it, and the
// test sends it no requests.
TEST_F(Devices, ConcurrentConfigurationsOfOneIdCallTheOwnerOnce) {
    UlkDeviceId id = VolumeId("TA", 2);
    UlkDeviceInfo* info = UlkDeviceIdOpen(&id);
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes its own element and the vector does not move under
    // them.
    std::vector<TorvDev*> answers(8);
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&, i] { answers[i] = UlkConfigDeviceId(info); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(TA.ConfigCalls.load(), 1);
    for (TorvDev* answer : answers) EXPECT_EQ(answer, answers[0]);
    UlkDeviceIdClose(info);
    TorvBaseWaitIdle();
    EXPECT_EQ(TorvBaseUnconfigDeviceId(&id), nullptr);
}

TEST_F(Devices, AnIdOfAnUnknownOwnerIsNotConfigured) {
    UlkDeviceId id = VolumeId("Nobody", 3);
    UlkDeviceInfo* info = UlkDeviceIdOpen(&id);
    EXPECT_EQ(UlkConfigDeviceId(info), nullptr);
    // Read before the close, because the record may be gone after it.
    u32 userDev = info->UserDevInfo->UserDev;
    EXPECT_NE(TorvUserDevToTorvDev(userDev), 0u);
    UlkDeviceIdClose(info);
    EXPECT_EQ(TorvUserDevToTorvDev(userDev), 0u);  // the id is forgotten with its last close
}

// Raises and releases through the top device must show on the native device as well, for each of
// the three kinds.
TEST_F(Devices, UsageNotificationsAreCountedOnEveryDeviceOfTheStack) {
    TA.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* byTa = TA.Over(native);
    struct Case {
        DEVICE_USAGE_NOTIFICATION_TYPE type;
        u32 slot;
    } cases[] = {{DeviceUsageTypePaging, TORV_USAGE_PAGING},
                 {DeviceUsageTypeHibernation, TORV_USAGE_HIBERNATION},
                 {DeviceUsageTypeDumpFile, TORV_USAGE_DUMP}};
    for (const Case& c : cases) {
        EXPECT_EQ(TorvHostRaiseUsageNotification(byTa, c.type, 1), STATUS_SUCCESS);
        EXPECT_EQ(TorvHostRaiseUsageNotification(byTa, c.type, 1), STATUS_SUCCESS);
        EXPECT_EQ(byTa->Usage[c.slot], 2u);
        EXPECT_EQ(native->Usage[c.slot], 2u);
        // Three releases against two raises: the unsigned count has to stop at 0 and not wrap.
        for (int i = 0; i < 3; i++) EXPECT_EQ(TorvHostRaiseUsageNotification(byTa, c.type, 0), STATUS_SUCCESS);
        EXPECT_EQ(byTa->Usage[c.slot], 0u);
        EXPECT_EQ(native->Usage[c.slot], 0u);
    }
    TA.DispatchMode = Mode::FailInDispatch;  // a notification that fails counts nowhere
    EXPECT_NE(TorvHostRaiseUsageNotification(byTa, DeviceUsageTypePaging, 1), STATUS_SUCCESS);
    EXPECT_EQ(byTa->Usage[TORV_USAGE_PAGING], 0u);
    // The notifications travel through the layers but do not become SCSI commands for the target.
    EXPECT_EQ(target.Commands.load(), 0u);
}

// Adding a device twice keeps one membership, and members are listed in the order they were added.
TEST_F(Devices, AGroupHoldsItsDevicesUntilTheyLeave) {
    TA.ClaimNative = true;
    TestTarget first;
    TestTarget second;
    TorvDev* a = Attach(first, 0);
    TorvDev* b = Attach(second, 1);
    UlkDeviceGroup group = UlkCreateDeviceGroup();
    UlkAddDeviceToGroup(group, a);
    UlkAddDeviceToGroup(group, a);
    UlkAddDeviceToGroup(group, b);
    TorvDev* members[4];
    ASSERT_EQ(TorvBaseGroupDevices(group, members, 4), 2u);
    EXPECT_EQ(members[0], a);
    EXPECT_EQ(members[1], b);
    UlkRemoveDeviceFromGroup(group, a);
    ASSERT_EQ(TorvBaseGroupDevices(group, members, 4), 1u);
    EXPECT_EQ(members[0], b);
    // The device is not taken out of the group by hand; its removal alone must empty the group.
    ASSERT_EQ(TorvBaseRemoveNative(b), 0);
    TorvBaseWaitIdle();
    EXPECT_EQ(TorvBaseGroupDevices(group, members, 4), 0u);
    UlkDestroyDeviceGroup(group);
}

// Two starts and one stop leave 1. The second stop gives 0, and a third, with nothing to match it,
// must leave it there.
TEST_F(Devices, StartCountsFollowStartAndStop) {
    TestTarget target;
    TorvDev* native = Attach(target);
    EXPECT_EQ(UlkStartDevice(native), 0);
    EXPECT_EQ(UlkStartDevice(native), 0);
    UlkStopDevice(native);
    EXPECT_EQ(TorvBaseDeviceStartCount(native), 1u);
    UlkStopDevice(native);
    UlkStopDevice(native);
    EXPECT_EQ(TorvBaseDeviceStartCount(native), 0u);
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    // Called before the base is idle, so the refusal has to follow from the removal having been
    // requested.
    EXPECT_NE(UlkStartDevice(native), 0);  // a device being removed does not start
    TorvBaseWaitIdle();
}

// Callers may still hold pointers after a removal, so queries and host sends must answer sensibly
// for a destroyed device.
TEST_F(Devices, APointerKeptPastTheRemovalAnswersGone) {
    TA.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* byTa = TA.Over(native);
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    TorvBaseWaitIdle();
    ASSERT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
    // Whether a device was native is still answered after it is gone; its claimer and user record
    // are not.
    EXPECT_EQ(TorvBaseDeviceIsNative(native), 1);
    EXPECT_EQ(TorvBaseDeviceClaimer(native), nullptr);
    EXPECT_EQ(TorvDevToTorvUserDev(native), nullptr);
    // The same answer as for a removal already under way, so a caller need not tell the two apart.
    EXPECT_EQ(TorvBaseRemoveNative(native), 1);
    HostSrb read(0x28, 0, 1, true);
    EXPECT_EQ(read.SubmitSync(native), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read.SubmitSync(byTa), STATUS_NO_SUCH_DEVICE);
    u8 data[8];
    // A READ CAPACITY(10) for 8 bytes, the full size of that answer.
    TorvSCSIRequest request{TORV_SCSI_DATA_IN, 10, {0x25}, data, sizeof data, 0, 0};
    // Unlike a host send, which gets a status, an extension that uses a destroyed device is
    // stopped with an abort. Both calls sit in the block, so either may be the one that ends the
    // process.
    EXPECT_DEATH(
        {
            Tirp* t = TorvCreateSCSITirp(byTa, &request);
            TorvDispatch(byTa, t);
        },
        "was destroyed");
}

// This is why Unrecognize and UnconfigDeviceId unexport a device before they destroy it.
TEST_F(Devices, DestroyingAnExportedDeviceAborts) {
    TA.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    EXPECT_DEATH(TorvDestroyDevice(TA.Over(native)), "still exported");
}

}  // namespace
