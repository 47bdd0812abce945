// The configuration file "torvcli.custom" written from the snapshot, and the lookups in the
// snapshot that the restore and the platform layer use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_snapshot.h"
#include "libmp_snapshot_internal.h"
#include "platfinc.h"
#include "win32/win32_files.h"

// Saves the current snapshot's record lists as a text file, one record per line, then has the
// array-module files rebuilt from the drivers. The remaining functions only read that snapshot and
// its extras, finding paths, volumes, records and adapters by name, id or index. Nothing here
// builds the snapshot, so it must be prepared before a save or a lookup. The port statistics work
// differently: the caller feeds path records in one at a time, and each is added to a table the
// caller keeps between calls.
#define LIBMP_CONFIG_PATH "%systemroot%\\system32\\drivers\\etc\\torvcli.custom"
#define LIBMP_CONFIG_TEMP_SUFFIX ".tmp"
// Callers of LibmpConfigPath must supply a buffer of at least this many bytes, because the size is
// passed to the expansion without being a parameter.
#define LIBMP_PATH_SIZE 256u

namespace {

// Writes every record to a new file: 0, LIBMP_OPEN_FAILED or LIBMP_WRITE_FAILED.
LibmpStatus WriteRecords(const char* path) {
    // A leftover file may be read-only, which would make both the delete and the CREATE_ALWAYS
    // open fail, so its attributes are reset first. When no such file exists, both calls fail
    // harmlessly.
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LIBMP_OPEN_FAILED;
    const LibmpSnapshot* snapshot = LibmpCurrentSnapshot();
    for (u32 l = 0; l < LIBMP_RECORD_LISTS; ++l)
        for (u32 i = 0; i < snapshot->Lists[l].Count; ++i) {
            const char* record = snapshot->Lists[l].Items[i];
            DWORD length = static_cast<DWORD>(std::strlen(record)), written = 0;
            // A short write counts as a failure too, so a full disk can't pass for a complete
            // file. The terminating null is not written; the newline alone separates the records.
            if (!WriteFile(file, record, length, &written, nullptr) || written != length ||
                !WriteFile(file, "\n", 1, &written, nullptr) || written != 1) {
                CloseHandle(file);
                return LIBMP_WRITE_FAILED;
            }
        }
    CloseHandle(file);
    return LIBMP_OK;
}

}  // namespace

// Tries the translated host path when TorvWin32HostPath can give one, and otherwise opens the path
// as it stands. The result is NULL when the open fails, and the caller closes the stream.
FILE* LibmpOpenConfigFile(const char* path) {
    std::string host;
    DWORD error = 0;
    return TorvWin32HostPath(path, &host, &error) ? std::fopen(host.c_str(), "r") : std::fopen(path, "r");
}

void LibmpConfigPath(char* out) { ExpandEnvironmentStringsA(LIBMP_CONFIG_PATH, out, LIBMP_PATH_SIZE); }

// The records go to a temporary file first, which then replaces the saved one in one step: a
// failed write leaves the saved configuration as it was.
LibmpStatus LibmpWriteConfig(const char* given) {
    char path[LIBMP_PATH_SIZE];
    if (given != nullptr)
        std::snprintf(path, sizeof path, "%s", given);
    else
        LibmpConfigPath(path);
    // The sizeof of the suffix includes its null, so the longest path still fits: 255 characters
    // plus 4 for ".tmp" plus the null make 260 of the 261 bytes.
    char temp[LIBMP_PATH_SIZE + sizeof LIBMP_CONFIG_TEMP_SUFFIX];
    std::snprintf(temp, sizeof temp, "%s%s", path, LIBMP_CONFIG_TEMP_SUFFIX);
    LibmpStatus result = WriteRecords(temp);
    if (result != LIBMP_OK) {
        DeleteFileA(temp);
        return result;
    }
    // The saved file is normally read-only, and MoveFileExA can't replace a read-only file. The
    // attributes are remembered before they are cleared so that a failed move can put them back.
    DWORD attributes = GetFileAttributesA(path);
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING)) {
        // On a first save there was no file to read attributes from, so there is nothing to
        // restore.
        if (attributes != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesA(path, attributes);
        DeleteFileA(temp);
        return LIBMP_WRITE_FAILED;
    }
    // The new configuration is in place from here on. An error returned by the two rebuilds below
    // therefore doesn't mean that the configuration went unsaved.
    SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY);
    // Both array-module files are rebuilt; the first failure is the answer.
    LibmpStatus lams = LibmpSaveLamList();
    LibmpStatus excluded = LibmpSaveExcluded();
    return lams != LIBMP_OK ? lams : excluded;
}

