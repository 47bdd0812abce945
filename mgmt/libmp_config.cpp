// The configuration file "torvcli.custom" written from the snapshot, and the lookups in the
// snapshot that the restore and the platform layer use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_snapshot.h"
#include "platfinc.h"
#include "win32/win32_files.h"

#define LIBMP_CONFIG_PATH "%systemroot%\\system32\\drivers\\etc\\torvcli.custom"
#define LIBMP_CONFIG_TEMP_SUFFIX ".tmp"
#define LIBMP_PATH_SIZE 256u

namespace {

// Writes every record to a new file: 0, LIBMP_OPEN_FAILED or LIBMP_WRITE_FAILED.
LibmpStatus WriteRecords(const char* path) {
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
    char temp[LIBMP_PATH_SIZE + sizeof LIBMP_CONFIG_TEMP_SUFFIX];
    std::snprintf(temp, sizeof temp, "%s%s", path, LIBMP_CONFIG_TEMP_SUFFIX);
    LibmpStatus result = WriteRecords(temp);
    if (result != LIBMP_OK) {
        DeleteFileA(temp);
        return result;
    }
    DWORD attributes = GetFileAttributesA(path);
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING)) {
        if (attributes != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesA(path, attributes);
        DeleteFileA(temp);
        return LIBMP_WRITE_FAILED;
    }
    SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY);
    // Both array-module files are rebuilt; the first failure is the answer.
    LibmpStatus lams = LibmpSaveLamList();
    LibmpStatus excluded = LibmpSaveExcluded();
    return lams != LIBMP_OK ? lams : excluded;
}

int LibmpFindPathByName(const char* device, int mustExist, i32* deviceNumber, i32* volumeIndex, i32* pathIndex) {
    if (device == nullptr || std::strcmp(device, "unknown") == 0)
        return 0;
    i32 number = -1;
    if (PlatfDeviceNumber(device, &number) == 0) {
        LibmpPrint("Path %s not found.\n", device);
        return 0;
    }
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
