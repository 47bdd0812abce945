// The group commands as a management tool sends them, through the control channel of a machine
// with Mp and Cg over the two arrays.
#include <cstring>
#include <tuple>
#include <vector>

#include "cg_support.h"

namespace {

class CgCommandTest : public CgMachineTest {
protected:
    // The group's members as CG_IOC_SHOW answers them, with room for v volumes and m meta volumes.
    std::vector<CgShowEntry> Show(const char* name, u32 v, u32 m, u32* volumes = nullptr, u32* metas = nullptr,
                                  u32* status = nullptr) {
        std::vector<u8> buffer(28 * (v + m + 4), 0);
        Field(reinterpret_cast<char*>(buffer.data()), CG_NAME_LEN, name);
        std::memcpy(buffer.data() + 88, &v, 4);
        std::memcpy(buffer.data() + 92, &m, 4);
        u32 answer = Cg(CG_IOC_SHOW, buffer.data(), static_cast<u32>(buffer.size()));
        if (status != nullptr)
            *status = answer;
        else
            EXPECT_EQ(answer, 0u);
        u32 totalV, totalM;
        std::memcpy(&totalV, buffer.data() + 88, 4);
        std::memcpy(&totalM, buffer.data() + 92, 4);
        if (volumes != nullptr)
            *volumes = totalV;
        if (metas != nullptr)
            *metas = totalM;
        std::vector<CgShowEntry> entries(ULK_MIN(totalV, v) + ULK_MIN(totalM, m));
        std::memcpy(entries.data(), buffer.data() + CG_SHOW_ENTRIES_OFFSET, entries.size() * sizeof(CgShowEntry));
        return entries;
    }
    std::vector<std::string> List(u32 n, u32* count) {
        std::vector<u8> buffer(65 * n + 108, 0);
        std::memcpy(buffer.data() + 88, &n, 4);
        EXPECT_EQ(Cg(CG_IOC_LIST, buffer.data(), static_cast<u32>(buffer.size())), 0u);
        std::memcpy(count, buffer.data() + 88, 4);
        std::vector<std::string> names;
        for (u32 i = 0; i < ULK_MIN(n, *count); i++)
            names.emplace_back(reinterpret_cast<const char*>(buffer.data() + 92 + 65 * i));
        return names;
    }
    static bool EventRaised(u32 messageId, const std::string& text) {
        for (const TorvEventEntry& e : TorvLogEventSnapshot())
            if (e.MessageId == messageId && !e.Strings.empty() && e.Strings[0] == text)
                return true;
        return false;
    }
};

TEST_F(CgCommandTest, VolumesAreListedBySerialDescendingThenCapacity) {
    // Every LUN of an array has a larger capacity than the one before it.
    std::vector<std::string> expected;
    for (u32 n : format6_)
        expected.push_back(VolIdOf(kFormat6Serial, n));
    for (u32 n : legacy_)
        expected.push_back(VolIdOf(kLegacySerial, n));
    std::vector<std::string> listed;
    for (CgVolume* vol : Volumes()) {
        listed.push_back(vol->volId);
        EXPECT_LT(vol->sortKey, CG_KEY_NO_CAPACITY) << vol->volId << ": a capacity";
        EXPECT_NE(vol->storageDev, nullptr);
        EXPECT_NE(vol->inquiryDevs, nullptr) << "the raw path is the volume's inquiry device";
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(expected.front().substr(0, 12), kFormat6Serial);
    // A meta volume of the first array goes after its volumes with a capacity.
    std::string meta = std::string(kFormat6Serial) + "0005";
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    ASSERT_EQ(Request(CG_IOC_ADD_META, "g", meta.c_str()), 0u);
    listed.clear();
    for (CgVolume* vol : Volumes())
        listed.push_back(vol->volId);
    expected.insert(expected.begin() + static_cast<long>(format6_.size()), meta);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(VolumeOf(meta)->sortKey, CG_KEY_META);
}

TEST_F(CgCommandTest, GroupsAreCreatedFoundListedAndDeleted) {
    EXPECT_EQ(Request(CG_IOC_CREATE, "alpha"), 0u);
    EXPECT_EQ(Request(CG_IOC_CREATE, "beta"), 0u);
    EXPECT_EQ(Request(CG_IOC_CREATE, "alpha"), (u32)CG_GROUP_EXISTS);
    EXPECT_EQ(Request(CG_IOC_FIND, "alpha"), 0u);
    EXPECT_EQ(Request(CG_IOC_FIND, "alph"), (u32)CG_NO_SUCH_GROUP);
    u32 count = 0;
    // The most recently created first; a shorter buffer gets the first names and the count.
    EXPECT_EQ(List(2, &count), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(List(1, &count), (std::vector<std::string>{"beta"}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Request(CG_IOC_DELETE, "beta"), 0u);
    EXPECT_EQ(Request(CG_IOC_DELETE, "beta"), (u32)CG_NO_SUCH_GROUP);
    EXPECT_EQ(List(2, &count), (std::vector<std::string>{"alpha"}));
}

TEST_F(CgCommandTest, ANameWithoutItsNulIsKeptToItsFieldAndFoundAgain) {
    CgIocRequest request{};
    std::memset(request.Name, 'n', sizeof request.Name);
    std::memset(request.VolId, 'v', sizeof request.VolId);
    ASSERT_EQ(Cg(CG_IOC_CREATE, &request, sizeof request), 0u);
    EXPECT_EQ(Cg(CG_IOC_FIND, &request, sizeof request), 0u);
    u32 count = 0;
    std::vector<std::string> names = List(1, &count);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], std::string(64, 'n'));
}

TEST_F(CgCommandTest, MembersAreAddedShownInIdOrderAndRemoved) {
    std::string a = VolIdOf(kFormat6Serial, 0x11), b = VolIdOf(kFormat6Serial, 0x10);
    std::string legacy = VolIdOf(kLegacySerial, 0x100);
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    ASSERT_EQ(Request(CG_IOC_CREATE, "h"), 0u);
    EXPECT_EQ(Request(CG_IOC_ADD_VOLUME, "nogroup", a.c_str()), (u32)CG_NO_SUCH_GROUP);
    EXPECT_EQ(Request(CG_IOC_ADD_VOLUME, "g", "0001903001849999"), (u32)CG_NO_SUCH_VOLUME);
    for (const std::string& id : {a, legacy, b})
        EXPECT_EQ(Request(CG_IOC_ADD_VOLUME, "g", id.c_str()), 0u) << id;
    EXPECT_EQ(Request(CG_IOC_ADD_VOLUME, "h", a.c_str()), (u32)CG_VOLUME_IN_GROUP);
    u32 volumes = 0, metas = 0;
    std::vector<CgShowEntry> shown = Show("g", 3, 0, &volumes, &metas);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(volumes, 3u);
    EXPECT_EQ(metas, 0u);
    std::vector<std::string> ids;
    for (const CgShowEntry& entry : shown) {
        EXPECT_EQ(entry.Kind, (u32)CG_SHOW_VOLUME);
        ids.emplace_back(entry.VolId);
        EXPECT_EQ(entry.UserDev, UserDevOf(entry.VolId));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{legacy, b, a}));
    // Room for fewer entries than there are: the first ones, and the totals.
    shown = Show("g", 1, 0, &volumes);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(std::string(shown[0].VolId), legacy);
    EXPECT_EQ(volumes, 3u);
    u32 status = 0;
    Show("nogroup", 1, 0, nullptr, nullptr, &status);
    EXPECT_EQ(status, (u32)CG_NO_SUCH_GROUP);

    EXPECT_EQ(Request(CG_IOC_DELETE, "g"), (u32)CG_GROUP_NOT_EMPTY);
    EXPECT_EQ(Request(CG_IOC_FIND, "g"), 0u) << "a refused delete keeps the group";
    EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME, "", legacy.c_str()), 0u);
    EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME2, "", legacy.c_str()), (u32)CG_VOLUME_NOT_IN_GROUP);
    EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME, "", "0001903001849999"), (u32)CG_NO_SUCH_VOLUME);
    EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME2, "", a.c_str()), 0u);
    EXPECT_EQ(Show("g", 3, 0).size(), 1u);
    // With the force flag the members go first; they can join another group after.
    EXPECT_EQ(Request(CG_IOC_DELETE, "g", "", CG_DELETE_FORCE), 0u);
    EXPECT_EQ(Request(CG_IOC_ADD_VOLUME, "h", b.c_str()), 0u);
}

