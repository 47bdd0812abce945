// Device information sets, their devices, the hardware-id property, install parameters, the
// injected failures and the state tests read.
#include <algorithm>
#include <cstring>
#include <set>

#include "win32/setupapi_internal.h"
#include "win32/win_base.h"

namespace {

// Device instance numbers of this process, as Windows' devnode handles are per machine.
constexpr DWORD kFirstDevInst = 0x100;
// Shared by the devices of all sets and advanced without a lock of its own, so
// TorvSetupAppendDevice must run with TorvSetupMutex held.
DWORD g_nextDevInst = kFirstDevInst;

// The handles that are valid now. A handle is the set's own address, and membership here is what
// makes it fit to dereference. Callers hold TorvSetupMutex.
std::set<TorvSetupSet*>& LiveSets()
{
    static std::set<TorvSetupSet*> sets;
    return sets;
}

// The first rule for this call decides alone; later rules for the same call wait until it is used
// up. With Skip 2 and Count 1, two calls pass, the third fails and the rule is gone.
bool InjectedFailure(TorvSetupSet* set, TorvSetupCall call, DWORD* error)
{
    for (auto rule = set->Failures.begin(); rule != set->Failures.end(); ++rule) {
        if (rule->Call != call)
            continue;
        if (rule->Skip > 0) {
            --rule->Skip;
            return false;
        }
        *error = rule->Error;
        // TORV_SETUP_ALWAYS is tested first so that an endless rule is never counted down. Erasing
        // invalidates the iterator, which is harmless only because the function returns right
        // after.
        if (rule->Count != TORV_SETUP_ALWAYS && --rule->Count == 0)
            set->Failures.erase(rule);
        return true;
    }
    return false;
}

std::vector<TorvSetupDriver> Catalogue(const TorvSetupDriverSpec* specs, DWORD count)
{
    // Names are kept as the records carry them, so that a record read back matches.
    auto field = [](const char* text) {
        std::string kept = text != nullptr ? text : "";
        // One place stays free for the terminator, which CopyField relies on when it fills a
        // record's LINE_LEN field.
        kept.resize(std::min<size_t>(kept.size(), LINE_LEN - 1));
        return kept;
    };
    std::vector<TorvSetupDriver> drivers;
    for (DWORD i = 0; i < count; ++i)
        drivers.push_back({field(specs[i].Description), field(specs[i].MfgName), field(specs[i].ProviderName),
                           specs[i].Rank, 0});
    return drivers;
}

// Copies the texts and ranks, so the reported state stays usable after the lock is released and
// the lists change.
std::vector<TorvSetupDriverState> Describe(const std::vector<TorvSetupDriver>& drivers)
{
    std::vector<TorvSetupDriverState> states;
    for (const TorvSetupDriver& driver : drivers)
        states.push_back({driver.Description, driver.MfgName, driver.ProviderName, driver.Rank});
    return states;
}

// The wide form gives the hardware ids as they were added, the ANSI form a host device's
// physical-device-object name.
bool PropertyOf(const TorvSetupDevice& device, DWORD property, bool wide, std::string* bytes, DWORD* type)
{
    // HasHardwareIds, not the length, tells whether the property exists: ids added with a size of
    // 0 read back as an empty value instead of failing.
    if (wide && property == SPDRP_HARDWAREID && device.HasHardwareIds) {
        *bytes = device.HardwareIds;
        *type = REG_MULTI_SZ;
        return true;
    }
    if (!wide && property == SPDRP_PHYSICAL_DEVICE_OBJECT_NAME && device.FromHost) {
        // The + 1 takes in the string's terminator, so a 10-character name is reported as 11
        // bytes.
        bytes->assign(device.Host.ObjectName.c_str(), device.Host.ObjectName.size() + 1);
        *type = REG_SZ;
        return true;
    }
    return false;
}

// ERROR_INSUFFICIENT_BUFFER with *requiredSize when the buffer is too small (or NULL),
// ERROR_INVALID_DATA when the device has no such property, ERROR_NO_SUCH_DEVINST once removed.
BOOL ReadProperty(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property, bool wide, DWORD* regType, BYTE* buffer,
                  DWORD bufferSize, DWORD* requiredSize)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, TORV_SETUP_GET_DEVICE_REGISTRY_PROPERTY, &set, &device))
        return FALSE;
    // A NULL buffer is accepted only with a size of 0, which is how a caller asks for the size.
    if (device == nullptr || (buffer == nullptr && bufferSize != 0))
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    if (device->Host.Removed)
        return TorvSetupFail(ERROR_NO_SUCH_DEVINST);
    std::string bytes;
    DWORD type;
    if (!PropertyOf(*device, property, wide, &bytes, &type))
        return TorvSetupFail(ERROR_INVALID_DATA);
    DWORD size = static_cast<DWORD>(bytes.size());
    // Size and type are written before the buffer is checked, so a failed call still tells how
    // much room is needed. For a 12-byte value and an 8-byte buffer, *requiredSize becomes 12 and
    // nothing is copied.
    if (requiredSize != nullptr)
        *requiredSize = size;
    if (regType != nullptr)
        *regType = type;
    if (buffer == nullptr || bufferSize < size)
        return TorvSetupFail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, bytes.data(), size);
    return TRUE;
}

}  // namespace

