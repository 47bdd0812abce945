// The kernel32 part of the stand-in user mode: the thread's last error, local memory and the
// debugger output, which tests read from memory.
#pragma once

#include <string>
#include <vector>

#include "win32/win_types.h"

extern "C" {
DWORD GetLastError(void);
void SetLastError(DWORD error);

enum : UINT {
    LMEM_FIXED = 0x0000,
    LMEM_ZEROINIT = 0x0040,
    LPTR = LMEM_FIXED | LMEM_ZEROINIT,
};
// Fixed blocks only: any other flag fails with ERROR_INVALID_PARAMETER.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL block);  // NULL when freed

void OutputDebugStringA(LPCSTR text);
}

// The debugger output of this process, one entry per call, oldest first (the most recent
// TORV_DEBUG_OUTPUT_KEPT entries are kept).
#define TORV_DEBUG_OUTPUT_KEPT 4096
std::vector<std::string> TorvDebugOutputSnapshot(void);
void TorvDebugOutputClear(void);
