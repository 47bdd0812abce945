// Files of the machine for the stand-in kernel32: ordinary files under the machine's root, their
// attributes, replacing and deleting them, byte-range locks between processes, and the
// environment strings that name them. CreateFileA, ReadFile, WriteFile and CloseHandle
// (win32_io.h) serve file handles as well as device handles.
//
// A Windows path names a file under the root: "C:\" is $TORV_ROOT, so
// "C:\Windows\system32\drivers\etc\mpaa.lams" is $TORV_ROOT/Windows/system32/drivers/etc/mpaa.lams.
// Names compare without case, '\' (or '/') separates them; "." and ".." are refused.
#pragma once

#include <string>

#include "win32/win32_io.h"

// Creation dispositions beside OPEN_EXISTING.
enum : DWORD {
    CREATE_NEW = 1,
    CREATE_ALWAYS = 2,
    OPEN_ALWAYS = 4,
    TRUNCATE_EXISTING = 5,
};

enum : DWORD {
    FILE_ATTRIBUTE_READONLY = 0x1,
    FILE_ATTRIBUTE_HIDDEN = 0x2,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
    INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu,
};

enum : DWORD {
    MOVEFILE_REPLACE_EXISTING = 0x1,
    MOVEFILE_WRITE_THROUGH = 0x8,
};

enum : DWORD {
    LOCKFILE_FAIL_IMMEDIATELY = 0x1,
    LOCKFILE_EXCLUSIVE_LOCK = 0x2,
};

// File errors beside those of win32_io.h.
enum : DWORD {
    ERROR_NOT_SAME_DEVICE = 17,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_FILE_EXISTS = 80,
    ERROR_NOT_LOCKED = 158,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
};

extern "C" {
// %name% is replaced by the variable's value (names without case); "SystemRoot" and "windir"
// are "C:\Windows". An unknown name is left as it is written. Answers the characters of the
// result with its NUL; when that is more than size, nothing is written. 0 with
// ERROR_INVALID_PARAMETER for a NULL source.
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);

// Attributes kept: FILE_ATTRIBUTE_READONLY (the file cannot be opened for writing, replaced or
// deleted) and FILE_ATTRIBUTE_HIDDEN; FILE_ATTRIBUTE_NORMAL and FILE_ATTRIBUTE_ARCHIVE clear
// them. Any other attribute fails with ERROR_NOT_SUPPORTED.
BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes);
DWORD GetFileAttributesA(LPCSTR fileName);
// Renames in one step: readers see the old file or the new one, never neither. Without
// MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS.
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);
BOOL DeleteFileA(LPCSTR fileName);

// Byte-range locks of one handle, seen by every other handle of any process: shared ranges
// exclude exclusive ones. The range starts at the OVERLAPPED's offset; a length of 0 (low and
// high) reaches from the offset to any end of the file. Without LOCKFILE_FAIL_IMMEDIATELY the
// call waits until the lock is granted, without limit; with it, a conflict fails at once with
// ERROR_LOCK_VIOLATION. A handle opened without GENERIC_READ or GENERIC_WRITE cannot lock
// (ERROR_ACCESS_DENIED), and a range that overlaps one the same handle holds is refused
// (ERROR_LOCK_VIOLATION). The handle's locks end when it is closed.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, OVERLAPPED* overlapped);
// The range must be one the handle holds, exactly (ERROR_NOT_LOCKED otherwise).
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, OVERLAPPED* overlapped);
}

// The host path of a Windows path, as every file call translates it: false (with the Windows
// error) when the path is no absolute path of drive C:, holds "." or "..", or TORV_ROOT is not
// set. Existing names are matched without case; the rest is kept as written.
bool TorvWin32HostPath(const char* windowsPath, std::string* hostPath, DWORD* error);
