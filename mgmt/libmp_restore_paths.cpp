// Single paths and volumes of saved records handed back to the drivers: a path restored through
// the base, a path tested now, a volume's dead mark cleared; and the per-module mode of command 64.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_restore.h"
#include "platfinc.h"
#include "torv_iocmd.h"

namespace {

// Turns one saved text record at a time into a driver command. The record's leading word is
// checked first, its extension field picks one of the four class names, and the volume or device
// is then looked up in the current configuration before a request is sent with LibmpIocmd. That
// call reports through two channels, its return value and a status word, which is why most callers
// test both. A record of the wrong kind ends the process, while a device or volume that can't be
// found is an ordinary failure return.
#define FIELD_SIZE 1024u
#define INQUIRY_TEXT_MAX 510u
#define PATH_DEAD 0x940u

// The character after the base must end the keyword or open a class suffix: "path:" and "path_aa:"
// match "path", but "paths:" does not.
bool IsKind(const char* record, const char* base) {
    size_t length = std::strlen(base);
    return std::strncmp(record, base, length) == 0 && (record[length] == ':' || record[length] == '_');
}

// The class of field n, or: a record too short for it that begins "<base>:" is an "Mp" one, any
// other aborts. -1 for an unknown name.
i32 ClassOrMp(const char* record, u32 n, const char* base) {
    u32 length = 0;
    const char* field = LibmpRecordFieldRef(record, n, &length);
    if (field != nullptr)
        return LibmpClassOfExtension(field, length);
    // The colon in the prefix keeps suffixed keywords out: a short "path:" record gives class 0, a
    // short "path_m:" record aborts.
    std::string prefix = std::string(base) + ":";
    if (std::strncmp(record, prefix.c_str(), prefix.size()) != 0)
        LibmpAbort();
    return 0;
}

}  // namespace

LibmpStatus LibmpSavedInquiry(const char* record, u8* inquiry255) {
    u32 length = 0;
    const char* text = LibmpRecordFieldRef(record, 26, &length);
    if (text == nullptr || length == 0)
        return LIBMP_CORRUPT_DATA;
    if (length > INQUIRY_TEXT_MAX)
        LibmpAbort();
    // The field reference points into the record and has no terminator of its own, so the decoder
    // gets a terminated copy. Capacity goes in as the room in the output and comes back as the
    // bytes decoded, so a short text is rejected too.
    std::string copy(text, length);
    u32 capacity = VYRE_RESTORE_INQUIRY_LEN;
    if (BinDecode6(copy.c_str(), inquiry255, &capacity, BinValue6) != 0 || capacity != VYRE_RESTORE_INQUIRY_LEN)
        return LIBMP_CORRUPT_DATA;
    return LIBMP_OK;
}

// The volume must be found under the record's class and the device must answer a query before the
// base is asked to restore anything. Returns made before the first command leave the caller's
// status untouched.
LibmpStatus LibmpRestorePath(const char* record, u32* status) {
    u32 local = 0;
    status = status != nullptr ? status : &local;
    if (!IsKind(record, "path"))
        LibmpAbort();
    u32 length = 0;
    const char* extension = LibmpRecordFieldRef(record, 27, &length);
    // Unlike ClassOrMp, a record without field 27 isn't taken as "Mp" here; it is refused as a bad
    // parameter.
    i32 c = extension != nullptr ? LibmpClassOfExtension(extension, length) : -1;
    if (c < 0)
        return LIBMP_INVALID_PARAMETER;
    u8 key[40];
    i32 index = -1;
    if (!LibmpVolumeKeyOf(record, 5, c, key) || LibmpFindVolumeById(key, c, &index) == 0)
        return LIBMP_NO_ENTRY;
    char name[FIELD_SIZE];
    LibmpRecordField(record, 2, name, sizeof name);
    i32 number = -1;
    if (PlatfDeviceNumber(name, &number) == 0)
        return LIBMP_NO_ENTRY;
    auto query = std::make_unique<MpVolInfoFromPath>();
    query->userDev = static_cast<u32>(number);
    // Only the success of this query matters; the volume data it returns is not used.
    if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_GET_VOL_INFO_FROM_PATH, query.get(), sizeof *query, status) == 0 ||
        *status != 0)
        return LIBMP_RESTORE_FAILED;
    VyreRestorePath restore{};
    char hex[FIELD_SIZE];
    if (LibmpRecordField(record, 32, hex, sizeof hex) == 0 ||
        HexDecode(hex, reinterpret_cast<u8*>(&restore.Id), sizeof restore.Id) != 0)
        return LIBMP_RESTORE_FAILED;
    std::snprintf(restore.Extension, sizeof restore.Extension, "%s", LibmpClassExtensions[c]);
    LibmpStatus result = LibmpSavedInquiry(record, restore.Inquiry);
    if (result != LIBMP_OK)
        return result;
    if (LibmpIocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_RESTORE_PATH, &restore, sizeof restore, status) == 0 || *status != 0)
        return LIBMP_FAILED;
    return LIBMP_OK;
}

