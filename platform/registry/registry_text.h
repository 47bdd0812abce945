// Text forms the registry deals in: UTF-8 key paths and names on this side, UTF-16LE strings in
// the stored data and in the Windows-shaped callers. One converter serves the store's
// conveniences, the driver-side reads and the user-mode API.
#pragma once

#include <string>

#include "ulk_types.h"

// Byte ranges convert exactly: embedded NULs are kept, a malformed sequence becomes U+FFFD.
std::u16string TorvRegUtf16FromUtf8(const char* text, size_t bytes);
std::string TorvRegUtf8FromUtf16(const char16_t* text, size_t units);

// A NUL-terminated UTF-16 string (NULL reads as empty).
std::string TorvRegUtf8FromWide(const char16_t* text);
size_t TorvRegWideLength(const char16_t* text);

// The stored form of string data: UTF-16LE bytes of text followed by one NUL (REG_SZ) or of
// every item with its NUL followed by one more (REG_MULTI_SZ).
std::string TorvRegStringBytes(const std::u16string& text);
std::string TorvRegMultiStringBytes(const char* const* items, u32 count);

// Case folding used for every comparison of key paths and value names.
std::string TorvRegFold(const std::string& name);
