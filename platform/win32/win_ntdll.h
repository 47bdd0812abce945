// The native entry points of the stand-in user mode ("ntdll.dll"), found by name as a program
// finds them (GetModuleHandleW, GetProcAddress): opening a device of the host by its native
// object name, closing it, counted strings and the Windows error of a status.
//
// Names: "\Device\Harddisk<N>\Partition0" (the whole disk N), a disk's physical-device-object
// name ("\Device\..." as the device list gives it), and "\??\<name>", the device namespace of
// "\\.\<name>". Any case.
#pragma once

#include "nt/nt_irp.h"  // IO_STATUS_BLOCK
#include "win32/win32_io.h"

typedef void* HMODULE;
typedef void (*FARPROC)(void);

// The record of this process's layout. Length is its size, or the size of the 32-bit layout that
// code written for 32 bits puts there; the record is read in this layout either way.
struct OBJECT_ATTRIBUTES {
    ULONG Length;                   // 0: 48
    HANDLE RootDirectory;           // 8
    UNICODE_STRING* ObjectName;     // 16
    ULONG Attributes;               // 24: OBJ_*
    void* SecurityDescriptor;       // 32
    void* SecurityQualityOfService; // 40
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(offsetof(OBJECT_ATTRIBUTES, RootDirectory) == 8);
static_assert(offsetof(OBJECT_ATTRIBUTES, ObjectName) == 16);
static_assert(offsetof(OBJECT_ATTRIBUTES, Attributes) == 24);
static_assert(offsetof(OBJECT_ATTRIBUTES, SecurityQualityOfService) == 40);
#define OBJECT_ATTRIBUTES32_SIZE 24u  // six members of 4 bytes

typedef DWORD ACCESS_MASK;

enum : ULONG {
    OBJ_CASE_INSENSITIVE = 0x40,
    FILE_OPENED = 1,
    FILE_READ_DATA = 0x1,
    FILE_WRITE_DATA = 0x2,
    SYNCHRONIZE = 0x100000,
    FILE_SYNCHRONOUS_IO_ALERT = 0x10,
    FILE_SYNCHRONOUS_IO_NONALERT = 0x20,
};

extern "C" {
// "ntdll.dll" (any case) only; NULL with ERROR_MOD_NOT_FOUND for any other name.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The entry points named above, by name; NULL with ERROR_PROC_NOT_FOUND for any other.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// The handle is a device handle (DeviceIoControl, CloseHandle). A root directory is not
// supported (STATUS_INVALID_PARAMETER); a name that is no device of the host gives
// STATUS_OBJECT_NAME_NOT_FOUND, a host that is not running likewise.
NTSTATUS NtOpenFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* ioStatus,
                    ULONG shareAccess, ULONG openOptions);
NTSTATUS NtClose(HANDLE handle);
void RtlInitUnicodeString(UNICODE_STRING* destination, LPCWSTR source);
ULONG RtlNtStatusToDosError(NTSTATUS status);
}
