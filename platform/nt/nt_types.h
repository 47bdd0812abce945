// Basic Windows kernel types, at the values and layouts Windows uses.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives the kernel code fixed-width integers, status codes and counted-string records that match
// Windows in memory. The widths come from the standard integer types because a plain long or
// wchar_t differs between platforms. Functions hand back an NTSTATUS, whose sign NT_SUCCESS tests.
// String lengths count bytes, so code that indexes a UNICODE_STRING must first divide by the size
// of WCHAR.
typedef int32_t NTSTATUS;
typedef char16_t WCHAR;  // UTF-16 code unit; never wchar_t
typedef uint8_t UCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint64_t ULONG64;
typedef int64_t LONGLONG;
typedef void* PVOID;
typedef void* HANDLE;
typedef ULONG ACCESS_MASK;
// A whole byte, so test it for nonzero rather than against 1.
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef char CCHAR;
typedef uint64_t ULONG_PTR;  // the 64-bit kernel's pointer-sized integer
typedef CHAR KPROCESSOR_MODE;

enum : KPROCESSOR_MODE {
    KernelMode = 0,
    UserMode = 1,
};

// Two views of the same eight bytes, low half first as on a little-endian machine: 0x100000002
// reads as HighPart 1 and LowPart 2. The sign lives in HighPart.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Warnings and errors have the top bit set and so are negative. STATUS_PENDING passes, while
// STATUS_BUFFER_OVERFLOW fails even though partial data was delivered.
#define NT_SUCCESS(status) ((NTSTATUS)(status) >= 0)

// Severity in the top two bits: 0 success, 1 informational, 2 warning, 3 error.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003A)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005)
#define STATUS_DEVICE_PROTOCOL_ERROR ((NTSTATUS)0xC0000186)
#define STATUS_MEDIA_WRITE_PROTECTED ((NTSTATUS)0xC00000A2)
#define STATUS_NONEXISTENT_SECTOR ((NTSTATUS)0xC0000015)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009D)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184)
#define STATUS_KEY_DELETED ((NTSTATUS)0xC000017C)

// Buffer need not end in a NUL. A terminated "abc" has Length 6 and MaximumLength 8.
struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    WCHAR* Buffer;
};
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);

struct ANSI_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    CHAR* Buffer;
};
static_assert(sizeof(ANSI_STRING) == 16);
static_assert(offsetof(ANSI_STRING, Buffer) == 8);

// No assert pins this layout, so reach the members by name, not by a Windows offset.
struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PVOID DeviceObject;
    ULONG Flags;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<service>"
};
