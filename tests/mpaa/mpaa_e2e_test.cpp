// Mpaa booted in-process on a network of one array of each module: the registry decides which
// modules are enabled, each enabled module claims only its arrays, and commands 60-64 change and
// report module state.
#include "mpaa_machine.h"

namespace {

// The fixture's default ManagedLams holds "ESS_extra" and "vqe" rather than "ess" and "omnivar",
// yet both modules are expected to claim, so this boot also relies on the loose matching that the
// cases below single out.
TEST_F(MpaaMachineTest, EachEnabledModuleClaimsOnlyItsArrays) {
    Boot();
    std::map<std::string, std::string> expected = {
        {"hpxp", "hpxp"}, {"hitachi", "hitachi"}, {"ess", "ess"}, {"omnivar", "omnivar"}, {"generic", "generic"}};
    EXPECT_EQ(ClaimsByArray(), expected);
    EXPECT_EQ(VolumeCount(), 10u);  // two per array, each reached over four paths
    for (mpaa::MpVol* vol = mpaa::MpExt.volumes; vol != nullptr; vol = vol->next) {
        // Two buses times two ports give the four paths. VolumeCount() skips volumes whose refs is
        // 0, but this walk does not, so a leftover volume without paths would fail here.
        u32 paths = 0;
        for (mpaa::MpDevice* p = vol->paths; p != nullptr; p = p->volNext) paths++;
        EXPECT_EQ(paths, 4u) << vol->name;
        EXPECT_STREQ(vol->deviceId.Owner, "Mpaa");
    }
}

struct EnableCase {
    const char* name;
    bool lamKey;
    u32 thirdPartyArrays;
    // False leaves the ManagedLams value unwritten, which differs from writing an empty list. It
    // has no effect when lamKey is false, because Boot() then writes neither list.
    bool managedLamsPresent;
    std::vector<const char*> managedLams;
    // Expected module for each array, with "-" where no module claimed its paths.
    std::map<std::string, std::string> claims;
};

class MpaaEnableTest : public MpaaMachineTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(MpaaEnableTest, RegistryDecidesTheUsableModules) {
    const EnableCase& c = GetParam();
    // The fixture members must be set before Boot(), which writes the registry from them and then
    // starts the machine.
    lamKey_ = c.lamKey;
    thirdPartyArrays_ = c.thirdPartyArrays;
    managedLamsPresent_ = c.managedLamsPresent;
    managedLams_ = c.managedLams;
    Boot();
    EXPECT_EQ(ClaimsByArray(), c.claims);
}

// An entry enables a module when it begins with the module's name in either case: "HPXP_extra"
// enables hpxp. For omnivar the matching entry is "Vqe1". With thirdPartyArrays 0, hpxp, hitachi
// and ess stay off although listed, while generic still claims. Without the key, omnivar and
// generic claim by default.
INSTANTIATE_TEST_SUITE_P(
    Lam, MpaaEnableTest,
    ::testing::Values(
        EnableCase{"NoLamKey", false, 0, false, {},
                   {{"hpxp", "-"}, {"hitachi", "-"}, {"ess", "-"}, {"omnivar", "omnivar"}, {"generic", "generic"}}},
        EnableCase{"NoManagedLams", true, 1, false, {},
                   {{"hpxp", "-"}, {"hitachi", "-"}, {"ess", "-"}, {"omnivar", "-"}, {"generic", "-"}}},
        EnableCase{"PrefixWithoutCase", true, 1, true, {"HPXP_extra", "hp", "Vqe1"},
                   {{"hpxp", "hpxp"}, {"hitachi", "-"}, {"ess", "-"}, {"omnivar", "omnivar"}, {"generic", "-"}}},
        EnableCase{"NoThirdPartyArrays", true, 0, true, {"hpxp", "hitachi", "ess", "generic"},
                   {{"hpxp", "-"}, {"hitachi", "-"}, {"ess", "-"}, {"omnivar", "-"}, {"generic", "generic"}}}),
    [](const ::testing::TestParamInfo<EnableCase>& info) { return std::string(info.param.name); });

TEST_F(MpaaMachineTest, ModuleCommandsChangeAndReportState) {
    Boot();
    mpaa::MpLamInfo info{};
    std::vector<std::string> order;
    // The number of modules is not reported, so the loop asks until an index is refused. Indexes 0
    // to 4 answer and 5 ends it.
    for (u32 index = 0;; index++) {
        info.index = index;
        u32 status = mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_INFO, &info, sizeof info);
        if (status != VYRE_OK) {
            EXPECT_EQ(status, VYRE_NO_SUCH_PATH);
            EXPECT_EQ(index, 5u);
            break;
        }
        EXPECT_EQ(info.version, 1u);
        EXPECT_EQ(info.state, mpaa::MP_LAM_MANAGED);
        order.push_back(info.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"omnivar", "ess", "hitachi", "hpxp", "generic"}));

    mpaa::MpLamStateRecord state{};
    state.value = mpaa::MP_LAM_DISABLED;
    std::strcpy(state.name, "hpxp");
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state), VYRE_OK);
    // Index 3 is hpxp in the order just checked, so a change in that order breaks this lookup too.
    info.index = 3;
    ASSERT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_INFO, &info, sizeof info), VYRE_OK);
    EXPECT_STREQ(info.name, "hpxp");
    EXPECT_EQ(info.state, mpaa::MP_LAM_DISABLED);
    std::strcpy(state.name, "nosuch");
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state), VYRE_NO_SUCH_PATH);
    // The name is still the unknown one, but the status differs from the call before: the size is
    // checked ahead of the name.
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state - 1), VYRE_BAD_SIZE);

    // Command 64: the module's flag, or the default with 0x8150 for an unknown name.
    state.value = 7;
    // The name is still "nosuch". Setting value to 7 first shows that the command writes the
    // default 0 even when it returns an error.
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_EXT_MODE, &state, sizeof state), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(state.value, 0u);
    std::strcpy(state.name, "omnivar");
    state.value = 7;
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_EXT_MODE, &state, sizeof state), VYRE_OK);
    EXPECT_EQ(state.value, 0u);

    // Commands 62 and 63: the same pair twice is one entry; removing one not there is fine.
    mpaa::MpManagedArrayEntry entry{};
    // For command 62 a value of 1 adds the pair and 0 removes it; command 63 reads the same field
    // as an index.
    entry.value = 1;
    std::memcpy(entry.vendor, "ACME", 5);
    std::memcpy(entry.product, "BOX", 4);
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_MANAGED_ARRAY, &entry, sizeof entry), VYRE_OK);
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_MANAGED_ARRAY, &entry, sizeof entry), VYRE_OK);
    std::vector<std::string> pairs;
    for (u32 index = 0;; index++) {
        mpaa::MpManagedArrayEntry read{};
        read.value = index;
        if (mpaa::MpIocmd(mpaa::MP_IOCMD_GET_MANAGED_ARRAY, &read, sizeof read) != VYRE_OK) break;
        pairs.push_back(std::string(read.vendor) + "/" + read.product);
    }
    // One ACME/BOX after two adds shows the duplicate was dropped. The new pair comes ahead of the
    // QEL one, which was there without this test adding it.
    EXPECT_EQ(pairs, (std::vector<std::string>{"ACME/BOX", "QEL/BRANTOR_ISCSI"}));
    entry.value = 0;
    // Five bytes cover "NONE" and its terminator, so nothing of "BOX" remains and the pair names
    // an entry that was never added.
    std::memcpy(entry.product, "NONE", 5);
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_MANAGED_ARRAY, &entry, sizeof entry), VYRE_OK);
}

}  // namespace
