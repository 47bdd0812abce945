// What the machine fixtures of the forks whose volumes array modules name share: a fresh root
// whose registry holds the "Lam" key before the boot, the fork booted in-process on the virtual
// clock over the network its fixture builds, and the paths of that network.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "registry/registry_store.h"
#include "torv_host.h"
#include "torv_machine.h"
#include "torv_test_root.h"
#include "torv_test_boot.h"

#define TORV_TEST_LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"

class LamMachineTest : public ::testing::Test {
protected:
    // What the Lam key holds before the boot: no key, or ThirdPartyArrays and what the fork's
    // fixture adds.
    bool lamKey_ = true;
    u32 thirdPartyArrays_ = 1;

    // Makes a fresh root named after prefix and opens its registry with the Lam key written; the
    // fixture writes its own values, then calls BootMachine.
    void OpenRegistry(const char* prefix) {
        root_ = TorvTestMakeRoot(prefix);
        ASSERT_FALSE(root_.empty());
        ASSERT_EQ(TorvRegStoreOpen((root_ + "/registry.db").c_str()), TORV_REG_OK);
        if (lamKey_) {
            ASSERT_EQ(TorvRegCreateKey(TORV_TEST_LAM_KEY), TORV_REG_OK);
            ASSERT_EQ(TorvRegSetDword(TORV_TEST_LAM_KEY, "ThirdPartyArrays", thirdPartyArrays_), TORV_REG_OK);
        }
    }
    static void SetMultiString(const char* key, const char* name, const std::vector<const char*>& items) {
        ASSERT_EQ(TorvRegSetMultiString(key, name, items.data(), static_cast<u32>(items.size())), TORV_REG_OK);
    }
    // Closes the registry and boots drivers_ over network_; nothing boots after a failed step.
    void BootMachine() {
        if (HasFatalFailure())
            return;
        TorvRegStoreClose();
        std::string error;
        ASSERT_EQ(TorvTestBootMachine(&network_, root_, &drivers_, &error), 0) << error;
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

    // The index of a path of the network by its name ("bus<b>:<array>:<port>:lun<l>").
    static size_t PathIndex(const std::string& name) {
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++) {
            if (paths[i].Name == name) return i;
        }
        ADD_FAILURE() << "no path " << name;
        return 0;
    }
    // The fork's path record of a native device of the network, NULL where no volume claimed it.
    template <typename Path>
    static Path* ClaimingPath(size_t index) {
        TorvDev* native = TorvMachineNatives()[index];
        auto* path = native != nullptr ? static_cast<Path*>(native->ClaimerObject) : nullptr;
        return path != nullptr && path->vol != nullptr ? path : nullptr;
    }

    std::vector<std::string> drivers_;
    SimNetworkDesc network_;
    std::string root_;
    bool booted_ = false;
};