TEST_F(CgCommandTest, MetaVolumesNeedAKnownArrayAFreshIdAndAWellFormedOne) {
    CgLogMask = CG_LOG_GROUPS;  // the two refusals raise their events only with this bit
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    std::string meta = std::string(kLegacySerial) + "0A00";
    std::string existing = VolIdOf(kFormat6Serial, 0x12);
    const char* unknown = "0009999999990010";
    EXPECT_EQ(Request(CG_IOC_ADD_META, "g", unknown), (u32)CG_NO_PATH_TO_META);
    EXPECT_TRUE(EventRaised(0x800800D3, unknown));
    EXPECT_EQ(Request(CG_IOC_ADD_META, "g", existing.c_str()), (u32)CG_DUPLICATE_VOLUME);
    EXPECT_TRUE(EventRaised(0x800800D2, existing));
    for (const char* bad : {"0001874003210a00", "00018740032100G0", "000187400321A0", "000187400321-001"})
        EXPECT_EQ(Request(CG_IOC_ADD_META, "g", bad), (u32)VYRE_BAD_ARGUMENT) << bad;
    CgIocRequest unterminated{};
    std::strcpy(unterminated.Name, "g");
    std::memcpy(unterminated.VolId, "0001874003210A01Z", 17);
    EXPECT_EQ(Cg(CG_IOC_ADD_META, &unterminated, sizeof unterminated), (u32)VYRE_BAD_ARGUMENT);

    ASSERT_EQ(Request(CG_IOC_ADD_META, "g", meta.c_str()), 0u);
    EXPECT_EQ(Request(CG_IOC_ADD_META, "g", meta.c_str()), (u32)CG_DUPLICATE_VOLUME);
    ASSERT_EQ(Request(CG_IOC_ADD_VOLUME, "g", existing.c_str()), 0u);
    u32 volumes = 0, metas = 0;
    std::vector<CgShowEntry> shown = Show("g", 1, 1, &volumes, &metas);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(volumes, 1u);
    EXPECT_EQ(metas, 1u);
    // Members in id order: the legacy array's meta volume first.
    EXPECT_EQ(shown[0].Kind, (u32)CG_SHOW_META);
    EXPECT_EQ(shown[0].UserDev, 0u);
    EXPECT_EQ(std::string(shown[0].VolId), meta);
    EXPECT_EQ(shown[1].Kind, (u32)CG_SHOW_VOLUME);
    EXPECT_EQ(std::string(shown[1].VolId), existing);
    // A meta volume that leaves its group is gone.
    EXPECT_EQ(Request(CG_IOC_REMOVE_VOLUME, "", meta.c_str()), 0u);
    EXPECT_EQ(VolumeOf(meta), nullptr);
}