int LibmpTestPath(const char* record, u32 reserved, int* alive) {
    (void)reserved;
    if (!IsKind(record, "path"))
        LibmpAbort();
    i32 number = -1, volume = -1, path = -1;
    // A path unknown to the current configuration is still tested, under the device number saved
    // in field 4, or 0 when that is empty.
    if (LibmpMatchPathRecord(record, 1, &number, &volume, &path) == 0)
        number = static_cast<i32>(LibmpRecordNumber(record, 4, 0));
    i32 c = ClassOrMp(record, 27, "path");
    if (c < 0)
        return 0;
    MpRestorePath test{};
    test.userDev = static_cast<u32>(number);
    u32 status = 0;
    if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_RESTORE_PATH, &test, sizeof test, &status) == 0)
        return 0;
    // A dead path is a valid answer: the result is 1 with alive set to 0. On a result of 0 alive
    // is not written.
    if (status == 0 || status == PATH_DEAD) {
        *alive = status == 0 ? 1 : 0;
        return 1;
    }
    LibmpPrint("Iocmd %s.%d failed; %s (0x%x)\n", LibmpClassExtensions[c], MP_IOCMD_RESTORE_PATH,
               LibmpErrorText(LibmpClassExtensions[c], status), status);
    return 0;
}

int LibmpResurrectVolume(const char* record) {
    if (!IsKind(record, "volume"))
        LibmpAbort();
    i32 c = ClassOrMp(record, 13, "volume");
    i32 index = -1;
    // The class is tested before it indexes the extension names, and the volume index before it
    // indexes the snapshot. The device id sent is the snapshot's, not one decoded from the record.
    if (LibmpMatchVolumeRecord(record, 1, &index) != 1 || index < 0 || c < 0)
        return 0;
    MpResurrectVol resurrect{};
    resurrect.volId = LibmpCurrentSnapshot()->Volumes[index].Info.deviceId;
    u32 status = 0;
    return LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_RESURRECT_VOL, &resurrect, sizeof resurrect, &status);
}

int LibmpGetLamExtMode(MpLamState* state, u32 classIndex, u32* status) {
    // Classes 2 and 3 need a module name that is not empty and is terminated within its array; a
    // length equal to the array size means no terminator was found. Classes 0 and 1 pass without a
    // name.
    if (classIndex >= LIBMP_CLASS_COUNT || state == nullptr ||
        (classIndex >= 2 && (state->Name[0] == 0 || strnlen(state->Name, sizeof state->Name) >= sizeof state->Name))) {
        *status = LIBMP_INVALID_PARAMETER;
        return 0;
    }
    if (LibmpIocmd(LibmpClassExtensions[classIndex], LIBMP_CMD_GET_LAM_EXT_MODE, state, sizeof *state, status) == 0) {
        *status = LIBMP_FAILED;
        return 0;
    }
    return *status == 0 ? 1 : 0;
}
