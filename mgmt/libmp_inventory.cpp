// The orders and names the device inventory and the saved records are sorted and printed by.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "libmp.h"

namespace {

#define LIBMP_SORT_FIELD_SIZE 64u
#define LIBMP_FAMILY_TEXT_SIZE 65u

int Sign(int order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

}  // namespace

int CompareDeviceEntries(const LibmpDeviceEntry* a, const LibmpDeviceEntry* b) {
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : a == nullptr ? 1 : -1;
    int order = std::strcmp(a->IdText, b->IdText);
    if (order == 0)
        order = std::strcmp(a->Name != nullptr ? a->Name : "", b->Name != nullptr ? b->Name : "");
    return Sign(order);
}

int CompareRecordsByFields(const char* a, const char* b) {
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

void ArrayFamilyName(const char* record, i32 kind, char* text) {
    text[0] = 0;
    if (kind == LAM_CLASS_CORV || kind == LAM_CLASS_MERIDANE) {
        std::snprintf(text, LIBMP_FAMILY_TEXT_SIZE, "%s", kind == LAM_CLASS_CORV ? "Corvanite" : "Meridane");
        return;
    }
    if (record != nullptr && std::strncmp(record, "volume", 6) == 0)
        LibmpRecordField(record, 18, text, LIBMP_FAMILY_TEXT_SIZE);
    else if (record != nullptr && std::strncmp(record, "path", 4) == 0)
        LibmpRecordField(record, 34, text, LIBMP_FAMILY_TEXT_SIZE);
    if (text[0] == 0)
        std::snprintf(text, LIBMP_FAMILY_TEXT_SIZE, "non-Qel");
}
