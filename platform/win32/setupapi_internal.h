// The records behind a device information set, shared by the SetupAPI stand-in's files.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/win_setupapi.h"

struct TorvSetupDriver {
    std::string Description;
    std::string MfgName;
    std::string ProviderName;
    DWORD Rank;
    DWORD Flags;
};

struct TorvSetupDevice {
    DWORD DevInst;
    bool HasHardwareIds;
    std::string HardwareIds;  // the SPDRP_HARDWAREID bytes as added
    DWORD InstallFlags;
    DWORD InstallFlagsEx;
    std::vector<TorvSetupDriver> ClassCatalogue;  // what the lists are built from
    std::vector<TorvSetupDriver> CompatCatalogue;
    bool ClassBuilt;
    bool CompatBuilt;
    std::vector<TorvSetupDriver> ClassList;
    std::vector<TorvSetupDriver> CompatList;
    int Selected;
    int Installed;
    std::vector<TorvSetupCoInstallerCall> Calls;
};

struct TorvSetupFailure {
    TorvSetupCall Call;
    u32 Skip;
    u32 Count;
    DWORD Error;
};

struct TorvSetupCoInstaller {
    void* Library;  // NULL for one that was already in the process
    TorvCoInstallerProc Proc;
};

struct TorvSetupSet {
    GUID ClassGuid;
    std::vector<std::unique_ptr<TorvSetupDevice>> Devices;
    std::vector<TorvSetupFailure> Failures;
    std::vector<TorvSetupCoInstaller> CoInstallers;
};

// One lock guards every set. It is never held while a co-installer runs, since a
// co-installer calls back into SetupAPI.
std::mutex& TorvSetupMutex(void);

// Under the lock: the set behind a handle and the device behind its data (device may be NULL
// when data is NULL). Sets the last error and answers false for a handle or record that is not
// valid, or when the call (other than TORV_SETUP_CALLS) is to fail by injection.
bool TorvSetupLookup(HDEVINFO handle, const SP_DEVINFO_DATA* data, TorvSetupCall call, TorvSetupSet** set,
                     TorvSetupDevice** device);
// Under the lock: the set behind a handle, or NULL.
TorvSetupSet* TorvSetupFindSet(HDEVINFO handle);
void TorvSetupForgetSet(TorvSetupSet* set);

// Default actions, under the lock.
void TorvSetupBuildList(TorvSetupDevice* device, DWORD driverType);
DWORD TorvSetupSelectBestCompatDriver(TorvSetupDevice* device);

BOOL TorvSetupFail(DWORD error);