// Turns a device name into its number, then searches the paths of every volume for that number.
// NULL and "unknown" give 0 without a message. With mustExist 0, a device that exists but belongs
// to no volume still gives 1, with both indexes set to -1, so such callers must check the index
// before using it. Each output pointer may be NULL.
int LibmpFindPathByName(const char* device, int mustExist, i32* deviceNumber, i32* volumeIndex, i32* pathIndex) {
    if (device == nullptr || std::strcmp(device, "unknown") == 0)
        return 0;
    i32 number = -1;
    if (PlatfDeviceNumber(device, &number) == 0) {
        LibmpPrint("Path %s not found.\n", device);
        return 0;
    }
    // Stored before the volumes are searched, so the caller gets the number even when the search
    // then fails.
    if (deviceNumber != nullptr)
        *deviceNumber = number;
    const LibmpSnapshot* snapshot = LibmpCurrentSnapshot();
    for (u32 v = 0; v < snapshot->VolumeCount; ++v)
        for (u32 p = 0; p < snapshot->Volumes[v].Info.pathCount; ++p)
            if (static_cast<i32>(snapshot->Volumes[v].Info.paths[p].userDev) == number) {
                if (volumeIndex != nullptr)
                    *volumeIndex = static_cast<i32>(v);
                if (pathIndex != nullptr)
                    *pathIndex = static_cast<i32>(p);
                return 1;
            }
    if (mustExist != 0) {
        LibmpPrint("Path %s not found.\n", device);
        return 0;
    }
    if (volumeIndex != nullptr)
        *volumeIndex = -1;
    if (pathIndex != nullptr)
        *pathIndex = -1;
    return 1;
}

// Compares 40 bytes of the device id starting at its Kind member, so id40 must point to that part
// and not to the start of a whole UlkDeviceId. Class index 4 accepts volumes of every class. On a
// miss, index is left unchanged.
int LibmpFindVolumeById(const u8* id40, i32 classIndex, i32* index) {
    const LibmpSnapshot* snapshot = LibmpCurrentSnapshot();
    for (u32 v = 0; v < snapshot->VolumeCount; ++v) {
        const LibmpVolumeEntry& entry = snapshot->Volumes[v];
        if (classIndex != 4 && static_cast<i32>(entry.ClassIndex) != classIndex)
            continue;
        if (std::memcmp(reinterpret_cast<const u8*>(&entry.Info.deviceId) + offsetof(UlkDeviceId, Kind), id40, 40) == 0) {
            if (index != nullptr)
                *index = static_cast<i32>(v);
            return 1;
        }
    }
    return 0;
}

// Searches only the part of the volume list that belongs to the class, given by RangeFirst and
// RangeCount: a first of 10 and a count of 3 cover items 10 to 12. The record handed back points
// into the snapshot's own list, so it must not be freed or kept beyond that list.
int LibmpFindVolumeRecord(i32 classIndex, const char* idText, const char** record) {
    const LibmpSnapshot* snapshot = LibmpCurrentSnapshot();
    if (classIndex < 0 || classIndex >= static_cast<i32>(LIBMP_CLASS_COUNT) || idText == nullptr)
        return 0;
    u32 first = snapshot->RangeFirst[LIBMP_LIST_VOLUMES][classIndex];
    for (u32 i = 0; i < snapshot->RangeCount[LIBMP_LIST_VOLUMES][classIndex]; ++i) {
        const char* candidate = snapshot->Lists[LIBMP_LIST_VOLUMES].Items[first + i];
        if (LibmpRecordFieldEquals(candidate, 1, idText) == 1) {
            if (record != nullptr)
                *record = candidate;
            return 1;
        }
    }
    return 0;
}

