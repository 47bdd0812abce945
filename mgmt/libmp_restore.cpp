// Loading a saved configuration into the running drivers, record by record.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_restore.h"
#include "platfinc.h"
#include "torv_iocmd.h"

namespace {

#define FIELD_SIZE 1024u
#define CONFIG_LINE_SIZE 8192u

// Lets one load take only one snapshot for its volume records: LibmpLoadConfig clears it and the
// first volume record sets it.
bool gVolumeSnapshotTaken;

// The class of a record whose keyword is base with a class's suffix (the suffix compared whole:
// "_aa" and "_ap" are of the same length), or -1.
i32 ClassOfKeyword(const char* record, const char* base) {
    u32 length = 0;
    const char* field = LibmpRecordFieldRef(record, 0, &length);
    size_t baseLength = std::strlen(base);
    if (field == nullptr || length < baseLength || std::strncmp(field, base, baseLength) != 0)
        return -1;
    // For "volume_aa" and the base "volume" the lengths are 9 and 6, so a suffix must have 3
    // characters and equal "_aa". A keyword such as "volumes" is not taken for the base word with
    // something after it.
    for (u32 c = 0; c < LIBMP_CLASS_COUNT; ++c)
        if (length - baseLength == std::strlen(LibmpClassSuffixes[c]) &&
            std::strncmp(field + baseLength, LibmpClassSuffixes[c], length - baseLength) == 0)
            return static_cast<i32>(c);
    return -1;
}

bool KeywordIs(const char* record, const char* base) { return ClassOfKeyword(record, base) >= 0; }

i32 ClassOfField(const char* record, u32 n) {
    u32 length = 0;
    const char* field = LibmpRecordFieldRef(record, n, &length);
    return field != nullptr ? LibmpClassOfExtension(field, length) : -1;
}

// The volume key of a record: the kind word, the reserved word and the id bytes.
}  // namespace

// For classes 0 and 1 the key is built: the kind, 2 or 5, in bytes 0 to 3, zeros in 4 to 7, then 8
// or 16 id bytes from byte 8 and zeros to the end. For other classes the field holds all 40 bytes
// in hex. False when the text does not decode.
bool LibmpVolumeKeyOf(const char* record, u32 idField, i32 c, u8* key40) {
    char text[FIELD_SIZE];
    LibmpRecordField(record, idField, text, sizeof text);
    std::memset(key40, 0, 40);
    u32 kind = c == 0 ? 2u : c == 1 ? 5u : 0u;
    if (kind != 0) {
        std::memcpy(key40, &kind, 4);
        return HexDecode(text, key40 + 8, kind == 2 ? 8 : 16) == 0;
    }
    return HexDecode(text, key40, 40) == 0;
}

