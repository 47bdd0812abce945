/*
 * Turns registry calls on handles into store calls on key paths. Opening or creating a key joins
 * the parent's path and the subkey, makes sure the wanted store is open, and lists a new handle
 * that holds the path and the access asked for. Queries and value writes look the handle up, check
 * its rights and pass the path to the store. A handle pins nothing in the store, so its key can
 * disappear while the handle stays open. The live handles, the choice of store and the size-query
 * callback are process-wide, each under its own mutex.
 */
#include "win32/win_registry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "registry/registry_text.h"

// HKEY_LOCAL_MACHINE is a fixed number, not a pointer to such a record, so it must be recognised
// before a handle is dereferenced.
struct TorvWinKey {
    std::string Path;  // below the machine's root
    REGSAM Access;
};

namespace {

struct OpenKeys {
    std::mutex Mutex;
    std::set<TorvWinKey*> Live;  // a handle is valid only while it is listed here
};

OpenKeys& TheOpenKeys()
{
    static OpenKeys keys;
    return keys;
}

// TORV_REGISTRY wins over TORV_ROOT, and an empty variable counts as unset. With only
// TORV_ROOT=/tmp/t the result is /tmp/t/registry.db; with neither it is an empty string, which
// EnsureStore turns into an error.
std::string WantedStoreFile()
{
    const char* file = std::getenv("TORV_REGISTRY");
    if (file != nullptr && *file != 0)
        return file;
    const char* root = std::getenv("TORV_ROOT");
    if (root != nullptr && *root != 0)
        return std::string(root) + "/registry.db";
    return std::string();
}

LSTATUS EnsureStore()
{
    // Held across both the comparison and the open, so two threads cannot switch stores between
    // each other's steps.
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    std::string wanted = WantedStoreFile();
    if (wanted.empty())
        return ERROR_REGISTRY_IO_FAILED;
    const char* current = TorvRegStoreFile();
    if (current != nullptr && wanted == current)
        return ERROR_SUCCESS;
    return TorvRegStoreOpen(wanted.c_str()) == TORV_REG_OK ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// The path and rights behind a handle; false for a handle that is not open.
bool DescribeKey(HKEY key, std::string* path, REGSAM* access)
{
    if (key == HKEY_LOCAL_MACHINE) {
        path->clear();
        *access = KEY_ALL_ACCESS;
        return true;
    }
    OpenKeys& keys = TheOpenKeys();
    std::lock_guard<std::mutex> guard(keys.Mutex);
    // Only the pointer's value is compared until it is found in the list, because a closed handle
    // points to freed memory. Path and access are copied under the lock, so the caller can go on
    // even if another thread closes the key.
    if (keys.Live.count(key) == 0)
        return false;
    *path = key->Path;
    *access = key->Access;
    return true;
}

// The full path of a subkey of an open key, with the store ready.
LSTATUS SubKeyPath(HKEY parent, const std::string& subKey, std::string* path)
{
    REGSAM parentAccess;
    if (!DescribeKey(parent, path, &parentAccess))
        return ERROR_INVALID_HANDLE;
    LSTATUS store = EnsureStore();
    if (store != ERROR_SUCCESS)
        return store;
    // Parent "Software" with subkey "Demo" gives "Software\Demo"; under the root it is just
    // "Demo", with no leading separator. An empty subkey leaves the parent's own path.
    if (!subKey.empty())
        *path = path->empty() ? subKey : *path + "\\" + subKey;
    return ERROR_SUCCESS;
}

// The caller owns the new handle until RegCloseKey; opening one key twice gives two independent
// handles.
HKEY NewHandle(const std::string& path, REGSAM access)
{
    TorvWinKey* key = new TorvWinKey{path, access};
    OpenKeys& keys = TheOpenKeys();
    std::lock_guard<std::mutex> guard(keys.Mutex);
    keys.Live.insert(key);
    return key;
}

LSTATUS OpenKey(HKEY parent, const std::string& subKey, REGSAM access, HKEY* result)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    LSTATUS status = SubKeyPath(parent, subKey, &path);
    if (status != ERROR_SUCCESS)
        return status;
    if (!TorvRegKeyExists(path.c_str()))
        return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(path, access);
    return ERROR_SUCCESS;
}

LSTATUS StatusOf(int answer)
{
    switch (answer) {
    case TORV_REG_OK:
        return ERROR_SUCCESS;
    case TORV_REG_NO_KEY:
        // An opened key was seen to exist, so its absence now is reported as a deletion rather
        // than as not found.
        return ERROR_KEY_DELETED;
    case TORV_REG_NO_VALUE:
        return ERROR_FILE_NOT_FOUND;
    case TORV_REG_MORE_DATA:
        return ERROR_MORE_DATA;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// The key behind a handle that may be queried; ERROR_SUCCESS or the error to answer.
LSTATUS QueryableKey(HKEY key, LPDWORD reserved, LPBYTE data, LPDWORD size, std::string* path)
{
    REGSAM access;
    // Data without a size is refused here, which lets the later steps read *size whenever data is
    // given.
    if (reserved != nullptr || (data != nullptr && size == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (!DescribeKey(key, path, &access))
        return ERROR_INVALID_HANDLE;
    if ((access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

struct SizeQueryHook {
    std::mutex Mutex;
    void (*Callback)(void*) = nullptr;
    void* Context = nullptr;
};

SizeQueryHook& TheSizeQueryHook()
{
    static SizeQueryHook hook;
    return hook;
}

// Fires the test callback only after a successful query without a data buffer; other queries leave
// it armed.
void AfterQuery(LPBYTE data, LSTATUS status)
{
    if (data != nullptr || status != ERROR_SUCCESS)
        return;
    SizeQueryHook& hook = TheSizeQueryHook();
    void (*callback)(void*);
    void* context;
    {
        std::lock_guard<std::mutex> guard(hook.Mutex);
        callback = hook.Callback;
        context = hook.Context;
        // Cleared before the call, so it runs once. The call itself is made outside the lock, so
        // the callback may arm another one without deadlock.
        hook.Callback = nullptr;
    }
    if (callback != nullptr)
        callback(context);
}

// Copies a value's bytes by the query rules: the size always, the data when it fits.
LSTATUS Answer(const std::string& bytes, LPBYTE data, LPDWORD size)
{
    LSTATUS status = ERROR_SUCCESS;
    if (data != nullptr) {
        // The capacity must be read before *size is overwritten below. A 10-byte value with *size
        // 4 copies nothing, sets *size to 10 and gives ERROR_MORE_DATA.
        if (*size < bytes.size())
            status = ERROR_MORE_DATA;
        else
            std::memcpy(data, bytes.data(), bytes.size());
    }
    if (size != nullptr)
        *size = static_cast<DWORD>(bytes.size());
    return status;
}

// The whole of a value, at one moment.
int ReadWholeValue(const std::string& path, const std::string& name, u32* type, std::string* bytes)
{
    return TorvRegReadValue(path.c_str(), name.c_str(), type, bytes);
}

bool IsStringType(u32 type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD, REGSAM access, HKEY* result)
{
    return OpenKey(parent, subKey != nullptr ? subKey : "", access, result);
}

LSTATUS RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD, REGSAM access, HKEY* result)
{
    return OpenKey(parent, TorvRegUtf8FromWide(subKey), access, result);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    std::string path;
    LSTATUS status = QueryableKey(key, reserved, data, size, &path);
    if (status != ERROR_SUCCESS)
        return status;
    u32 storedType = REG_NONE;
    // Carries the buffer's capacity into the store call and the value's size out of it.
    u32 room = size != nullptr ? *size : 0;
    int answer = TorvRegQueryValue(path.c_str(), TorvRegUtf8FromWide(name).c_str(), &storedType, data, &room);
    // Too small a buffer is not an early exit: the type and the needed size are still reported to
    // the caller.
    if (answer != TORV_REG_OK && answer != TORV_REG_MORE_DATA)
        return StatusOf(answer);
    if (type != nullptr)
        *type = storedType;
    if (size != nullptr)
        *size = room;
    AfterQuery(data, StatusOf(answer));
    return StatusOf(answer);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    std::string path;
    LSTATUS status = QueryableKey(key, reserved, data, size, &path);
    if (status != ERROR_SUCCESS)
        return status;
    u32 storedType = REG_NONE;
    std::string bytes;
    // The value is read whole even for a size query, since the UTF-8 size is known only after
    // conversion: "ab" is 4 bytes in UTF-16 but 2 in UTF-8.
    int answer = ReadWholeValue(path, name != nullptr ? name : "", &storedType, &bytes);
    if (answer != TORV_REG_OK)
        return StatusOf(answer);
    if (IsStringType(storedType)) {
        // The division rounds down, so an odd last byte is left out: 5 stored bytes give 2 units.
        std::u16string units(bytes.size() / sizeof(char16_t), u'\0');
        std::memcpy(units.data(), bytes.data(), units.size() * sizeof(char16_t));
        bytes = TorvRegUtf8FromUtf16(units.data(), units.size());
    }
    if (type != nullptr)
        *type = storedType;
    status = Answer(bytes, data, size);
    AfterQuery(data, status);
    return status;
}

LSTATUS RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    OpenKeys& keys = TheOpenKeys();
    std::lock_guard<std::mutex> guard(keys.Mutex);
    // Whoever removes the pointer from the list is the one to delete it, so two threads closing
    // the same handle cannot both free it.
    if (keys.Live.erase(key) == 0)
        return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

void TorvRegAfterNextSizeQuery(void (*callback)(void* context), void* context)
{
    SizeQueryHook& hook = TheSizeQueryHook();
    std::lock_guard<std::mutex> guard(hook.Mutex);
    // Replaces a callback still waiting; a null one disarms the hook.
    hook.Callback = callback;
    hook.Context = context;
}

LSTATUS RegCreateKeyExA(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR, DWORD, REGSAM access,
                        SECURITY_ATTRIBUTES*, HKEY* result, LPDWORD disposition)
{
    if (result == nullptr || reserved != 0)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    LSTATUS status = SubKeyPath(parent, subKey != nullptr ? subKey : "", &path);
    if (status != ERROR_SUCCESS)
        return status;
    // Taken before the key is created, because afterwards the disposition could no longer be told.
    bool existed = TorvRegKeyExists(path.c_str()) != 0;
    if (!existed && TorvRegCreateKey(path.c_str()) != TORV_REG_OK)
        return ERROR_REGISTRY_IO_FAILED;
    *result = NewHandle(path, access);
    if (disposition != nullptr)
        *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    std::string path;
    REGSAM access;
    if (reserved != 0 || (data == nullptr && size != 0))
        return ERROR_INVALID_PARAMETER;
    if (!DescribeKey(key, &path, &access))
        return ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // A write looks up the wanted store again, which queries do not, and must do so before the
    // existence check so that both concern the same store.
    LSTATUS store = EnsureStore();
    if (store != ERROR_SUCCESS)
        return store;
    // The store would create a key that went away; Windows answers that it is gone.
    if (!TorvRegKeyExists(path.c_str()))
        return ERROR_KEY_DELETED;
    return StatusOf(TorvRegSetValue(path.c_str(), TorvRegUtf8FromWide(name).c_str(), type, data, size));
}

LSTATUS RegDeleteKeyA(HKEY parent, LPCSTR subKey)
{
    // An empty name would resolve to the parent's own path, and the parent would be deleted.
    if (subKey == nullptr || *subKey == 0)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    LSTATUS status = SubKeyPath(parent, subKey, &path);
    if (status != ERROR_SUCCESS)
        return status;
    // Checked first because StatusOf would answer ERROR_KEY_DELETED for a subkey that was not
    // there.
    if (!TorvRegKeyExists(path.c_str()))
        return ERROR_FILE_NOT_FOUND;
    return StatusOf(TorvRegDeleteKey(path.c_str()));
}
