// The advapi32 registry calls of the stand-in user mode, over the machine's registry store.
// HKEY_LOCAL_MACHINE is the one root. The store is the file named by TORV_REGISTRY, else
// "$TORV_ROOT/registry.db"; it is looked up again whenever a key is opened, so a process (or a
// test) that points those variables elsewhere reaches the other store from its next open on.
#pragma once

#include "registry/registry_store.h"
#include "win32/win_types.h"

typedef struct TorvWinKey* HKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002)

struct SECURITY_ATTRIBUTES;

enum : DWORD {
    REG_OPTION_NON_VOLATILE = 0,
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
};

static_assert(DWORD{REG_SZ} == u32{TORV_REG_SZ} && DWORD{REG_EXPAND_SZ} == u32{TORV_REG_EXPAND_SZ} &&
              DWORD{REG_BINARY} == u32{TORV_REG_BINARY} && DWORD{REG_DWORD} == u32{TORV_REG_DWORD} &&
              DWORD{REG_MULTI_SZ} == u32{TORV_REG_MULTI_SZ});

enum : REGSAM {
    KEY_QUERY_VALUE = 0x0001,
    KEY_SET_VALUE = 0x0002,
    KEY_CREATE_SUB_KEY = 0x0004,
    KEY_ENUMERATE_SUB_KEYS = 0x0008,
    KEY_NOTIFY = 0x0010,
    KEY_WOW64_64KEY = 0x0100,
    KEY_WOW64_32KEY = 0x0200,
    KEY_WRITE = 0x20006,
    KEY_READ = 0x20019,
    KEY_ALL_ACCESS = 0xF003F,
};

extern "C" {
// ERROR_FILE_NOT_FOUND when the key does not exist; ERROR_INVALID_HANDLE for a parent that is
// neither HKEY_LOCAL_MACHINE nor an open key.
LSTATUS RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result);
LSTATUS RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
// ERROR_FILE_NOT_FOUND when the value does not exist, ERROR_KEY_DELETED when the key went away
// after it was opened, ERROR_MORE_DATA (with *size set to what is needed) when data is too
// small, ERROR_ACCESS_DENIED without KEY_QUERY_VALUE. The "A" form gives string data in UTF-8
// and sizes in those bytes.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegCloseKey(HKEY key);

// Opens the key, creating it and its parents when absent; *disposition (when given) tells which.
// The parent is used for the name only, whatever rights it was opened with. Class, options and
// security are not kept.
LSTATUS RegCreateKeyExA(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES* security, HKEY* result, LPDWORD disposition);
// ERROR_ACCESS_DENIED without KEY_SET_VALUE, ERROR_KEY_DELETED when the key went away. String data
// is stored as given (UTF-16LE bytes).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Deletes the subkey with its values (and with any subkeys of its own, which Windows would refuse).
LSTATUS RegDeleteKeyA(HKEY parent, LPCSTR subKey);

// Tests only: runs callback once, right after the next query that asked for a value's size
// alone (no data buffer), as another writer changing the value between a caller's size query
// and its read would.
void TorvRegAfterNextSizeQuery(void (*callback)(void* context), void* context);
}