namespace {

// True only when the call got through and the extension delivered status 0. Callers that do not
// need the status may pass null.
bool Send(i32 c, u32 command, void* data, u32 length, u32* status) {
    u32 local = 0;
    u32* word = status != nullptr ? status : &local;
    return LibmpIocmd(LibmpClassExtensions[c], command, data, length, word) == 1 && *word == 0;
}

// Path records: the path configured when the drivers lost it, then its standby flag.
// The snapshot's path whose native id is the saved one (field 32): its device number, or -1.
i32 PathOfSavedId(const char* record, i32* volume) {
    char hex[FIELD_SIZE];
    UlkDeviceId id;
    if (LibmpRecordField(record, 32, hex, sizeof hex) == 0 || HexDecode(hex, reinterpret_cast<u8*>(&id), sizeof id) != 0)
        return -1;
    // Searches the volumes of all classes and stops at the first path with this id. volume is
    // written only on a match, so the caller's value survives a miss.
    const LibmpSnapshot* snapshot = LibmpCurrentSnapshot();
    for (u32 v = 0; v < snapshot->VolumeCount; ++v)
        for (u32 p = 0; p < snapshot->Volumes[v].Info.pathCount; ++p)
            if (std::memcmp(&snapshot->Volumes[v].Info.paths[p].deviceId, &id, sizeof id) == 0) {
                *volume = static_cast<i32>(v);
                return static_cast<i32>(snapshot->Volumes[v].Info.paths[p].userDev);
            }
    return -1;
}

// Finds the path's device number, adds the path if the snapshot does not hold its id, and then
// sets the standby flag from field 8. A missing or empty field 8 means 0.
int ApplyPath(const char* record) {
    i32 c = ClassOfField(record, 27);
    i32 number = -1, volume = -1, path = -1;
    if (c < 0 || LibmpMatchPathRecord(record, 0, &number, &volume, &path) == 0)
        return 0;
    // Device numbers can change from one start to the next, so a saved name may now stand for
    // another path: the path the snapshot holds under the saved id is the one meant.
    i32 byId = PathOfSavedId(record, &volume);
    // The drivers already have this path, so nothing is added and only its mode is set.
    if (byId >= 0) {
        number = byId;
    } else {
        MpPathConfig config{};
        char hex[FIELD_SIZE];
        LibmpRecordField(record, 32, hex, sizeof hex);
        if (HexDecode(hex, reinterpret_cast<u8*>(&config.pathId), sizeof config.pathId) != 0 ||
            LibmpDecodeInquiryField(record, 26, config.inquiry) == 0)
            return 0;
        u32 status = 0;
        // The extension gets the path before the base gets the device; a refusal here leaves
        // nothing to undo.
        if (!Send(c, MP_IOCMD_ADD_PATH, &config, sizeof config, &status))
            return 0;
        // The base works on a copy, so that config still holds the id as sent if the path has to
        // be removed again.
        UlkDeviceId id = config.pathId;
        if (LibmpIocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_ADD_DEVICE, &id, sizeof id, &status) == 0 || status != 0) {
            // Takes the path back out of the extension, so that it does not stay there without its
            // device in the base.
            Send(c, MP_IOCMD_REMOVE_PATH, &config, sizeof config, nullptr);
            return 0;
        }
    }
    MpPathMode mode{};
    mode.userDev = static_cast<u32>(number);
    mode.standby = LibmpRecordNumber(record, 8, 0);
    return Send(c, MP_IOCMD_SET_PATH_MODE, &mode, sizeof mode, nullptr) ? 1 : 0;
}

int ApplyVolume(const char* record, int snapshotFirst) {
    // Taken at the first volume record, and not at the start of the load, so that it includes what
    // earlier path records added. Later volume records use the same snapshot.
    if (snapshotFirst != 0 && !gVolumeSnapshotTaken) {
        gVolumeSnapshotTaken = true;
        LibmpTakeSnapshot(1);
    }
    i32 index = -1;
    if (LibmpMatchVolumeRecord(record, 1, &index) != 1 || index < 0)
        return 0;
    i32 c = ClassOfField(record, 13);
    const MpVolInfo& info = LibmpCurrentSnapshot()->Volumes[index].Info;
    MpSetVolMode mode{};
    mode.volId = info.deviceId;
    // Starts from the running mode so that settings the record does not carry are sent back
    // unchanged. A missing policy or priority keeps its present value, while fields 12 and 24 fall
    // back to 0.
    mode.mode = info.mode;
    mode.mode.policy = LibmpRecordNumber(record, 3, info.mode.policy);
    mode.mode.priority = LibmpRecordNumber(record, 4, info.mode.priority);
    mode.mode.flag24 = LibmpRecordNumber(record, 12, 0);
    mode.mode.NAIAPD = LibmpRecordNumber(record, 24, 0);
    return c >= 0 && Send(c, MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode, nullptr) ? 1 : 0;
}

