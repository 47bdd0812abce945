// State changes of the host's devices: the class-install parameters of DIF_REMOVE and
// DIF_PROPERTYCHANGE, what they ask of the host, what the device is after the host's answer, and
// the devices whose changes wait for a reboot.
#include <set>

#include "torv_host_requests.h"
#include "win32/setupapi_internal.h"
#include "win32/win_text.h"
#include "win32/win_base.h"

namespace {

// The physical-device-object names whose changes wait for a reboot; under the set lock.
std::set<std::string>& RebootDevices()
{
    static std::set<std::string> names;
    return names;
}

bool ValidScope(DWORD scope)
{
    return scope == DICS_FLAG_GLOBAL || scope == DICS_FLAG_CONFIGSPECIFIC;
}

// The parameters the call gives, checked; the error otherwise.
DWORD ReadClassParams(const SP_CLASSINSTALL_HEADER* header, DWORD size, TorvSetupClassParams* params)
{
    if (header->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return ERROR_INVALID_USER_BUFFER;
    if (header->InstallFunction == DIF_REMOVE) {
        if (size != sizeof(SP_REMOVEDEVICE_PARAMS))
            return ERROR_INVALID_USER_BUFFER;
        auto* remove = reinterpret_cast<const SP_REMOVEDEVICE_PARAMS*>(header);
        if (remove->Scope != DI_REMOVEDEVICE_GLOBAL && remove->Scope != DI_REMOVEDEVICE_CONFIGSPECIFIC)
            return ERROR_INVALID_FLAGS;
        *params = {DIF_REMOVE, 0, remove->Scope};
        return NO_ERROR;
    }
    if (header->InstallFunction != DIF_PROPERTYCHANGE)
        return ERROR_INVALID_PARAMETER;
    if (size != sizeof(SP_PROPCHANGE_PARAMS))
        return ERROR_INVALID_USER_BUFFER;
    auto* change = reinterpret_cast<const SP_PROPCHANGE_PARAMS*>(header);
    // A device is started or stopped in the current profile only; DICS_PROPCHANGE (a restart)
    // is no change the host offers.
    bool startStop = change->StateChange == DICS_START || change->StateChange == DICS_STOP;
    if (!startStop && change->StateChange != DICS_ENABLE && change->StateChange != DICS_DISABLE)
        return ERROR_INVALID_PARAMETER;
    if (!ValidScope(change->Scope) || (startStop && change->Scope != DICS_FLAG_CONFIGSPECIFIC))
        return ERROR_INVALID_FLAGS;
    *params = {DIF_PROPERTYCHANGE, change->StateChange, change->Scope};
    return NO_ERROR;
}

}  // namespace

BOOL SetupDiSetClassInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* data, SP_CLASSINSTALL_HEADER* header,
                                   DWORD size)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
        return FALSE;
    if (device == nullptr || (header == nullptr && size != 0))
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    TorvSetupClassParams params{};
    if (header != nullptr) {
        DWORD error = ReadClassParams(header, size, &params);
        if (error != NO_ERROR)
            return TorvSetupFail(error);
    }
    device->ClassParams = params;
    if (header != nullptr)
        device->InstallFlags |= DI_CLASSINSTALLPARAMS;
    else
        device->InstallFlags &= ~DWORD{DI_CLASSINSTALLPARAMS};
    return TRUE;
}

void TorvSetupRequireReboot(const char* objectName, BOOL required)
{
    if (objectName == nullptr)
        return;
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    if (required)
        RebootDevices().insert(objectName);
    else
        RebootDevices().erase(objectName);
}

bool TorvSetupPlanHostChange(DI_FUNCTION function, TorvSetupDevice* device, TorvSetupHostChange* change,
                             DWORD* result)
{
    if (device->Host.Removed) {
        *result = ERROR_NO_SUCH_DEVINST;
        return false;
    }
    const TorvSetupClassParams& params = device->ClassParams;
    if (function == DIF_REMOVE) {
        // Without parameters a removal is global, as SetupDiRemoveDevice's is.
        change->Action = TORV_DEVICE_REMOVE;
    } else if (params.Function != DIF_PROPERTYCHANGE) {
        *result = ERROR_NO_CLASSINSTALL_PARAMS;
        return false;
    } else {
        bool enable = params.StateChange == DICS_ENABLE || params.StateChange == DICS_START;
        change->Action = enable ? TORV_DEVICE_ENABLE : TORV_DEVICE_DISABLE;
    }
    change->InstanceId = device->Host.InstanceId;
    change->NeedsReboot = RebootDevices().count(device->Host.ObjectName) != 0;
    return true;
}

DWORD TorvSetupRecordHostChange(TorvSetupDevice* device, const TorvSetupHostChange& change, DWORD answer)
{
    // A device in use keeps its state until the machine restarts, as Windows leaves it when a
    // driver vetoes the change: the change succeeds and says that it waits for a reboot.
    if (change.NeedsReboot || answer == ERROR_BUSY) {
        device->InstallFlags |= DI_NEEDREBOOT;
        return NO_ERROR;
    }
    if (answer == ERROR_FILE_NOT_FOUND)
        return ERROR_NO_SUCH_DEVINST;
    if (answer != NO_ERROR)
        return answer;
    if (change.Action == TORV_DEVICE_REMOVE)
        device->Host.Removed = true;
    else
        device->Host.Disabled = change.Action == TORV_DEVICE_DISABLE;
    return NO_ERROR;
}
