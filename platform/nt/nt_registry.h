// The kernel's registry routines over the machine's registry store: a key opened by its full
// kernel name ("\Registry\Machine\System\CurrentControlSet\..."), its values read in the
// partial-information class, at the layouts and statuses Windows uses.
#pragma once

#include "nt/nt_types.h"

// Key access rights.
enum : ACCESS_MASK {
    KEY_QUERY_VALUE = 0x0001,
    KEY_ENUMERATE_SUB_KEYS = 0x0008,
    KEY_NOTIFY = 0x0010,
    KEY_READ = 0x20019,
};

// Value types.
enum : ULONG {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
};

// Object attributes: the name compares without case whether or not OBJ_CASE_INSENSITIVE is set,
// as registry names do.
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

struct OBJECT_ATTRIBUTES {
    ULONG Length;                    // sizeof(OBJECT_ATTRIBUTES)
    HANDLE RootDirectory;            // NULL: ObjectName is a full name
    UNICODE_STRING* ObjectName;
    ULONG Attributes;                // OBJ_*
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(offsetof(OBJECT_ATTRIBUTES, RootDirectory) == 8);
static_assert(offsetof(OBJECT_ATTRIBUTES, ObjectName) == 16);
static_assert(offsetof(OBJECT_ATTRIBUTES, Attributes) == 24);
static_assert(offsetof(OBJECT_ATTRIBUTES, SecurityDescriptor) == 32);
static_assert(offsetof(OBJECT_ATTRIBUTES, SecurityQualityOfService) == 40);

static inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, ULONG flags,
                                              HANDLE root, PVOID securityDescriptor) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = securityDescriptor;
    attributes->SecurityQualityOfService = nullptr;
}

enum KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

// Data runs on past the record: DataLength bytes from Data.
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;  // 0
    ULONG Type;        // REG_*
    ULONG DataLength;
    UCHAR Data[1];
};
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// Opens the key named in full by attributes->ObjectName (RootDirectory must be NULL). Answers
// STATUS_OBJECT_NAME_NOT_FOUND for a key that does not exist or lies outside
// "\Registry\Machine", STATUS_INVALID_PARAMETER for malformed arguments.
NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* objectAttributes);
// Reads one value of the open key (KEY_QUERY_VALUE access needed, else STATUS_ACCESS_DENIED).
// *resultLength is always the size the whole record needs. A buffer shorter than the fixed part
// answers STATUS_BUFFER_TOO_SMALL and holds nothing; one shorter than the record answers
// STATUS_BUFFER_OVERFLOW with the fixed part and as much data as fits. A missing value answers
// STATUS_OBJECT_NAME_NOT_FOUND, a key deleted since it was opened STATUS_KEY_DELETED. Only the
// partial class is kept here: the basic and full classes answer STATUS_NOT_IMPLEMENTED, any
// other class STATUS_INVALID_PARAMETER.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID keyValueInformation, ULONG length, ULONG* resultLength);
// Closes a handle of ZwOpenKey; STATUS_INVALID_HANDLE for any other value.
NTSTATUS ZwClose(HANDLE handle);
