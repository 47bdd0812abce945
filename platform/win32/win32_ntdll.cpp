// The native entry points: a module handle for "ntdll.dll", its entry points by name, and the
// native open of a device of the host.
#include <cstring>
#include <string>

#include "win32/win32_handles.h"
#include "win32/win_ntdll.h"

namespace {

// The handle GetModuleHandleW gives for ntdll: the address of something of its own.
const char kNtdll = 0;
// The address serves only as a value to compare in GetProcAddress; nothing is read or written
// through it.
#define TORV_NTDLL_MODULE (const_cast<char*>(&kNtdll))
#define TORV_DOS_DEVICES "\\??\\"

struct Entry {
    const char* Name;
    FARPROC Proc;
};

const Entry kEntries[] = {
    {"NtOpenFile", reinterpret_cast<FARPROC>(NtOpenFile)},
    {"NtClose", reinterpret_cast<FARPROC>(NtClose)},
    {"RtlInitUnicodeString", reinterpret_cast<FARPROC>(RtlInitUnicodeString)},
    {"RtlNtStatusToDosError", reinterpret_cast<FARPROC>(RtlNtStatusToDosError)},
};

bool IsNtdll(LPCWSTR name) {
    static const char kName[] = "ntdll.dll";
    // sizeof counts the NUL, so the terminators are compared too and a longer name fails. The loop
    // leaves at the first difference and so never reads past the end of a shorter name: "ntdll"
    // fails where its NUL meets the '.'.
    for (size_t i = 0; i < sizeof kName; ++i) {
        WCHAR unit = name[i];
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<WCHAR>(unit + (u'a' - u'A'));
        if (unit != static_cast<WCHAR>(kName[i]))
            return false;
    }
    return true;
}

// The name of a counted string; false when it is not plain ASCII, as every device name is.
bool NameOf(const UNICODE_STRING* text, std::string* name) {
    // Length counts bytes, so an odd value cannot hold whole characters. A null Buffer is accepted
    // only with a Length of 0.
    if (text == nullptr || (text->Length % sizeof(WCHAR)) != 0 || (text->Length != 0 && text->Buffer == nullptr))
        return false;
    name->clear();
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        WCHAR unit = text->Buffer[i];
        // A NUL inside the counted string is refused because the name is passed on as a C string,
        // which would end there.
        if (unit == 0 || unit > 0x7F)
            return false;
        *name += static_cast<char>(unit);
    }
    return true;
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr || !IsNtdll(moduleName)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return TORV_NTDLL_MODULE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module != TORV_NTDLL_MODULE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (const Entry& entry : kEntries) {
        // Export names are matched with case, unlike the module name.
        if (procName != nullptr && std::strcmp(entry.Name, procName) == 0)
            return entry.Proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// The access mask and the last two arguments are ignored. The status block is filled in only on
// success.
NTSTATUS NtOpenFile(HANDLE* handle, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* ioStatus, ULONG,
                    ULONG) {
    if (handle == nullptr || attributes == nullptr || ioStatus == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Either size of the record is accepted. A name relative to a root directory is not, so the
    // name must be complete in itself.
    if ((attributes->Length != sizeof(OBJECT_ATTRIBUTES) && attributes->Length != OBJECT_ATTRIBUTES32_SIZE) ||
        attributes->RootDirectory != nullptr)
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING* objectName = attributes->ObjectName;
    std::string name;
    if (!NameOf(objectName, &name))
        return STATUS_OBJECT_NAME_INVALID;
    // "\??\X" is what "\\.\X" reaches.
    if (name.compare(0, std::strlen(TORV_DOS_DEVICES), TORV_DOS_DEVICES) == 0)
        name.erase(0, std::strlen(TORV_DOS_DEVICES));
    else if (name.empty() || name[0] != '\\')
        return STATUS_OBJECT_PATH_NOT_FOUND;
    NTSTATUS status = TorvDeviceOpen(name.c_str(), false, handle);
    if (!NT_SUCCESS(status))
        return status;
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = FILE_OPENED;
    return STATUS_SUCCESS;
}

NTSTATUS NtClose(HANDLE handle) { return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

void RtlInitUnicodeString(UNICODE_STRING* destination, LPCWSTR source) {
    size_t units = 0;
    // The limit keeps the byte counts within a USHORT: 0x7FFE units are 65532 bytes, and 65534
    // with the NUL. A longer source is cut there, and a null one gives zero lengths.
    while (source != nullptr && source[units] != 0 && units < 0x7FFE)
        ++units;
    destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    destination->MaximumLength = source != nullptr ? static_cast<USHORT>(destination->Length + sizeof(WCHAR)) : 0;
    // The characters are not copied, so the source must outlive the string.
    destination->Buffer = const_cast<WCHAR*>(source);
}

ULONG RtlNtStatusToDosError(NTSTATUS status) { return TorvNtStatusToWin32Error(status); }
