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

// A device the host lists, as a set from SetupDiGetClassDevsA holds it.
struct TorvSetupHostDevice {
    std::string ObjectName;  // the physical-device-object name
    std::string InstanceId;
    bool Disabled;
    bool Removed;
};

// The class-install parameters last set for a device.
struct TorvSetupClassParams {
    DI_FUNCTION Function;  // 0: none
    DWORD StateChange;     // DIF_PROPERTYCHANGE only
    DWORD Scope;
};

struct TorvSetupDevice {
    DWORD DevInst;
    bool FromHost;
    TorvSetupHostDevice Host;
    TorvSetupClassParams ClassParams;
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

// Under the lock: a new device in the set, its data filled in.
TorvSetupDevice* TorvSetupAppendDevice(TorvSetupSet* set, SP_DEVINFO_DATA* data);

// The default action of DIF_REMOVE and DIF_PROPERTYCHANGE on a host device, in three steps so
// that the host is asked without the lock: under it, what the parameters ask of the host
// (false: nothing to ask, *result is the answer); then the host's answer (not asked when the
// change waits for a reboot); under the lock again, what the device now is.
struct TorvSetupHostChange {
    std::string InstanceId;
    u32 Action;         // TORV_DEVICE_*
    bool NeedsReboot;   // leave the device as it is
};
bool TorvSetupPlanHostChange(DI_FUNCTION function, TorvSetupDevice* device, TorvSetupHostChange* change,
                             DWORD* result);
DWORD TorvSetupAskHost(const TorvSetupHostChange& change);
// The outcome of the change for the caller.
DWORD TorvSetupRecordHostChange(TorvSetupDevice* device, const TorvSetupHostChange& change, DWORD answer);

BOOL TorvSetupFail(DWORD error);
