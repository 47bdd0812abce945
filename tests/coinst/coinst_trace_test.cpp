// The co-installer's debug texts, from a build whose debug mask enables all of them.
#include <dlfcn.h>

#include <string>

#include "coinst_testing.h"

namespace {

// Both ids match the hpxp entry that the tests put in ManagedLams. Only the "-CM" one is taken for
// a command device, for which the co-installer rejects its own driver.
constexpr char kHpOpenV[] = "SCSI\\DiskHP______OPEN-V__________5001";
constexpr char kHpOpenVCommand[] = "SCSI\\DiskHP______OPEN-V-CM_______5001";
constexpr char kReject[] =
    "VyreClassCoinstaller: DIF_SELECTBESTCOMPATDRV --    This is a Command or Excluded Device: Reject our ClassDriver!\n";

// Text("DIF_REMOVE") gives "VyreClassCoinstaller: DIF_REMOVE\n". Decision texts are compared
// whole, spaces included, so they are spelled out instead of built here.
std::string Text(const char* name)
{
    return std::string("VyreClassCoinstaller: ") + name + "\n";
}

using CoinstTrace = CoinstMachine;

// Calls the entry point directly, with neither set nor device. Each call must write exactly one
// text, so that a text's index in the snapshot is its function code.
TEST_F(CoinstTrace, EveryFunctionCodeGetsItsNameOrUnknown)
{
    void* library = dlopen(VYRE_COINST_TRACE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto entry = reinterpret_cast<TorvCoInstallerProc>(dlsym(library, "VyreClassCoInstaller"));
    ASSERT_NE(nullptr, entry);
    // Post-processing of the one code it acts on does nothing more than the text.
    for (DI_FUNCTION code = 0; code <= 45; ++code) {
        COINSTALLER_CONTEXT_DATA context{TRUE, NO_ERROR, nullptr};
        EXPECT_EQ(NO_ERROR, entry(code, nullptr, nullptr, &context)) << code;
    }
    std::vector<std::string> texts = TorvDebugOutputSnapshot();
    // Codes 0 to 45 make 46 texts. This has to be an ASSERT because the checks below index up to
    // texts[45].
    ASSERT_EQ(46u, texts.size());
    const struct {
        DI_FUNCTION Code;
        const char* Name;
    } named[] = {
        {DIF_SELECTDEVICE, "DIF_SELECTDEVICE"},         {DIF_INSTALLDEVICE, "DIF_INSTALLDEVICE"},
        {DIF_REMOVE, "DIF_REMOVE"},                     {DIF_MOVEDEVICE, "DIF_MOVEDEVICE"},
        {DIF_INSTALLDEVICEFILES, "DIF_INSTALLDEVICEFILES"},
        {DIF_SELECTBESTCOMPATDRV, "DIF_SELECTBESTCOMPATDRV"},
        {DIF_ALLOW_INSTALL, "DIF_ALLOW_INSTALL"},       {DIF_NEWDEVICEWIZARD_FINISHINSTALL, "DIF_NEWDEVICEWIZARD_FINISHINSTALL"},
        {DIF_INSTALLINTERFACES, "DIF_INSTALLINTERFACES"}, {DIF_REGISTER_COINSTALLERS, "DIF_REGISTER_COINSTALLERS"},
        {DIF_ADDPROPERTYPAGE_BASIC, "DIF_ADDPROPERTYPAGE_BASIC"},
        {DIF_TROUBLESHOOTER, "DIF_TROUBLESHOOTER"},     {DIF_POWERMESSAGEWAKE, "DIF_POWERMESSAGEWAKE"},
    };
    for (const auto& n : named)
        EXPECT_EQ(Text(n.Name), texts[n.Code]);
    for (DI_FUNCTION unknown : {0u, 22u, 31u, 37u, 40u, 45u})
        EXPECT_EQ(Text("UNKNOWN DIF"), texts[unknown]) << unknown;
    dlclose(library);
}

// Each function name appears once. Post-processing calls write the name too, as the test above
// shows, so a co-installer that asked for post-processing would add a second line here.
TEST_F(CoinstTrace, AnInstallationWritesItsFunctionsInInstallationOrder)
{
    SetMultiString("ManagedLams", {"hpxp"});
    StartSet(VYRE_COINST_TRACE_LIBRARY);
    SP_DEVINFO_DATA device = AddDisk(HardwareIds(kHpOpenVCommand));
    ASSERT_EQ(NO_ERROR, Install(&device).Error);
    // Destroying the set produces the closing DIF_DESTROYPRIVATEDATA text, so it has to happen
    // before the snapshot is taken.
    EndSet();
    EXPECT_EQ((std::vector<std::string>{
                  Text("DIF_SELECTBESTCOMPATDRV"),
                  kReject,
                  Text("DIF_ALLOW_INSTALL"),
                  Text("DIF_INSTALLDEVICEFILES"),
                  Text("DIF_REGISTER_COINSTALLERS"),
                  Text("DIF_INSTALLINTERFACES"),
                  Text("DIF_INSTALLDEVICE"),
                  Text("DIF_DESTROYPRIVATEDATA"),
              }),
              TorvDebugOutputSnapshot());
}

TEST_F(CoinstTrace, TheDecisionTexts)
{
    SetMultiString("ManagedLams", {"hpxp"});
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", 1));
    StartSet(VYRE_COINST_TRACE_LIBRARY);
    const struct {
        const char* FirstId;
        bool FailRankWrites;
        const char* Decision;
    } cases[] = {
        {kHpOpenV, false,
         "VyreClassCoinstaller: DIF_SELECTBESTCOMPATDRV -- Not command device, or unsupported array; we should managed "
         "device!\n"},
        {kHpOpenVCommand, false, kReject},
        {kHpOpenVCommand, true, "VyreClassCoinstaller: DIF_SELECTBESTCOMPATDRV --    Command Device Exclusion failure!\n"},
    };
    // The cases share one set and the injected failure is never lifted, so the failing case has to
    // stay last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FirstId);
        SP_DEVINFO_DATA device = AddDisk(HardwareIds(c.FirstId));
        // Calling the class installer directly skips the installation sequence, so the list is
        // built here. Until then the enumeration finds no drivers to rank.
        ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, &device, SPDIT_COMPATDRIVER));
        if (c.FailRankWrites)
            TorvSetupInjectFailure(set_, TORV_SETUP_SET_DRIVER_INSTALL_PARAMS, 0, TORV_SETUP_ALWAYS, ERROR_ACCESS_DENIED);
        TorvDebugOutputClear();
        // The call succeeds in the third case too: a failed rank write shows up only in the
        // decision text, not in the answer.
        ASSERT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set_, &device));
        EXPECT_EQ((std::vector<std::string>{Text("DIF_SELECTBESTCOMPATDRV"), c.Decision}), TorvDebugOutputSnapshot());
    }
}

}  // namespace
