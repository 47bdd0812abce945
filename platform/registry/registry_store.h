// The machine's registry: one store shared by the host and user programs (SQLite), so that
// several processes read and write it safely. Key paths are full paths below the local
// machine's root ("System\CurrentControlSet\Services\VyreMP\Parameters"), '\'-separated; key and
// value names compare without case. Strings are kept as UTF-16LE bytes with their terminators,
// so sizes come out as Windows gives them.
#pragma once

#include <string>

#include "ulk_types.h"

enum : u32 {
    TORV_REG_NONE = 0,
    TORV_REG_SZ = 1,
    TORV_REG_EXPAND_SZ = 2,
    TORV_REG_BINARY = 3,
    TORV_REG_DWORD = 4,
    TORV_REG_MULTI_SZ = 7,
};

enum : int {
    TORV_REG_OK = 0,
    TORV_REG_NO_KEY = 1,     // the key does not exist
    TORV_REG_NO_VALUE = 2,   // the key exists, the value does not
    TORV_REG_MORE_DATA = 3,  // *size now holds the size needed
    TORV_REG_FAILED = 4,     // the store could not be read or written
};

// Opens (creating when absent) the process's store; a second open replaces the first.
int TorvRegStoreOpen(const char* file);
void TorvRegStoreClose(void);
const char* TorvRegStoreFile(void);  // NULL when none is open
// Why this thread's last TorvRegStoreOpen failed, as the store put it ("" when it did not).
const char* TorvRegStoreOpenFailure(void);

int TorvRegCreateKey(const char* key);  // with its parents
int TorvRegKeyExists(const char* key);  // 1 or 0
int TorvRegDeleteKey(const char* key);  // with its subkeys and values
// Creates the key (and its parents) when absent.
int TorvRegSetValue(const char* key, const char* name, u32 type, const void* data, u32 size);
// *size gives the room in data (data may be NULL to ask the size) and returns the value's size.
int TorvRegQueryValue(const char* key, const char* name, u32* type, void* data, u32* size);
// The whole value at one moment, its bytes into data (type may be NULL).
int TorvRegReadValue(const char* key, const char* name, u32* type, std::string* data);
int TorvRegDeleteValue(const char* key, const char* name);

// Conveniences for hosts and tests; strings are UTF-8 here and stored as UTF-16LE.
int TorvRegSetDword(const char* key, const char* name, u32 value);
int TorvRegSetString(const char* key, const char* name, const char* text);
int TorvRegSetMultiString(const char* key, const char* name, const char* const* items, u32 count);
