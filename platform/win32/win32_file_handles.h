// File handles inside the win32 I/O library: CreateFileA, ReadFile and WriteFile hand a path or
// handle that is not a device's to these.
#pragma once

#include "win32/win32_files.h"

// "\\.\X" and "\\?\X" name a device unless X is a drive path ("\\?\C:\...").
bool TorvIsDevicePath(const char* path);

HANDLE TorvFileCreate(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition, DWORD flagsAndAttributes);
// Answers -1 for a handle that is no file's, else the call's BOOL.
int TorvFileRead(HANDLE file, void* buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped);
int TorvFileWrite(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped);

// The Windows error of a failed file call's errno.
DWORD TorvFileError(int error);
// Whether the file at a host path carries the read-only mark (no write permission for anyone).
bool TorvFileIsReadOnly(const std::string& hostPath);
// Sets or clears a file's hidden mark; the Windows error, or ERROR_SUCCESS.
DWORD TorvFileSetHidden(const std::string& hostPath, bool hidden);
