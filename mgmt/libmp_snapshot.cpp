// Taking the configuration snapshot: every volume of the four extensions with its paths, the
// adapters met on the paths, and the record lists built from them.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "libmp_cmds.h"
#include "libmp_snapshot.h"
#include "libmp_snapshot_internal.h"
#include "platfinc.h"
#include "vyre_lam.h"

// Builds one process-wide snapshot by asking each extension for its settings and then its volumes,
// instance by instance, until the driver says there are no more. Volumes go into a growing array,
// and their paths and array data into the extras; text records are made from both and appended to
// six lists. Each class is finished before the next begins, so its records in a list stay together
// and can be described by a first index and a count. Every new snapshot empties the old one, so
// pointers into the lists or volumes do not outlive a retake. The state is static and has no
// locking here.
const char* const LibmpClassExtensions[LIBMP_CLASS_COUNT] = {"Mp", "Mpm", "Mpaa", "Mpap"};
const char* const LibmpClassSuffixes[LIBMP_CLASS_COUNT] = {"", "_m", "_aa", "_ap"};

namespace {

#define VOLUME_CAPACITY_STEP 32u
#define NO_SUCH_EXTENSION 0x8100u
#define VOLUME_REMOVED 0x8190u

LibmpSnapshot gSnapshot;
SnapshotExtras gExtras;

// Makes room for one more entry, growing by 32 (0, 32, 64 and so on). A failed realloc leaves the
// old block and capacity in place. A successful one may move the entries, so references taken
// earlier must not be used afterwards.
bool GrowVolumes() {
    if (gSnapshot.VolumeCount < gSnapshot.VolumeCapacity)
        return true;
    u32 capacity = gSnapshot.VolumeCapacity + VOLUME_CAPACITY_STEP;
    void* grown = std::realloc(gSnapshot.Volumes, static_cast<size_t>(capacity) * sizeof(LibmpVolumeEntry));
    if (grown == nullptr)
        return false;
    gSnapshot.Volumes = static_cast<LibmpVolumeEntry*>(grown);
    gSnapshot.VolumeCapacity = capacity;
    return true;
}

// Empties the snapshot but keeps the volume block and its capacity for the next one;
// LibmpFreeSnapshot releases the block as well.
void Reset() {
    gSnapshot.VolumeCount = 0;
    for (u32 c = 0; c < LIBMP_CLASS_COUNT; ++c)
        gSnapshot.First[c] = gSnapshot.Last[c] = -1;
    std::memset(gSnapshot.RangeCount, 0, sizeof gSnapshot.RangeCount);
    std::memset(gSnapshot.RangeFirst, 0, sizeof gSnapshot.RangeFirst);
    LibmpFreeLists(gSnapshot.Lists, LIBMP_RECORD_LISTS);
    gExtras.Adapters.clear();
    gExtras.ArrayRecords.clear();
    gExtras.Kw4Seen = false;
}

// The adapter of a bus, made from this path when the bus is new.
SnapshotAdapter& AdapterOf(const MpPathInfo& path) {
    // Buses are compared by their low 16 bits, and the first path met on a bus supplies the
    // adapter's device and words. The returned reference lasts only until another adapter is
    // added.
    u16 bus = static_cast<u16>(path.bus);
    for (SnapshotAdapter& adapter : gExtras.Adapters)
        if (adapter.Bus == bus)
            return adapter;
    SnapshotAdapter adapter{};
    adapter.Bus = bus;
    adapter.FirstUserDev = path.userDev;
    adapter.Word416 = path.zero408[2];
    adapter.Word420 = path.zero408[3];
    gExtras.Adapters.push_back(adapter);
    return gExtras.Adapters.back();
}

// The extension settings of a class: one record, or one per module line of the class's kind.
bool ReadSettings(u32 c) {
    auto settings = [c](const char* module) {
        MpExtMode mode{};
        std::snprintf(mode.lamName, sizeof mode.lamName, "%s", module);
        u32 status = 0;
        if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode, &status) == 0)
            return false;
        // An absent extension is not an error: it simply adds no settings record, and ReadVolumes
        // then reports the absence.
        if (status == NO_SUCH_EXTENSION)
            return true;
        if (status != 0)
            return false;
        return SnapshotAppend(LIBMP_LIST_SETTINGS, c, SettingRecord(c, mode.noDeadPathTests, module).c_str());
    };
    if (c < 2)
        return settings("");
    // Classes 2 and 3 depend on the module list that LibmpPrepareSnapshot reads; with an empty
    // list they get no settings records and still succeed.
    const StrList* list = LibmpLamList();
    for (u32 i = 0; i < list->Count; ++i) {
        char module[LAM_MODULE_NAME_SIZE];
        LibmpRecordField(list->Items[i], 1, module, sizeof module);
        if (LamClassKindOf(module) == static_cast<i32>(c) && !settings(module))
            return false;
    }
    return true;
}

