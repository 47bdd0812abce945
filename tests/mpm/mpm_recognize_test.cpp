// Recognition and removal on a machine that boots VyreMPM alone over the midrange network: the
// paths grouped into volumes by the LUN world-wide name, the owners read from the owner page,
// the access LUN refused, the volume device configured and unconfigured, a removal that waits
// for the path to drain, and a failed add that leaves every object as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mpm_claim.h"
#include "mpm_core.h"
#include "sim_meridane.h"
#include "torv_host.h"
#include "torv_machine.h"

namespace {

using namespace mpm;

// The last test counts live records under these two tags. They must match the tags the driver
// allocates its path and bus records with, or the before and after counts would agree without
// proving anything.
#define MPM_TEST_TAG_PATH TORV_TAG('M', 'm', 'D', 'v')
#define MPM_TEST_TAG_BUS TORV_TAG('M', 'm', 'B', 'u')

class MpmRecognizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimMeridaneNetwork(&network_);
        SimLunDesc access;
        // Added before the boot, since the machine gets its network through the options. The tests
        // know this LUN by the number 7 and leave it out when they count volumes.
        access.LunId = 7;
        access.Kind = "access";
        access.Blocks = 2048;
        network_.Arrays[0].Luns.push_back(access);
        TorvMachineOptions options{};
        // The options take pointers, so the network and the driver list are fixture members that
        // outlive the boot call.
        options.Network = &network_;
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    }
    void TearDown() override {
        TorvMachineShutdown();
        // Checked after the shutdown, so a record or reference that a test leaves behind can fail
        // here even when the test's own checks passed.
        EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
    }

    // The index is shared by TorvMachineNatives and TorvMachinePaths. Null means either that there
    // is no native device or that nobody claimed it; the cast relies on VyreMPM being the one
    // driver booted.
    static MpDevice* PathOf(size_t index) {
        TorvDev* native = TorvMachineNatives()[index];
        return native != nullptr ? static_cast<MpDevice*>(native->ClaimerObject) : nullptr;
    }
    static size_t IndexOf(const std::string& lunSuffix, size_t nth = 0) {
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++) {
            const std::string& name = paths[i].Name;
            // The count in nth drops only on a name that matches, because the && stops earlier
            // otherwise. With nth = 1 the first match sees 1 and leaves 0, and the second match
            // sees 0 and is returned.
            if (name.size() >= lunSuffix.size() && name.compare(name.size() - lunSuffix.size(), lunSuffix.size(),
                                                               lunSuffix) == 0 && nth-- == 0) {
                return i;
            }
        }
        return SIZE_MAX;
    }
    // Takes no lock itself: a caller that may race with a removal must hold the volume's lock
    // around the call.
    static u32 PathCount(const MpVol* vol) {
        u32 count = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) count++;
        return count;
    }

    SimNetworkDesc network_;
    const std::vector<std::string> drivers_{"VyreMPM"};
};