// Builds the 44 key bytes set here: field 4 as text in 0 to 7, field 5 as text in 8 to 23, field 6
// from hex in 24 to 39 and field 2 from hex in 40 to 43.
int ApplyPort(const char* record) {
    i32 c = ClassOfKeyword(record, "arrPort");
    MpPortLimit limit{};
    char text[FIELD_SIZE];
    LibmpRecordField(record, 4, text, sizeof text);
    // Copied without a terminator; a shorter text is followed by the zeros of the cleared
    // structure.
    std::memcpy(limit.key, text, std::min<size_t>(std::strlen(text), 8));
    LibmpRecordField(record, 5, text, sizeof text);
    std::memcpy(limit.key + 8, text, std::min<size_t>(std::strlen(text), 16));
    // The serial as saved: as many bytes as the array's serial has (16 at most), the rest zero.
    LibmpRecordField(record, 6, text, sizeof text);
    size_t digits = std::strlen(text);
    // 12 digits give 6 bytes at 24 to 29 and leave 30 to 39 zero. More than 32 digits would run
    // into the bytes at 40, and an odd count does not make whole bytes.
    if (digits == 0 || digits % 2 != 0 || digits > 32 ||
        HexDecode(text, limit.key + 24, static_cast<u32>(digits / 2)) != 0)
        return 0;
    LibmpRecordField(record, 2, text, sizeof text);
    if (HexDecode(text, limit.key + 40, 4) != 0)
        return 0;
    LibmpRecordField(record, 3, text, sizeof text);
    // A '-' means a limit of 0. It is tested first because LibmpRecordNumber ends the process on a
    // text without digits.
    limit.limit = text[0] == '-' ? 0 : LibmpRecordNumber(record, 3, 0);
    return Send(c, MP_IOCMD_SET_PORT_LIMIT, &limit, sizeof limit, nullptr) ? 1 : 0;
}

int ApplySetting(const char* record) {
    i32 c = ClassOfKeyword(record, "mpext_cfg");
    char value[FIELD_SIZE], module[FIELD_SIZE];
    // Only checks that the field is there; its number is read below, and an empty field gives 0.
    if (LibmpRecordField(record, 3, value, sizeof value) == 0)
        return 0;
    // Each module's setting goes to its own module; "all" only for a record that names none.
    LibmpRecordField(record, 4, module, sizeof module);
    u32 status = 0;
    return LibmpSetDeadPathTestFlag(static_cast<u32>(c), module[0] != 0 ? module : "all",
                                    LibmpRecordNumber(record, 3, 0), &status);
}

// A keyword outside this list makes LibmpLoadConfig stop reading. Keywords accepted here need not
// be ones that LibmpApplyRecord can apply.
bool KnownKeyword(const char* record) {
    for (const char* base : {"path", "volume", "arrPort", "mpext_cfg"})
        if (KeywordIs(record, base))
            return true;
    return LibmpRecordFieldEquals(record, 0, "global") || LibmpRecordFieldEquals(record, 0, "adapter") ||
           LibmpRecordFieldEquals(record, 0, "corvport");
}

// An "unknown" field skips a record, but for the fields that may be unknown in a good one.
bool Skipped(const char* record) {
    // One more than the number of separators, so "a:b:c" has 3 fields.
    u32 fields = 1;
    for (const char* at = record; (at = std::strchr(at, ':')) != nullptr; ++at)
        ++fields;
    // volume covers the keyword with the suffix of any class, while mpVolume and mpPath need the
    // bare word.
    bool volume = KeywordIs(record, "volume"), mpVolume = LibmpRecordFieldEquals(record, 0, "volume");
    bool mpPath = LibmpRecordFieldEquals(record, 0, "path");
    for (u32 n = 1; n < fields; ++n) {
        if (LibmpRecordFieldEquals(record, n, "unknown") == 0)
            continue;
        if (volume && (n == 16 || n == 17))
            continue;
        // Field 20 may be unknown when the lowest bit of field 21 is set: 3 lets the record
        // through, 2 has it skipped. Fields 37 and 38 of a path record work in the same way.
        if (mpVolume && n == 20 && (LibmpRecordNumber(record, 21, 0) & 1) != 0)
            continue;
        if (mpPath && n == 37 && (LibmpRecordNumber(record, 38, 0) & 1) != 0)
            continue;
        return true;
    }
    return false;
}

// Keywords without a class, such as "global", "adapter" and "corvport", give -1.
i32 ClassOfRecord(const char* record) {
    for (const char* base : {"path", "volume", "arrPort", "mpext_cfg"})
        if (KeywordIs(record, base))
            return ClassOfKeyword(record, base);
    return -1;
}

}  // namespace

