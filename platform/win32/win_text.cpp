// Text conversion of the stand-in kernel32. The ANSI code page of this machine is UTF-8, so
// CP_ACP and CP_UTF8 convert alike; one converter serves this and the registry.
#include "win32/win_text.h"

#include <cstring>

#include "registry/registry_text.h"
#include "win32/win_base.h"

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR wide, int wideChars) {
    if (text == nullptr || bytes == 0 || bytes < -1 || wideChars < 0 || (wide == nullptr && wideChars != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (codePage != CP_ACP && codePage != CP_UTF8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~static_cast<DWORD>(MB_PRECOMPOSED)) != 0 || (codePage == CP_UTF8 && flags != 0)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // -1: the string with its NUL.
    size_t length = bytes == -1 ? std::strlen(text) + 1 : static_cast<size_t>(bytes);
    std::u16string units = TorvRegUtf16FromUtf8(text, length);
    if (wideChars == 0)
        return static_cast<int>(units.size());
    if (units.size() > static_cast<size_t>(wideChars)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, units.data(), units.size() * sizeof(WCHAR));
    return static_cast<int>(units.size());
}
