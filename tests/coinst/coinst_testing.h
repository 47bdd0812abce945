// What the co-installer tests share: a fresh machine (registry store) per test, a disk-class
// device information set with the co-installer loaded by name, disks with their hardware ids,
// and the compatible drivers whose ranks the co-installer changes.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "registry/registry_store.h"
#include "registry_testing.h"
#include "win32/win_base.h"
#include "win32/win_registry.h"
#include "win32/win_setupapi.h"

constexpr char kLamKey[] = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";
constexpr char kPackageKey[] = "System\\CurrentControlSet\\Control\\QelTorvane";
constexpr GUID kDiskClass = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The disk's compatible drivers as Windows would find them: the package's class driver
// matches the hardware id, another vendor's array driver matches it better, the in-box disk
// driver matches the generic id, and an unsigned driver carries no provider name (which counts
// as the package's own).
enum : DWORD {
    kInboxDriver = 0,
    kOwnDriver = 1,
    kVendorDriver = 2,
    kNamelessDriver = 3,
};
inline const TorvSetupDriverSpec kCompatDrivers[] = {
    {"Disk drive", "(Standard disk drives)", "Microsoft", 0x2006},
    {"Vyre Class Disk", "Qel Corporation", "Qel Corporation", 0x0001},
    {"Array Disk", "Vendor Storage", "Vendor Storage", 0x0000},
    {"Unsigned Disk", "", "", 0x8001},
};
inline const TorvSetupDriverSpec kClassDrivers[] = {
    {"Disk drive", "(Standard disk drives)", "Microsoft", 0},
    {"Vyre Class Disk", "Qel Corporation", "Qel Corporation", 0},
};

// What an installation did to the compatible drivers.
enum class Ranking { Unchanged, OwnAway, OthersAway };

inline std::vector<DWORD> RanksAfter(Ranking ranking)
{
    switch (ranking) {
    case Ranking::OwnAway:
        return {0x2006, 0xFFFF, 0x0000, 0xFFFF};
    case Ranking::OthersAway:
        return {0xFFFF, 0x0001, 0xFFFF, 0x8001};
    default:
        return {0x2006, 0x0001, 0x0000, 0x8001};
    }
}

inline const char* ChosenAfter(Ranking ranking)
{
    return ranking == Ranking::OthersAway ? "Vyre Class Disk" : "Array Disk";
}

inline std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());  // the ids here are ASCII
}

// A hardware-id multi-string: the given first id, then the generic one, then the list's end.
inline std::string HardwareIds(const std::string& first)
{
    std::u16string list = Wide(first) + u'\0' + u"GenDisk" + u'\0' + u'\0';
    return std::string(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(char16_t));
}

inline std::string Utf16Bytes(const std::string& ascii)
{
    std::u16string wide = Wide(ascii);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
}

inline void SetMultiString(const char* name, std::initializer_list<const char*> items)
{
    std::vector<const char*> list(items);
    ASSERT_EQ(TORV_REG_OK, TorvRegSetMultiString(kLamKey, name, list.data(), static_cast<u32>(list.size())));
}

struct InstallOutcome {
    DWORD Error;
    std::string Chosen;  // the installed driver's description
    std::vector<DWORD> Ranks;
    TorvSetupDeviceState State;
};

class CoinstMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.Made());
        std::string file = dir_.File("registry.db");
        setenv("TORV_REGISTRY", file.c_str(), 1);
        ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(file.c_str()));
        TorvDebugOutputClear();
    }
    void TearDown() override
    {
        EndSet();
        TorvRegStoreClose();
        unsetenv("TORV_REGISTRY");
    }

    // A device information set of the disk class with the co-installer loaded as Windows names
    // it: "file,entry".
    void StartSet(const char* library)
    {
        EndSet();
        set_ = SetupDiCreateDeviceInfoList(&kDiskClass, nullptr);
        ASSERT_NE(nullptr, set_);
        ASSERT_EQ(NO_ERROR, TorvSetupAddCoInstaller(set_, (std::string(library) + ",VyreClassCoInstaller").c_str()));
    }
    void EndSet()
    {
        if (set_ != nullptr)
            SetupDiDestroyDeviceInfoList(set_);
        set_ = nullptr;
    }

    SP_DEVINFO_DATA AddDisk(const std::string& hardwareIdBytes)
    {
        SP_DEVINFO_DATA device{};
        EXPECT_TRUE(TorvSetupAddDevice(set_, hardwareIdBytes.data(), static_cast<DWORD>(hardwareIdBytes.size()),
                                       kClassDrivers, 2, kCompatDrivers, 4, &device));
        return device;
    }

    InstallOutcome Install(SP_DEVINFO_DATA* device)
    {
        InstallOutcome outcome{};
        outcome.Error = TorvSetupInstallDevice(set_, device);
        EXPECT_TRUE(TorvSetupDescribeDevice(set_, device, &outcome.State));
        for (const TorvSetupDriverState& driver : outcome.State.CompatDrivers)
            outcome.Ranks.push_back(driver.Rank);
        if (outcome.State.InstalledDriver >= 0)
            outcome.Chosen = outcome.State.CompatDrivers[outcome.State.InstalledDriver].Description;
        return outcome;
    }

    // Every co-installer call of the device answered NO_ERROR.
    static void ExpectAllAnsweredNoError(const InstallOutcome& outcome)
    {
        ASSERT_FALSE(outcome.State.Calls.empty());
        for (const TorvSetupCoInstallerCall& call : outcome.State.Calls)
            EXPECT_EQ(NO_ERROR, call.Answer) << "function " << call.Function;
    }

    TorvFreshDir dir_;
    HDEVINFO set_ = nullptr;
};
