// The library's lists and tables, the array-module context, and the device ids of the excluded
// list.
#include <cstdlib>
#include <cstring>

#include "libmp.h"
#include "vyre_lam.h"

namespace {

// The one array-module context of the library; LibmpDeviceExtId uses it directly and other files
// reach it through LibmpLamContext.
LamLibrary gLamContext;
StrList gLamList;
StrList gExcludedList;

}  // namespace

// Empties each list but does not free the array that holds them.
void LibmpFreeLists(StrList* lists, u32 count) {
    for (u32 i = 0; lists != nullptr && i < count; ++i)
        StrListFree(&lists[i]);
}

void LibmpTableFree(LibmpTable* table) {
    std::free(table->Items);
    table->Items = nullptr;
}

void LibmpTableClear(LibmpTable* table) {
    // Clears the full capacity and not just the used items. The cast makes the product a size_t,
    // so a large table does not overflow 32 bits.
    if (table->Items != nullptr)
        std::memset(table->Items, 0, static_cast<size_t>(table->Capacity) * LIBMP_TABLE_ITEM_SIZE);
    table->Count = 0;
}

LamLibrary* LibmpLamContext(void) { return &gLamContext; }
StrList* LibmpLamList(void) { return &gLamList; }
StrList* LibmpExcludedList(void) { return &gExcludedList; }

// Gathers the device's pages and takes the id from them; 0 means success. A caller that passes
// inquiry keeps the pages, as ListUnmanagedDevices does for the later decoding; otherwise a local
// buffer serves.
int LibmpDeviceExtId(const char* device, UlkDeviceId* id, u8* inquiry) {
    u8 local[LAM_INQUIRY_SIZE];
    u8* record = inquiry != nullptr ? inquiry : local;
    u32 status = 0;
    int result = LamGatherPages(&gLamContext, device, record, &status);
    if (result != 0)
        return result;
    return LamGetExtId(&gLamContext, record, id, &status);
}

// LIBMP_OK says only that the file was read; whether the id is listed shows in line, which is null
// if not. A found line points into list and is valid only until that list is freed.
LibmpStatus LibmpFindExcluded(StrList* list, const char* hex, const char** line) {
    if (list == nullptr || hex == nullptr || line == nullptr)
        return LIBMP_INVALID_PARAMETER;
    *line = nullptr;
    if (LamReadExcludedFile(list, 0) != 0)
        return LIBMP_NO_ENTRY;
    for (u32 i = 0; i < list->Count; ++i) {
        u32 length = 0;
        const char* field = LibmpRecordFieldRef(list->Items[i], 1, &length);
        // The whole id: a record of a shorter id must not stand for this one.
        if (field != nullptr && length == std::strlen(hex) && std::strncmp(field, hex, length) == 0) {
            *line = list->Items[i];
            return LIBMP_OK;
        }
    }
    return LIBMP_OK;
}
