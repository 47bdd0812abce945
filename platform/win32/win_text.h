// Text conversion of the stand-in kernel32: the ANSI code page to UTF-16.
#pragma once

#include "win32/win_types.h"

enum : UINT {
    CP_ACP = 0,
    CP_UTF8 = 65001,
};

enum : DWORD {
    MB_PRECOMPOSED = 0x1,
    ERROR_INVALID_FLAGS = 1004,
};

extern "C" {
// Answers the UTF-16 units written, or needed when wideChars is 0; 0 with the error otherwise
// (ERROR_INSUFFICIENT_BUFFER when they do not fit). bytes -1 converts the string and its NUL.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR wide, int wideChars);
}
