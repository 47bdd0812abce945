// Keeping single devices away from multipath control and taking them back: the excluded-device
// list "mpaa.excluded", the drivers' exclusions (command 70) and the Windows device steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_snapshot.h"
#include "platfinc.h"
#include "vyre_lam.h"

namespace {

#define DEVICE_FIELD_SIZE 64u
#define INQUIRY_TEXT_FIELD 26u

bool ExtensionsRefreshed() {
    // The bitwise operator is deliberate in effect: unlike &&, it makes all three calls run even
    // when one of them returns 0.
    return (LibmpEnableDeferExportMpm() & LibmpEnableDeferExportMpap() & PlatfRefreshConfig()) != 0;
}

// The excluded list, read from its file when the library holds none: 0 or LIBMP_NO_ENTRY.
LibmpStatus LoadedExcluded(StrList** list) {
    *list = LibmpExcludedList();
    // The file is read only while the list in memory is empty, so entries already held are not
    // replaced. The list pointer is set even on failure, which LibmpDropClassExclusions relies on.
    if ((*list)->Count == 0 && LamReadExcludedFile(*list, 0) != 0)
        return LIBMP_NO_ENTRY;
    return LIBMP_OK;
}

// After a teardown: the new devices that carry the id; 1 when any was reported.
bool ReportPathsLeft(const UlkDeviceId* id, LibmpStatus* result) {
    // Devices whose id can't be read are passed over. If the listing itself fails, the loop
    // doesn't run and the failure reaches the caller through result.
    char** devices = nullptr;
    u32 count = 0;
    bool any = false;
    *result = PlatfListNewDevices(&devices, &count);
    for (u32 i = 0; *result == LIBMP_OK && i < count; ++i) {
        UlkDeviceId other;
        if (LibmpDeviceExtId(devices[i], &other, nullptr) != 0 || std::memcmp(&other, id, sizeof other) != 0)
            continue;
        LibmpPrint("Warning: management of the path %s will be configured \nupon reboot, or after closing all the "
                   "applications using\nthe path and issuing another torvcli manage.\n",
                   devices[i]);
        any = true;
    }
    PlatfFreeDeviceNames();
    return any;
}

}  // namespace

// Decodes a record's text field into a full inquiry buffer and returns 1 on success. The buffer is
// cleared first, so text that decodes to fewer bytes leaves zeros at the end.
int LibmpDecodeInquiryField(const char* record, u32 field, u8* inquiry) {
    u32 length = 0;
    const char* text = LibmpRecordFieldRef(record, field, &length);
    // The upper bound keeps the copy below within its buffer, with one byte left for the null. The
    // copy is needed because the field is given by pointer and length, while the decoder gets no
    // length.
    if (text == nullptr || length == 0 || length > BIN_ENCODED_LENGTH(LAM_INQUIRY_SIZE))
        return 0;
    char copy[BIN_ENCODED_LENGTH(LAM_INQUIRY_SIZE) + 1];
    std::memcpy(copy, text, length);
    copy[length] = 0;
    std::memset(inquiry, 0, LAM_INQUIRY_SIZE);
    u32 capacity = LAM_INQUIRY_SIZE;
    return BinDecode6(copy, inquiry, &capacity, BinValue6) == 0 ? 1 : 0;
}

