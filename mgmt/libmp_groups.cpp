// The device groups: the devices of the inventory that name the same volume, with their array
// module's decoding, class and description.
#include <cstdlib>
#include <cstring>

#include "libmp_snapshot.h"
#include "platfinc.h"
#include "vyre_lam.h"

namespace {

// Copes with a group that MakeGroup left half built: Count stays 0 until both arrays exist, and
// slots not yet filled are null from calloc, which free ignores. The group structure itself
// belongs to the caller's array and is not freed here.
void FreeGroup(LibmpDeviceGroup* group) {
    for (i32 i = 0; i < group->Count; ++i) {
        std::free(group->Names != nullptr ? group->Names[i] : nullptr);
        std::free(group->AddressNames != nullptr ? group->AddressNames[i] : nullptr);
    }
    std::free(group->Names);
    std::free(group->AddressNames);
}

// The group of entries [first, first + count): 0 or a library code.
LibmpStatus MakeGroup(const LibmpDeviceEntry* entries, u32 count, LibmpDeviceGroup* group) {
    std::memset(group, 0, sizeof *group);
    group->Names = static_cast<char**>(std::calloc(count, sizeof(char*)));
    group->AddressNames = static_cast<char**>(std::calloc(count, sizeof(char*)));
    if (group->Names == nullptr || group->AddressNames == nullptr)
        return LIBMP_NO_MEMORY;
    // Set before the strings are made, so that FreeGroup visits each slot even when a later strdup
    // fails.
    group->Count = static_cast<i32>(count);
    for (u32 i = 0; i < count; ++i) {
        group->Names[i] = strdup(entries[i].Name);
        // Only a lack of memory ends the group here; another result of the address lookup is let
        // through.
        if (group->Names[i] == nullptr || PlatfGetScsiAddressName(entries[i].Name, &group->AddressNames[i]) ==
                                              static_cast<int>(LIBMP_NO_MEMORY))
            return LIBMP_NO_MEMORY;
    }
    u32 status = 0;
    LamLibrary* lam = LibmpLamContext();
    // The run shares one IdText, so the first entry's inquiry data is decoded on behalf of the
    // whole group.
    int failed = LamDecodeIds(lam, entries[0].Inquiry, group->IdRecord, group->IdText, &status);
    if (failed == 0)
        failed = LamGetClassName(lam, entries[0].Inquiry, group->ClassName, &status);
    char description[LAM_DESCRIBE_TEXT_SIZE] = {};
    // At most sizeof Description - 1 bytes are copied, and the memset above left the last byte
    // zero, so a long description is cut but stays terminated.
    if (failed == 0 && (failed = LamDescribe(lam, entries[0].Inquiry, 0, description, &status)) == 0)
        std::memcpy(group->Description, description, sizeof group->Description - 1);
    return failed == 0 ? LIBMP_OK : static_cast<LibmpStatus>(failed);
}

}  // namespace

LibmpStatus LibmpDeviceGroups(LibmpDeviceGroup** groups, u32* count) {
    if (groups == nullptr || count == nullptr)
        return LIBMP_INVALID_PARAMETER;
    *groups = nullptr;
    *count = 0;
    LibmpDeviceEntry* entries = nullptr;
    u32 entryCount = 0;
    LibmpStatus result = ListUnmanagedDevices(&entries, &entryCount);
    if (result != LIBMP_OK)
        return result;
    // The extra element keeps the request above zero bytes, so a null result means no memory even
    // for an empty inventory. A group takes at least one entry, so entryCount slots are enough.
    LibmpDeviceGroup* made = static_cast<LibmpDeviceGroup*>(std::calloc(entryCount + 1, sizeof(LibmpDeviceGroup)));
    u32 n = 0;
    result = made == nullptr ? LIBMP_NO_MEMORY : LIBMP_OK;
    for (u32 first = 0; result == LIBMP_OK && first < entryCount;) {
        u32 run = 1;
        // Relies on ListUnmanagedDevices having sorted by IdText: ids A, A, B give runs of 2 and
        // 1, hence two groups.
        while (first + run < entryCount && std::strcmp(entries[first + run].IdText, entries[first].IdText) == 0)
            ++run;
        // n is advanced before the result is known, so that a group that failed midway is also
        // released by FreeDeviceGroups.
        result = MakeGroup(entries + first, run, &made[n++]);
        first += run;
    }
    // The groups hold their own copies of the names, so the entries can go on success and on
    // failure alike.
    FreeDeviceEntries(entries, entryCount);
    if (result != LIBMP_OK) {
        FreeDeviceGroups(made, n);
        return result;
    }
    *groups = made;
    *count = n;
    return LIBMP_OK;
}

void FreeDeviceGroups(LibmpDeviceGroup* groups, u32 count) {
    for (u32 i = 0; groups != nullptr && i < count; ++i)
        FreeGroup(&groups[i]);
    std::free(groups);
}