// Gives either the adapter's own values, when classIndex equals LIBMP_CLASS_COUNT, or those of one
// class for a smaller index. A bad index sets the four outputs to all ones and returns 0, leaving
// present untouched. A return of 1 only means that the indexes were valid; present tells the rest.
int LibmpGetAdapter(i32 index, i32 classIndex, u32* out1, u32* out2, u32* out3, u32* out4, u32* present) {
    const std::vector<SnapshotAdapter>& adapters = LibmpSnapshotExtras().Adapters;
    u32* outs[4] = {out1, out2, out3, out4};
    if (index < 0 || static_cast<size_t>(index) >= adapters.size() || classIndex < 0 ||
        classIndex > static_cast<i32>(LIBMP_CLASS_COUNT)) {
        for (u32* out : outs)
            if (out != nullptr)
                *out = ~0u;
        return 0;
    }
    const SnapshotAdapter& adapter = adapters[static_cast<size_t>(index)];
    u32 values[5] = {adapter.Bus, adapter.FirstUserDev, adapter.Word416, adapter.Word420, 1};
    if (classIndex < static_cast<i32>(LIBMP_CLASS_COUNT)) {
        const u32* block = adapter.Blocks[classIndex];
        // The class block keeps its presence word first while the values array keeps it last,
        // hence the reordering.
        u32 sums[5] = {block[1], block[2], block[3], block[4], block[0]};
        std::memcpy(values, sums, sizeof values);
    }
    for (u32 i = 0; i < 4; ++i)
        if (outs[i] != nullptr)
            *outs[i] = values[i];
    if (present != nullptr)
        *present = values[4];
    return 1;
}

// Uses any one path of a volume to reach the volume, then names its path number n, counted from 0.
// For a volume with 4 paths, n may be 0 to 3; anything else gives LIBMP_NO_ENTRY. A device outside
// all volumes is an invalid parameter.
LibmpStatus LibmpPathName(const char* device, int n, char* out) {
    i32 number = -1, volume = -1, path = -1;
    if (LibmpFindPathByName(device, 1, &number, &volume, &path) == 0 || volume < 0)
        return LIBMP_INVALID_PARAMETER;
    const MpVolInfo& info = LibmpCurrentSnapshot()->Volumes[volume].Info;
    if (n < 0 || static_cast<u32>(n) >= info.pathCount)
        return LIBMP_NO_ENTRY;
    PlatfDeviceName(static_cast<i32>(info.paths[n].userDev), out);
    return LIBMP_OK;
}

int LibmpKw4Seen(void) { return LibmpSnapshotExtras().Kw4Seen ? 1 : 0; }

namespace {

#define PORT_TABLE_STEP 48u

// One row of the caller's LibmpTable, which holds its items as raw bytes. The assertions below tie
// the layout to the table's item size and to fixed offsets, so members can't be moved or resized
// freely.
struct PortStats {
    char PortText[32];
    char PortHex[12];
    u32 Live, Dead, Reserved, Outstanding, DeadCounts, Limit;
};
static_assert(sizeof(PortStats) == LIBMP_TABLE_ITEM_SIZE);
static_assert(offsetof(PortStats, PortHex) == 32);
static_assert(offsetof(PortStats, Live) == 44);
static_assert(offsetof(PortStats, Outstanding) == 56);
static_assert(offsetof(PortStats, Limit) == 64);

// The class's array-port record of the port and the array serial, or NULL.
const char* PortRecordOf(u32 c, const char* portHex, const char* serialHex) {
    const LibmpSnapshot* snapshot = LibmpCurrentSnapshot();
    u32 first = snapshot->RangeFirst[LIBMP_LIST_PORTS][c];
    for (u32 i = 0; i < snapshot->RangeCount[LIBMP_LIST_PORTS][c]; ++i) {
        const char* record = snapshot->Lists[LIBMP_LIST_PORTS].Items[first + i];
        // Both the port and the array serial must agree; a port match alone is not enough.
        if (LibmpRecordFieldEquals(record, 1, portHex) == 1 && LibmpRecordFieldEquals(record, 6, serialHex) == 1)
            return record;
    }
    return nullptr;
}

}  // namespace