// Derives the class and the id from the inquiry data in the path record, asks the platform to let
// the device go, and sets the driver's exclusion. Only when the driver accepts it is the device
// entered in the list and the file. A zero flag is refused.
LibmpStatus LibmpUnmanageDevice(const char* pathRecord, int flag) {
    if (pathRecord == nullptr || flag == 0)
        return LIBMP_INVALID_PARAMETER;
    u8 inquiry[LAM_INQUIRY_SIZE];
    if (LibmpDecodeInquiryField(pathRecord, INQUIRY_TEXT_FIELD, inquiry) == 0)
        return LIBMP_FAILED;
    char className[LAM_CLASS_NAME_SIZE] = {};
    UlkDeviceId id;
    u32 status = 0;
    if (LamGetClassName(LibmpLamContext(), inquiry, className, &status) != 0 ||
        LamGetExtId(LibmpLamContext(), inquiry, &id, &status) != 0)
        return LIBMP_FAILED;
    PlatfUnmanageDevice(&id, &status);
    LibmpStatus result = LibmpExcludeDevice(&id, className, 0);
    if (result != LIBMP_OK)
        return result;
    char hex[LIBMP_ID_TEXT_SIZE];
    HexEncode(reinterpret_cast<const u8*>(&id), sizeof id, hex);
    const char* line = nullptr;
    StrList* list = LibmpExcludedList();
    result = LibmpFindExcluded(list, hex, &line);
    // LIBMP_NO_ENTRY is the expected answer for a device not yet listed; other errors stop here. A
    // device already listed needs no second entry.
    if (result != LIBMP_OK && result != LIBMP_NO_ENTRY)
        return result;
    if (line != nullptr)
        return LIBMP_OK;
    char entry[LAM_CLASS_NAME_SIZE + LIBMP_ID_TEXT_SIZE + 1];
    // The entry is "class:hex id", the two fields that LibmpManageDevice and LibmpResendExcluded
    // read back as 0 and 1.
    std::snprintf(entry, sizeof entry, "%s:%s", className, hex);
    if (StrListAppend(list, entry) != 0)
        return LIBMP_NO_MEMORY;
    return LamWriteExcludedFile(list) == 0 ? LIBMP_OK : LIBMP_FAILED;
}

// Reverses LibmpUnmanageDevice: the entry leaves the excluded file, then the platform and the
// driver are told, and the snapshot is rebuilt so that the device can be picked up. A device that
// isn't on the excluded list counts as already managed and is refused.
LibmpStatus LibmpManageDevice(const char* device) {
    if (device == nullptr)
        return LIBMP_INVALID_PARAMETER;
    UlkDeviceId id;
    int got = LibmpDeviceExtId(device, &id, nullptr);
    if (got != 0)
        return static_cast<LibmpStatus>(got);
    char hex[LIBMP_ID_TEXT_SIZE];
    HexEncode(reinterpret_cast<const u8*>(&id), sizeof id, hex);
    StrList* list = LibmpExcludedList();
    const char* found = nullptr;
    LibmpFindExcluded(list, hex, &found);
    if (found == nullptr) {
        LibmpPrint("Warning: device %s already managed.\n", device);
        return LIBMP_INVALID_PARAMETER;
    }
    char className[DEVICE_FIELD_SIZE];
    // The class name must be copied out now, because marking the entry below overwrites its first
    // character.
    LibmpRecordField(found, 0, className, sizeof className);
    // The class must be managed before one of its devices can be; "generic" is exempt from this
    // check.
    if (LibmpIsClassManaged(className) == 0 && std::strcmp(className, "generic") != 0) {
        std::fprintf(stderr, "Warning: Device %s cannot be managed at this time.\nPlease verify the state of the class %c%s.\n",
                     device, className[0] >= 'a' && className[0] <= 'z' ? className[0] - 'a' + 'A' : className[0],
                     className[0] != 0 ? className + 1 : className);
        return LIBMP_INVALID_PARAMETER;
    }
    // The entry is found again by pointer, since the search returned it as const and the mark has
    // to be written through the list.
    for (u32 i = 0; i < list->Count; ++i)
        if (list->Items[i] == found)
            list->Items[i][0] = LAM_DELETED_MARK;
    if (LamWriteExcludedFile(list) != 0)
        return LIBMP_FAILED;
    u32 status = 0;
    PlatfManageDevice(&id, &status);
    LibmpStatus result = LibmpExcludeDevice(&id, className, 1);
    if (result != LIBMP_OK)
        return result;
    if (!ExtensionsRefreshed())
        return LIBMP_FAILED;
    // The old state is torn down before the devices are re-enabled, and the snapshot is taken
    // after that, so it reflects the new arrangement.
    LibmpTeardown();
    PlatfReenableDevices(&status);
    LibmpPrepareSnapshot(0);
    // Paths still listed as new were not taken over, so the call fails after warning about each
    // one.
    if (ReportPathsLeft(&id, &result))
        return LIBMP_INVALID_PARAMETER;
    return result;
}