// Guards the live sets, their devices and the instance counter. It is not recursive: the public
// calls take it once, and helpers such as TorvSetupLookup and TorvSetupFindSet expect it held and
// must not lock it again.
std::mutex& TorvSetupMutex(void)
{
    static std::mutex mutex;
    return mutex;
}

// Returns FALSE so that a caller can set the error and leave in one statement; in functions
// returning bool it converts to false.
BOOL TorvSetupFail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

TorvSetupSet* TorvSetupFindSet(HDEVINFO handle)
{
    // The cast pointer is only compared with the live ones, so a stale or made-up handle is
    // refused without being dereferenced.
    auto* set = static_cast<TorvSetupSet*>(handle);
    return LiveSets().count(set) != 0 ? set : nullptr;
}

// Ends the handle's validity only; the set itself is not freed here.
void TorvSetupForgetSet(TorvSetupSet* set)
{
    LiveSets().erase(set);
}

// Resolves a handle and an optional device record, with the mutex held by the caller. A NULL data
// succeeds with *device NULL, so calls that need a device must test for that themselves.
bool TorvSetupLookup(HDEVINFO handle, const SP_DEVINFO_DATA* data, TorvSetupCall call, TorvSetupSet** set,
                     TorvSetupDevice** device)
{
    *set = TorvSetupFindSet(handle);
    *device = nullptr;
    if (*set == nullptr)
        return TorvSetupFail(ERROR_INVALID_HANDLE);
    if (data != nullptr) {
        if (data->cbSize != sizeof(SP_DEVINFO_DATA))
            return TorvSetupFail(ERROR_INVALID_USER_BUFFER);
        // Reserved holds the device's place in its set, as Windows keeps its element there.
        if (data->Reserved == 0 || data->Reserved > (*set)->Devices.size())
            return TorvSetupFail(ERROR_INVALID_PARAMETER);
        *device = (*set)->Devices[data->Reserved - 1].get();
    }
    DWORD error;
    // Comes after the argument checks, so a call with a bad handle or record does not use up a
    // rule's Skip or Count. TORV_SETUP_CALLS stands for no call and bypasses injection.
    if (call != TORV_SETUP_CALLS && InjectedFailure(*set, call, &error))
        return TorvSetupFail(error);
    return true;
}

// Adds a device and fills in the whole record, cbSize included, so the caller need not prepare it.
// The device is held by its own pointer, so its address survives growth of the list.
TorvSetupDevice* TorvSetupAppendDevice(TorvSetupSet* set, SP_DEVINFO_DATA* data)
{
    auto device = std::make_unique<TorvSetupDevice>();
    device->DevInst = g_nextDevInst++;
    // -1 means no driver; other values are places in a driver list counted from 0.
    device->Selected = -1;
    device->Installed = -1;
    set->Devices.push_back(std::move(device));
    data->cbSize = sizeof(SP_DEVINFO_DATA);
    data->ClassGuid = set->ClassGuid;
    data->DevInst = set->Devices.back()->DevInst;
    // Taken after the push, this is the place counted from 1: the first device gets 1 and 0 stays
    // invalid. Records find their device by it, so devices must keep their places.
    data->Reserved = set->Devices.size();
    return set->Devices.back().get();
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND)
{
    auto* set = new TorvSetupSet{};
    if (classGuid != nullptr)
        set->ClassGuid = *classGuid;
    // The set is filled in before locking because no other thread can reach it until it is
    // inserted.
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    LiveSets().insert(set);
    return set;
}

