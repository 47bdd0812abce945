// A fresh machine root for Mpaa with every array module: the registry enables the third-party
// arrays and their modules, and "mpaa.lams" lists them managed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "registry/registry_store.h"

// The registry key the array modules' drivers read at their start.
inline constexpr const char* kTestLamKey = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";

// Fails the test (fatally) when the root cannot be made.
inline void MakeLamMachineRoot(const char* prefix, std::string* root) {
    const char* base = std::getenv("TORV_TEST_TMP");
    std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
    std::filesystem::create_directories(dir);
    std::string pattern = dir + "/" + prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    *root = pattern;
    const char* lamKey = kTestLamKey;
    // The driver enables the virtualisation module by the name "vqe".
    const char* managed[] = {"hpxp", "hitachi", "ess", "vqe", "generic"};
    ASSERT_EQ(TorvRegStoreOpen((*root + "/registry.db").c_str()), TORV_REG_OK);
    ASSERT_EQ(TorvRegCreateKey(lamKey), TORV_REG_OK);
    ASSERT_EQ(TorvRegSetDword(lamKey, "ThirdPartyArrays", 1), TORV_REG_OK);
    ASSERT_EQ(TorvRegSetMultiString(lamKey, "ManagedLams", managed, 5), TORV_REG_OK);
    TorvRegStoreClose();
    std::string etc = *root + "/Windows/system32/drivers/etc";
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/mpaa.lams") << "global:version:4.5.0\nmanaged:hpxp\nmanaged:hitachi\nmanaged:ess\n"
                                         "managed:omnivar\nmanaged:generic:QEL:BRANTOR_ISCSI\n";
}
