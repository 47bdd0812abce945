// The orders and names the device inventory and the saved records are sorted and printed by.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bin_encode.h"
#include "libmp.h"
#include "libmp_snapshot.h"

namespace {

// LibmpRecordField cuts to the buffer, so two fields that differ only after their first 63
// characters compare as equal.
#define LIBMP_SORT_FIELD_SIZE 64u
#define LIBMP_FAMILY_TEXT_SIZE 65u

int Sign(int order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

}  // namespace

// Orders by id first, which puts the devices of one volume next to each other as LibmpDeviceGroups
// needs, and then by name. A null entry sorts after a real one, and a null name counts as an empty
// one.
int CompareDeviceEntries(const LibmpDeviceEntry* a, const LibmpDeviceEntry* b) {
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : a == nullptr ? 1 : -1;
    int order = std::strcmp(a->IdText, b->IdText);
    if (order == 0)
        order = std::strcmp(a->Name != nullptr ? a->Name : "", b->Name != nullptr ? b->Name : "");
    return Sign(order);
}

int CompareRecordsByFields(const char* a, const char* b) {
    // Field 14 decides and field 2 breaks ties. Both are compared as text, so "10" comes before
    // "9", and a missing field reads as empty and comes first.
    for (u32 field : {14u, 2u}) {
        char fieldA[LIBMP_SORT_FIELD_SIZE], fieldB[LIBMP_SORT_FIELD_SIZE];
        LibmpRecordField(a, field, fieldA, sizeof fieldA);
        LibmpRecordField(b, field, fieldB, sizeof fieldB);
        int order = std::strcmp(fieldA, fieldB);
        if (order != 0)
            return Sign(order);
    }
    return 0;
}

// The buffer must hold LIBMP_FAMILY_TEXT_SIZE bytes. Two kinds have a fixed name; for the others
// the name comes from the record, and "non-Qel" stands in when the record is null, of another
// keyword, or has that field empty.
void ArrayFamilyName(const char* record, i32 kind, char* text) {
    text[0] = 0;
    if (kind == LAM_CLASS_CORV || kind == LAM_CLASS_MERIDANE) {
        std::snprintf(text, LIBMP_FAMILY_TEXT_SIZE, "%s", kind == LAM_CLASS_CORV ? "Corvanite" : "Meridane");
        return;
    }
    // Only the start of the keyword is compared, so a keyword with a class suffix, such as
    // "volume_aa", is accepted too.
    if (record != nullptr && std::strncmp(record, "volume", 6) == 0)
        LibmpRecordField(record, 18, text, LIBMP_FAMILY_TEXT_SIZE);
    else if (record != nullptr && std::strncmp(record, "path", 4) == 0)
        LibmpRecordField(record, 34, text, LIBMP_FAMILY_TEXT_SIZE);
    if (text[0] == 0)
        std::snprintf(text, LIBMP_FAMILY_TEXT_SIZE, "non-Qel");
}

LibmpStatus ListUnmanagedDevices(LibmpDeviceEntry** entries, u32* count) {
    if (entries == nullptr || count == nullptr)
        return LIBMP_INVALID_PARAMETER;
    *entries = nullptr;
    *count = 0;
    char** names = nullptr;
    u32 named = 0;
    LibmpStatus result = PlatfListNewDevices(&names, &named);
    if (result != LIBMP_OK)
        return result;
    LibmpDeviceEntry* kept = static_cast<LibmpDeviceEntry*>(std::calloc(named + 1, sizeof(LibmpDeviceEntry)));
    if (kept == nullptr)
        return LIBMP_NO_MEMORY;
    u32 n = 0;
    for (u32 i = 0; i < named; ++i) {
        // n moves on only when a device is kept, so the slot of a skipped device is filled again
        // by the next one.
        LibmpDeviceEntry& entry = kept[n];
        UlkDeviceId id;
        if (LibmpDeviceExtId(names[i], &id, entry.Inquiry) != 0)
            continue;
        HexEncode(reinterpret_cast<const u8*>(&id), sizeof id, entry.IdText);
        StrList excluded{};
        const char* line = nullptr;
        // The result is not needed: line stays null both when the file cannot be read and when the
        // id is not in it, and the device is then left out.
        LibmpFindExcluded(&excluded, entry.IdText, &line);
        // line points into the list's own text, so what it tells is saved before the list is
        // freed.
        bool listed = line != nullptr;
        StrListFree(&excluded);
        if (!listed)
            continue;
        entry.Name = strdup(names[i]);
        if (entry.Name == nullptr) {
            // n does not count the current entry, whose Name is null, so only names that were
            // really made are freed.
            FreeDeviceEntries(kept, n);
            return LIBMP_NO_MEMORY;
        }
        ++n;
    }
    std::sort(kept, kept + n, [](const LibmpDeviceEntry& a, const LibmpDeviceEntry& b) {
        return CompareDeviceEntries(&a, &b) < 0;
    });
    *entries = kept;
    *count = n;
    return LIBMP_OK;
}

void FreeDeviceEntries(LibmpDeviceEntry* entries, u32 count) {
    for (u32 i = 0; entries != nullptr && i < count; ++i)
        std::free(entries[i].Name);
    std::free(entries);
}
