// ZwOpenKey, ZwQueryValueKey and ZwClose over the machine's registry store. A handle stands for
// the key's path, checked again on every read, so a key deleted behind an open handle answers as
// Windows does.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "nt/nt_registry.h"
#include "registry/registry_store.h"
#include "registry/registry_text.h"

// ZwQueryValueKey hands the store's type number to the driver untranslated, so the two numberings
// must agree.
static_assert(ULONG{REG_SZ} == u32{TORV_REG_SZ} && ULONG{REG_EXPAND_SZ} == u32{TORV_REG_EXPAND_SZ} &&
              ULONG{REG_BINARY} == u32{TORV_REG_BINARY} && ULONG{REG_DWORD} == u32{TORV_REG_DWORD} &&
              ULONG{REG_MULTI_SZ} == u32{TORV_REG_MULTI_SZ});

namespace {

// Lower case, because StorePathOf compares it with folded text. The closing backslash keeps a
// longer sibling name such as \registry\machinery from matching.
constexpr char kMachineRoot[] = "\\registry\\machine\\";
// The bytes before the value's data. The sizeof of the record would also count Data itself and any
// padding.
constexpr ULONG kPartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

struct OpenKey {
    std::string Path;  // below the machine's root, as the store names it
    ACCESS_MASK Access;
};

// Mutex guards both Keys and Next. Next only grows, so the value of a closed handle is not given
// to a later key, and using it again answers STATUS_INVALID_HANDLE.
struct KeyTable {
    std::mutex Mutex;
    std::map<u64, OpenKey> Keys;
    u64 Next = 4;  // handle values as Windows hands them out: multiples of 4, never 0
};

// Created on first use and never deleted, so the table outlives static destructors that may still
// close a handle.
KeyTable& TheKeys() {
    static KeyTable* table = new KeyTable;
    return *table;
}

std::string Utf8Of(const UNICODE_STRING* text) {
    if (text == nullptr || text->Buffer == nullptr) {
        return std::string();
    }
    // Length counts bytes and the converter takes units, hence the division. The text needs no
    // terminator.
    return TorvRegUtf8FromUtf16(text->Buffer, text->Length / sizeof(WCHAR));
}

// The store path of a full kernel key name; false for a name outside the machine's root.
bool StorePathOf(const UNICODE_STRING* name, std::string* path) {
    std::string text = Utf8Of(name);
    size_t prefix = sizeof kMachineRoot - 1;
    // The size test also refuses the bare root, since at least one character must follow the
    // prefix. \Registry\Machine\System\Select loses its 18-character prefix and gives
    // System\Select, with the case of the rest kept.
    if (text.size() <= prefix || TorvRegFold(text.substr(0, prefix)) != kMachineRoot) {
        return false;
    }
    *path = text.substr(prefix);
    return true;
}

// Copies the entry out under the lock, so the caller can read the store without holding it, and a
// ZwClose on another thread cannot pull the key away mid-read.
bool FindKey(HANDLE handle, OpenKey* key) {
    KeyTable& table = TheKeys();
    std::lock_guard<std::mutex> guard(table.Mutex);
    auto found = table.Keys.find(reinterpret_cast<u64>(handle));
    if (found == table.Keys.end()) {
        return false;
    }
    *key = found->second;
    return true;
}

NTSTATUS StatusOfRead(int answer) {
    switch (answer) {
    case TORV_REG_OK:
        return STATUS_SUCCESS;
    // The key existed when ZwOpenKey made the handle, so its absence now means it was deleted
    // since.
    case TORV_REG_NO_KEY:
        return STATUS_KEY_DELETED;
    case TORV_REG_NO_VALUE:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* objectAttributes) {
    // Only full names are resolved: a name relative to an open RootDirectory is refused.
    if (keyHandle == nullptr || objectAttributes == nullptr || objectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        objectAttributes->ObjectName == nullptr || objectAttributes->RootDirectory != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string path;
    // Any answer but 1 counts as not found, and keyHandle is then left as it was.
    if (!StorePathOf(objectAttributes->ObjectName, &path) || TorvRegKeyExists(path.c_str()) != 1) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    KeyTable& table = TheKeys();
    std::lock_guard<std::mutex> guard(table.Mutex);
    u64 handle = table.Next;
    table.Next += 4;
    // Each open gets its own entry, even for a path already open, so closing one handle leaves the
    // others usable. The access is only recorded here; ZwQueryValueKey enforces it.
    table.Keys[handle] = OpenKey{path, desiredAccess};
    *keyHandle = reinterpret_cast<HANDLE>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID keyValueInformation, ULONG length, ULONG* resultLength) {
    OpenKey key;
    if (!FindKey(keyHandle, &key)) {
        return STATUS_INVALID_HANDLE;
    }
    if ((key.Access & KEY_QUERY_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (informationClass == KeyValueBasicInformation || informationClass == KeyValueFullInformation) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (informationClass != KeyValuePartialInformation || resultLength == nullptr ||
        (keyValueInformation == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    u32 type = TORV_REG_NONE;
    std::string data;
    NTSTATUS status = StatusOfRead(TorvRegReadValue(key.Path.c_str(), Utf8Of(valueName).c_str(), &type, &data));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The full size is reported before length is checked, so a caller can pass a NULL buffer with
    // length 0, get STATUS_BUFFER_TOO_SMALL and learn how much to allocate. A four-byte REG_DWORD
    // needs the header plus 4.
    ULONG needed = kPartialHeader + static_cast<ULONG>(data.size());
    *resultLength = needed;
    if (length < kPartialHeader) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* record = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(keyValueInformation);
    record->TitleIndex = 0;
    record->Type = type;
    // The whole value's length, even when less of it is copied below.
    record->DataLength = static_cast<ULONG>(data.size());
    // The check above guarantees length covers the header, so the subtraction cannot wrap. With 10
    // bytes of data and room for 6 after the header, 6 are copied and the answer is
    // STATUS_BUFFER_OVERFLOW, with the header fields filled in.
    size_t copied = std::min<size_t>(data.size(), length - kPartialHeader);
    std::memcpy(reinterpret_cast<u8*>(record) + kPartialHeader, data.data(), copied);
    return copied == data.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS ZwClose(HANDLE handle) {
    KeyTable& table = TheKeys();
    std::lock_guard<std::mutex> guard(table.Mutex);
    // erase answers how many entries it removed, so a second close of the same handle gives 0 and
    // STATUS_INVALID_HANDLE.
    return table.Keys.erase(reinterpret_cast<u64>(handle)) == 1 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
