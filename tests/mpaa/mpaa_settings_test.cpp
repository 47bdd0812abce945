// The settings Mpaa keeps per array module: proactive death by the volume's module, dead paths
// retested by their module's interval and flag, and commands 12 and 13 reading and changing the
// module's flags rather than the extension's.
#include "mpaa_machine.h"

namespace {

constexpr u64 kSecond = 1000000000ull;

class MpaaSettingsTest : public MpaaMachineTest {
protected:
    static std::string Name(const char* array, u32 lun) {
        return std::string("bus0:") + array + ":CL1A:lun" + std::to_string(lun);
    }
    static mpaa::MpDevice* Path(const char* array, u32 lun) { return ClaimedPath(PathIndex(Name(array, lun))); }
    static void KillPath(const char* array) {
        ASSERT_EQ(TorvMachineSetLink(Name(array, 0).c_str(), 0), 0);
        mpaa::MpDevice* path = Path(array, 0);
        EXPECT_EQ(mpaa::MpTestPath(path, path->vol, 0), 0);
        TorvBaseWaitIdle();
        ASSERT_EQ(path->dead, 1u);
    }
    static MpExtMode GetMode(const char* module) {
        MpExtMode mode{};
        std::strncpy(mode.lamName, module, sizeof mode.lamName - 1);
        EXPECT_EQ(mpaa::MpIocmd(MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), VYRE_OK);
        return mode;
    }
    // Command 13 with the settings as they are, the name, the apply flag and offsets 80 and 100.
    static void SetMode(const char* module, u32 apply, u32 proactiveDeathOff, u32 noDeadPathTests) {
        MpExtMode mode = GetMode("");
        std::memset(mode.lamName, 0, sizeof mode.lamName);
        std::strncpy(mode.lamName, module, sizeof mode.lamName - 1);
        mode.lamApply = apply;
        mode.proactiveDeathOff = proactiveDeathOff;
        mode.noDeadPathTests = noDeadPathTests;
        EXPECT_EQ(mpaa::MpIocmd(MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode), VYRE_OK);
    }
};

struct ProactiveCase {
    const char* family;
    u32 neighbourKilled;  // the other LUN's path on the same bus dies with it
};

class MpaaProactiveDeathTest : public MpaaSettingsTest, public ::testing::WithParamInterface<ProactiveCase> {
protected:
    MpaaProactiveDeathTest() { parameters_ = {{"MpaaDisableProactiveDeath", 0}}; }
};

TEST_P(MpaaProactiveDeathTest, ADyingPathKillsItsBusByItsModulesFlag) {
    const ProactiveCase& c = GetParam();
    Boot();
    KillPath(c.family);
    EXPECT_EQ(Path(c.family, 1)->dead, c.neighbourKilled);
}

INSTANTIATE_TEST_SUITE_P(Lam, MpaaProactiveDeathTest,
                         ::testing::Values(ProactiveCase{"hpxp", 1}, ProactiveCase{"ess", 1},
                                           ProactiveCase{"omnivar", 0}),  // omnivar keeps it off
                         [](const ::testing::TestParamInfo<ProactiveCase>& info) {
                             return std::string(info.param.family);
                         });

TEST_F(MpaaSettingsTest, ADeadPathIsRetestedByItsModulesIntervalAndFlag) {
    Boot();
    KillPath("omnivar");
    KillPath("hpxp");
    mpaa::MpDevice* omnivar = Path("omnivar", 0);
    mpaa::MpDevice* hpxp = Path("hpxp", 0);
    // The live paths on the same buses keep the buses tested, so only each path's own interval
    // brings its test.
    u64 omnivarTest = omnivar->lastTest, hpxpTest = hpxp->lastTest;
    TorvClockAdvance(250 * kSecond);
    EXPECT_EQ(omnivar->lastTest, omnivarTest);
    TorvClockAdvance(100 * kSecond);
    EXPECT_GT(omnivar->lastTest, omnivarTest) << "omnivar retests a dead path every 300 seconds";
    EXPECT_EQ(hpxp->lastTest, hpxpTest);

    // The module's own flag stops the tests of its dead paths.
    SetMode("omnivar", 1, 1, 1);
    omnivarTest = omnivar->lastTest;
    TorvClockAdvance(3500 * kSecond);
    EXPECT_EQ(omnivar->lastTest, omnivarTest);
    EXPECT_GT(hpxp->lastTest, hpxpTest) << "hpxp retests a dead path every 3600 seconds";
}

TEST_F(MpaaSettingsTest, ExtModeCommandsReadAndChangeTheNamedModulesFlags) {
    Boot();
    MpExtMode omnivar = GetMode("omnivar");
    EXPECT_EQ(omnivar.proactiveDeathOff, 1u);
    EXPECT_EQ(omnivar.noDeadPathTests, 0u);
    EXPECT_EQ(omnivar.tagPinningOff, 1u);

    // Offsets 80 and 100 are not kept extension-wide; the apply flag gives 100 to the module.
    SetMode("omnivar", 1, 0, 1);
    EXPECT_EQ(GetMode("omnivar").noDeadPathTests, 1u);
    EXPECT_EQ(GetMode("hpxp").noDeadPathTests, 0u);
    EXPECT_EQ(GetMode("nosuch").noDeadPathTests, 0u) << "the extension-wide default";
    EXPECT_EQ(GetMode("nosuch").proactiveDeathOff, 1u);
    mpaa::MpLamStateRecord state{};
    std::strcpy(state.name, "omnivar");
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_EXT_MODE, &state, sizeof state), VYRE_OK);
    EXPECT_EQ(state.value, 1u);

    SetMode("all", 0, 0, 1);
    EXPECT_EQ(GetMode("hpxp").noDeadPathTests, 0u) << "without the apply flag nothing changes";
    SetMode("all", 1, 0, 1);
    for (const char* module : {"generic", "hpxp", "hitachi", "ess", "omnivar"})
        EXPECT_EQ(GetMode(module).noDeadPathTests, 1u) << module;
    SetMode("hpxp", 1, 0, 0);
    EXPECT_EQ(GetMode("hpxp").noDeadPathTests, 0u);
    EXPECT_EQ(GetMode("ess").noDeadPathTests, 1u);
}

}  // namespace
