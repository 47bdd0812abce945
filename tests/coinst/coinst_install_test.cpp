// Installations of disks through the device-installation stand-in with VyreClassCoinst loaded
// by name: the driver chosen and the ranks written for each kind of disk and configuration,
// the configuration values that are malformed, and SetupAPI failures.
#include <optional>

#include "coinst_testing.h"

namespace {

// Both ids follow the SCSI layout: an eight-character vendor (HP______), a sixteen-character
// product and a four-character revision, padded with underscores. They differ only by "-CM" after
// OPEN-V, which makes the second one a command device in the cases below.
constexpr char kHpOpenV[] = "SCSI\\DiskHP______OPEN-V__________5001";
constexpr char kHpOpenVCommand[] = "SCSI\\DiskHP______OPEN-V-CM_______5001";

struct InstallCase {
    const char* What;
    const char* FirstId;
    // When false, Run writes nothing under the key and the three optional values below are
    // ignored.
    bool LamKey;                                               // false: the key is missing
    // An empty list is not the same as nullopt: it writes a value without strings, which manages
    // nothing, while a missing value manages every module.
    std::optional<std::vector<const char*>> ManagedLams;      // nullopt: the value is missing
    // Each row reads vendor, product, command-device marker, module. The last two fields may be
    // empty; a row without a module applies whatever ManagedLams holds.
    std::optional<std::vector<const char*>> ThirdPartyArrayList;
    // nullopt leaves the value out of the registry. After a fresh load that gives the same result
    // as 0.
    std::optional<DWORD> Override;
    Ranking Expected;
};

class CoinstInstall : public CoinstMachine {
protected:
    // One installation on a machine configured as the case says, with the co-installer loaded
    // afresh (so the override word starts at 0).
    InstallOutcome Run(const InstallCase& c)
    {
        // Values of the previous case must not leak into this one, and the cases with LamKey false
        // rely on the Lam key going away with its parent.
        TorvRegDeleteKey(kPackageKey);
        if (c.LamKey) {
            // EXPECT is used instead of ASSERT throughout because a fatal assertion can only
            // return from a void function, and Run returns the outcome.
            EXPECT_EQ(TORV_REG_OK, TorvRegCreateKey(kLamKey));
            if (c.ManagedLams) {
                EXPECT_EQ(TORV_REG_OK, TorvRegSetMultiString(kLamKey, "ManagedLams", c.ManagedLams->data(),
                                                             static_cast<u32>(c.ManagedLams->size())));
            }
            if (c.ThirdPartyArrayList) {
                EXPECT_EQ(TORV_REG_OK, TorvRegSetMultiString(kLamKey, "ThirdPartyArrayList", c.ThirdPartyArrayList->data(),
                                                             static_cast<u32>(c.ThirdPartyArrayList->size())));
            }
            if (c.Override) {
                EXPECT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", *c.Override));
            }
        }
        // Loading the library again is what separates the cases: the override word outlives a
        // single installation, so a 1 read by one case would otherwise reach a later case that has
        // no override value.
        StartSet(VYRE_COINST_LIBRARY);
        SP_DEVINFO_DATA device = AddDisk(HardwareIds(c.FirstId));
        InstallOutcome outcome = Install(&device);
        EndSet();
        return outcome;
    }
};

using Rows = std::vector<const char*>;

TEST_F(CoinstInstall, EachKindOfDiskGetsTheDriverItsConfigurationAsksFor)
{
    // The product field matches as a prefix: ST3 covers ST336754LC. The marker is looked for
    // behind the product, so FrobArrayCTL is the command device of the FrobArray row.
    const Rows custom = {"SEAGATE_,ST3,,", "ACME____,FrobArray,CTL,acme"};
    // The order of decisions shows in the results. A command device, a disk that matches no row
    // and an array with an unmanaged module all give OwnAway, whatever the override. Only a
    // managed array looks at the override: 1 gives OthersAway, 0 or none gives Unchanged. The
    // entry "HP" manages the module hpxp, so entries compare as prefixes without regard to case.
    // In the table {} means a missing value and Rows{} an empty one.
    const InstallCase cases[] = {
        {"command device, even with the override", kHpOpenVCommand, true, Rows{"hpxp"}, {}, 1, Ranking::OwnAway},
        {"supported managed array, override 1", kHpOpenV, true, Rows{"hpxp"}, {}, 1, Ranking::OthersAway},
        {"supported managed array, override 0", kHpOpenV, true, Rows{"hpxp"}, {}, 0, Ranking::Unchanged},
        {"supported managed array, no override", kHpOpenV, true, Rows{"hpxp"}, {}, {}, Ranking::Unchanged},
        {"array whose module is not managed", kHpOpenV, true, Rows{"corvanite", "meridane"}, {}, 1, Ranking::OwnAway},
        {"an entry manages every module it begins", kHpOpenV, true, Rows{"HP"}, {}, 1, Ranking::OthersAway},
        {"no ManagedLams manages everything", kHpOpenV, true, {}, {}, 1, Ranking::OthersAway},
        {"empty ManagedLams manages nothing", kHpOpenV, true, Rows{}, {}, 1, Ranking::OwnAway},
        {"ordinary disk", "SCSI\\DiskSEAGATE_ST336754LC______0005", true, Rows{"hpxp"}, {}, 1, Ranking::OwnAway},
        {"vendor-only row", "SCSI\\DiskNYX_____MR5_____________0110", true, Rows{"meridane"}, {}, 1,
         Ranking::OthersAway},
        {"high-end array", "SCSI\\DiskQEL_____Corvanite_______0100", true, Rows{"corvanite"}, {}, 1,
         Ranking::OthersAway},
        {"command device of a row with a marker after its product", "SCSI\\DiskMeshlyn_DISK-VOKA_______0001", true,
         Rows{"vqe"}, {}, 1, Ranking::OwnAway},
        {"custom list: its array", "SCSI\\DiskACME____FrobArray_______0001", true, Rows{"acme"}, custom, 1,
         Ranking::OthersAway},
        {"custom list: its command device", "SCSI\\DiskACME____FrobArrayCTL____0001", true, Rows{"acme"}, custom, 1,
         Ranking::OwnAway},
        {"custom list: a row without a module applies regardless", "SCSI\\DiskSEAGATE_ST336754LC______0005", true,
         Rows{"acme"}, custom, 1, Ranking::OthersAway},
        {"custom list replaces the built-in one", kHpOpenV, true, Rows{"hpxp"}, custom, 1, Ranking::OwnAway},
        {"Lam key missing: supported, override never read", kHpOpenV, false, {}, {}, {}, Ranking::Unchanged},
        {"Lam key missing: command device", kHpOpenVCommand, false, {}, {}, {}, Ranking::OwnAway},
    };
    for (const InstallCase& c : cases) {
        // All cases fail on the same source lines, so the trace is what names the case in a
        // failure message.
        SCOPED_TRACE(c.What);
        InstallOutcome outcome = Run(c);
        ASSERT_EQ(NO_ERROR, outcome.Error);
        ExpectAllAnsweredNoError(outcome);
        // The ranks are compared as well as the choice, because different ranks can still lead to
        // the same driver being chosen.
        EXPECT_EQ(ChosenAfter(c.Expected), outcome.Chosen);
        EXPECT_EQ(RanksAfter(c.Expected), outcome.Ranks);
    }
}

TEST_F(CoinstInstall, RankingAsksForTheClassListAndCompatibilityFromClass)
{
    StartSet(VYRE_COINST_LIBRARY);
    // Written after the library was loaded, which is early enough: the configuration is read
    // during the installation. A command device needs no override to get its ranking.
    SetMultiString("ManagedLams", {"hpxp"});
    SP_DEVINFO_DATA device = AddDisk(HardwareIds(kHpOpenVCommand));
    InstallOutcome outcome = Install(&device);
    // Only this bit is tested, so other install flags may be set beside it.
    EXPECT_NE(0u, outcome.State.InstallFlags & DI_COMPAT_FROM_CLASS);
    EXPECT_TRUE(outcome.State.ClassListBuilt);
    EXPECT_EQ(outcome.State.InstalledDriver, outcome.State.SelectedDriver);
    // The shipped build writes no debug texts while the Lam key is there.
    EXPECT_TRUE(TorvDebugOutputSnapshot().empty());
}

TEST_F(CoinstInstall, AMissingLamKeyIsReportedToTheDebugger)
{
    StartSet(VYRE_COINST_LIBRARY);
    SP_DEVINFO_DATA device = AddDisk(HardwareIds(kHpOpenV));
    Install(&device);
    // The whole list is compared, so a second message fails the test as much as a changed text
    // does.
    EXPECT_EQ(std::vector<std::string>{"VyreClassCoinstaller: in GetUlkExtensionList (): open key failed\n"},
              TorvDebugOutputSnapshot());
}

// The stored list "hpxp" with no NUL at all: read into a larger zeroed buffer it still ends.
TEST_F(CoinstInstall, MultiStringsWithoutTheirTerminatorsStillEnd)
{
    // Raw bytes in UTF-16: 18 for corvanite, 2 for the NUL between the entries and 8 for hpxp. The
    // value ends right there, without the two NULs that close a well-formed multi-string.
    std::string lams = Utf16Bytes("corvanite") + std::string(2, '\0') + Utf16Bytes("hpxp");
    ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kLamKey, "ManagedLams", TORV_REG_MULTI_SZ, lams.data(),
                                           static_cast<u32>(lams.size())));
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", 1));
    // The marker field is empty here, so this row has no command device. Its module, acme, is the
    // last text before the missing terminator and must still be read in full.
    std::string rows = Utf16Bytes("ACME____,FrobArray,,acme");  // one row, no terminator
    ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kLamKey, "ThirdPartyArrayList", TORV_REG_MULTI_SZ, rows.data(),
                                           static_cast<u32>(rows.size())));
    StartSet(VYRE_COINST_LIBRARY);
    SP_DEVINFO_DATA hp = AddDisk(HardwareIds(kHpOpenV));
    EXPECT_EQ(RanksAfter(Ranking::OwnAway), Install(&hp).Ranks) << "the custom row list replaced the built-in one";

    // The length 8 is the four UTF-16 characters of acme without a NUL. The temporary string lives
    // until the end of the full expression, so its data stays valid during the call.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kLamKey, "ManagedLams", TORV_REG_MULTI_SZ, Utf16Bytes("acme").data(), 8));
    SP_DEVINFO_DATA acme = AddDisk(HardwareIds("SCSI\\DiskACME____FrobArray_______0001"));
    // OthersAway needs both unterminated values read correctly: the row has to match the disk, and
    // its module has to be found in ManagedLams.
    EXPECT_EQ(RanksAfter(Ranking::OthersAway), Install(&acme).Ranks);

    // A hardware-id property with no terminator either.
    TorvRegDeleteValue(kLamKey, "ThirdPartyArrayList");
    // With both values gone the built-in rows apply and every module is managed. The override is
    // still 1, so taking the next disk for a plain OPEN-V array would give OthersAway instead of
    // OwnAway.
    TorvRegDeleteValue(kLamKey, "ManagedLams");
    SP_DEVINFO_DATA command = AddDisk(Utf16Bytes(kHpOpenVCommand));
    InstallOutcome outcome = Install(&command);
    EXPECT_EQ(NO_ERROR, outcome.Error);
    EXPECT_EQ(RanksAfter(Ranking::OwnAway), outcome.Ranks);
}