// The array record of a midrange or active-passive volume (commands 259 and 263).
bool ReadArrayRecord(u32 c, const MpVolInfo& info) {
    if (c != 1 && c != 3)
        return true;
    // The device id at the front of the buffer names the volume asked about. What is kept starts
    // at byte 88: 1240 bytes for class 1 and 88 for class 3. The record is tied to the newest
    // volume, so this must run right after that volume is added.
    u32 length = c == 1 ? 1328u : 176u;
    u32 command = c == 1 ? 259u : 263u;
    std::vector<u8> buffer(length, 0);
    std::memcpy(buffer.data(), &info.deviceId, sizeof info.deviceId);
    u32 status = 0;
    if (LibmpIocmd(LibmpClassExtensions[c], command, buffer.data(), length, &status) == 0 || status != 0)
        return false;
    gExtras.ArrayRecords.push_back({gSnapshot.VolumeCount - 1,
                                    std::vector<u8>(buffer.begin() + 88, buffer.begin() + (c == 1 ? 1328 : 176))});
    return true;
}

// The volumes of a class: 1 read, 0 failed, -1 the extension is absent.
int ReadVolumes(u32 c) {
    auto query = std::make_unique<MpVolInfoFromInstance>();
    // Instance numbers and array positions drift apart, since removed volumes and those without
    // paths are skipped: if instance 1 of 0 to 2 is removed, instance 2 becomes the second entry.
    for (u64 instance = 0;; ++instance) {
        std::memset(query.get(), 0, sizeof *query);
        query->instance = instance;
        u32 status = 0;
        if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, query.get(), sizeof *query,
                       &status) == 0)
            return 0;
        if (status == NO_SUCH_EXTENSION) {
            gSnapshot.First[c] = gSnapshot.Last[c] = -1;
            return -1;
        }
        // This status is the normal end of the loop; a class with no volumes at all also ends here
        // and counts as read.
        if (status == MP_IOCMD_INSTANCE_TOO_BIG)
            return 1;
        if (status == VOLUME_REMOVED)
            continue;
        if (status != 0)
            return 0;
        const MpVolInfo& info = query->info;
        if (info.pathCount == 0)
            continue;
        if (!GrowVolumes())
            return 0;
        LibmpVolumeEntry& entry = gSnapshot.Volumes[gSnapshot.VolumeCount++];
        entry.ClassIndex = c;
        entry.Info = info;
        // The count is capped before the loop below and any later reader uses it to index the
        // paths.
        if (entry.Info.pathCount > MP_IOCMD_MAX_PATHS)
            entry.Info.pathCount = MP_IOCMD_MAX_PATHS;
        i32 index = static_cast<i32>(gSnapshot.VolumeCount - 1);
        if (gSnapshot.First[c] < 0)
            gSnapshot.First[c] = index;
        gSnapshot.Last[c] = index;
        for (u32 p = 0; p < entry.Info.pathCount; ++p)
            AdapterOf(entry.Info.paths[p]);
        if (!ReadArrayRecord(c, entry.Info))
            return 0;
    }
}

// Sorts only the class's own slice of the list, so the stored first index and count stay valid.
void SortRange(u32 list, u32 c, void (*sort)(char**, int)) {
    u32 count = gSnapshot.RangeCount[list][c];
    if (count > 0)
        sort(gSnapshot.Lists[list].Items + gSnapshot.RangeFirst[list][c], static_cast<int>(count));
}

}  // namespace

SnapshotExtras& LibmpSnapshotExtras(void) { return gExtras; }

bool SnapshotAppend(u32 list, u32 c, const char* record) {
    StrList& target = gSnapshot.Lists[list];
    // Passing LIBMP_CLASS_COUNT as the class adds a record that belongs to no range. Otherwise the
    // class's first record fixes where its range starts: with five records already in the list, it
    // is 5. The count grows only after the append has succeeded.
    if (c < LIBMP_CLASS_COUNT && gSnapshot.RangeCount[list][c] == 0)
        gSnapshot.RangeFirst[list][c] = target.Count;
    if (StrListAppend(&target, record) != 0)
        return false;
    if (c < LIBMP_CLASS_COUNT)
        gSnapshot.RangeCount[list][c]++;
    return true;
}

const LibmpSnapshot* LibmpCurrentSnapshot(void) { return &gSnapshot; }

