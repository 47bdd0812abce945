// The machine fixture of the Mpaa tests: Mpaa booted in-process on the virtual clock over a
// network of one array per module, with the "Lam" key written before the boot.
#pragma once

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

#define LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"
#define MPAA_PARAMETERS_KEY "System\\CurrentControlSet\\Services\\VyreMPAA\\Parameters"

// Two host buses, each seeing both ports of one array per module, two volumes per array.
inline SimNetworkDesc LamNetwork() {
    SimNetworkDesc desc;
    for (u32 bus = 0; bus < 2; bus++) desc.Buses.push_back({bus, "hba" + std::to_string(bus), {}});
    SimLamJoinNetwork(&desc);
    return desc;
}

class MpaaMachineTest : public ::testing::Test {
protected:
    // What the Lam key holds before the boot.
    bool lamKey_ = true;
    u32 thirdPartyArrays_ = 1;
    bool managedLamsPresent_ = true;
    std::vector<const char*> managedLams_{"hpxp", "hitachi", "ESS_extra", "vqe", "generic"};
    // ExcludedDeviceList, written when not empty.
    std::vector<std::string> excludedList_;
    // Values of Mpaa's Parameters key.
    std::vector<std::pair<const char*, u32>> parameters_;

    void Boot() {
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
            if (!excludedList_.empty()) {
                std::vector<const char*> items;
                for (const std::string& item : excludedList_) items.push_back(item.c_str());
                ASSERT_EQ(TorvRegSetMultiString(LAM_KEY, "ExcludedDeviceList", items.data(),
                                                static_cast<u32>(items.size())),
                          TORV_REG_OK);
            }
        }
        for (const auto& [name, value] : parameters_) {
            ASSERT_EQ(TorvRegSetDword(MPAA_PARAMETERS_KEY, name, value), TORV_REG_OK);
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

    void TearDown() override { Shutdown(); }

    void Shutdown() {
        if (booted_) {
            TorvMachineShutdown();
            booted_ = false;
            EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The index of a path of the network by its name ("bus0:hpxp:CL1A:lun0").
    static size_t PathIndex(const std::string& name) {
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++) {
            if (paths[i].Name == name) return i;
        }
        ADD_FAILURE() << "no path " << name;
        return 0;
    }

    // The path of each native device of the network, NULL where no volume claimed it.
    static mpaa::MpDevice* ClaimedPath(size_t index) {
        TorvDev* native = TorvMachineNatives()[index];
        auto* path = native != nullptr ? static_cast<mpaa::MpDevice*>(native->ClaimerObject) : nullptr;
        return path != nullptr && path->vol != nullptr ? path : nullptr;
    }

    // The module that claimed each claimed path, by the array of the path.
    static std::map<std::string, std::string> ClaimsByArray() {
        std::map<std::string, std::string> claims;
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++) {
            std::string array = paths[i].Name.substr(paths[i].Name.find(':') + 1);
            array = array.substr(0, array.find(':'));
            mpaa::MpDevice* path = ClaimedPath(i);
            std::string module = path != nullptr && path->vol->fork.module != nullptr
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