BOOL TorvSetupAddDevice(HDEVINFO handle, const void* hardwareIds, DWORD hardwareIdsSize,
                        const TorvSetupDriverSpec* classDrivers, DWORD classCount,
                        const TorvSetupDriverSpec* compatDrivers, DWORD compatCount, SP_DEVINFO_DATA* data)
{
    if (data == nullptr || (hardwareIds == nullptr && hardwareIdsSize != 0))
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    // Uses the plain handle search instead of TorvSetupLookup, so injected failures do not affect
    // adding devices.
    TorvSetupSet* set = TorvSetupFindSet(handle);
    if (set == nullptr)
        return TorvSetupFail(ERROR_INVALID_HANDLE);
    TorvSetupDevice* device = TorvSetupAppendDevice(set, data);
    device->HasHardwareIds = hardwareIds != nullptr;
    if (hardwareIds != nullptr)
        device->HardwareIds.assign(static_cast<const char*>(hardwareIds), hardwareIdsSize);
    // Only the catalogues are filled; the lists callers enumerate stay empty until
    // TorvSetupBuildList copies them.
    device->ClassCatalogue = Catalogue(classDrivers, classCount);
    device->CompatCatalogue = Catalogue(compatDrivers, compatCount);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property, DWORD* regType,
                                       BYTE* buffer, DWORD bufferSize, DWORD* requiredSize)
{
    return ReadProperty(handle, data, property, true, regType, buffer, bufferSize, requiredSize);
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property, DWORD* regType,
                                       BYTE* buffer, DWORD bufferSize, DWORD* requiredSize)
{
    return ReadProperty(handle, data, property, false, regType, buffer, bufferSize, requiredSize);
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_A* params)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, TORV_SETUP_GET_DEVICE_INSTALL_PARAMS, &set, &device))
        return FALSE;
    if (device == nullptr || params == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    // Checked before the record is cleared, as the clearing writes the full structure size. Fields
    // other than the two flag words come back as zero.
    if (params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return TorvSetupFail(ERROR_INVALID_USER_BUFFER);
    std::memset(params, 0, sizeof *params);
    params->cbSize = sizeof *params;
    params->Flags = device->InstallFlags;
    params->FlagsEx = device->InstallFlagsEx;
    return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_A* params)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    if (!TorvSetupLookup(handle, data, TORV_SETUP_SET_DEVICE_INSTALL_PARAMS, &set, &device))
        return FALSE;
    if (device == nullptr || params == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    if (params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return TorvSetupFail(ERROR_INVALID_USER_BUFFER);
    // Only the two flag words are kept; other fields of the record are ignored.
    device->InstallFlags = params->Flags;
    device->InstallFlagsEx = params->FlagsEx;
    return TRUE;
}

void TorvSetupInjectFailure(HDEVINFO handle, TorvSetupCall call, u32 skip, u32 count, DWORD error)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set = TorvSetupFindSet(handle);
    // A count of 0 is dropped because InjectedFailure decrements before it compares, which would
    // take it past zero. An unknown handle is ignored without an error.
    if (set != nullptr && call < TORV_SETUP_CALLS && count != 0)
        set->Failures.push_back({call, skip, count, error});
}

BOOL TorvSetupDescribeDevice(HDEVINFO handle, const SP_DEVINFO_DATA* data, TorvSetupDeviceState* state)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set;
    TorvSetupDevice* device;
    // Passing TORV_SETUP_CALLS lets tests read the state without triggering or using up an
    // injected failure. A removed device can still be described.
    if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
        return FALSE;
    if (device == nullptr || state == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    state->InstallFlags = device->InstallFlags;
    state->ClassListBuilt = device->ClassBuilt;
    state->CompatListBuilt = device->CompatBuilt;
    state->ClassDrivers = Describe(device->ClassList);
    state->CompatDrivers = Describe(device->CompatList);
    state->SelectedDriver = device->Selected;
    state->InstalledDriver = device->Installed;
    state->Calls = device->Calls;
    state->Disabled = device->Host.Disabled;
    state->Removed = device->Host.Removed;
    return TRUE;
}
