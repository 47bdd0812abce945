// The configuration snapshot: what the four multipath extensions hold (volumes with their paths,
// the adapters behind the paths, the array ports, the extension settings) as ':'-separated text
// records, the configuration file "torvcli.custom" they are saved in, and its restore.
#pragma once

#include <cstdio>

#include "libmp.h"
#include "mp_iocmd.h"

#define LIBMP_CLASS_COUNT 4u
#define LIBMP_RECORD_LISTS 6u
enum : u32 {
    LIBMP_LIST_VERSION = 0,
    LIBMP_LIST_PATHS = 1,
    LIBMP_LIST_VOLUMES = 2,
    LIBMP_LIST_ADAPTERS = 3,
    LIBMP_LIST_PORTS = 4,
    LIBMP_LIST_SETTINGS = 5,
};
// The extensions by class index, and their record keyword suffixes.
extern const char* const LibmpClassExtensions[LIBMP_CLASS_COUNT];
extern const char* const LibmpClassSuffixes[LIBMP_CLASS_COUNT];
// The class index of an extension name compared whole, or -1.
i32 LibmpClassOfExtension(const char* extension, u32 length);

struct LibmpVolumeEntry {
    u32 ClassIndex;
    MpVolInfo Info;
};

// The snapshot's volumes and the record lists built from them.
struct LibmpSnapshot {
    LibmpVolumeEntry* Volumes;
    u32 VolumeCount, VolumeCapacity;
    i32 First[LIBMP_CLASS_COUNT], Last[LIBMP_CLASS_COUNT];  // volume entries; -1 none
    StrList Lists[LIBMP_RECORD_LISTS];
    // Lists 1, 2 and 4: each class's count and first record.
    u32 RangeCount[LIBMP_RECORD_LISTS][LIBMP_CLASS_COUNT];
    u32 RangeFirst[LIBMP_RECORD_LISTS][LIBMP_CLASS_COUNT];
    bool Taken;
};
const LibmpSnapshot* LibmpCurrentSnapshot(void);
void LibmpFreeSnapshot(void);

int LibmpTakeSnapshot(int sort);
int LibmpPrepareSnapshot(u32 option);
int LibmpCopyRecordLists(StrList* lists, int count, int sort);
LibmpStatus LibmpWriteConfig(const char* path);
// The platform layer's "torvcli.custom", expanded; out holds 256 characters.
void LibmpConfigPath(char* out);
// A configuration file opened for reading by its Windows path, or NULL.
FILE* LibmpOpenConfigFile(const char* path);

int LibmpFindPathByName(const char* device, int mustExist, i32* deviceNumber, i32* volumeIndex, i32* pathIndex);
int LibmpFindVolumeById(const u8* id40, i32 classIndex, i32* index);
int LibmpFindVolumeRecord(i32 classIndex, const char* idText, const char** record);
// For class 4 the adapter's bus, first user device and its two path words; for a class its four
// sums and its present flag. 0 (outputs ~0) for an index out of range.
int LibmpGetAdapter(i32 index, i32 classIndex, u32* out1, u32* out2, u32* out3, u32* out4, u32* present);
// The device name of path n of the path's volume: 0, LIBMP_INVALID_PARAMETER, LIBMP_NO_ENTRY.
LibmpStatus LibmpPathName(const char* device, int n, char* out);
int LibmpKw4Seen(void);
int LibmpIsKw4Array(const u8* inquiry, int otherwise);
// Adds a saved path record to its port's entry of the table (68-byte entries): 1, or 0 when the
// record is not a path record, has no array-port record or lacks its counters.
int LibmpAccumulatePortStats(const char* record, LibmpTable* table);
// The volume id text of a device id (hex of the bytes its kind names); out holds 81 characters.
void LibmpVolumeIdText(const UlkDeviceId* id, char* out);

// The 6-bit INQUIRY text of a record's field decoded into 256 bytes: 1, or 0 when it is missing,
// too long or does not decode.
int LibmpDecodeInquiryField(const char* record, u32 field, u8* inquiry);

// ---- The inventory and the platform layer's new devices --------------------------------------
// The devices of the inventory that name one volume (356 bytes where pointers take 4).
struct LibmpDeviceGroup {
    i32 Count;
    char** Names;         // Count copies of the devices' names
    char** AddressNames;  // their SCSI address texts (NULL where none could be read)
    u8 IdRecord[LAM_ID_RECORD_SIZE];
    char IdText[LAM_ID_TEXT_SIZE];
    char ClassName[64];
    char Description[80];
};
// One group per run of inventory entries with the same id text: 0, LIBMP_NO_MEMORY or a module's
// failure; the inventory is freed on every path.
LibmpStatus LibmpDeviceGroups(LibmpDeviceGroup** groups, u32* count);
void FreeDeviceGroups(LibmpDeviceGroup* groups, u32 count);
LibmpStatus ListUnmanagedDevices(LibmpDeviceEntry** entries, u32* count);
void FreeDeviceEntries(LibmpDeviceEntry* entries, u32 count);
LibmpStatus PlatfListNewDevices(char*** devices, u32* count);
int PlatfFreeDeviceNames(void);
