// The machine fixture of the Mpap tests: VyreMPAP booted in-process on the virtual clock over the
// dual-controller arrays ("hsg0": DEC HSG80 and "hsv0": HP HSV110, ports, B-0, B-1, LUN 0
// owned by A and LUN 1 by B, two host buses), with the "Lam" key written before the boot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mpap_fork.h"
#include "registry/registry_store.h"
#include "sim_hphsx.h"
#include "torv_host.h"
#include "torv_machine.h"

#define MPAP_LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"

inline constexpr u64 kMpapSecond = 1000000000ull;

class MpapMachineTest : public ::testing::Test {
protected:
    // What the Lam key holds before the boot: no key, or ThirdPartyArrays and, when given, the
    // ManagedLams entries.
    bool lamKey_ = true;
    u32 thirdPartyArrays_ = 1;
    std::optional<std::vector<const char*>> managedLams_ = std::vector<const char*>{"hphsx"};
    // Array ports ("hsg0", "A-0") that no host bus sees.
    std::vector<std::pair<std::string, std::string>> unseen_;

    void Boot() {
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        std::string pattern = dir + "/mpap-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(TorvRegStoreOpen((root_ + "/registry.db").c_str()), TORV_REG_OK);
        if (lamKey_) {
            ASSERT_EQ(TorvRegCreateKey(MPAP_LAM_KEY), TORV_REG_OK);
            ASSERT_EQ(TorvRegSetDword(MPAP_LAM_KEY, "ThirdPartyArrays", thirdPartyArrays_), TORV_REG_OK);
            if (managedLams_) {
                ASSERT_EQ(TorvRegSetMultiString(MPAP_LAM_KEY, "ManagedLams", managedLams_->data(),
                                                static_cast<u32>(managedLams_->size())),
                          TORV_REG_OK);
            }
        }
        TorvRegStoreClose();
        SimHphsxNetwork(&network_);
        for (SimBusDesc& bus : network_.Buses) {
            std::erase_if(bus.Sees, [this](const SimSeesDesc& sees) {
                return std::find(unseen_.begin(), unseen_.end(), std::make_pair(sees.Array, sees.Port)) != unseen_.end();
            });
        }
        TorvMachineOptions options{};
        options.Network = &network_;
        options.Root = root_.c_str();
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        booted_ = true;
        TorvBaseWaitIdle();
    }

    void TearDown() override {
        if (booted_) {
            TorvMachineShutdown();
            EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The index of "bus<b>:<array>:<port>:lun<l>" among the network's paths.
    static size_t PathIndex(const std::string& name) {
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++) {
            if (paths[i].Name == name) return i;
        }
        ADD_FAILURE() << "no path " << name;
        return 0;
    }
    // The path record of a native device, NULL where Mpap did not claim it.
    static mpap::MpDevice* PathOf(const std::string& name) {
        TorvDev* native = TorvMachineNatives()[PathIndex(name)];
        auto* path = native != nullptr ? static_cast<mpap::MpDevice*>(native->ClaimerObject) : nullptr;
        return path != nullptr && path->vol != nullptr ? path : nullptr;
    }
    // The volume of a LUN, found through any claimed path of it.
    static mpap::MpVol* Vol(const std::string& array, u32 lun) {
        const std::string suffix = ":lun" + std::to_string(lun);
        for (const SimPathInfo& info : TorvMachinePaths()) {
            if (info.Name.rfind("bus0:" + array + ":", 0) != 0 || !info.Name.ends_with(suffix)) continue;
            if (mpap::MpDevice* path = PathOf(info.Name)) return path->vol;
        }
        return nullptr;
    }
    static u32 ClaimedCount() {
        u32 count = 0;
        for (size_t i = 0; i < TorvMachinePaths().size(); i++) count += PathOf(TorvMachinePaths()[i].Name) != nullptr;
        return count;
    }
    static i32 Owner(mpap::MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        i32 owner = vol->ownerKnown ? vol->activeGroup : -1;
        TorvPutLock(&vol->MpVolLock);
        return owner;
    }
    static u32 SimArray(const char* name) { return SimFindArray(TorvMachineNetwork(), name); }
    static u32 SimOwner(const char* array, u32 lun) {
        u32 owner = 9, defaultOwner = 9;
        EXPECT_EQ(SimGetLunOwner(TorvMachineNetwork(), SimArray(array), lun, &owner, &defaultOwner), 0);
        return owner;
    }
    // Both ports of a controller of an array up or down.
    static void SetCtlrLinks(const char* array, char ctlr, bool up) {
        for (int port = 0; port < 2; port++) {
            std::string name = std::string(array) + ":" + ctlr + "-" + std::to_string(port);
            ASSERT_EQ(TorvMachineSetLink(name.c_str(), up ? 1 : 0), 0) << name;
        }
    }
    static std::vector<std::vector<std::string>> Events(u32 messageId) {
        std::vector<std::vector<std::string>> found;
        for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
            if (entry.MessageId == messageId) found.push_back(entry.Strings);
        }
        return found;
    }

    std::vector<std::string> drivers_{"VyreMPAP"};
    SimNetworkDesc network_;
    std::string root_;
    bool booted_ = false;
};
