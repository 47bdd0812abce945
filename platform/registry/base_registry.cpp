// The base's registry reads for drivers: the Parameters key of the driver whose entry runs, and
// DWORD, string and multi-string values below the three roots the drivers name. A key or value
// that is not there answers a negative status and leaves the caller's variable as it was, which
// is how the drivers keep their defaults; only a multi-string whose key is there but whose value
// is not reads as the empty list.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/torv_host.h"
#include "registry/registry_store.h"
#include "registry/registry_text.h"
#include "torv_base_win.h"
#include "torv_prim.h"

namespace {

constexpr char kRegistryPrefix[] = "\\registry\\";
constexpr char kMachinePrefix[] = "\\registry\\machine";
constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services";
constexpr char kControlKey[] = "System\\CurrentControlSet\\Control";
// Tag of the string buffers the base allocates for VyrePlatformGetRegistryString ("TReg").
constexpr u32 kStringTag = 0x67655254;

// Maps a kernel key name onto a store path (root already checked). Root 0 takes the kernel's
// full form ("\Registry\Machine\System\...") or a path already below the machine's root.
bool StorePath(u32 root, const WCHAR* path, std::string* key)
{
    std::string relative = TorvRegUtf8FromWide(path);
    if (root == VYRE_REG_ROOT_SERVICES || root == VYRE_REG_ROOT_CONTROL) {
        *key = std::string(root == VYRE_REG_ROOT_SERVICES ? kServicesKey : kControlKey) + "\\" + relative;
        return true;
    }
    std::string folded = TorvRegFold(relative);
    size_t prefix = sizeof kMachinePrefix - 1;
    if (folded.compare(0, prefix, kMachinePrefix) == 0 && (folded.size() == prefix || folded[prefix] == '\\')) {
        *key = relative.substr(prefix);
        return true;
    }
    if (folded.compare(0, sizeof kRegistryPrefix - 1, kRegistryPrefix) == 0)
        return false;  // another hive (users): nothing of it is kept here
    *key = relative;
    return true;
}

NTSTATUS StatusOf(int answer)
{
    switch (answer) {
    case TORV_REG_OK:
        return STATUS_SUCCESS;
    case TORV_REG_NO_KEY:
    case TORV_REG_NO_VALUE:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Reads a value of the wanted type. A value of another type is refused rather than
// reinterpreted, so a caller never sees string bytes as a number or the reverse. When
// valueMissing is given it tells a missing value (true) from a missing key.
NTSTATUS ReadValue(u32 root, const WCHAR* path, const WCHAR* name, u32 flags, u32 wantType,
                   std::string* data, bool* valueMissing = nullptr)
{
    if (flags != 0 || name == nullptr || root > VYRE_REG_ROOT_CONTROL)
        return STATUS_INVALID_PARAMETER;
    std::string key;
    if (!StorePath(root, path, &key))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string valueName = TorvRegUtf8FromWide(name);
    u32 type = TORV_REG_NONE;
    int answer = TorvRegReadValue(key.c_str(), valueName.c_str(), &type, data);
    if (valueMissing != nullptr)
        *valueMissing = answer == TORV_REG_NO_VALUE;
    if (answer != TORV_REG_OK)
        return StatusOf(answer);
    return type == wantType ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

// The entries of a multi-string's data, each with its NUL, up to the first empty entry or the
// end of the data, then the NUL that ends the list. Data that lacks its terminators (a last
// entry without its NUL, no closing NUL) is ended here, so a caller's walk always stops inside.
std::u16string MultiStringList(const std::string& data)
{
    std::u16string units(data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(units.data(), data.data(), units.size() * sizeof(WCHAR));
    std::u16string list;
    size_t at = 0;
    while (at < units.size() && units[at] != u'\0') {
        size_t end = std::min(units.size(), units.find(u'\0', at));
        list.append(units, at, end - at);
        list.push_back(u'\0');
        at = end + 1;
    }
    list.push_back(u'\0');
    return list;
}

// Copies length units of text into out: into a buffer of the base's when out->Buffer is NULL,
// else into the caller's buffer of MaximumLength bytes (with a terminator when there is room
// and terminated asks for one).
NTSTATUS CopyOut(const WCHAR* text, size_t length, bool terminated, UNICODE_STRING* out)
{
    size_t bytes = length * sizeof(WCHAR);
    size_t room = bytes + (terminated ? sizeof(WCHAR) : 0);
    if (room > 0xFFFF)
        return STATUS_BUFFER_OVERFLOW;
    if (out->Buffer == nullptr) {
        WCHAR* buffer = static_cast<WCHAR*>(TorvPlatformMalloc(room, TORV_MEM_CLASS_1, kStringTag));
        if (buffer == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        out->Buffer = buffer;
        out->MaximumLength = static_cast<USHORT>(room);
    } else if (bytes > out->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(out->Buffer, text, bytes);
    if (terminated && bytes + sizeof(WCHAR) <= out->MaximumLength)
        out->Buffer[length] = 0;
    out->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VyrePlatformGetParametersPath(UNICODE_STRING* path)
{
    // The base keeps one buffer per service for the life of the process: drivers hold on to
    // the path they were given, and an entry may run again when a host boots twice.
    static std::mutex mutex;
    static std::map<std::string, std::u16string> paths;
    const char* service = TorvBaseCurrentService();
    if (path == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (service == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string text = std::string("\\Registry\\Machine\\") + kServicesKey + "\\" + service + "\\Parameters";
    std::lock_guard<std::mutex> guard(mutex);
    auto [entry, fresh] = paths.try_emplace(service);
    if (fresh)
        entry->second = TorvRegUtf16FromUtf8(text.data(), text.size());
    const std::u16string& kept = entry->second;
    path->Length = static_cast<USHORT>(kept.size() * sizeof(WCHAR));
    path->MaximumLength = static_cast<USHORT>((kept.size() + 1) * sizeof(WCHAR));
    path->Buffer = const_cast<WCHAR*>(kept.c_str());
    return STATUS_SUCCESS;
}

NTSTATUS VyrePlatformGetRegistryInteger(u32 root, const WCHAR* path, const WCHAR* name, u32 flags, u32* value)
{
    if (value == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string data;
    NTSTATUS status = ReadValue(root, path, name, flags, TORV_REG_DWORD, &data);
    if (!NT_SUCCESS(status))
        return status;
    if (data.size() != sizeof(u32))
        return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(value, data.data(), sizeof(u32));
    return STATUS_SUCCESS;
}

NTSTATUS VyrePlatformGetRegistryString(u32 root, const WCHAR* path, const WCHAR* name, u32 flags, UNICODE_STRING* out)
{
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string data;
    NTSTATUS status = ReadValue(root, path, name, flags, TORV_REG_SZ, &data);
    if (!NT_SUCCESS(status))
        return status;
    // The text ends at its first NUL; a value written without one ends with its data.
    std::u16string text(data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
    size_t length = std::min(text.size(), text.find(u'\0'));
    return CopyOut(text.data(), length, true, out);
}

NTSTATUS VyrePlatformGetRegistryMultiString(u32 root, const WCHAR* path, const WCHAR* name, u32 flags,
                                            UNICODE_STRING* out)
{
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string data;
    bool valueMissing = false;
    NTSTATUS status = ReadValue(root, path, name, flags, TORV_REG_MULTI_SZ, &data, &valueMissing);
    if (!NT_SUCCESS(status) && !valueMissing)
        return status;
    if (valueMissing)
        data.clear();  // the empty list
    std::u16string list = MultiStringList(data);
    return CopyOut(list.data(), list.size(), false, out);
}
