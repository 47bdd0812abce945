// The two list files, their saves through a "tmp_" file under the exclusive lock, their reads
// under the shared lock, and the registry mirror of the excluded-device list.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libvyre_lam.h"
#include "vyre_lam.h"
#include "win32/win32_files.h"
#include "win32/win_registry.h"
#include "win32/win_text.h"

namespace {

// The paths of one list file, expanded once.
struct ListPaths {
    char List[LAM_PATH_SIZE];
    char Temp[LAM_PATH_SIZE];
    char Lock[LAM_PATH_SIZE];
};

ListPaths Expand(const char* list, const char* temp, const char* lock) {
    ListPaths paths{};
    ExpandEnvironmentStringsA(list, paths.List, LAM_PATH_SIZE);
    ExpandEnvironmentStringsA(temp, paths.Temp, LAM_PATH_SIZE);
    ExpandEnvironmentStringsA(lock, paths.Lock, LAM_PATH_SIZE);
    return paths;
}

const ListPaths& ModuleList() {
    static const ListPaths paths = Expand(LAM_LIST_PATH, LAM_LIST_TEMP_PATH, LAM_LIST_LOCK_PATH);
    return paths;
}

const ListPaths& ExcludedList() {
    static const ListPaths paths = Expand(LAM_EXCLUDED_PATH, LAM_EXCLUDED_TEMP_PATH, LAM_EXCLUDED_LOCK_PATH);
    return paths;
}

// The lines after the header, CR and LF cut: false when the file cannot be opened or read.
bool ReadRecords(const char* path, std::vector<std::string>* records) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string text;
    char chunk[LAM_LINE_SIZE];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0)
        text.append(chunk, got);
    CloseHandle(file);
    if (!ok)
        return false;
    size_t at = text.find('\n');  // the header, whatever it holds
    at = at == std::string::npos ? text.size() : at + 1;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        line.resize(std::strlen(StrCutLineEnd(line.data())));
        records->push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
}

u32 ReadInto(const char* path, StrList* list) {
    std::vector<std::string> records;
    if (!ReadRecords(path, &records))
        return LAM_ERR_OPEN;
    StrListFree(list);
    if (StrListCreate(list) != 0)
        return LAM_ERR_NO_MEMORY;
    for (const std::string& record : records)
        if (StrListAppend(list, record.c_str()) != 0)
            return LAM_ERR_NO_MEMORY;
    return 0;
}

u32 ReadLocked(const ListPaths& paths, StrList* list, bool takeLock) {
    LamFileLock lock{};
    if (takeLock && LamLockShared(&lock, paths.Lock) != 0)
        return LAM_ERR_LIST;
    u32 status = ReadInto(paths.List, list);
    if (takeLock && LamUnlock(&lock, paths.Lock) != 0)
        return LAM_ERR_LIST;
    return status;
}

// The file as it is saved: the header and every live record.
std::string Content(const LamVersion& version, const StrList* list, bool skipDeleted) {
    char header[64];
    std::snprintf(header, sizeof header, "global:version:%d.%d.%d\n", version.Major, version.Minor, version.Patch);
    std::string text = header;
    for (u32 i = 0; i < list->Count; ++i) {
        if (skipDeleted && list->Items[i][0] == LAM_DELETED_MARK)
            continue;
        text += list->Items[i];
        text += '\n';
    }
    return text;
}

