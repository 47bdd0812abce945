// The co-installer protocol: loading co-installers by name, SetupDiCallClassInstaller with the
// default actions, the installation sequence and the end of a set.
#include <dlfcn.h>

#include "win32/setupapi_internal.h"
#include "win32/win_base.h"

namespace {

// The functions an installation sends, in the order Windows sends them for a new device.
constexpr DI_FUNCTION kInstallSequence[] = {
    DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL,     DIF_INSTALLDEVICEFILES,
    DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE,
};

// Only spaces and tabs at the two ends go; blanks inside the text stay. For " a.so " first is 1
// and last is 4, so substr(1, 4) gives "a.so". A text that is empty or all blanks has no first
// match and gives an empty string.
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Takes the set lock itself, so a caller must not hold it: std::mutex is not recursive. The order
// of the pushes is the order in which SetupDiCallClassInstaller calls the co-installers. On
// failure nothing is stored and a loaded library still belongs to the caller.
DWORD AddCoInstaller(HDEVINFO handle, const TorvSetupCoInstaller& coInstaller)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set = TorvSetupFindSet(handle);
    if (set == nullptr)
        return ERROR_INVALID_HANDLE;
    set->CoInstallers.push_back(coInstaller);
    return NO_ERROR;
}

// Called with the set lock held; device is null when the call names no device. A function without
// a case of its own succeeds and changes nothing, which includes DIF_REMOVE and DIF_PROPERTYCHANGE
// on a device that did not come from the host.
DWORD DefaultAction(DI_FUNCTION function, TorvSetupDevice* device)
{
    switch (function) {
    case DIF_SELECTBESTCOMPATDRV:
        return device != nullptr ? TorvSetupSelectBestCompatDriver(device) : ERROR_INVALID_PARAMETER;
    case DIF_INSTALLDEVICE:
        if (device == nullptr)
            return ERROR_INVALID_PARAMETER;
        // A negative Selected means that no driver is chosen, so the install has no index to copy
        // into Installed.
        if (device->Selected < 0)
            return ERROR_NO_DRIVER_SELECTED;
        device->Installed = device->Selected;
        return NO_ERROR;
    default:
        return NO_ERROR;
    }
}

// The default action of the function on the device into *result: a state change of a host
// device goes to the host without the lock. False when the set or device is not valid.
bool RunDefaultAction(DI_FUNCTION function, HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD* result)
{
    // Declared outside the locked block because the plan is carried across the unlocked request to
    // the host; it holds its own copy of the instance id.
    TorvSetupHostChange change;
    {
        std::lock_guard<std::mutex> guard(TorvSetupMutex());
        TorvSetupSet* set;
        TorvSetupDevice* device;
        if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
            return false;
        bool hostChange = device != nullptr && device->FromHost &&
                          (function == DIF_REMOVE || function == DIF_PROPERTYCHANGE);
        if (!hostChange) {
            *result = DefaultAction(function, device);
            return true;
        }
        // With nothing to ask, *result already holds the answer. True is still returned, since the
        // set and device were valid and post-processing has a result to see.
        if (!TorvSetupPlanHostChange(function, device, &change, result))
            return true;
    }
    // A change that waits for a reboot is never sent to the host; NO_ERROR only fills the place of
    // its answer.
    DWORD answer = change.NeedsReboot ? NO_ERROR : TorvSetupAskHost(change);
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    // The set may have been destroyed while the lock was free, so the pointers of the first lookup
    // cannot be reused and the handle is resolved again.
    if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
        return false;
    *result = TorvSetupRecordHostChange(device, change, answer);
    return true;
}

// Runs one co-installer call without the lock and records its answer for the device.
DWORD CallCoInstaller(const TorvSetupCoInstaller& coInstaller, DI_FUNCTION function, HDEVINFO handle,
                      SP_DEVINFO_DATA* data, COINSTALLER_CONTEXT_DATA* context)
{
    // The call is recorded only after it returns, so calls that the co-installer itself makes for
    // the same device through SetupDiCallClassInstaller come earlier in Calls than this one.
    DWORD answer = coInstaller.Proc(function, handle, data, context);
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    // A call without a device has nowhere to be recorded. A set or device that went away during
    // the call only loses the record; the answer is returned all the same.
    if (data != nullptr && TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
        device->Calls.push_back({function, context->PostProcessing, answer});
    return answer;
}

}  // namespace