TEST_F(MpmRecognizeTest, PathsOfOneLunFormOneVolumeWithTheOwnerOfItsPage) {
    std::map<MpVol*, std::vector<size_t>> byVolume;
    const std::vector<SimPathInfo>& paths = TorvMachinePaths();
    for (size_t i = 0; i < paths.size(); i++) {
        if (paths[i].LunId == 7) continue;
        MpDevice* path = PathOf(i);
        ASSERT_NE(path, nullptr) << paths[i].Name << " not claimed";
        ASSERT_NE(path->vol, nullptr);
        EXPECT_EQ(path->native, TorvMachineNatives()[i]);
        EXPECT_NE(path->pathDevice, nullptr) << "the native device is exported over the path";
        EXPECT_EQ(path->lun, static_cast<i32>(paths[i].LunId));
        byVolume[path->vol].push_back(i);
    }
    ASSERT_EQ(byVolume.size(), 2u);
    for (const auto& [vol, members] : byVolume) {
        EXPECT_EQ(members.size(), 8u);
        EXPECT_EQ(PathCount(vol), 8u);
        // The LUN number also serves as the expected owner group below: 0 for LUN 0, 1 for LUN 1.
        u32 lun = static_cast<u32>(paths[members[0]].LunId);
        for (size_t i : members) EXPECT_EQ(paths[i].LunId, lun) << "one volume per LUN";
        EXPECT_EQ(vol->deviceId.Kind, 5u);
        EXPECT_EQ(std::memcmp(vol->deviceId.Id, vol->volId, MP_VOL_ID_SIZE), 0);
        EXPECT_EQ(vol->ownerKnown, 1);
        EXPECT_EQ(vol->activeGroup, static_cast<i32>(lun)) << "LUN 0 is owned by SP A, LUN 1 by SP B";
        EXPECT_EQ(vol->defaultOwner, static_cast<i32>(lun));
        EXPECT_EQ(vol->policy, 0u) << "a KW4 model of NYX is adaptive";
    }
    // Both volumes sit on one array; each host bus and SP port is its own bus.
    ASSERT_NE(MpExt.arrays, nullptr);
    EXPECT_EQ(MpExt.arrays->next, nullptr);
    // One reference per path: two volumes of eight paths give 16.
    EXPECT_EQ(MpExt.arrays->refs, 16);
    u32 buses = 0;
    for (MpBus* bus = MpExt.buses; bus != nullptr; bus = bus->next) buses++;
    // Two host buses times two SPs times two ports make eight, so the 16 paths share them in
    // pairs, one path of each LUN.
    EXPECT_EQ(buses, 8u);
}

TEST_F(MpmRecognizeTest, TheAccessLunIsNotClaimed) {
    size_t access = IndexOf(":lun7");
    // Without this check the loop below would pass with no iterations if the LUN were missing from
    // the machine.
    ASSERT_NE(access, SIZE_MAX);
    for (size_t nth = 0; (access = IndexOf(":lun7", nth)) != SIZE_MAX; nth++) {
        // The native device must exist, so that a null path means a refused claim and not an
        // absent device.
        ASSERT_NE(TorvMachineNatives()[access], nullptr);
        EXPECT_EQ(PathOf(access), nullptr) << TorvMachinePaths()[access].Name;
    }
}

TEST_F(MpmRecognizeTest, TheVolumeDeviceIsConfiguredOnceAndUnconfigured) {
    MpVol* vol = PathOf(IndexOf(":lun0"))->vol;
    ASSERT_NE(vol->pseudoPath, nullptr) << "exported once a path to the owner tested alive";
    MpDevice* record = vol->pseudoPath;
    TorvDev* device = record->device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Owner, &mpm::TorvExtension);
    EXPECT_EQ(device->CreatorObject, record);
    EXPECT_EQ(vol->refs, PathCount(vol) + 1) << "the volume device keeps its volume";
    // Nine here: eight paths and the volume device. The second configuration must not add to it,
    // and the unconfiguration takes one off.
    u32 refs = vol->refs;
    UlkDeviceInfo* info = UlkDeviceIdOpen(&vol->deviceId);
    EXPECT_EQ(UlkConfigDeviceId(info), device) << "a second configuration answers the same device";
    EXPECT_EQ(vol->refs, refs);

    EXPECT_EQ(MpUnconfigDeviceId(info), nullptr);
    EXPECT_EQ(vol->pseudoPath, nullptr);
    // The record may already be freed, so its address is compared and nothing is read through it.
    for (MpDevice* other = MpExt.exported; other != nullptr; other = other->next) EXPECT_NE(other, record);
    EXPECT_EQ(vol->refs, refs - 1);
    UlkDeviceIdClose(info);
}

