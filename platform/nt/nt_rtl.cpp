// Counted-string helpers of the kernel runtime library.
#include <cstring>

#include "nt/nt_kernel.h"
#include "torv_prim.h"
#include "ulk_macros.h"

namespace {

// The largest even number a USHORT holds, so a byte count up to it still covers whole UTF-16
// units.
constexpr USHORT kMaxCountedBytes = 0xFFFE;
constexpr u32 kRtlStringTag = TORV_TAG('R', 't', 'l', 'S');

// Folds a-z and the Latin-1 letters 0xE0 to 0xFE, whose capitals lie 0x20 lower: 0xE9 becomes
// 0xC9. The division sign 0xF7 is no letter, and the capital of 0xFF lies outside Latin-1, so both
// stay.
WCHAR UpcaseUnit(WCHAR unit) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7)) {
        return static_cast<WCHAR>(unit - 0x20);
    }
    return unit;
}

// Maps one unit to one byte, so a surrogate pair comes out as two question marks.
CHAR AnsiOf(WCHAR unit) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
        return static_cast<CHAR>(static_cast<unsigned char>(unit));
    }
    return '?';
}

}  // namespace

// Borrows the source, which must outlive the string. A null source gives an empty string with no
// room; a long one is counted to 32766 units, so MaximumLength peaks at 0xFFFE.
void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source) {
    size_t units = 0;
    if (source != nullptr) {
        while (source[units] != 0 && units < kMaxCountedBytes / sizeof(WCHAR) - 1) {
            units++;
        }
    }
    destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    destination->MaximumLength = source != nullptr ? static_cast<USHORT>(destination->Length + sizeof(WCHAR)) : 0;
    destination->Buffer = const_cast<WCHAR*>(source);
}

void RtlInitAnsiString(ANSI_STRING* destination, const CHAR* source) {
    size_t length = source != nullptr ? strnlen(source, kMaxCountedBytes - 1) : 0;
    destination->Length = static_cast<USHORT>(length);
    destination->MaximumLength = source != nullptr ? static_cast<USHORT>(length + 1) : 0;
    destination->Buffer = const_cast<CHAR*>(source);
}

// Truncates silently to the room in destination.
void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT bytes = ULK_MIN(source->Length, destination->MaximumLength);
    // An odd MaximumLength must not split a unit: 7 bytes of room take 6.
    bytes = static_cast<USHORT>(bytes & ~1u);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    // An exactly full buffer gets no terminator, so readers must go by Length.
    if (static_cast<u32>(bytes) + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// Only the sign of the result matters. When one string is a prefix of the other the shorter sorts
// first: "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(const UNICODE_STRING* string1, const UNICODE_STRING* string2, BOOLEAN caseInsensitive) {
    size_t units1 = string1->Length / sizeof(WCHAR);
    size_t units2 = string2->Length / sizeof(WCHAR);
    size_t common = ULK_MIN(units1, units2);
    for (size_t i = 0; i < common; i++) {
        WCHAR a = string1->Buffer[i];
        WCHAR b = string2->Buffer[i];
        if (caseInsensitive) {
            a = UpcaseUnit(a);
            b = UpcaseUnit(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(units1) - static_cast<LONG>(units2);
}

// Folding never changes the length, so unequal lengths settle the answer without a scan.
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* string1, const UNICODE_STRING* string2, BOOLEAN caseInsensitive) {
    return string1->Length == string2->Length && RtlCompareUnicodeString(string1, string2, caseInsensitive) == 0;
}

// With allocate set, the new buffer belongs to the caller, who releases it through
// RtlFreeAnsiString.
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source, BOOLEAN allocate) {
    size_t units = source->Buffer != nullptr ? source->Length / sizeof(WCHAR) : 0;
    if (units + 1 > kMaxCountedBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (allocate) {
        destination->Buffer = static_cast<CHAR*>(TorvPlatformMalloc(units + 1, TORV_MEM_CLASS_1, kRtlStringTag));
        if (destination->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        destination->MaximumLength = static_cast<USHORT>(units + 1);
    } else if (destination->MaximumLength == 0) {
        // Without room for even the NUL nothing is written; the subtraction below would also wrap
        // at zero.
        return STATUS_BUFFER_OVERFLOW;
    } else if (units + 1 > destination->MaximumLength) {
        // Six units into a MaximumLength of 4 leave three characters and the NUL, reported as a
        // warning.
        units = destination->MaximumLength - 1u;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < units; i++) {
        destination->Buffer[i] = AnsiOf(source->Buffer[i]);
    }
    destination->Buffer[units] = '\0';
    destination->Length = static_cast<USHORT>(units);
    return status;
}

// Meant for buffers the conversion allocated, not for strings that borrow their text. Clearing the
// fields lets a repeated call find nothing to free.
void RtlFreeAnsiString(ANSI_STRING* string) {
    if (string->Buffer != nullptr) {
        TorvPlatformFree(string->Buffer);
    }
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}
