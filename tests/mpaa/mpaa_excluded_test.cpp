// The excluded-device list on the booted machine: a listed volume's paths are never claimed,
// whether the list came from the registry or from command 70; command 71 reports it, command 70
// takes exclusions back, and disabling a module drops its exclusions.
#include <algorithm>

#include "mp_excluded.h"
#include "mpaa_machine.h"

namespace {

using mpaa::MpExcludedDeviceEntry;

class MpaaExcludedTest : public MpaaMachineTest {
protected:
    // The volume id of each path of the network, learnt from a boot without exclusions, by path
    // name ("bus0:hpxp:CL1A:lun0").
    std::map<std::string, UlkDeviceId> LearnVolumeIds() {
        std::map<std::string, UlkDeviceId> ids;
        Boot();
        for (size_t i = 0; i < TorvMachinePaths().size(); i++) {
            mpaa::MpDevice* path = ClaimedPath(i);
            EXPECT_NE(path, nullptr) << TorvMachinePaths()[i].Name;
            if (path != nullptr) ids[TorvMachinePaths()[i].Name] = path->vol->deviceId;
        }
        Shutdown();
        return ids;
    }

    static u32 Exclude(u32 value, const UlkDeviceId& id, const char* module) {
        MpExcludedDeviceEntry entry{};
        entry.value = value;
        std::snprintf(entry.module, sizeof entry.module, "%s", module);
        entry.id = id;
        return mpaa::MpIocmd(mpaa::MP_IOCMD_EXCLUDE_DEVICE, &entry, sizeof entry);
    }

    // Command 71 over the whole list: module name and volume id of each entry, head first.
    static std::vector<std::pair<std::string, UlkDeviceId>> Listed() {
        std::vector<std::pair<std::string, UlkDeviceId>> listed;
        for (u32 index = 0;; index++) {
            MpExcludedDeviceEntry entry{};
            entry.value = index;
            u32 status = mpaa::MpIocmd(mpaa::MP_IOCMD_GET_EXCLUDED_DEVICE, &entry, sizeof entry);
            if (status != VYRE_OK) {
                EXPECT_EQ(status, VYRE_NO_SUCH_PATH);
                break;
            }
            listed.emplace_back(std::string(entry.module, strnlen(entry.module, sizeof entry.module)), entry.id);
        }
        return listed;
    }

    static std::string Hex(const UlkDeviceId& id, bool lower = false) {
        std::string text;
        const auto* bytes = reinterpret_cast<const u8*>(&id);
        char pair[3];
        for (size_t i = 0; i < sizeof id; i++) {
            std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", bytes[i]);
            text += pair;
        }
        return text;
    }

    // A removed path brought back: recognised afresh, as a device that was never seen.
    static void Replug(size_t index) {
        ASSERT_EQ(TorvMachineRemovePath(index), 0);
        ASSERT_NE(TorvMachineReattachPath(index), nullptr);
    }
};

TEST_F(MpaaExcludedTest, RegistryListKeepsVolumesUnclaimedAndSkipsMalformedEntries) {
    std::map<std::string, UlkDeviceId> ids = LearnVolumeIds();
    UlkDeviceId foreign = ids.at("bus0:omnivar:CL1A:lun0");
    std::memcpy(foreign.Owner, "Mpap", 5);
    std::string longName(70, 'n');
    excludedList_ = {
        "hpxp:" + Hex(ids.at("bus0:hpxp:CL1A:lun0")),
        ":" + Hex(ids.at("bus0:hitachi:CL1A:lun0")),           // no module name
        "ess" + Hex(ids.at("bus0:ess:CL1A:lun0")),             // no colon: no id
        "omnivar:" + Hex(foreign),                             // another extension's id
        "generic:" + Hex(ids.at("bus0:generic:CL1A:lun0")).replace(40, 2, "G0"),  // not a digit
        "hitachi:" + Hex(ids.at("bus0:hitachi:CL1A:lun1"), true) + "7",  // lower case, odd digit
        longName + ":" + Hex(ids.at("bus0:ess:CL1A:lun1")),    // a name longer than the field
    };
    Boot();

    std::vector<UlkDeviceId> excluded = {ids.at("bus0:hpxp:CL1A:lun0"), ids.at("bus0:hitachi:CL1A:lun1"),
                                         ids.at("bus0:ess:CL1A:lun1")};
    for (size_t i = 0; i < TorvMachinePaths().size(); i++) {
        const std::string& name = TorvMachinePaths()[i].Name;
        const UlkDeviceId& id = ids.at(name);
        bool listed = false;
        for (const UlkDeviceId& e : excluded) listed = listed || std::memcmp(&e, &id, sizeof id) == 0;
        mpaa::MpDevice* path = ClaimedPath(i);
        EXPECT_EQ(path == nullptr, listed) << name;
        if (path != nullptr) {
            EXPECT_EQ(std::memcmp(&path->vol->deviceId, &id, sizeof id), 0) << name;
        }
    }

    std::vector<std::pair<std::string, UlkDeviceId>> listed = Listed();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].first, std::string(63, 'n'));
    EXPECT_EQ(listed[1].first, "hitachi");
    EXPECT_EQ(listed[2].first, "hpxp");
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(std::memcmp(&listed[i].second, &excluded[2 - i], sizeof(UlkDeviceId)), 0) << i;
    }
}