// Takes "file,entry", split at the first comma, with blanks around both parts dropped. Without a
// comma the whole text is the file, and a missing or blank entry falls back to CoDeviceInstall.
DWORD TorvSetupAddCoInstaller(HDEVINFO set, const char* fileAndEntry)
{
    if (fileAndEntry == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string text = fileAndEntry;
    size_t comma = text.find(',');
    std::string file = Trim(text.substr(0, comma));
    std::string entry = comma != std::string::npos ? Trim(text.substr(comma + 1)) : std::string();
    if (entry.empty())
        entry = "CoDeviceInstall";
    // RTLD_NOW resolves the library's undefined functions at load, so an unresolved one is
    // reported here and not in the middle of an installation.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return ERROR_MOD_NOT_FOUND;
    auto proc = reinterpret_cast<TorvCoInstallerProc>(dlsym(library, entry.c_str()));
    if (proc == nullptr) {
        dlclose(library);
        return ERROR_PROC_NOT_FOUND;
    }
    // Once added, the library belongs to the set and is closed in SetupDiDestroyDeviceInfoList;
    // until then each failure path here has to close it.
    DWORD added = AddCoInstaller(set, {library, proc});
    if (added != NO_ERROR)
        dlclose(library);
    return added;
}

DWORD TorvSetupAddCoInstallerProc(HDEVINFO set, TorvCoInstallerProc proc)
{
    if (proc == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The null library tells the end of the set that there is nothing to close for this entry.
    return AddCoInstaller(set, {nullptr, proc});
}

// Runs the function in three passes: each co-installer in order, then the default action, then
// post-processing in reverse order for those that asked for it.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO handle, SP_DEVINFO_DATA* data)
{
    std::vector<TorvSetupCoInstaller> coInstallers;
    {
        std::lock_guard<std::mutex> guard(TorvSetupMutex());
        TorvSetupSet* set;
        TorvSetupDevice* device;
        if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
            return FALSE;
        // The calls run on a copy because the lock is free meanwhile and a co-installer may add
        // another, which could move the vector's storage. One added during the call takes part
        // from the next call on.
        coInstallers = set->CoInstallers;
    }
    struct Pending {
        size_t Index;
        void* PrivateData;
    };
    std::vector<Pending> pending;
    for (size_t i = 0; i < coInstallers.size(); ++i) {
        COINSTALLER_CONTEXT_DATA context{FALSE, NO_ERROR, nullptr};
        DWORD answer = CallCoInstaller(coInstallers[i], function, handle, data, &context);
        // Index and PrivateData are kept so that the same co-installer gets its own data back
        // later. Any other error ends the whole call: the remaining co-installers, the default
        // action and the pending post-processing do not run.
        if (answer == ERROR_DI_POSTPROCESSING_REQUIRED)
            pending.push_back({i, context.PrivateData});
        else if (answer != NO_ERROR)
            return TorvSetupFail(answer);
    }
    DWORD result;
    if (!RunDefaultAction(function, handle, data, &result))
        return FALSE;
    // A co-installer in post-processing sees the result so far and answers the new one.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        COINSTALLER_CONTEXT_DATA context{TRUE, result, it->PrivateData};
        // Each answer replaces the result. If co-installers 0 and 1 both asked, 1 sees the default
        // action's result, 0 sees 1's answer, and 0's answer decides the call; it may turn an
        // error into success or the reverse.
        result = CallCoInstaller(coInstallers[it->Index], function, handle, data, &context);
    }
    if (result != NO_ERROR)
        return TorvSetupFail(result);
    return TRUE;
}

DWORD TorvSetupInstallDevice(HDEVINFO handle, SP_DEVINFO_DATA* data)
{
    {
        std::lock_guard<std::mutex> guard(TorvSetupMutex());
        TorvSetupSet* set;
        TorvSetupDevice* device;
        if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
            return GetLastError();
        if (device == nullptr)
            return ERROR_INVALID_PARAMETER;
        // Windows has the compatible list before it asks which driver is best.
        TorvSetupBuildList(device, SPDIT_COMPATDRIVER);
    }
    // The first function to fail ends the sequence, and its last error is the answer. Selection
    // has to come before DIF_INSTALLDEVICE, which fails while no driver is selected.
    for (DI_FUNCTION function : kInstallSequence) {
        if (!SetupDiCallClassInstaller(function, handle, data))
            return GetLastError();
    }
    return NO_ERROR;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    size_t devices;
    {
        std::lock_guard<std::mutex> guard(TorvSetupMutex());
        TorvSetupSet* set = TorvSetupFindSet(handle);
        if (set == nullptr)
            return TorvSetupFail(ERROR_INVALID_HANDLE);
        // Counted once: a device that a co-installer appends during the loop below gets no
        // DIF_DESTROYPRIVATEDATA.
        devices = set->Devices.size();
    }
    // The co-installers free what they kept per device before they are unloaded; their answers
    // do not keep the set alive.
    for (size_t i = 0; i < devices; ++i) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        // Reserved is the device's index plus one, as SetupDiEnumDeviceInfo fills it: device 0 has
        // 1.
        data.Reserved = i + 1;
        {
            std::lock_guard<std::mutex> guard(TorvSetupMutex());
            TorvSetupSet* set = TorvSetupFindSet(handle);
            if (set == nullptr)
                return TorvSetupFail(ERROR_INVALID_HANDLE);
            data.ClassGuid = set->ClassGuid;
            data.DevInst = set->Devices[i]->DevInst;
        }
        SetupDiCallClassInstaller(DIF_DESTROYPRIVATEDATA, handle, &data);
    }
    TorvSetupSet* set;
    {
        std::lock_guard<std::mutex> guard(TorvSetupMutex());
        // Resolved afresh, because the lock was free during the co-installer calls and one of them
        // may have ended the set.
        set = TorvSetupFindSet(handle);
        if (set == nullptr)
            return TorvSetupFail(ERROR_INVALID_HANDLE);
        TorvSetupForgetSet(set);
    }
    // dlopen counts its references, so a library added twice is closed twice, once per entry. The
    // set is still read here, so it is deleted only afterwards.
    for (const TorvSetupCoInstaller& coInstaller : set->CoInstallers) {
        if (coInstaller.Library != nullptr)
            dlclose(coInstaller.Library);
    }
    delete set;
    return TRUE;
}