TEST_F(CgCommandTest, ASplitWithoutVarxFailsAndSaysSo) {
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    ASSERT_EQ(Request(CG_IOC_ADD_VOLUME, "g", VolIdOf(kFormat6Serial, 0x20).c_str()), 0u);
    // No extension answers to "Varx" on this machine: the client's every command fails.
    EXPECT_EQ(Request(CG_IOC_SPLIT, "g"), (u32)CG_SPLIT_FAILED);
    EXPECT_TRUE(EventRaised(0x800800C8, "g"));
    EXPECT_EQ(Request(CG_IOC_SPLIT, "none"), (u32)CG_NO_SUCH_GROUP);
}

TEST_F(CgCommandTest, AUserDeviceNumberNamesItsVolume) {
    std::string id = VolIdOf(kLegacySerial, 0x101);
    std::vector<u8> buffer(CG_GET_VOL_ID_SIZE, 0);
    // The volume device, and the raw path below it.
    CgVolume* vol = VolumeOf(id);
    for (u32 userDev : {UserDevOf(id), CgUserRecord(vol->inquiryDevs)->UserDev}) {
        std::memset(buffer.data(), 0, buffer.size());
        std::memcpy(buffer.data() + CG_GET_VOL_ID_USERDEV_OFFSET, &userDev, 4);
        ASSERT_EQ(Cg(CG_IOC_GET_VOL_ID, buffer.data(), CG_GET_VOL_ID_SIZE), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 65), id);
    }
    u32 unknown = 0x7FFFFFF0;
    std::memcpy(buffer.data() + CG_GET_VOL_ID_USERDEV_OFFSET, &unknown, 4);
    EXPECT_EQ(Cg(CG_IOC_GET_VOL_ID, buffer.data(), CG_GET_VOL_ID_SIZE), (u32)CG_NO_SUCH_VOLUME);
}

