// Driver lists of a device: building, enumerating, their install parameters and the choice of
// the best compatible driver.
#include <cstring>

#include "win32/setupapi_internal.h"

namespace {

// NULL for a type that is neither class nor compatible, which callers also use to validate
// driverType.
std::vector<TorvSetupDriver>* ListOf(TorvSetupDevice* device, DWORD driverType)
{
    if (driverType == SPDIT_CLASSDRIVER)
        return &device->ClassList;
    if (driverType == SPDIT_COMPATDRIVER)
        return &device->CompatList;
    return nullptr;
}

bool ValidDriverRecord(const SP_DRVINFO_DATA_A* info)
{
    // Both the current and the shorter first-version record are accepted, so code must not write
    // past the size the caller stated in cbSize.
    return info != nullptr && (info->cbSize == sizeof(SP_DRVINFO_DATA_A) || info->cbSize == SP_DRVINFO_DATA_V1_A_SIZE);
}

bool SameText(const std::string& kept, const CHAR* field)
{
    // strnlen keeps the read inside the field even when the caller's text has no terminator. The
    // comparison is exact, case included.
    return kept.compare(0, std::string::npos, field, strnlen(field, LINE_LEN)) == 0;
}

// The driver a record names: by the place Reserved holds when it still names the same driver,
// else by its description, manufacturer and provider, as Windows finds a driver node.
TorvSetupDriver* FindDriver(TorvSetupDevice* device, const SP_DRVINFO_DATA_A* info)
{
    std::vector<TorvSetupDriver>* list = ListOf(device, info->DriverType);
    if (list == nullptr)
        return nullptr;
    auto matches = [info](const TorvSetupDriver& driver) {
        return SameText(driver.Description, info->Description) && SameText(driver.MfgName, info->MfgName) &&
               SameText(driver.ProviderName, info->ProviderName);
    };
    // Reserved counts from 1, so 3 means list place 2. The text is compared as well, since the
    // number may come from a record for another driver.
    if (info->Reserved >= 1 && info->Reserved <= list->size() && matches((*list)[info->Reserved - 1]))
        return &(*list)[info->Reserved - 1];
    // Among drivers with the same three texts this finds the first; only a valid Reserved tells
    // such duplicates apart.
    for (TorvSetupDriver& driver : *list) {
        if (matches(driver))
            return &driver;
    }
    return nullptr;
}

void CopyField(CHAR* field, const std::string& text)
{
    // Clearing the whole field first supplies the terminator and leaves no old text behind the
    // new.
    std::memset(field, 0, LINE_LEN);
    std::memcpy(field, text.data(), text.size());  // kept shorter than LINE_LEN
}

// Finds the driver behind a record for the driver install-parameter calls.
bool DriverParamsTarget(HDEVINFO handle, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* info, SP_DRVINSTALL_PARAMS* params,
                        TorvSetupCall call, TorvSetupDriver** driver)
{
    // The caller holds the mutex, and *driver points into the device's list, so it may be used
    // only while that lock lasts. Before the list is built it is empty, so the search fails with
    // ERROR_INVALID_PARAMETER.
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, call, &set, &device))
        return false;
    if (device == nullptr || params == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    if (!ValidDriverRecord(info) || params->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return TorvSetupFail(ERROR_INVALID_USER_BUFFER);
    *driver = FindDriver(device, info);
    if (*driver == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    return true;
}

}  // namespace

// Copies the catalogue into the working list once. A repeated build changes nothing, so ranks and
// flags set on the list's drivers survive it, and the catalogue keeps the original values.
void TorvSetupBuildList(TorvSetupDevice* device, DWORD driverType)
{
    if (driverType == SPDIT_CLASSDRIVER && !device->ClassBuilt) {
        device->ClassList = device->ClassCatalogue;
        device->ClassBuilt = true;
    } else if (driverType == SPDIT_COMPATDRIVER && !device->CompatBuilt) {
        device->CompatList = device->CompatCatalogue;
        device->CompatBuilt = true;
    }
}

// Chooses by the ranks now in the list, including those changed through
// SetupDiSetDriverInstallParamsA. Ranks 5, 3, 3 select place 1. With no drivers the previous
// selection is left alone, and the error is returned for the caller to report, not set here.
DWORD TorvSetupSelectBestCompatDriver(TorvSetupDevice* device)
{
    TorvSetupBuildList(device, SPDIT_COMPATDRIVER);
    if (device->CompatList.empty())
        return ERROR_NO_COMPAT_DRIVERS;
    // Strictly lower wins, so among equal ranks the earlier driver stays chosen.
    size_t best = 0;
    for (size_t i = 1; i < device->CompatList.size(); ++i) {
        if (device->CompatList[i].Rank < device->CompatList[best].Rank)
            best = i;
    }
    device->Selected = static_cast<int>(best);
    return NO_ERROR;
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD driverType)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, TORV_SETUP_BUILD_DRIVER_INFO_LIST, &set, &device))
        return FALSE;
    if (device == nullptr || ListOf(device, driverType) == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    // Repeating the call for a list already built still succeeds.
    TorvSetupBuildList(device, driverType);
    return TRUE;
}

BOOL SetupDiEnumDriverInfoA(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD driverType, DWORD index,
                            SP_DRVINFO_DATA_A* info)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, TORV_SETUP_ENUM_DRIVER_INFO, &set, &device))
        return FALSE;
    std::vector<TorvSetupDriver>* list = device != nullptr ? ListOf(device, driverType) : nullptr;
    if (list == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    if (!ValidDriverRecord(info))
        return TorvSetupFail(ERROR_INVALID_USER_BUFFER);
    // Callers count index up from 0 until this error ends the walk. A list not yet built is empty,
    // so it ends at index 0.
    if (index >= list->size())
        return TorvSetupFail(ERROR_NO_MORE_ITEMS);
    const TorvSetupDriver& driver = (*list)[index];
    // Saved because the clearing wipes cbSize too. Only the caller's stated size is cleared, so a
    // first-version record is not overrun.
    DWORD size = info->cbSize;
    std::memset(info, 0, size);
    info->cbSize = size;
    info->DriverType = driverType;
    // Lets FindDriver go straight to this driver when the record is passed back.
    info->Reserved = index + 1;
    CopyField(info->Description, driver.Description);
    CopyField(info->MfgName, driver.MfgName);
    CopyField(info->ProviderName, driver.ProviderName);
    return TRUE;
}

BOOL SetupDiGetDriverInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* info,
                                    SP_DRVINSTALL_PARAMS* params)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupDriver* driver;
    if (!DriverParamsTarget(handle, data, info, params, TORV_SETUP_GET_DRIVER_INSTALL_PARAMS, &driver))
        return FALSE;
    // The driver was found from info, so clearing params loses nothing needed; fields other than
    // rank and flags return as zero.
    std::memset(params, 0, sizeof *params);
    params->cbSize = sizeof *params;
    params->Rank = driver->Rank;
    params->Flags = driver->Flags;
    return TRUE;
}

BOOL SetupDiSetDriverInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* info,
                                    SP_DRVINSTALL_PARAMS* params)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupDriver* driver;
    if (!DriverParamsTarget(handle, data, info, params, TORV_SETUP_SET_DRIVER_INSTALL_PARAMS, &driver))
        return FALSE;
    // Changes the built list's driver, not the catalogue. The new rank counts the next time
    // TorvSetupSelectBestCompatDriver runs, while a selection already made stays as it is.
    driver->Rank = params->Rank;
    driver->Flags = params->Flags;
    return TRUE;
}