// Writes the temporary file and puts it in the list file's place in one rename, so a reader (or a
// crash) meets the old list or the new one, never neither. The caller holds the exclusive lock, so
// the leftover temporary file that is cleared first is nobody's save in progress.
u32 SaveUnderLock(const ListPaths& paths, const std::string& text) {
    SetFileAttributesA(paths.Temp, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(paths.Temp);
    HANDLE file = CreateFileA(paths.Temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LAM_ERR_OPEN;
    DWORD written = 0;
    bool whole = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                 written == text.size();
    if (!CloseHandle(file) || !whole)
        return LAM_ERR_WRITE;
    SetFileAttributesA(paths.Temp, FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA(paths.List, FILE_ATTRIBUTE_NORMAL);  // a read-only file cannot be replaced
    if (!MoveFileExA(paths.Temp, paths.List, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return LAM_ERR_WRITE;
    return 0;
}

u32 Save(const ListPaths& paths, const StrList* list, bool excluded) {
    LamVersion version;
    if (LamGetVersion(&version, nullptr) != 0)
        return LAM_ERR_BAD_KIND;
    LamFileLock lock{};
    if (LamLockExclusive(&lock, paths.Lock) != 0)
        return LAM_ERR_LIST;
    u32 status = SaveUnderLock(paths, Content(version, list, excluded));
    if (status == 0 && excluded)
        status = LamMirrorExcludedList(list);
    if (LamUnlock(&lock, paths.Lock) != 0)
        return LAM_ERR_LIST;
    return status;
}

bool IsActiveState(const std::string& line) {
    return line.rfind("managed", 0) == 0 || line.rfind("unmanage_incomplete", 0) == 0 ||
           line.rfind("manage_incomplete", 0) == 0;
}

}  // namespace

u32 LamReadListFile(StrList* list) { return ReadLocked(ModuleList(), list, true); }

u32 LamReadExcludedFile(StrList* list, int lockHeld) { return ReadLocked(ExcludedList(), list, lockHeld == 0); }

u32 LamWriteListFile(const StrList* list) { return Save(ModuleList(), list, false); }

u32 LamWriteExcludedFile(const StrList* list) { return Save(ExcludedList(), list, true); }

void LamReadActiveModules(StrList* names, int lockHeld) {
    StrListFree(names);
    const ListPaths& paths = ModuleList();
    LamFileLock lock{};
    if (!lockHeld && LamLockShared(&lock, paths.Lock) != 0)
        return;
    std::vector<std::string> records;
    if (ReadRecords(paths.List, &records)) {
        for (const std::string& line : records) {
            size_t colon = line.find(':');
            if (!IsActiveState(line) || colon == std::string::npos)
                continue;
            std::string name = line.substr(colon + 1, line.find(':', colon + 1) - colon - 1);
            if (!name.empty() && StrListAppend(names, name.c_str()) != 0)
                break;
        }
    }
    if (!lockHeld)
        LamUnlock(&lock, paths.Lock);
}

u32 LamMirrorExcludedList(const StrList* list) {
    // Each live record goes in front of the ones before it, so the value lists them last first.
    std::u16string value;
    for (u32 i = 0; i < list->Count; ++i) {
        const char* record = list->Items[i];
        if (record[0] == LAM_DELETED_MARK)
            continue;
        int units = MultiByteToWideChar(CP_ACP, 0, record, -1, nullptr, 0);
        if (units <= 0)
            return GetLastError();
        std::u16string wide(static_cast<size_t>(units), u'\0');
        MultiByteToWideChar(CP_ACP, 0, record, -1, wide.data(), units);
        value.insert(0, wide);
    }
    value.push_back(u'\0');
    HKEY key = nullptr;
    LSTATUS opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH, 0, KEY_ALL_ACCESS, &key);
    // The key is the installer's and is not made here (its presence changes which array modules
    // the drivers manage). Without it the drivers read no excluded devices, which is what an
    // empty list says: nothing is lost. A list with entries cannot be kept: that fails.
    if (opened == ERROR_FILE_NOT_FOUND && value.size() == 1)
        return 0;
    if (opened != ERROR_SUCCESS)
        return static_cast<u32>(opened);
    LSTATUS set = RegSetValueExW(key, LAM_EXCLUDED_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                 static_cast<DWORD>(value.size() * sizeof(char16_t)));
    RegCloseKey(key);
    return static_cast<u32>(set);
}
