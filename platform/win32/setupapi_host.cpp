// Sets of the host's devices: the device list asked of the host over the control device, the
// devices of a set by index, a device's hardware key in the registry store, and the host's answer
// to a state change.
#include <cstdio>
#include <cstring>
#include <vector>

#include "torv_host_requests.h"
#include "win32/setupapi_internal.h"
#include "win32/win_text.h"
#include "win32/win32_io.h"

namespace {

// The host device of one control-device request, or INVALID_HANDLE_VALUE with the error.
HANDLE OpenControl(void)
{
    return CreateFileA("\\\\.\\Torv2", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Every device the host lists; false with the last error when the host cannot be asked.
bool ListHostDevices(std::vector<TorvDeviceEntry>* entries)
{
    HANDLE control = OpenControl();
    if (control == INVALID_HANDLE_VALUE)
        return false;
    // The list may grow between two asks: ask again with room for what the host said it has.
    u32 room = 64;
    for (;;) {
        std::vector<u8> out(sizeof(TorvDeviceListHeader) + room * sizeof(TorvDeviceEntry));
        DWORD returned = 0;
        if (!DeviceIoControl(control, IOCTL_TORV_LIST_DEVICES, nullptr, 0, out.data(), static_cast<DWORD>(out.size()),
                             &returned, nullptr)) {
            DWORD error = GetLastError();
            CloseHandle(control);
            SetLastError(error);
            return false;
        }
        TorvDeviceListHeader header;
        std::memcpy(&header, out.data(), sizeof header);
        if (header.Count >= header.Total) {
            entries->resize(header.Count);
            std::memcpy(entries->data(), out.data() + sizeof header, header.Count * sizeof(TorvDeviceEntry));
            CloseHandle(control);
            return true;
        }
        room = header.Total;
    }
}

// The kind of host device a class lists; 0 for a class that lists none.
u32 KindOfClass(const GUID& guid)
{
    if (std::memcmp(&guid, &GUID_DEVINTERFACE_DISK, sizeof guid) == 0)
        return TORV_DEVICE_PSEUDO;
    if (std::memcmp(&guid, &GUID_DEVCLASS_DISKDRIVE, sizeof guid) == 0)
        return TORV_DEVICE_NATIVE;
    return 0;
}

// A NUL-terminated text of a fixed field.
template <size_t N>
std::string Text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags)
{
    // A set is of one class; the host keeps no record of devices that went away, so without
    // DIGCF_PRESENT the set holds the same devices.
    if (enumerator != nullptr || (flags & ~DWORD{DIGCF_PRESENT | DIGCF_PROFILE}) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<TorvDeviceEntry> entries;
    u32 kind = KindOfClass(*classGuid);
    if (kind != 0 && !ListHostDevices(&entries))
        return INVALID_HANDLE_VALUE;
    HDEVINFO handle = SetupDiCreateDeviceInfoList(classGuid, parent);
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set = TorvSetupFindSet(handle);
    for (const TorvDeviceEntry& entry : entries) {
        if (entry.Kind != kind)
            continue;
        SP_DEVINFO_DATA data;
        TorvSetupDevice* device = TorvSetupAppendDevice(set, &data);
        device->FromHost = true;
        device->Host = {Text(entry.ObjectName), Text(entry.InstanceId), entry.State == TORV_DEVICE_DISABLED, false};
    }
    return handle;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* data)
{
    std::lock_guard<std::mutex> guard(TorvSetupMutex());
    TorvSetupSet* set = TorvSetupFindSet(handle);
    if (set == nullptr)
        return TorvSetupFail(ERROR_INVALID_HANDLE);
    if (data == nullptr)
        return TorvSetupFail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVINFO_DATA))
        return TorvSetupFail(ERROR_INVALID_USER_BUFFER);
    if (index >= set->Devices.size())
        return TorvSetupFail(ERROR_NO_MORE_ITEMS);
    data->ClassGuid = set->ClassGuid;
    data->DevInst = set->Devices[index]->DevInst;
    data->Reserved = index + 1;
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD scope, DWORD, DWORD keyType, REGSAM desired)
{
    HKEY failed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    std::string path = "SYSTEM\\CurrentControlSet\\Enum\\";
    {
        std::lock_guard<std::mutex> guard(TorvSetupMutex());
        TorvSetupSet* set;
        TorvSetupDevice* device;
        if (!TorvSetupLookup(handle, data, TORV_SETUP_CALLS, &set, &device))
            return failed;
        // One hardware profile: the machine-wide hardware key is the only one.
        if (device == nullptr || scope != DICS_FLAG_GLOBAL || keyType != DIREG_DEV) {
            SetLastError(device == nullptr ? DWORD{ERROR_INVALID_PARAMETER} : DWORD{ERROR_INVALID_FLAGS});
            return failed;
        }
        if (!device->FromHost || device->Host.Removed) {
            SetLastError(ERROR_NO_SUCH_DEVINST);
            return failed;
        }
        path += device->Host.InstanceId + "\\Device Parameters";
    }
    // Every device the host has has its hardware key; the store makes it when first asked.
    HKEY key;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, desired,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return failed;
    }
    return key;
}

DWORD TorvSetupAskHost(const TorvSetupHostChange& change)
{
    HANDLE control = OpenControl();
    if (control == INVALID_HANDLE_VALUE)
        return GetLastError();
    TorvDeviceStateRequest request{};
    request.Action = change.Action;
    std::snprintf(request.InstanceId, sizeof request.InstanceId, "%s", change.InstanceId.c_str());
    DWORD returned = 0;
    BOOL done = DeviceIoControl(control, IOCTL_TORV_SET_DEVICE_STATE, &request, sizeof request, nullptr, 0, &returned,
                                nullptr);
    DWORD error = done ? NO_ERROR : GetLastError();
    CloseHandle(control);
    return error;
}