TEST_F(MpmRecognizeTest, ARemovalWaitsUntilThePathHasDrained) {
    size_t index = IndexOf(":lun1");
    MpDevice* path = PathOf(index);
    MpVol* vol = path->vol;
    TorvGetLock(&vol->MpVolLock);
    // Stands in for a request still using the path; the removal has to wait until this hold is
    // dropped.
    path->holds++;
    TorvPutLock(&vol->MpVolLock);

    // The removal sleeps in the drain: the device is not gone yet.
    EXPECT_EQ(TorvMachineRemovePath(index), 1);
    int killed = 0;
    // The removal runs on its own, so its mark is polled under the lock, for about two seconds at
    // most.
    for (int i = 0; i < 2000 && !killed; i++) {
        TorvGetLock(&vol->MpVolLock);
        killed = path->killed;
        TorvPutLock(&vol->MpVolLock);
        if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(killed, 1) << "the removal marks the path before it waits";
    // Gives a removal that ignored the hold time to delete the path, which the count below would
    // then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TorvGetLock(&vol->MpVolLock);
    EXPECT_EQ(PathCount(vol), 8u) << "a held path is not deleted";
    // The hold is dropped and the sleeper woken under one lock, so the wakeup cannot slip in
    // between its check and its sleep. Once the lock is released the path may be freed and must
    // not be touched.
    path->holds--;
    TorvWakeup(&vol->cv);
    TorvPutLock(&vol->MpVolLock);
    int removed = 1;
    // Asking again reports progress: 1 while the removal is still under way, 0 once it is done.
    for (int i = 0; i < 2000 && removed == 1; i++) {
        removed = TorvMachineRemovePath(index);
        if (removed == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(removed, 0);

    EXPECT_EQ(PathCount(vol), 7u);
    EXPECT_EQ(MpExt.arrays->refs, 15);
    for (MpDevice* other = MpExt.paths; other != nullptr; other = other->next) EXPECT_NE(other, path);
}

TEST_F(MpmRecognizeTest, TheSixtyFifthPathOfAVolumeLeavesEveryObjectAsItWas) {
    MpDevice* first = PathOf(IndexOf(":lun0"));
    MpVol* vol = first->vol;
    u8 copy[MP_INQUIRY_SIZE];
    // A private copy, because the port in it is changed later and the first path's own data must
    // stay intact.
    std::memcpy(copy, first->inquiry, sizeof copy);
    std::vector<MpDevice*> added;
    // Held as writer from the first add to the last delete, so no reader of the gate sees the
    // extra paths.
    MpRWSemaTakeWriter(&MpExt.gate);
    // Fills the volume to its limit. Starting from eight paths, a limit of 64 takes 56 adds, with
    // LUNs 100 to 155 keeping the ids distinct.
    for (u32 n = 0; PathCount(vol) < MP_MAX_PATHS; n++) {
        UlkDeviceId id = first->deviceId;
        UlkNativeId native;
        std::memcpy(&native, id.Id, sizeof native);
        native.Lun = 100 + n;
        std::memcpy(id.Id, &native, sizeof native);
        MpDevice* path = MpmAddPath(&id, copy, vol->volId);
        ASSERT_NE(path, nullptr);
        added.push_back(path);
    }
    // The baseline is taken with the volume already full, so any difference after the next add
    // comes from the failed add alone.
    u32 volRefs = vol->refs;
    i32 arrayRefs = first->array->refs;
    u32 busRefs = first->bus->refs;
    MpDevice* head = MpExt.paths;
    u64 pathRecords = TorvMemTagCount(MPM_TEST_TAG_PATH);
    u64 busRecords = TorvMemTagCount(MPM_TEST_TAG_BUS);

    UlkDeviceId id = first->deviceId;
    id.Id[20] = 0xEE;  // a LUN no path has
    copy[MP_COPY_PORT] = 9;  // through a port no bus has yet
    // The volume has no room left, so the add must fail and undo whatever it had already set up,
    // the new bus included.
    EXPECT_EQ(MpmAddPath(&id, copy, vol->volId), nullptr);
    EXPECT_EQ(vol->refs, volRefs);
    EXPECT_EQ(PathCount(vol), MP_MAX_PATHS);
    EXPECT_EQ(first->array->refs, arrayRefs);
    EXPECT_EQ(first->bus->refs, busRefs);
    EXPECT_EQ(MpExt.paths, head);
    EXPECT_EQ(MpFindPath(&id), nullptr);
    EXPECT_EQ(TorvMemTagCount(MPM_TEST_TAG_PATH), pathRecords);
    EXPECT_EQ(TorvMemTagCount(MPM_TEST_TAG_BUS), busRecords) << "the new bus went with the path";

    // The extra paths are unknown to the machine, so the test deletes them itself, still under the
    // gate.
    for (MpDevice* path : added) MpDeletePath(path);
    MpRWSemaReleaseWriter(&MpExt.gate);
    EXPECT_EQ(PathCount(vol), 8u);
}

}  // namespace
