// The machine fixture of the Mpaa tests: Mpaa booted in-process on the virtual clock over a
// network of one array per module, with the "Lam" key written before the boot.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../support/lam_machine_fixture.h"
#include "mpaa_fork.h"
#include "sim_internal.h"

#define MPAA_PARAMETERS_KEY "System\\CurrentControlSet\\Services\\VyreMPAA\\Parameters"

// Two host buses, each seeing both ports of one array per module, two volumes per array.
inline SimNetworkDesc LamNetwork() {
    SimNetworkDesc desc;
    for (u32 bus = 0; bus < 2; bus++) desc.Buses.push_back({bus, "hba" + std::to_string(bus), {}});
    SimLamJoinNetwork(&desc);
    return desc;
}

class MpaaMachineTest : public LamMachineTest {
protected:
    MpaaMachineTest() { drivers_ = {"VyreMPAA"}; }

    // What the Lam key holds besides ThirdPartyArrays.
    bool managedLamsPresent_ = true;
    std::vector<const char*> managedLams_{"hpxp", "hitachi", "ESS_extra", "vqe", "generic"};
    // ExcludedDeviceList, written when not empty.
    std::vector<std::string> excludedList_;
    // Values of Mpaa's Parameters key.
    std::vector<std::pair<const char*, u32>> parameters_;

    void Boot() {
        OpenRegistry("mpaa-e2e");
        if (HasFatalFailure()) return;
        if (lamKey_) {
            if (managedLamsPresent_) SetMultiString(TORV_TEST_LAM_KEY, "ManagedLams", managedLams_);
            if (!excludedList_.empty()) {
                std::vector<const char*> items;
                for (const std::string& item : excludedList_) items.push_back(item.c_str());
                SetMultiString(TORV_TEST_LAM_KEY, "ExcludedDeviceList", items);
            }
        }
        for (const auto& [name, value] : parameters_) {
            ASSERT_EQ(TorvRegSetDword(MPAA_PARAMETERS_KEY, name, value), TORV_REG_OK);
        }
        network_ = LamNetwork();
        BootMachine();
    }

    // The path of each native device of the network, NULL where no volume claimed it.
    static mpaa::MpDevice* ClaimedPath(size_t index) { return ClaimingPath<mpaa::MpDevice>(index); }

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
};