// Manages every unmanaged device, or only those of className when it is given. One failure doesn't
// stop the rest; it only turns the final answer into LIBMP_FAILED.
LibmpStatus LibmpManageAll(const char* className) {
    LibmpDeviceEntry* entries = nullptr;
    u32 count = 0;
    LibmpStatus result = ListUnmanagedDevices(&entries, &count);
    if (result != LIBMP_OK)
        return result;
    for (u32 i = 0; i < count; ++i) {
        // Neighbouring entries with the same id are the same device, and the first call has
        // already removed its exclusion. A second call would be refused as already managed. This
        // depends on equal ids standing next to each other.
        if (i > 0 && std::strcmp(entries[i].IdText, entries[i - 1].IdText) == 0)
            continue;
        if (className != nullptr) {
            char name[LAM_CLASS_NAME_SIZE] = {};
            u32 status = 0;
            if (LamGetClassName(LibmpLamContext(), entries[i].Inquiry, name, &status) != 0 ||
                std::strcmp(name, className) != 0)
                continue;
        }
        if (LibmpManageDevice(entries[i].Name) != LIBMP_OK) {
            std::fprintf(stderr, "Error: failed to manage %s.\n", entries[i].Name);
            if (result == LIBMP_OK)
                result = LIBMP_FAILED;
        }
    }
    FreeDeviceEntries(entries, count);
    return result;
}

// Sends the exclusions to the driver again, from the given list or, when that is NULL, from the
// library's own. Entries of other classes are skipped unless kind is LAM_CLASS_ALL. All matching
// entries are tried, and the first error is returned.
LibmpStatus LibmpResendExcluded(StrList* given, i32 kind) {
    StrList* list = given;
    if (list == nullptr && LoadedExcluded(&list) != LIBMP_OK)
        return LIBMP_NO_ENTRY;
    LibmpStatus first = LIBMP_OK;
    for (u32 i = 0; i < list->Count; ++i) {
        char className[DEVICE_FIELD_SIZE], hex[LIBMP_ID_TEXT_SIZE];
        LibmpRecordField(list->Items[i], 0, className, sizeof className);
        LibmpRecordField(list->Items[i], 1, hex, sizeof hex);
        if (kind != LAM_CLASS_ALL && LamClassKindOf(className) != kind)
            continue;
        UlkDeviceId id;
        // An id that doesn't decode is never sent; it counts as corrupt data.
        LibmpStatus result = HexDecode(hex, reinterpret_cast<u8*>(&id), sizeof id) == 0
                                 ? LibmpExcludeDevice(&id, className, 0)
                                 : LIBMP_CORRUPT_DATA;
        if (result != LIBMP_OK && first == LIBMP_OK)
            first = result;
    }
    return first;
}

// Removes the entries of one class, or all of them when className is NULL, from the list and its
// file. It sends no command to the drivers.
LibmpStatus LibmpDropClassExclusions(const char* className) {
    StrList* list = nullptr;
    LoadedExcluded(&list);
    if (list->Count == 0)
        return LIBMP_OK;
    for (u32 i = 0; i < list->Count; ++i)
        if (className == nullptr || LibmpRecordFieldEquals(list->Items[i], 0, className) == 1)
            list->Items[i][0] = LAM_DELETED_MARK;
    return LamWriteExcludedFile(list) == 0 ? LIBMP_OK : LIBMP_FAILED;
}
