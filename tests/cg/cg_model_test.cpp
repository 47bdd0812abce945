// The volume list's order and the devices of a volume, on the machine and as the rule alone.
#include <cstring>

#include "cg_support.h"

namespace {

// Where a new volume goes: before E, or not.
struct OrderCase {
    const char* id;
    u32 key;
    const char* existing;
    u32 existingKey;
    bool before;
};

TEST(CgVolumeOrder, SerialsDescendKeysAscendUnsignedAndIdsDescend) {
    const OrderCase cases[] = {
        {"0001903001840010", 5000, "0001874003210010", 10, true},           // greater serial first
        {"0001874003210010", 10, "0001903001840010", 5000, false},
        {"0001903001840010", 100, "0001903001840011", 200, true},           // smaller capacity first
        {"0001903001840010", 0xFFFFFFFF - 255, "0001903001840011", 7, false},   // -256 after any capacity
        {"0001903001840010", CG_KEY_NO_CAPACITY, "0001903001840011", CG_KEY_BYTE106, true},  // -256, then -18
        {"0001903001840010", CG_KEY_BYTE106, "0001903001840011", CG_KEY_BYTE108, true},      // -18, then -16
        {"0001903001840010", CG_KEY_BYTE108, "0001903001840011", CG_KEY_META, true},         // -16, then -2
        {"0001903001840010", CG_KEY_META, "0001903001840011", CG_KEY_BYTE108, false},
        {"0001903001840012", 64, "0001903001840011", 64, true},             // equal keys: greater id first
        {"0001903001840011", 64, "0001903001840012", 64, false},
        {"0001903001840011", 64, "0001903001840011", 64, true},             // an equal id goes first
    };
    for (const OrderCase& c : cases) {
        CgVolume e{};
        std::memcpy(e.volId, c.existing, CG_VOLID_LEN);
        e.sortKey = c.existingKey;
        EXPECT_EQ(CgGoesBefore(c.id, c.key, &e) != 0, c.before) << c.id << "/" << c.key << " vs " << c.existing;
    }
}

class CgModelTest : public CgMachineTest {
protected:
    CgModelTest() { channel_ = false; }
};

TEST_F(CgModelTest, ASecondStorageDeviceOfAVolumeIsRefusedAndTheFirstStays) {
    std::string id = VolIdOf(kFormat6Serial, 0x12);
    CgVolume* vol = VolumeOf(id);
    CgDevice* first = vol->storageDev;
    CgDevice second{};
    second.native = first->native;
    EXPECT_EQ(CgAddStorageDev(&second, id.c_str()), (u32)VYRE_NOT_PERMITTED);
    EXPECT_EQ(vol->storageDev, first);
    EXPECT_EQ(second.volume, nullptr);
    // An inquiry device of the same volume is taken, as the second of its list.
    CgDevice inquiry{};
    inquiry.native = vol->inquiryDevs->native;
    CgDevice* firstInquiry = vol->inquiryDevs;
    ASSERT_EQ(CgAddInquiryDev(&inquiry, id.c_str()), 0u);
    EXPECT_EQ(vol->inquiryDevs, firstInquiry);
    EXPECT_EQ(firstInquiry->next, &inquiry);
    CgRemoveDevice(&inquiry);
    EXPECT_EQ(firstInquiry->next, nullptr);
    EXPECT_EQ(VolumeOf(id), vol) << "the volume keeps its other devices";
}

// Cg alone claims the native paths, one per volume here.
class CgNativeTest : public CgModelTest {
protected:
    CgNativeTest() { drivers_ = {"VyreCG"}; }
};

TEST_F(CgNativeTest, AVolumeWhoseCapacityCannotBeReadSortsAfterTheCapacities) {
    // The first array's LUN 0 goes, and comes back while every READ CAPACITY of it fails in
    // transport (a SCSI status of 0 that is no answer).
    std::string id = VolIdOf(kFormat6Serial, 0x10);
    u32 array = SimFindArray(TorvMachineNetwork(), "corv6");
    ASSERT_EQ(TorvMachineRemovePath(0), 0);
    EXPECT_EQ(VolumeOf(id), nullptr) << "the last device of a volume takes it";
    SimFaultRule rule;
    rule.Scope = {SIM_SCOPE_LUN, 0, array, 0, SimFindLun(TorvMachineNetwork(), array, 0)};
    rule.Opcode = 0x25;
    rule.Kind = SIM_FAULT_TRANSPORT;
    ASSERT_NE(SimAddFault(TorvMachineNetwork(), rule), 0u);
    ASSERT_NE(TorvMachineReattachPath(0), nullptr);
    CgVolume* vol = VolumeOf(id);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->sortKey, CG_KEY_NO_CAPACITY);
    std::vector<std::string> listed;
    for (CgVolume* v : Volumes())
        listed.push_back(v->volId);
    const std::vector<std::string> expected = {VolIdOf(kFormat6Serial, 0x11), VolIdOf(kFormat6Serial, 0x12),
                                               VolIdOf(kFormat6Serial, 0x20), id,
                                               VolIdOf(kLegacySerial, 0x100), VolIdOf(kLegacySerial, 0x101)};
    EXPECT_EQ(listed, expected);
}

}  // namespace