// Another writer grows ManagedLams between each of the co-installer's size queries and its read:
// the read fails, the list stays empty (nothing managed) and the block is cleared only as far as
// it was allocated.
void GrowManagedLams(void* context)
{
    // The context is the test's own counter, raised by 100 at each firing: 1, 101, 201 and so on,
    // so each new value is larger than the size just reported.
    u32* entries = static_cast<u32*>(context);
    *entries += 100;
    std::vector<std::string> names(*entries, "hpxp-grown-entry");
    // The managed name stays first, so a list that was read even in part would still manage hpxp.
    // This has to precede the loop below, which keeps pointers into these strings.
    names.front() = "hpxp";
    std::vector<const char*> list;
    for (const std::string& name : names)
        list.push_back(name.c_str());
    EXPECT_EQ(TORV_REG_OK, TorvRegSetMultiString(kLamKey, "ManagedLams", list.data(), static_cast<u32>(list.size())));
    // The hook fires for one size query only, so it arms itself again. It goes on doing so until
    // the test clears it.
    TorvRegAfterNextSizeQuery(GrowManagedLams, context);
}

TEST_F(CoinstInstall, AListThatGrowsBetweenItsTwoReadsManagesNothing)
{
    SetMultiString("ManagedLams", {"hpxp"});
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", 1));
    StartSet(VYRE_COINST_LIBRARY);
    SP_DEVINFO_DATA device = AddDisk(HardwareIds(kHpOpenV));
    // The same disk and settings without the hook, as the baseline that the raced installation has
    // to differ from.
    EXPECT_EQ(RanksAfter(Ranking::OthersAway), Install(&device).Ranks) << "without the race hpxp is managed";

    u32 entries = 1;
    TorvRegAfterNextSizeQuery(GrowManagedLams, &entries);
    SP_DEVINFO_DATA raced = AddDisk(HardwareIds(kHpOpenV));
    InstallOutcome outcome = Install(&raced);
    // Cleared before the checks and before entries goes out of scope, since the armed hook holds
    // its address.
    TorvRegAfterNextSizeQuery(nullptr, nullptr);
    EXPECT_GT(entries, 1u) << "the value never grew between two reads";
    EXPECT_EQ(NO_ERROR, outcome.Error);
    // OwnAway although hpxp leads every version of the value: the failed read left no entry to
    // match.
    EXPECT_EQ(RanksAfter(Ranking::OwnAway), outcome.Ranks);
}