TEST_F(MpaaExcludedTest, CommandsAddAndTakeBackExclusions) {
    Boot();
    size_t index = PathIndex("bus0:hitachi:CL1A:lun0");
    ASSERT_NE(ClaimedPath(index), nullptr);
    mpaa::MpVol* vol = ClaimedPath(index)->vol;
    UlkDeviceId id = vol->deviceId;

    ASSERT_EQ(Exclude(0, id, ""), VYRE_OK);
    ASSERT_EQ(Exclude(0, id, "ess"), VYRE_OK);  // the same volume: still one entry
    UlkDeviceId foreign = id;
    std::memcpy(foreign.Owner, "Mpap", 5);
    foreign.Kind = mpaa::MP_LAM_KIND_BINARY;
    ASSERT_EQ(Exclude(0, foreign, "hitachi"), VYRE_OK);  // dropped
    std::vector<std::pair<std::string, UlkDeviceId>> listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "");
    EXPECT_EQ(std::memcmp(&listed[0].second, &id, sizeof id), 0);

    // The volume's claimed paths stay; the path that comes back is refused and names the module.
    Replug(index);
    EXPECT_EQ(ClaimedPath(index), nullptr);
    u32 paths = 0;
    for (mpaa::MpDevice* p = vol->paths; p != nullptr; p = p->volNext) paths++;
    EXPECT_EQ(paths, 3u);
    listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "hitachi");

    // Any value other than 0 takes it back; the path is claimed again when it next comes.
    ASSERT_EQ(Exclude(2, id, ""), VYRE_OK);
    EXPECT_TRUE(Listed().empty());
    ASSERT_EQ(Exclude(2, id, ""), VYRE_OK);  // not there: still 0
    Replug(index);
    ASSERT_NE(ClaimedPath(index), nullptr);
    EXPECT_EQ(ClaimedPath(index)->vol, vol);

    MpExcludedDeviceEntry entry{};
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_EXCLUDE_DEVICE, &entry, sizeof entry - 1), VYRE_BAD_SIZE);
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_EXCLUDED_DEVICE, &entry, sizeof entry + 1), VYRE_BAD_SIZE);
}

TEST_F(MpaaExcludedTest, CommandBufferNameIsBoundedByItsField) {
    Boot();
    UlkDeviceId id = ClaimedPath(PathIndex("bus0:ess:CL1A:lun0"))->vol->deviceId;
    MpExcludedDeviceEntry entry{};
    std::memset(entry.module, 'x', sizeof entry.module);  // no NUL within the field
    entry.zero = 0x41414141;
    entry.id = id;
    ASSERT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_EXCLUDE_DEVICE, &entry, sizeof entry), VYRE_OK);
    std::vector<std::pair<std::string, UlkDeviceId>> listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, std::string(63, 'x'));
}

TEST_F(MpaaExcludedTest, DisablingAModuleDropsOnlyItsExclusions) {
    Boot();
    UlkDeviceId hpxp = ClaimedPath(PathIndex("bus0:hpxp:CL1A:lun0"))->vol->deviceId;
    UlkDeviceId hpxp1 = ClaimedPath(PathIndex("bus0:hpxp:CL1A:lun1"))->vol->deviceId;
    UlkDeviceId hitachi = ClaimedPath(PathIndex("bus0:hitachi:CL1A:lun0"))->vol->deviceId;
    ASSERT_EQ(Exclude(0, hpxp, "hpxp"), VYRE_OK);
    ASSERT_EQ(Exclude(0, hitachi, "hitachi"), VYRE_OK);
    ASSERT_EQ(Exclude(0, hpxp1, "hpxp"), VYRE_OK);

    TorvSetTraceThreshold(VYRE_LOG_TRACE);
    mpaa::MpLamStateRecord state{};
    state.value = mpaa::MP_LAM_DISABLED;
    std::strcpy(state.name, "hpxp");
    ASSERT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state), VYRE_OK);
    std::vector<std::pair<std::string, UlkDeviceId>> listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "hitachi");

    // Each removal is traced with its id dumped in lines of 16 bytes.
    std::vector<std::string> trace;
    for (const TorvTraceLine& line : TorvLogTraceSnapshot()) trace.push_back(line.Text);
    auto title = std::find(trace.begin(), trace.end(), "Remove Excluded (0x00000040 bytes):");
    ASSERT_NE(title, trace.end());
    ASSERT_GE(trace.end() - title, 5);
    EXPECT_EQ(title[1], "0000: 00 00 00 00 4d 70 61 61 - 00 00 00 00 00 00 00 00  ....Mpaa........");
    EXPECT_EQ(title[4].substr(0, 6), "0030: ");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), *title), 2);
}

}  // namespace