TEST_F(CgCommandTest, TheTimeBudgetAndPolicyAreKeptPerGroup) {
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    CgIocTimeout record{};
    std::strcpy(record.Name, "g");
    ASSERT_EQ(Cg(CG_IOC_GET_TIMEOUT, &record, sizeof record), 0u);
    EXPECT_EQ(record.Timeout, 30);
    EXPECT_EQ(record.Policy, 0);
    ASSERT_EQ(SetTimeout("g", 0, 1), 0u);
    record.Timeout = record.Policy = -5;
    ASSERT_EQ(Cg(CG_IOC_GET_TIMEOUT, &record, sizeof record), 0u);
    EXPECT_EQ(record.Timeout, 0);
    EXPECT_EQ(record.Policy, 1);
    EXPECT_EQ(SetTimeout("other", 1, 1), (u32)CG_NO_SUCH_GROUP);
}

// The buffer of LIST_DEVICES with n asked for, length bytes sent, and guard bytes after it.
struct ListDevicesCase {
    u32 n;
    u32 length;
    u32 written;  // entries the answer holds
};

TEST_F(CgCommandTest, ListDevicesWritesNoMoreThanAskedForAndTheBufferHolds) {
    std::vector<u32> expected;
    for (CgVolume* vol : Volumes())
        expected.push_back(CgUserRecord(vol->storageDev)->UserDev);
    const u32 total = static_cast<u32>(expected.size());
    const ListDevicesCase cases[] = {
        {total, 8 + 4 * total, total},  // room for all
        {100, 16, 2},                   // asks for more than the buffer holds
        {0x40000001, 12, 1},            // four times the count wraps to 4 in 32 bits
        {2, 8 + 4 * total, 2},          // asks for fewer
        {5, 8, 0},                      // no room at all
    };
    for (const ListDevicesCase& c : cases) {
        std::vector<u8> buffer(c.length + 64, 0xA5);
        std::memcpy(buffer.data(), &c.n, 4);
        ASSERT_EQ(Cg(CG_IOC_LIST_DEVICES, buffer.data(), c.length), 0u) << c.n << " " << c.length;
        u32 count;
        std::memcpy(&count, buffer.data(), 4);
        EXPECT_EQ(count, total);
        for (u32 i = 0; i < c.written; i++) {
            u32 userDev;
            std::memcpy(&userDev, buffer.data() + 8 + 4 * i, 4);
            EXPECT_EQ(userDev, expected[i]) << i;
        }
        for (size_t i = 8 + 4 * c.written; i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " for n " << c.n << ", length " << c.length;
    }
}

// A command with a length it does not take: 0x8140, and neither the buffer nor the state moves.
struct BadLengthCase {
    u32 command;
    u32 length;
    u32 word88;  // SHOW's V or LIST's N
    u32 word92;  // SHOW's M
};

TEST_F(CgCommandTest, MalformedLengthsAreRefusedAndNothingIsWritten) {
    ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
    ASSERT_EQ(Request(CG_IOC_ADD_VOLUME, "g", VolIdOf(kFormat6Serial, 0x10).c_str()), 0u);
    const BadLengthCase cases[] = {
        {CG_IOC_CREATE, 87, 0, 0},
        {CG_IOC_CREATE, 89, 0, 0},
        {CG_IOC_DELETE, 0, 0, 0},
        {CG_IOC_ADD_VOLUME, 176, 0, 0},
        {CG_IOC_REMOVE_VOLUME, 84, 0, 0},
        {CG_IOC_REMOVE_VOLUME2, 92, 0, 0},
        {CG_IOC_SHOW, 95, 0, 0},
        {CG_IOC_SHOW, 96 + 28, 1, 0},        // the length counts four entries more than V + M
        {CG_IOC_SHOW, 140, 1073741825, 0},   // 28 x (V + M + 4) wraps to 140 in 32 bits
        {CG_IOC_SHOW, 140, 0xFFFFFFFF, 2},   // V + M + 4 wraps to 1 in 32 bits
        {CG_IOC_LIST, 91, 0, 0},
        {CG_IOC_LIST, 172, 1, 0},
        {CG_IOC_LIST, 112, 66076420, 0},     // 65 x N + 108 wraps to 112 in 32 bits
        {CG_IOC_SPLIT, 89, 0, 0},
        {CG_IOC_GET_VOL_ID, 175, 0, 0},
        {CG_IOC_GET_VOL_ID, 177, 0, 0},
        {CG_IOC_FIND, 80, 0, 0},
        {CG_IOC_ENABLE, 3, 0, 0},
        {CG_IOC_ENABLE, 5, 0, 0},
        {CG_IOC_ADD_META, 87, 0, 0},
        {CG_IOC_SET_TIMEOUT, 75, 0, 0},
        {CG_IOC_GET_TIMEOUT, 77, 0, 0},
        {CG_IOC_LIST_DEVICES, 7, 0, 0},
        {CG_IOC_LIST_DEVICES, 0, 0, 0},
    };
    for (const BadLengthCase& c : cases) {
        std::vector<u8> buffer(static_cast<size_t>(c.length) + 64, 0x5A);
        if (c.length >= 88) {
            CgIocRequest head{};
            head.Name[0] = 'g';
            std::memcpy(buffer.data(), &head, sizeof head);
        }
        if (c.length >= 96) {
            std::memcpy(buffer.data() + 88, &c.word88, 4);
            std::memcpy(buffer.data() + 92, &c.word92, 4);
        } else if (c.length >= 92) {
            std::memcpy(buffer.data() + 88, &c.word88, 4);
        }
        std::vector<u8> before = buffer;
        EXPECT_EQ(Cg(c.command, buffer.data(), c.length), (u32)VYRE_BAD_SIZE) << c.command << " " << c.length;
        EXPECT_EQ(buffer, before) << "command " << c.command << " length " << c.length;
    }
    EXPECT_EQ(Request(CG_IOC_LAST + 1, "g"), (u32)VYRE_CMD_NOT_RECOGNIZED);
    // Nothing changed: the group is there with its member, interception is still on.
    EXPECT_EQ(Request(CG_IOC_FIND, "g"), 0u);
    EXPECT_EQ(Show("g", 1, 0).size(), 1u);
    EXPECT_EQ(__atomic_load_n(&CgExt.Intercept, __ATOMIC_RELAXED), 1u);
}

}  // namespace
