// Helpers over the library's text records: fields separated by ':', free texts escaped so that
// they fit in a field, and sorting of record lists.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "libmp.h"

// Not a printable character, so LibmpSanitizeField refuses it in its input, and each one in a
// sanitized text stands for a ':'.
#define LIBMP_FIELD_ESCAPE '\x07'
#define LIBMP_FREE_TEXT_MAX 64

namespace {

// Can be replaced through LibmpSetRecordComparator; when set to null, LibmpSortRecords compares
// the whole records as text.
LibmpRecordCompareFunc gRecordCompare = CompareRecordsByFields;

void SortWith(char** records, int count, LibmpRecordCompareFunc compare) {
    if (records == nullptr || count <= 0)
        return;
    // The stable sort keeps records that compare equal in their old order, which matters for a
    // comparator that looks at only a few fields.
    std::stable_sort(records, records + count, [compare](const char* a, const char* b) { return compare(a, b) < 0; });
}

}  // namespace

// Counts fields from 0 and returns a pointer into the record, not a terminated copy. In "a:b::d"
// field 1 is "b" with length 1, field 2 is there with length 0, and field 4 is null. The text from
// the pointer runs on to the end of the record.
const char* LibmpRecordFieldRef(const char* record, u32 n, u32* length) {
    const char* field = record;
    for (u32 i = 0; field != nullptr && i < n; ++i) {
        field = std::strchr(field, ':');
        if (field != nullptr)
            ++field;
    }
    if (length != nullptr)
        *length = 0;
    if (field == nullptr)
        return nullptr;
    if (length != nullptr) {
        const char* end = std::strchr(field, ':');
        *length = static_cast<u32>(end != nullptr ? end - field : std::strlen(field));
    }
    return field;
}

// Returns 1 for a field that is there, even if empty, and 0 for a missing one. A usable buffer is
// terminated in both cases, so callers may read it without testing the result.
int LibmpRecordField(const char* record, u32 n, char* out, u32 outSize) {
    if (out == nullptr || outSize == 0)
        return 0;
    out[0] = 0;
    u32 length = 0;
    const char* field = record != nullptr ? LibmpRecordFieldRef(record, n, &length) : nullptr;
    if (field == nullptr)
        return 0;
    // Only leading white space is dropped; trailing blanks stay in the copy.
    while (length > 0 && std::isspace(static_cast<unsigned char>(*field))) {
        ++field;
        --length;
    }
    length = std::min(length, outSize - 1);
    std::memcpy(out, field, length);
    out[length] = 0;
    return 1;
}

int LibmpRecordFieldEquals(const char* record, u32 n, const char* value) {
    if (record == nullptr || value == nullptr)
        return 0;
    u32 length = 0;
    const char* field = LibmpRecordFieldRef(record, n, &length);
    if (field == nullptr)
        return 0;
    size_t valueLength = std::strlen(value);
    // A volume record's device name (harddisk12) also matches its number ("12").
    if (n == 10 && std::strncmp(record, "volume", 6) == 0) {
        // Skips to the first digit: for "harddisk12" the rest is "12", with length 2, and must
        // equal the whole value, so "2" does not match. The full name is still compared below.
        const char* digit = field;
        while (digit < field + length && !std::isdigit(static_cast<unsigned char>(*digit)))
            ++digit;
        u32 rest = static_cast<u32>(field + length - digit);
        if (rest > 0 && rest == valueLength && std::memcmp(digit, value, rest) == 0)
            return 1;
    }
    return length == valueLength && std::memcmp(field, value, length) == 0 ? 1 : 0;
}

int LibmpSanitizeField(const char* in, char* out65) {
    // All 65 bytes are zeroed, so a text of 64 characters or more is cut and still terminated.
    std::memset(out65, 0, LIBMP_FREE_TEXT_MAX + 1);
    if (in == nullptr)
        return 1;
    for (u32 i = 0; i < LIBMP_FREE_TEXT_MAX && in[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (!std::isprint(c)) {
            std::memset(out65, 0, LIBMP_FREE_TEXT_MAX + 1);
            std::memcpy(out65, "????", 4);
            return 0;
        }
        out65[i] = c == ':' ? LIBMP_FIELD_ESCAPE : static_cast<char>(c);
    }
    return 1;
}

// Each character maps to one character, so out needs the length of in plus one byte, and may be
// the same buffer.
void LibmpUnescapeField(const char* in, char* out) {
    size_t i = 0;
    for (; in[i] != 0; ++i)
        out[i] = in[i] == LIBMP_FIELD_ESCAPE ? ':' : in[i];
    out[i] = 0;
}

void LibmpSetRecordComparator(LibmpRecordCompareFunc compare) { gRecordCompare = compare; }

LibmpRecordCompareFunc LibmpRecordComparator(void) { return gRecordCompare; }

int LibmpCompareNames(const char* a, const char* b) {
    int order = std::strcmp(a, b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void LibmpSortRecords(char** records, int count) {
    SortWith(records, count, gRecordCompare != nullptr ? gRecordCompare : LibmpCompareNames);
}

void LibmpSortRecordsByName(char** records, int count) { SortWith(records, count, LibmpCompareNames); }