void LibmpFreeSnapshot(void) {
    Reset();
    std::free(gSnapshot.Volumes);
    gSnapshot.Volumes = nullptr;
    gSnapshot.VolumeCapacity = 0;
    gExtras.Adapters.shrink_to_fit();
    gSnapshot.Taken = false;
}

i32 LibmpClassOfExtension(const char* extension, u32 length) {
    // Lengths are compared as well because "Mp" is a prefix of the other names. The text need not
    // be terminated, and "Mpa" gives -1.
    for (u32 c = 0; extension != nullptr && c < LIBMP_CLASS_COUNT; ++c)
        if (std::strlen(LibmpClassExtensions[c]) == length && std::strncmp(extension, LibmpClassExtensions[c], length) == 0)
            return static_cast<i32>(c);
    return -1;
}

// Returns 1 when at least one extension answered and nothing failed. On 0 the snapshot may be
// partly filled, since the old contents are dropped before reading starts.
int LibmpTakeSnapshot(int sort) {
    if (gSnapshot.Volumes == nullptr && !GrowVolumes())
        return 0;
    Reset();
    if (!SnapshotAppend(LIBMP_LIST_VERSION, LIBMP_CLASS_COUNT, VersionRecord().c_str()))
        return 0;
    bool anyAnswered = false;
    for (u32 c = 0; c < LIBMP_CLASS_COUNT; ++c) {
        if (!ReadSettings(c))
            return 0;
        u32 firstVolume = gSnapshot.VolumeCount;
        int read = ReadVolumes(c);
        if (read == 0)
            return 0;
        if (read < 0)
            continue;
        anyAnswered = true;
        for (u32 v = firstVolume; v < gSnapshot.VolumeCount; ++v)
            if (!AppendVolumeRecords(v))
                return 0;
        AppendArrayPorts(c);
    }
    if (!anyAnswered)
        return 0;
    // Adapters are written after the class loop because each class can still bring in new buses.
    for (const SnapshotAdapter& adapter : gExtras.Adapters)
        if (!SnapshotAppend(LIBMP_LIST_ADAPTERS, LIBMP_CLASS_COUNT, AdapterRecord(adapter).c_str()))
            return 0;
    // Sorting moves record texts only. The volume array keeps its reading order, so a record's
    // position in its list need not match its volume's index.
    if (sort != 0) {
        for (u32 c = 0; c < LIBMP_CLASS_COUNT; ++c) {
            SortRange(LIBMP_LIST_PATHS, c, LibmpSortRecordsByName);
            SortRange(LIBMP_LIST_VOLUMES, c, LibmpSortRecords);
        }
        StrList& adapters = gSnapshot.Lists[LIBMP_LIST_ADAPTERS];
        LibmpSortRecordsByName(adapters.Items, static_cast<int>(adapters.Count));
    }
    return 1;
}

int LibmpPrepareSnapshot(u32 option) {
    if (PlatfFreeDeviceNames() != 1)
        return 0;
    gSnapshot.Taken = true;
    u32 status = 0;
    if (LibmpLamContext()->Head == nullptr)
        LamOpen(LibmpLamContext(), 0, &status);
    // The module list has to be read before the snapshot, which walks it for the settings of
    // classes 2 and 3. An exclusion file that can't be opened is accepted; other read errors stop
    // here.
    LibmpReadLamList(LibmpLamList());
    u32 read = LamReadExcludedFile(LibmpExcludedList(), static_cast<int>(option));
    if (read != 0 && read != LAM_ERR_OPEN)
        return 0;
    return LibmpTakeSnapshot(1);
}

// Takes a fresh snapshot on each call, then gives the caller copies of the first count lists,
// which the caller must free. The targets are overwritten without being freed, so they should hold
// nothing on entry.
int LibmpCopyRecordLists(StrList* lists, int count, int sort) {
    if (lists == nullptr || count < 0 || count > static_cast<int>(LIBMP_RECORD_LISTS))
        return 0;
    if (gSnapshot.Taken && LibmpTakeSnapshot(sort) == 0)
        return 0;
    if (!gSnapshot.Taken) {
        gSnapshot.Taken = true;
        if (LibmpTakeSnapshot(sort) == 0)
            return 0;
    }
    for (int l = 0; l < count; ++l) {
        lists[l] = StrList{};
        for (u32 i = 0; i < gSnapshot.Lists[l].Count; ++i)
            if (StrListAppend(&lists[l], gSnapshot.Lists[l].Items[i]) != 0) {
                // Frees the lists copied so far, including the partial one, so a failed copy
                // leaves the caller nothing to release.
                LibmpFreeLists(lists, static_cast<u32>(l + 1));
                return 0;
            }
    }
    return 1;
}