// Does not return. Callers count on that and go on without a check of their own, so it must keep
// ending the process.
void LibmpAbort(void) {
    LibmpPrint("Unrecoverable error occurred. Aborting.\n");
    LibmpTeardown();
    std::exit(1);
}

// A missing or empty field gives the fallback, but text that is no number, or one above 32 bits,
// ends the process. Base 0 is used, so "0x10" is 16 and "010" is 8.
u32 LibmpRecordNumber(const char* record, u32 n, u32 fallback) {
    char text[FIELD_SIZE];
    if (LibmpRecordField(record, n, text, sizeof text) == 0 || text[0] == 0)
        return fallback;
    const char* from = text;
    // Field 10 of a volume is a device name: "harddisk12" is read from its first digit and gives
    // 12. Text after the number is accepted for this field only.
    if (n == 10 && std::strncmp(record, "volume", 6) == 0) {
        while (*from != 0 && (*from < '0' || *from > '9'))
            ++from;
        if (*from == 0)
            return fallback;
    }
    char* end = nullptr;
    // strtoul sets errno only on an error, so an old value would look like an overflow.
    errno = 0;
    unsigned long value = std::strtoul(from, &end, 0);
    if (end == from || (*end != 0 && !(n == 10 && std::strncmp(record, "volume", 6) == 0)) || errno != 0 ||
        value > 0xFFFFFFFFul)
        LibmpAbort();
    return static_cast<u32>(value);
}

void LibmpReplaceField(const char* record, u32 n, const char* text, char* out, u32 outSize) {
    // A separator in the new text would shift the fields after it.
    if (std::strchr(text, ':') != nullptr)
        LibmpAbort();
    std::string result;
    // Fields the record does not have are written as empty ones: putting "x" in field 3 of "a:b"
    // gives "a:b::x".
    for (u32 i = 0; i < n; ++i) {
        u32 length = 0;
        const char* field = LibmpRecordFieldRef(record, i, &length);
        if (field != nullptr)
            result.append(field, length);
        result += ':';
    }
    result += text;
    // This pointer runs to the end of the record, so the remaining fields are added in one piece.
    const char* rest = LibmpRecordFieldRef(record, n + 1, nullptr);
    if (rest != nullptr)
        result += std::string(":") + rest;
    // The record is no longer read at this point, so out may be the buffer it came from. A result
    // that does not fit is cut.
    std::snprintf(out, outSize, "%s", result.c_str());
}

void LibmpReplaceFieldNumber(const char* record, u32 n, u32 value, char* out, u32 outSize) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    LibmpReplaceField(record, n, text, out, outSize);
}

// The keyword must already be known to be a path, since another one ends the process. For the name
// "unknown" the result is 0 and the outputs are not written, so callers should set them
// beforehand.
int LibmpMatchPathRecord(const char* record, int mustExist, i32* deviceNumber, i32* volumeIndex, i32* pathIndex) {
    if (!KeywordIs(record, "path"))
        LibmpAbort();
    char name[FIELD_SIZE];
    LibmpRecordField(record, 1, name, sizeof name);
    if (std::strcmp(name, "unknown") == 0)
        return 0;
    return LibmpFindPathByName(name, mustExist, deviceNumber, volumeIndex, pathIndex);
}

// Returns 1 with the index when the volume is found. With mustExist 0 a missing volume also gives
// 1, with index -1, provided that First[c] is not negative. Otherwise a message is printed and the
// result is 0.
int LibmpMatchVolumeRecord(const char* record, int mustExist, i32* volumeIndex) {
    if (!KeywordIs(record, "volume"))
        LibmpAbort();
    i32 c = ClassOfField(record, 13);
    if (c < 0)
        LibmpAbort();
    char id[FIELD_SIZE];
    LibmpRecordField(record, 1, id, sizeof id);
    u8 key[40];
    i32 index = -1;
    if (LibmpCurrentSnapshot()->First[c] >= 0 && LibmpVolumeKeyOf(record, 1, c, key) && LibmpFindVolumeById(key, c, &index)) {
        *volumeIndex = index;
        return 1;
    }
    *volumeIndex = -1;
    if (LibmpCurrentSnapshot()->First[c] >= 0 && mustExist == 0)
        return 1;
    LibmpPrint("Volume %s not found.\n", id);
    return 0;
}

