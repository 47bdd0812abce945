// Mpaa booted in-process on a network of one array of each module: the registry decides which
// modules are enabled, each enabled module claims only its arrays, and commands 60-64 change and
// report module state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mpaa_fork.h"
#include "registry/registry_store.h"
#include "sim_internal.h"
#include "torv_host.h"
#include "torv_machine.h"

namespace {

#define LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"

const char* const kFamilies[] = {"hpxp", "hitachi", "ess", "omnivar", "generic"};

// Two host buses, each seeing both ports of one array per module, two volumes per array.
SimNetworkDesc LamNetwork() {
    SimNetworkDesc desc;
    for (u32 bus = 0; bus < 2; bus++) desc.Buses.push_back({bus, "hba" + std::to_string(bus), {}});
    u64 target = 0x5000A00000000100ull;
    u32 serial = 41000;
    for (const char* family : kFamilies) {
        SimArrayDesc array;
        array.Name = family;
        array.Family = family;
        array.Serial = std::to_string(serial++);
        for (u32 p = 0; p < 2; p++) {
            SimPortDesc port;
            port.Name = p == 0 ? "CL1A" : "CL2B";
            port.TargetId = target++;
            port.PortByte = p;
            port.Group = p;
            array.Ports.push_back(port);
        }
        for (u64 lun = 0; lun < 2; lun++) {
            SimLunDesc l;
            l.LunId = lun;
            l.Kind = "volume";
            l.Blocks = 4096;
            array.Luns.push_back(l);
        }
        for (SimBusDesc& bus : desc.Buses)
            for (const SimPortDesc& port : array.Ports) bus.Sees.push_back({array.Name, port.Name});
        desc.Arrays.push_back(array);
    }
    return desc;
}

class MpaaMachineTest : public ::testing::Test {
protected:
    // What the Lam key holds before the boot.
    bool lamKey_ = true;
    u32 thirdPartyArrays_ = 1;
    bool managedLamsPresent_ = true;
    std::vector<const char*> managedLams_{"hpxp", "hitachi", "ESS_extra", "vqe", "generic"};

    void Boot() {
        // The module families are not in the default network yet: this network brings them.
        for (const SimPersonality& family : SimLamFamilies) {
            if (SimFindFamily(family.Name) == nullptr) SimAddFamily(&family);
        }
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        std::string pattern = dir + "/mpaa-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(TorvRegStoreOpen((root_ + "/registry.db").c_str()), TORV_REG_OK);
        if (lamKey_) {
            ASSERT_EQ(TorvRegCreateKey(LAM_KEY), TORV_REG_OK);
            ASSERT_EQ(TorvRegSetDword(LAM_KEY, "ThirdPartyArrays", thirdPartyArrays_), TORV_REG_OK);
            if (managedLamsPresent_) {
                ASSERT_EQ(TorvRegSetMultiString(LAM_KEY, "ManagedLams", managedLams_.data(),
                                                static_cast<u32>(managedLams_.size())),
                          TORV_REG_OK);
            }
        }
        TorvRegStoreClose();
        network_ = LamNetwork();
        TorvMachineOptions options{};
        options.Network = &network_;
        options.Root = root_.c_str();
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        booted_ = true;
    }

    void TearDown() override {
        if (booted_) {
            TorvMachineShutdown();
            EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The module that claimed each claimed path, by the array of the path.
    static std::map<std::string, std::string> ClaimsByArray() {
        std::map<std::string, std::string> claims;
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++) {
            std::string array = paths[i].Name.substr(paths[i].Name.find(':') + 1);
            array = array.substr(0, array.find(':'));
            TorvDev* native = TorvMachineNatives()[i];
            auto* path = native != nullptr ? static_cast<mpaa::MpDevice*>(native->ClaimerObject) : nullptr;
            std::string module = path != nullptr && path->vol != nullptr && path->vol->fork.module != nullptr
                                     ? path->vol->fork.module->name
                                     : "-";
            auto [it, fresh] = claims.emplace(array, module);
            EXPECT_TRUE(fresh || it->second == module) << paths[i].Name << " claimed apart from its array";
        }
        return claims;
    }

    static u32 VolumeCount() {
        u32 count = 0;
        for (mpaa::MpVol* vol = mpaa::MpExt.volumes; vol != nullptr; vol = vol->next) count += vol->refs != 0;
        return count;
    }

    std::vector<std::string> drivers_{"VyreMPAA"};
    SimNetworkDesc network_;
    std::string root_;
    bool booted_ = false;
};

TEST_F(MpaaMachineTest, EachEnabledModuleClaimsOnlyItsArrays) {
    Boot();
    std::map<std::string, std::string> expected = {
        {"hpxp", "hpxp"}, {"hitachi", "hitachi"}, {"ess", "ess"}, {"omnivar", "omnivar"}, {"generic", "generic"}};
    EXPECT_EQ(ClaimsByArray(), expected);
    EXPECT_EQ(VolumeCount(), 10u);  // two per array, each reached over four paths
    for (mpaa::MpVol* vol = mpaa::MpExt.volumes; vol != nullptr; vol = vol->next) {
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
    bool managedLamsPresent;
    std::vector<const char*> managedLams;
    std::map<std::string, std::string> claims;
};

class MpaaEnableTest : public MpaaMachineTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(MpaaEnableTest, RegistryDecidesTheUsableModules) {
    const EnableCase& c = GetParam();
    lamKey_ = c.lamKey;
    thirdPartyArrays_ = c.thirdPartyArrays;
    managedLamsPresent_ = c.managedLamsPresent;
    managedLams_ = c.managedLams;
    Boot();
    EXPECT_EQ(ClaimsByArray(), c.claims);
}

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
    info.index = 3;
    ASSERT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_INFO, &info, sizeof info), VYRE_OK);
    EXPECT_STREQ(info.name, "hpxp");
    EXPECT_EQ(info.state, mpaa::MP_LAM_DISABLED);
    std::strcpy(state.name, "nosuch");
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state), VYRE_NO_SUCH_PATH);
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state - 1), VYRE_BAD_SIZE);

    // Command 64: the module's flag, or the default with 0x8150 for an unknown name.
    state.value = 7;
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_EXT_MODE, &state, sizeof state), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(state.value, 0u);
    std::strcpy(state.name, "omnivar");
    state.value = 7;
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_GET_LAM_EXT_MODE, &state, sizeof state), VYRE_OK);
    EXPECT_EQ(state.value, 0u);

    // Commands 62 and 63: the same pair twice is one entry; removing one not there is fine.
    mpaa::MpManagedArrayEntry entry{};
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
    EXPECT_EQ(pairs, (std::vector<std::string>{"ACME/BOX", "QEL/BRANTOR_ISCSI"}));
    entry.value = 0;
    std::memcpy(entry.product, "NONE", 5);
    EXPECT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_MANAGED_ARRAY, &entry, sizeof entry), VYRE_OK);
}

}  // namespace