// Only a four-byte REG_DWORD moves the override word; anything else keeps what it was.
TEST_F(CoinstInstall, TheOverrideIsTakenOnlyFromAFourByteDword)
{
    // One set serves all steps, unlike in Run, so the override word carries over from each
    // installation to the next and the order of the steps matters.
    StartSet(VYRE_COINST_LIBRARY);
    SetMultiString("ManagedLams", {"hpxp"});
    const u64 eight = 0;
    const u32 binaryZero = 0;
    const struct {
        const char* What;
        u32 Type;
        // Built with explicit lengths, because a std::string made from a plain literal would stop
        // at its first zero byte. The string "0" with its NUL is four bytes in UTF-16, the size of
        // a real DWORD, so only its type tells it apart.
        std::string Bytes;
        Ranking Expected;
    } steps[] = {
        {"a string \"0\" from the start", TORV_REG_SZ, Utf16Bytes(std::string("0") + '\0'), Ranking::Unchanged},
        {"a DWORD 1", TORV_REG_DWORD, std::string("\x01\x00\x00\x00", 4), Ranking::OthersAway},
        {"a string \"0\" keeps 1", TORV_REG_SZ, Utf16Bytes(std::string("0") + '\0'), Ranking::OthersAway},
        {"four binary zero bytes keep 1", TORV_REG_BINARY, std::string(reinterpret_cast<const char*>(&binaryZero), 4),
         Ranking::OthersAway},
        {"an eight-byte DWORD keeps 1", TORV_REG_DWORD, std::string(reinterpret_cast<const char*>(&eight), 8),
         Ranking::OthersAway},
        {"a two-byte DWORD keeps 1", TORV_REG_DWORD, std::string(2, '\0'), Ranking::OthersAway},
        {"a DWORD 0", TORV_REG_DWORD, std::string(4, '\0'), Ranking::Unchanged},
    };
    // The zero-filled values come after the DWORD 1 on purpose: had one of them been accepted, the
    // word would drop to 0 and the ranks would be Unchanged. The last step shows that a proper
    // DWORD 0 does bring it down.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.What);
        ASSERT_EQ(TORV_REG_OK, TorvRegSetValue(kLamKey, "UnsignedDriverOveride", step.Type, step.Bytes.data(),
                                               static_cast<u32>(step.Bytes.size())));
        SP_DEVINFO_DATA device = AddDisk(HardwareIds(kHpOpenV));
        InstallOutcome outcome = Install(&device);
        EXPECT_EQ(ChosenAfter(step.Expected), outcome.Chosen);
        EXPECT_EQ(RanksAfter(step.Expected), outcome.Ranks);
    }
    // The key going away keeps the word too.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", 1));
    SP_DEVINFO_DATA before = AddDisk(HardwareIds(kHpOpenV));
    // This installation is needed to load the 1 into the word, which the last step left at 0.
    // Without it the deletion below would be followed by Unchanged.
    Install(&before);
    // Only the value is deleted; the Lam key itself stays.
    ASSERT_EQ(TORV_REG_OK, TorvRegDeleteValue(kLamKey, "UnsignedDriverOveride"));
    SP_DEVINFO_DATA after = AddDisk(HardwareIds(kHpOpenV));
    EXPECT_EQ(RanksAfter(Ranking::OthersAway), Install(&after).Ranks);
}