int LibmpGetDeadPathTestFlag(u32 classIndex, const char* module, int* flag, u32* status) {
    // Classes from 2 up need a module name that fits in lamName with its terminator; classes 0 and
    // 1 do not use module.
    if (classIndex >= LIBMP_CLASS_COUNT || (classIndex >= 2 && (module == nullptr || module[0] == 0 ||
                                                                 std::strlen(module) >= LIBMP_LAM_NAME_SIZE))) {
        *status = LIBMP_INVALID_PARAMETER;
        return 0;
    }
    MpExtMode mode{};
    if (classIndex >= 2)
        std::snprintf(mode.lamName, sizeof mode.lamName, "%s", module);
    // A call that did not get through reports LIBMP_FAILED, while a status delivered by the driver
    // is passed on as it is. flag is written only on success.
    if (LibmpIocmd(LibmpClassExtensions[classIndex], MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode, status) == 0) {
        *status = LIBMP_FAILED;
        return 0;
    }
    if (*status != 0)
        return 0;
    *flag = static_cast<int>(mode.noDeadPathTests);
    return 1;
}

int LibmpSetDeadPathTestFlag(u32 classIndex, const char* module, u32 value, u32* status) {
    int flag = 0;
    // Checks the arguments and shows that the extension answers for this module before anything is
    // changed.
    if (LibmpGetDeadPathTestFlag(classIndex, module, &flag, status) == 0)
        return 0;
    MpExtMode mode{};
    if (classIndex >= 2)
        std::snprintf(mode.lamName, sizeof mode.lamName, "%s", module);
    // Reads the whole mode record, because the check above returned only the flag. The other
    // settings in it then go back to the driver as they were.
    LibmpIocmd(LibmpClassExtensions[classIndex], MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode, status);
    mode.lamApply = 1;
    mode.noDeadPathTests = value;
    if (LibmpIocmd(LibmpClassExtensions[classIndex], MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode, status) == 0) {
        *status = LIBMP_FAILED;
        return 0;
    }
    return *status == 0 ? 1 : 0;
}

// "global" and "adapter" records count as applied though nothing is done for them. A keyword with
// no handler gives 0.
int LibmpApplyRecord(const char* record, int snapshotFirst) {
    if (LibmpRecordFieldEquals(record, 0, "global") || LibmpRecordFieldEquals(record, 0, "adapter"))
        return 1;
    if (KeywordIs(record, "path"))
        return ApplyPath(record);
    if (KeywordIs(record, "volume"))
        return ApplyVolume(record, snapshotFirst);
    if (KeywordIs(record, "arrPort"))
        return ApplyPort(record);
    if (KeywordIs(record, "mpext_cfg"))
        return ApplySetting(record);
    return 0;
}

LibmpStatus LibmpReadConfigVersion(const char* path, VyreCoreVersion* out) {
    std::memset(out, 0, sizeof *out);
    FILE* file = path != nullptr ? LibmpOpenConfigFile(path) : nullptr;
    if (file == nullptr)
        return LIBMP_OPEN_FAILED;
    char line[CONFIG_LINE_SIZE];
    LibmpStatus result = LIBMP_CORRUPT_DATA;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // Only the first line that begins with "global" decides; the loop ends after it, whether
        // its version can be read or not.
        if (std::strncmp(line, "global", 6) != 0)
            continue;
        StrCutLineEnd(line);
        char text[FIELD_SIZE];
        // The version is in field 3, or in field 2 for a record that ends before field 3.
        if (LibmpRecordField(line, 3, text, sizeof text) == 0)
            LibmpRecordField(line, 2, text, sizeof text);
        char a, b;
        // "4.1.2" fills all five items and gives 4, 1 and 2; the separators may be any character.
        // "4.1" fills only three, so the parts already stored are cleared again and the result
        // stays LIBMP_CORRUPT_DATA.
        if (std::sscanf(text, "%d%c%d%c%d", &out->Major, &a, &out->Minor, &b, &out->Patch) == 5) {
            // 3.8 is turned into 4.0 with its patch number kept, so LibmpCheckConfigVersion treats
            // such a file as one of major version 4.
            if (out->Major == 3 && out->Minor == 8)
                out->Major = 4, out->Minor = 0;
            result = LIBMP_OK;
        } else {
            std::memset(out, 0, sizeof *out);
        }
        break;
    }
    std::fclose(file);
    return result;
}

