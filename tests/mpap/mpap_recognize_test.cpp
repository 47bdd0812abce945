// Mpap's set-up and recognition on the machine: which settings of the "Lam" key let the hphsx
// module claim the dual-controller arrays, the volumes, arrays and owners that recognition
// finds, and the export of a volume device that waits for a path to the volume's owner.
#include "mp_events.h"
#include "mpap_iocmd.h"
#include "mpap_machine.h"

namespace {

using namespace mpap;

class MpapRecognizeTest : public MpapMachineTest {};

struct LamCase {
    const char* name;
    bool key;
    u32 thirdPartyArrays;
    std::optional<std::vector<const char*>> managedLams;
    bool claims;
};

TEST_F(MpapRecognizeTest, TheLamKeyDecidesWhetherTheModuleClaimsTheArrays) {
    const LamCase cases[] = {
        {"listed by name", true, 1, std::vector<const char*>{"hphsx"}, true},
        {"a longer entry in capitals", true, 1, std::vector<const char*>{"other", "HPHSXfoo"}, true},
        {"only the first letters", true, 1, std::vector<const char*>{"hph"}, false},
        {"no ManagedLams value", true, 1, std::nullopt, false},
        {"ThirdPartyArrays 0", true, 0, std::vector<const char*>{"hphsx"}, false},
        {"no Lam key", false, 0, std::nullopt, false},
    };
    for (const LamCase& c : cases) {
        SCOPED_TRACE(c.name);
        lamKey_ = c.key;
        thirdPartyArrays_ = c.thirdPartyArrays;
        managedLams_ = c.managedLams;
        Boot();
        EXPECT_EQ(ClaimedCount(), c.claims ? TorvMachinePaths().size() : 0u);
        TearDown();
        booted_ = false;
    }
}

// Every path of a LUN joins one kind-9 volume named by the LUN's identifier, each array is one
// array record with its own test daemon, and the first reports give each volume its owner.
TEST_F(MpapRecognizeTest, PathsOfOneLunFormOneKindNineVolumeWithTheOwnerOfTheFirstReport) {
    Boot();
    ASSERT_EQ(ClaimedCount(), 32u);
    u32 volumes = 0;
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) volumes += vol->refs != 0;
    EXPECT_EQ(volumes, 4u);
    u32 arrays = 0;
    for (MpArray* array = MpExt.arrays; array != nullptr; array = array->next) {
        arrays++;
        EXPECT_EQ(array->sharedDaemon, 0) << array->serial;
        EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(array->serial)), 16u);
    }
    EXPECT_EQ(arrays, 2u);
    for (const char* array : {"hsg0", "hsv0"}) {
        for (u32 lun = 0; lun < 2; lun++) {
            SCOPED_TRACE(std::string(array) + " lun " + std::to_string(lun));
            MpVol* vol = Vol(array, lun);
            ASSERT_NE(vol, nullptr);
            u32 paths = 0;
            for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
                paths++;
                EXPECT_FALSE(path->dead);
                EXPECT_EQ(path->vol, vol);
            }
            EXPECT_EQ(paths, 8u);
            EXPECT_EQ(Owner(vol), static_cast<i32>(lun));
            EXPECT_EQ(vol->defaultOwner, static_cast<i32>(lun));
            EXPECT_STREQ(vol->deviceId.Owner, "Mpap");
            EXPECT_EQ(vol->deviceId.Format, 1u);
            EXPECT_EQ(vol->deviceId.Kind, 9u);
            EXPECT_EQ(vol->deviceId.Reserved, 0u);
            // The name is the 16 identifier bytes in upper-case hexadecimal.
            char name[33];
            for (u32 i = 0; i < 16; i++) std::snprintf(name + 2 * i, 3, "%02X", vol->deviceId.Id[i]);
            EXPECT_STREQ(vol->name, name);
            for (u32 i = 16; i < 32; i++) EXPECT_EQ(vol->deviceId.Id[i], 0) << i;
            ASSERT_NE(vol->pseudoPath, nullptr);
        }
    }
    EXPECT_NE(std::memcmp(Vol("hsg0", 0)->volId, Vol("hsg0", 1)->volId, MP_VOL_ID_SIZE), 0);
    EXPECT_NE(std::memcmp(Vol("hsg0", 0)->volId, Vol("hsv0", 0)->volId, MP_VOL_ID_SIZE), 0);
}

// Seen only through controller B, LUN 0 (owned by A) has its owner but no volume device; once
// the array reports it owned by B, the path test through B follows the owner and exports it.
TEST_F(MpapRecognizeTest, AVolumeSeenOnlyThroughItsPassiveControllerWaitsForAPathToItsOwner) {
    unseen_ = {{"hsg0", "A-0"}, {"hsg0", "A-1"}};
    Boot();
    MpVol* passive = Vol("hsg0", 0);
    MpVol* owned = Vol("hsg0", 1);
    ASSERT_NE(passive, nullptr);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(Owner(passive), 0);
    EXPECT_EQ(passive->pseudoPath, nullptr);
    EXPECT_NE(owned->pseudoPath, nullptr);

    ASSERT_EQ(SimSetLunOwner(TorvMachineNetwork(), SimArray("hsg0"), 0, 1), 0);
    MpDevice* path = PathOf("bus0:hsg0:B-0:lun0");
    ASSERT_NE(path, nullptr);
    MpRWSemaTakeReader(passive->gate);
    MpmTestPath(path, passive, 0, nullptr);
    MpRWSemaReleaseReader(passive->gate);
    TorvBaseWaitIdle();
    EXPECT_EQ(Owner(passive), 1);
    EXPECT_EQ(Events(MP_MSG_FOLLOWED).size(), 1u);
    EXPECT_NE(passive->pseudoPath, nullptr);
}

// The module's state decides what a device arriving later gets: 0 and 1 add its path, 2 claims it
// (its vital product data are read) but adds nothing, 3 does not claim it at all.
TEST_F(MpapRecognizeTest, TheModuleStateDecidesWhetherAnArrivingPathIsClaimedAndAdded) {
    struct Case {
        u32 state;
        bool added;
        u32 inquiries;  // the standard INQUIRY, the two pages of a claim, and an added path's report
    } cases[] = {{0, true, 6}, {1, true, 6}, {2, false, 3}, {3, false, 1}};
    Boot();
    const std::string name = "bus1:hsv0:B-1:lun1";
    const size_t index = PathIndex(name);
    SimNetwork* net = TorvMachineNetwork();
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        ASSERT_EQ(TorvMachineRemovePath(index), 0);
        MpLamStateRecord state{c.state, "hphsx"};
        ASSERT_EQ(MpapIocmd(MP_IOCMD_SET_LAM_STATE, &state, sizeof state), VYRE_OK);
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_PATH, SimFindBus(net, 1), SimArray("hsv0"), SimFindPort(net, SimArray("hsv0"), "B-1"), 1};
        rule.Opcode = 0x12;
        rule.Count = 1000;
        rule.Kind = SIM_FAULT_DELAY;
        u64 counter = SimAddFault(net, rule);
        ASSERT_NE(TorvMachineReattachPath(index), nullptr);
        TorvBaseWaitIdle();
        EXPECT_EQ(PathOf(name) != nullptr, c.added);
        EXPECT_EQ(1000 - SimFaultRemaining(net, counter), static_cast<i64>(c.inquiries));
        SimRemoveFault(net, counter);
    }
}

}  // namespace
