// The device I/O part of the stand-in kernel32: device handles on the host's control device and
// disks ("\\.\Torv2", "\\?\Torv2", "\\.\PhysicalDriveN"), device I/O control (blocking, and
// overlapped with an event), raw disk reads and writes, and events. Every device handle is its
// own connection to vyrehost, so a request that blocks on one handle holds up no other.
#pragma once

#include "win32/win_base.h"
#include "win32/win_types.h"

enum : DWORD {
    GENERIC_READ = 0x80000000u,
    GENERIC_WRITE = 0x40000000u,
    FILE_SHARE_READ = 0x1,
    FILE_SHARE_WRITE = 0x2,
    OPEN_EXISTING = 3,
    FILE_ATTRIBUTE_NORMAL = 0x80,
    FILE_FLAG_NO_BUFFERING = 0x20000000u,
    FILE_FLAG_OVERLAPPED = 0x40000000u,
};

enum : DWORD {
    INFINITE = 0xFFFFFFFFu,
    WAIT_OBJECT_0 = 0,
    WAIT_TIMEOUT = 258,
    WAIT_FAILED = 0xFFFFFFFFu,
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
static_assert(offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor) == 8);

// Internal holds the request's NTSTATUS (STATUS_PENDING while it runs), InternalHigh the bytes
// transferred. Offset and OffsetHigh give the position of a disk read or write.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, InternalHigh) == 8);
static_assert(offsetof(OVERLAPPED, Offset) == 16);
static_assert(offsetof(OVERLAPPED, hEvent) == 24);

extern "C" {
// A device path, or a file under the machine's root (win32_files.h). A device that is not there
// (vyrehost not running, no such disk) fails with ERROR_FILE_NOT_FOUND, a caller without the
// right to administer with ERROR_ACCESS_DENIED.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE object);

// With overlapped on a handle opened with FILE_FLAG_OVERLAPPED: answers FALSE with
// ERROR_IO_PENDING, writes the output buffer and the OVERLAPPED record when the request ends,
// and only then signals the event. Otherwise it blocks until the request ends.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     OVERLAPPED* overlapped);
// Disk handles: whole 512-byte sectors at a sector-aligned position, taken from the OVERLAPPED
// when one is given (the call still blocks) and from the handle's file pointer otherwise. File
// handles: any bytes, positioned the same way; a read that meets the end of the file is short.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               OVERLAPPED* overlapped);
// The outcome of an overlapped request; with wait, blocks until it has ended.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD bytesTransferred, BOOL wait);

// Unnamed events only (a name fails with ERROR_NOT_SUPPORTED).
HANDLE CreateEventA(SECURITY_ATTRIBUTES* eventAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Events only. WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Milliseconds of a monotonic clock, wrapping at 2^32.
DWORD GetTickCount(void);
}

// The Windows error code of a device request's NTSTATUS (ERROR_GEN_FAILURE for one it does not
// know).
DWORD TorvNtStatusToWin32Error(NTSTATUS status);

// ---- Buffers that a 32-bit caller would address ---------------------------------------------
// Records that cross to the driver carry buffer addresses in 32 bits (the management-command
// header). A sender stages each such buffer in memory mapped below 4 GiB, puts the staged
// address in the record, and after the call copies the answer back and releases it.
struct TorvAddr32Buffer {
    void* Caller;
    void* Low;
    u32 Length;
};
// 0 staged (a NULL caller buffer or a zero length stages nothing and the address is 0);
// nonzero when no memory below 4 GiB is left.
int TorvAddr32Stage(TorvAddr32Buffer* buffer, void* caller, u32 length);
u32 TorvAddr32(const TorvAddr32Buffer* buffer);
// Copies the staged bytes back to the caller's buffer when copyBack is set, then releases them.
void TorvAddr32Release(TorvAddr32Buffer* buffer, int copyBack);