LibmpStatus LibmpCheckConfigVersion(const char* path, int* newer) {
    VyreCoreVersion version;
    LibmpStatus result = LibmpReadConfigVersion(path, &version);
    if (result != LIBMP_OK)
        return result;
    // Takes only the first character, so the library's major version must be a single digit.
    int library = LIBMP_INTERFACE_VERSION[0] - '0';
    if (version.Major == library)
        return LIBMP_OK;
    // Set to 1 when the library is newer than the file, and to 0 when the file is the newer one.
    if (newer != nullptr)
        *newer = library > version.Major ? 1 : 0;
    return LIBMP_BAD_VERSION;
}

// classIndex 4 loads the records of all classes, and a lower number only those of that class. A
// record that fails does not stop the load, but the result is then LIBMP_FAILED.
LibmpStatus LibmpLoadConfig(const char* given, u32 classIndex) {
    char path[256];
    if (given != nullptr)
        std::snprintf(path, sizeof path, "%s", given);
    else
        LibmpConfigPath(path);
    // Closes the file on each of the returns below.
    std::unique_ptr<FILE, int (*)(FILE*)> opened(LibmpOpenConfigFile(path), std::fclose);
    FILE* file = opened.get();
    if (file == nullptr) {
        LibmpPrint("Error: unable to open configuration file, %s.\n", path);
        return LIBMP_OPEN_FAILED;
    }
    gVolumeSnapshotTaken = false;
    auto line = std::make_unique<char[]>(CONFIG_LINE_SIZE);
    // The first line must be a "global" record; otherwise the file is refused before anything is
    // sent to the drivers.
    if (std::fgets(line.get(), CONFIG_LINE_SIZE, file) == nullptr ||
        !LibmpRecordFieldEquals(StrCutLineEnd(line.get()), 0, "global")) {
        LibmpPrint("Error: error reading configuration file, %s.\n", path);
        return LIBMP_FAILED;
    }
    bool invalid = false, failed = false;
    while (std::fgets(line.get(), CONFIG_LINE_SIZE, file) != nullptr) {
        const char* record = StrCutLineEnd(line.get());
        // Reading stops here, but the records applied before this line stay in force.
        if (!KnownKeyword(record)) {
            invalid = true;
            break;
        }
        // Passed over without a message and without counting as a failure.
        if (Skipped(record))
            continue;
        bool corvport = LibmpRecordFieldEquals(record, 0, "corvport") == 1;
        i32 c = ClassOfRecord(record);
        // Records of other classes are passed over silently, and so are later "global" and
        // "adapter" lines, which have no class. "corvport" has none either and is let through by
        // name.
        if (!corvport && (c < 0 || (classIndex != 4 && static_cast<u32>(c) != classIndex)))
            continue;
        // A "corvport" record is not applied and counts as an error whichever class was asked for.
        if (corvport || LibmpApplyRecord(record, 1) == 0) {
            // The message appears once per load, however many records fail.
            if (!failed)
                LibmpPrint("Error occurred loading saved driver state from file %s.\nLoading continues ...\n", path);
            failed = true;
        }
    }
    // fgets returns null both at the end of the file and on a read error; only ferror tells them
    // apart.
    if (std::ferror(file) != 0) {
        LibmpPrint("Error: error reading configuration file, %s.\n", path);
        failed = true;
    }
    // The message is kept for a load of all classes, but the result is LIBMP_FAILED in either
    // case.
    if (invalid && classIndex == 4)
        LibmpPrint("Error: invalid or corrupted configuration file, %s.\n", path);
    return invalid || failed ? LIBMP_FAILED : LIBMP_OK;
}