// A row matches only when its vendor is found: a first id too short to hold the vendor, or
// one that names the product without it, is no array.
TEST_F(CoinstInstall, AProductWithoutItsVendorMatchesNoRow)
{
    StartSet(VYRE_COINST_LIBRARY);
    // ManagedLams is not written, so every module is managed. With the override at 1 a match with
    // an array row would show as OthersAway, which makes OwnAway below mean that no row matched.
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", 1));
    const char* ids[] = {
        "OPEN-V",                                  // shorter than any vendor
        "",                                        // an empty first id
        "SCSI\\DiskXYZ_____OPEN-V__________5001",  // the product after another vendor
        "SCSI\\DiskHP______",                      // the vendor alone, with no room after it
    };
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        SP_DEVINFO_DATA device = AddDisk(HardwareIds(id));
        InstallOutcome outcome = Install(&device);
        EXPECT_EQ(NO_ERROR, outcome.Error);
        EXPECT_EQ(RanksAfter(Ranking::OwnAway), outcome.Ranks);
    }
    // The control for the ids above, under the same configuration and in the same set.
    SP_DEVINFO_DATA hp = AddDisk(HardwareIds(kHpOpenV));
    EXPECT_EQ(RanksAfter(Ranking::OthersAway), Install(&hp).Ranks) << "with its vendor the same product matches";
}

