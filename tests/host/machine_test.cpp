// The in-process machine: a network's paths come up as native devices, a machine can be booted
// on the built-in default network and stopped again in one process without leaving memory
// behind, and an installed machine carries the installer's Lam key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "host_process.h"
#include "mp_iocmd.h"
#include "registry/registry_store.h"
#include "registry/registry_text.h"
#include "sim_hphsx.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "torv_machine.h"

namespace {

// Boots whole machines in this process on a virtual clock and compares them with the network,
// driver list or registry file they were given. The tests extend these basic options before
// booting; the options hold pointers, so what they point to has to outlive the boot. One process
// holds one machine at a time, so each test shuts its own down before another boots.
TorvMachineOptions VirtualMachine() {
    TorvMachineOptions options{};
    options.VirtualClock = 1;
    return options;
}

TEST(Machine, EveryPathOfTheNetworkAttachesAsANativeDevice) {
    SimNetworkDesc network;
    SimCorvaniteNasNetwork(&network);
    TorvMachineOptions options = VirtualMachine();
    options.Network = &network;
    std::string error;
    ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    const std::vector<SimPathInfo>& paths = TorvMachinePaths();
    ASSERT_EQ(paths.size(), 36u);
    // The loop uses one index for both lists, so equal sizes are required before it starts.
    ASSERT_EQ(TorvMachineNatives().size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        TorvDev* native = TorvMachineNatives()[i];
        ASSERT_NE(native, nullptr);
        EXPECT_EQ(TorvBaseFindNative(paths[i].Bus, paths[i].TargetId, paths[i].LunId), native);
        EXPECT_STREQ(TorvDevToTorvUserDev(native)->Name, paths[i].Name.c_str());
    }
    TorvMachineShutdown();
}

TEST(Machine, BootsAndStopsRepeatedlyLeavingNothingAllocated) {
    for (int round = 0; round < 3; ++round) {
        TorvMachineOptions options = VirtualMachine();
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        // Refused while the first machine runs. The allocation count after the shutdown covers
        // this attempt too.
        EXPECT_NE(TorvMachineBoot(&options, &error), 0) << "a second machine in one process";
        TorvMachineShutdown();
        EXPECT_EQ(TorvMemTotalCount(), 0u) << "round " << round;
        EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
    }
}

TEST(Machine, ABadNetworkIsRefusedWithItsReason) {
    SimNetworkDesc network;
    SimCorvaniteNasNetwork(&network);
    // Breaks a single reference in an otherwise usable network, so the error has to quote this
    // name.
    network.Buses[0].Sees[0].Array = "no-such-array";
    TorvMachineOptions options = VirtualMachine();
    options.Network = &network;
    std::string error;
    EXPECT_NE(TorvMachineBoot(&options, &error), 0);
    EXPECT_NE(error.find("no-such-array"), std::string::npos) << error;
    // Called although the boot failed: shutdown has to accept a machine that never came up.
    TorvMachineShutdown();
}

#define LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"

// Whether Mpap made a volume of the dual-controller arrays: its first volume instance.
bool MpapHasAVolume() {
    auto first = std::make_unique<MpVolInfoFromInstance>();
    // Any status but VYRE_OK counts as no volume, so a missing extension would also read as false.
    return VyreIocmd("Mpap", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, first.get(), sizeof *first) == VYRE_OK;
}

TEST(Machine, AnInstalledMachineHasTheInstallersLamKeyAndKeepsTheOneItHas) {
    struct Case {
        const char* name;
        bool keyBefore;  // the registry has a key of the administrator's (ThirdPartyArrays 0)
        int installed;
        u32 thirdPartyArrays;
        bool managedLams;
        bool mpapClaims;
    };
    // An existing key is left as it is: in the second case ThirdPartyArrays stays 0, ManagedLams
    // is not added and Mpap claims nothing. Only a fresh registry gets the installer's values.
    const Case cases[] = {
        {"installed on a fresh registry", false, 1, 1, true, true},
        {"installed over a key of its own", true, 1, 0, false, false},
        {"not installed", false, 0, 0, false, false},
    };
    // The order matters, because the list is compared below as one run of multi-string bytes.
    const char* const installer[] = {"generic", "hpxp", "hitachi", "ess", "vqe", "hphsx"};
    const std::vector<std::string> drivers{"VyreMPAP"};
    SimNetworkDesc network;
    SimHphsxNetwork(&network);
    for (const Case& c : cases) {
        std::string dir = FreshDirectory("installed");
        ASSERT_FALSE(dir.empty());
        std::string file = dir + "/registry.db";
        if (c.keyBefore) {
            ASSERT_EQ(TorvRegStoreOpen(file.c_str()), TORV_REG_OK);
            ASSERT_EQ(TorvRegSetDword(LAM_KEY, "ThirdPartyArrays", 0), TORV_REG_OK);
            // Closed again before the boot, which is given the same file by name.
            TorvRegStoreClose();
        }
        TorvMachineOptions options = VirtualMachine();
        options.Network = &network;
        options.Drivers = &drivers;
        options.RegistryFile = file.c_str();
        options.Installed = c.installed;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << c.name << ": " << error;
        // The key is there if either the installer or the administrator made it: true, true and
        // false for the three cases.
        bool key = c.installed != 0 || c.keyBefore;
        EXPECT_EQ(TorvRegKeyExists(LAM_KEY), key ? 1 : 0) << c.name;
        std::string value;
        u32 type = 0;
        // Without the key the answer is that the key is missing, not the value.
        EXPECT_EQ(TorvRegReadValue(LAM_KEY, "ThirdPartyArrays", &type, &value), key ? TORV_REG_OK : TORV_REG_NO_KEY);
        if (key) {
            // The value is read as raw bytes in the machine's order: 1 is 01 00 00 00 on a
            // little-endian machine.
            EXPECT_EQ(value, std::string(reinterpret_cast<const char*>(&c.thirdPartyArrays), 4)) << c.name;
        }
        int managed = TorvRegReadValue(LAM_KEY, "ManagedLams", &type, &value);
        // In the second case the key exists without this value and in the third there is no key;
        // both count as not managed.
        EXPECT_EQ(managed == TORV_REG_OK, c.managedLams) << c.name;
        if (c.managedLams) {
            EXPECT_EQ(type, static_cast<u32>(TORV_REG_MULTI_SZ));
            EXPECT_EQ(value, TorvRegMultiStringBytes(installer, 6)) << c.name;
        }
        EXPECT_EQ(MpapHasAVolume(), c.mpapClaims) << c.name;
        TorvMachineShutdown();
        // Deleted only after the shutdown, when the machine is done with the registry file.
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

}  // namespace