// Adds one path record to the row of its array port, creating the row on first sight. Every field
// it needs from the path record is read before the table is touched, so a record that is refused
// with 0 changes no counter. A new table must start with Items NULL and with Count and Capacity 0.
int LibmpAccumulatePortStats(const char* record, LibmpTable* table) {
    i32 c = -1;
    // The record's first field is "path" plus a class suffix. Any other kind of record leaves c at
    // -1 and is refused below.
    for (u32 k = 0; k < LIBMP_CLASS_COUNT; ++k)
        if (LibmpRecordFieldEquals(record, 0, (std::string("path") + LibmpClassSuffixes[k]).c_str()) == 1)
            c = static_cast<i32>(k);
    char portHex[sizeof PortStats::PortHex], serialHex[64], outstanding[16], deadCount[16];
    if (c < 0 || table == nullptr || LibmpRecordField(record, 25, portHex, sizeof portHex) == 0 ||
        LibmpRecordField(record, 30, serialHex, sizeof serialHex) == 0)
        return 0;
    const char* port = PortRecordOf(static_cast<u32>(c), portHex, serialHex);
    if (port == nullptr || LibmpRecordField(record, 19, outstanding, sizeof outstanding) == 0 ||
        LibmpRecordField(record, 21, deadCount, sizeof deadCount) == 0)
        return 0;
    if (table->Items == nullptr || table->Count == table->Capacity) {
        u32 capacity = table->Items == nullptr ? PORT_TABLE_STEP : table->Capacity + PORT_TABLE_STEP;
        // On failure realloc leaves the old block valid, so Items is replaced only after the check
        // and the rows gathered so far survive.
        void* grown = std::realloc(table->Items, static_cast<size_t>(capacity) * LIBMP_TABLE_ITEM_SIZE);
        if (grown == nullptr)
            return 0;
        table->Items = static_cast<u8*>(grown);
        // realloc doesn't clear what it adds, and the counters are only ever incremented. Growing
        // from 48 to 96 rows therefore zeroes rows 48 to 95.
        std::memset(table->Items + static_cast<size_t>(table->Capacity) * LIBMP_TABLE_ITEM_SIZE, 0,
                    static_cast<size_t>(capacity - table->Capacity) * LIBMP_TABLE_ITEM_SIZE);
        table->Capacity = capacity;
    }
    PortStats* entries = reinterpret_cast<PortStats*>(table->Items);
    PortStats* entry = nullptr;
    for (u32 i = 0; i < table->Count && entry == nullptr; ++i)
        if (std::strcmp(entries[i].PortHex, portHex) == 0)
            entry = &entries[i];
    if (entry == nullptr) {
        entry = &entries[table->Count++];
        // The port's text and limit come from its port record once, when the row is made; later
        // paths only add to the counters.
        LibmpRecordField(port, 7, entry->PortText, sizeof entry->PortText);
        std::snprintf(entry->PortHex, sizeof entry->PortHex, "%s", portHex);
        char limit[16];
        LibmpRecordField(port, 3, limit, sizeof limit);
        entry->Limit = static_cast<u32>(std::strtoul(limit, nullptr, 10));
    }
    (LibmpRecordFieldEquals(record, 14, "1") == 1 ? entry->Live : entry->Dead)++;
    // Both are running sums over the paths. Two paths with 3 and 5 outstanding leave 8 in the row.
    entry->Outstanding += static_cast<u32>(std::strtoul(outstanding, nullptr, 10));
    entry->DeadCounts += static_cast<u32>(std::strtoul(deadCount, nullptr, 10));
    return 1;
}