TEST_F(CoinstInstall, SetupApiFailuresEndTheRankingAndTheAnswerIsStillNoError)
{
    const struct {
        const char* What;
        const char* FirstId;
        TorvSetupCall Call;
        // Calls of this kind let through before the failures start. For the hardware id, 0 fails
        // the size query and 1 fails the read that follows it.
        u32 Skip;
        // How many calls fail after the skipped ones; TORV_SETUP_ALWAYS fails all of them, which
        // also checks that asking again for the size comes to an end.
        u32 Count;
        DWORD Error;
        // The ranks start as 0x2006, 0x0001, 0x0000, 0x8001, and OwnAway moves the second and
        // fourth to 0xFFFF. If enumeration fails on its third call, only the second has moved. If
        // the second driver's parameters cannot be read, that driver alone is passed over and the
        // fourth still moves.
        std::vector<DWORD> Ranks;
    } cases[] = {
        {"no hardware ids", kHpOpenVCommand, TORV_SETUP_GET_DEVICE_REGISTRY_PROPERTY, 0, 1, ERROR_INVALID_DATA,
         RanksAfter(Ranking::Unchanged)},
        {"the size asked for forever", kHpOpenVCommand, TORV_SETUP_GET_DEVICE_REGISTRY_PROPERTY, 0, TORV_SETUP_ALWAYS,
         ERROR_INSUFFICIENT_BUFFER, RanksAfter(Ranking::Unchanged)},
        // The buffer held when the read fails is the zeroed one: an empty id, no array.
        {"the id unreadable once its size is known", kHpOpenV, TORV_SETUP_GET_DEVICE_REGISTRY_PROPERTY, 1, 1,
         ERROR_NOT_ENOUGH_MEMORY, RanksAfter(Ranking::OwnAway)},
        {"install parameters unreadable", kHpOpenVCommand, TORV_SETUP_GET_DEVICE_INSTALL_PARAMS, 0, 1,
         ERROR_INVALID_PARAMETER, RanksAfter(Ranking::Unchanged)},
        {"install parameters not set", kHpOpenV, TORV_SETUP_SET_DEVICE_INSTALL_PARAMS, 0, 1, ERROR_INVALID_PARAMETER,
         RanksAfter(Ranking::Unchanged)},
        {"class list not built", kHpOpenVCommand, TORV_SETUP_BUILD_DRIVER_INFO_LIST, 0, 1, ERROR_NOT_ENOUGH_MEMORY,
         RanksAfter(Ranking::Unchanged)},
        {"enumeration ends early", kHpOpenVCommand, TORV_SETUP_ENUM_DRIVER_INFO, 2, 1, ERROR_NOT_ENOUGH_MEMORY,
         {0x2006, 0xFFFF, 0x0000, 0x8001}},
        {"one driver's parameters unreadable", kHpOpenVCommand, TORV_SETUP_GET_DRIVER_INSTALL_PARAMS, 1, 1,
         ERROR_INVALID_PARAMETER, {0x2006, 0x0001, 0x0000, 0xFFFF}},
        {"no rank can be written", kHpOpenV, TORV_SETUP_SET_DRIVER_INSTALL_PARAMS, 0, TORV_SETUP_ALWAYS,
         ERROR_ACCESS_DENIED, RanksAfter(Ranking::Unchanged)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TorvRegDeleteKey(kPackageKey);
        SetMultiString("ManagedLams", {"hpxp"});
        // Managed and with the override at 1, the plain array would end as OthersAway and the
        // command device as OwnAway. Each case expects something else, so an injected failure that
        // had no effect would be noticed.
        ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLamKey, "UnsignedDriverOveride", 1));
        StartSet(VYRE_COINST_LIBRARY);
        SP_DEVINFO_DATA device = AddDisk(HardwareIds(c.FirstId));
        // Injected after the disk was added and just before the installation, so that Skip counts
        // from the installation's first call.
        TorvSetupInjectFailure(set_, c.Call, c.Skip, c.Count, c.Error);
        InstallOutcome outcome = Install(&device);
        // The failure stays inside the co-installer: the installation succeeds with whatever ranks
        // were in place when the ranking stopped.
        EXPECT_EQ(NO_ERROR, outcome.Error);
        ExpectAllAnsweredNoError(outcome);
        EXPECT_EQ(c.Ranks, outcome.Ranks);
        EndSet();
    }
}

}  // namespace
