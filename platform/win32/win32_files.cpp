// Windows paths under the machine's root, environment strings, and the path calls: attributes,
// replacing and deleting.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "win32/win32_file_handles.h"

namespace {

// Where a file's hidden attribute is kept: Linux has no such attribute of its own.
#define TORV_HIDDEN_XATTR "user.torv.hidden"
#define TORV_SYSTEM_ROOT "C:\\Windows"
#define TORV_MAX_PATH_CHARS 4096u

// Compares byte by byte through tolower. The length check comes first and keeps both indexes in
// range. tolower takes unsigned char values or EOF, so a negative char has to be cast before the
// call.
bool SameWithoutCase(const std::string& a, const char* b) {
    size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The entry of the directory that the name matches: itself when it exists as written, else the
// first entry equal without case, else the name as written (a file yet to be created).
std::string MatchEntry(const std::string& directory, const std::string& name) {
    struct stat info;
    // An exact name wins, so where "Log" and "log" both exist each is reached by its own spelling,
    // and the directory is scanned only when this fails. lstat also finds a link whose target is
    // gone.
    if (::lstat((directory + "/" + name).c_str(), &info) == 0)
        return name;
    // A directory that cannot be opened, for example one yet to be created itself, gives the name
    // back unchanged.
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return name;
    std::string found = name;
    while (dirent* entry = ::readdir(dir)) {
        if (SameWithoutCase(name, entry->d_name)) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The variable's value for ExpandEnvironmentStringsA; false when it is not set.
bool Variable(const std::string& name, std::string* value) {
    // These two names are answered before the environment is searched, so host variables of the
    // same name do not change them.
    if (SameWithoutCase(name, "SystemRoot") || SameWithoutCase(name, "windir")) {
        *value = TORV_SYSTEM_ROOT;
        return true;
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // An entry is split at its first '=', so the value may contain more of them. "A=" counts
        // as set, with an empty value.
        if (equals != nullptr && SameWithoutCase(std::string(static_cast<const char*>(*entry), equals), name.c_str())) {
            *value = equals + 1;
            return true;
        }
    }
    return false;
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

bool HostPathOrFail(LPCSTR path, std::string* host) {
    DWORD error = ERROR_SUCCESS;
    // Fail runs only when the translation failed, so a success leaves the thread's last error as
    // it was.
    return TorvWin32HostPath(path, host, &error) || Fail(error);
}

}  // namespace

// Writes hostPath only on success. The error starts as ERROR_PATH_NOT_FOUND, which is why most
// refusals below can simply return false.
bool TorvWin32HostPath(const char* windowsPath, std::string* hostPath, DWORD* error) {
    *error = ERROR_PATH_NOT_FOUND;
    if (windowsPath == nullptr)
        return false;
    const char* path = windowsPath;
    if (std::strncmp(path, "\\\\?\\", 4) == 0)
        path += 4;
    if (std::strlen(path) >= TORV_MAX_PATH_CHARS) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    // The tests stop at the first mismatch, so a short string is never read past its NUL: "C:" is
    // refused at path[2].
    if (std::tolower(static_cast<unsigned char>(path[0])) != 'c' || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
        return false;
    const char* root = std::getenv("TORV_ROOT");
    if (root == nullptr || *root == 0)
        return false;
    std::string host = root;
    std::string name;
    // The NUL ends a component just as a separator does, so the last name is handled before the
    // loop breaks. Empty components are dropped: with the root /r, "C:\a\\b" becomes /r/a/b and
    // "C:\" becomes /r.
    for (const char* p = path + 3;; ++p) {
        if (*p != 0 && *p != '\\' && *p != '/') {
            name += *p;
            continue;
        }
        // On the host ".." would step up and could leave the root. The test sees the finished
        // component, so a name such as "..x" passes.
        if (name == "." || name == "..")
            return false;
        // MatchEntry searches the host path built so far, so each name is matched inside the
        // directory already matched for its parent.
        if (!name.empty())
            host += "/" + MatchEntry(host, name);
        name.clear();
        if (*p == 0)
            break;
    }
    *hostPath = host;
    *error = ERROR_SUCCESS;
    return true;
}

DWORD TorvFileError(int error) {
    switch (error) {
    // ENOENT also arises when a parent directory is missing, so that case is reported as a missing
    // file too.
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case ENOLCK:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool TorvFileIsReadOnly(const std::string& hostPath) {
    struct stat info;
    // Read-only means that no class has a write bit: 0444 is, 0644 is not. A directory or a path
    // that cannot be examined answers false.
    return ::stat(hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0;
}

DWORD TorvFileSetHidden(const std::string& hostPath, bool hidden) {
    int result = hidden ? ::setxattr(hostPath.c_str(), TORV_HIDDEN_XATTR, "1", 1, 0)
                        : ::removexattr(hostPath.c_str(), TORV_HIDDEN_XATTR);
    // Removing a mark that was never set gives ENODATA, and the file is then already as asked, so
    // it counts as success.
    if (result != 0 && !(!hidden && errno == ENODATA))
        return TorvFileError(errno);
    return ERROR_SUCCESS;
}

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string result;
    for (const char* p = source; *p != 0;) {
        // Only a '%' can open a name, and it pairs with the next '%'. Without one, strchr gives
        // null and the character is copied.
        const char* close = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
        std::string value;
        // When the name is unknown or empty, only the opening '%' is copied, so the closing one
        // can open the next name: "%x%windir%" becomes "%xC:\Windows".
        if (close != nullptr && close > p + 1 && Variable(std::string(p + 1, close), &value)) {
            result += value;
            p = close + 1;
        } else {
            result += *p++;
        }
    }
    // The count includes the NUL: "%windir%" gives 10 characters and needs 11, so a size of 10
    // writes nothing and still answers 11.
    DWORD needed = static_cast<DWORD>(result.size() + 1);
    if (destination != nullptr && needed <= size)
        std::memcpy(destination, result.c_str(), needed);
    return needed;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    std::string host;
    if (!HostPathOrFail(fileName, &host))
        return INVALID_FILE_ATTRIBUTES;
    struct stat info;
    if (::stat(host.c_str(), &info) != 0) {
        SetLastError(TorvFileError(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    // A directory answers this bit alone; its write permissions and hidden mark are not looked at.
    if (S_ISDIR(info.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = 0;
    if ((info.st_mode & 0222) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    char mark;
    // The presence of the mark is what counts, not its value; one byte is room enough for what
    // TorvFileSetHidden stores.
    if (::getxattr(host.c_str(), TORV_HIDDEN_XATTR, &mark, sizeof mark) >= 0)
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes) {
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    // An unsupported bit is refused before the path is even translated, so such a call changes
    // nothing.
    if ((attributes & ~(kept | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE)) != 0)
        return Fail(ERROR_NOT_SUPPORTED);
    std::string host;
    if (!HostPathOrFail(fileName, &host))
        return FALSE;
    struct stat info;
    if (::stat(host.c_str(), &info) != 0)
        return Fail(TorvFileError(errno));
    if (!S_ISREG(info.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    // Read-only takes every write permission away; writable gives it back where reading is allowed.
    mode_t mode = info.st_mode & 07777;
    // Shifting the read bits right by one turns them into the write bits of the same classes: 0444
    // gives 0222, so the mode becomes 0666. 0200 gives the owner write permission even without
    // read. Read-only turns 0644 into 0444.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (mode & ~0222) : (mode | ((mode & 0444) >> 1) | 0200);
    if (::chmod(host.c_str(), mode) != 0)
        return Fail(TorvFileError(errno));
    DWORD hidden = TorvFileSetHidden(host, (attributes & FILE_ATTRIBUTE_HIDDEN) != 0);
    return hidden == ERROR_SUCCESS ? TRUE : Fail(hidden);
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if ((flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string from, to;
    if (!HostPathOrFail(existingFileName, &from) || !HostPathOrFail(newFileName, &to))
        return FALSE;
    struct stat info;
    // The source is examined first, so a missing source is reported whatever the state of the
    // target. lstat looks at a link itself, which is also what rename moves.
    if (::lstat(from.c_str(), &info) != 0)
        return Fail(TorvFileError(errno));
    if (::lstat(to.c_str(), &info) == 0) {
        if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
            return Fail(ERROR_ALREADY_EXISTS);
        // rename asks for permission on the directories, not on the target file, so a read-only
        // target has to be refused here.
        if (S_ISDIR(info.st_mode) || TorvFileIsReadOnly(to))
            return Fail(ERROR_ACCESS_DENIED);
    }
    // rename replaces the target in one step; with no target it fails only on a race, as
    // MoveFileEx without the flag would then.
    int result = (flags & MOVEFILE_REPLACE_EXISTING) != 0
                     ? std::rename(from.c_str(), to.c_str())
                     : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // TorvFileError turns EEXIST into ERROR_FILE_EXISTS, but this call reports an existing target
    // as ERROR_ALREADY_EXISTS, as the check above does.
    if (result != 0)
        return Fail(errno == EEXIST ? DWORD{ERROR_ALREADY_EXISTS} : TorvFileError(errno));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    std::string host;
    if (!HostPathOrFail(fileName, &host))
        return FALSE;
    struct stat info;
    if (::lstat(host.c_str(), &info) != 0)
        return Fail(TorvFileError(errno));
    // unlink depends on the directory's permissions, so without this check a file with no write
    // bits could still be deleted.
    if (S_ISDIR(info.st_mode) || TorvFileIsReadOnly(host))
        return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(host.c_str()) != 0)
        return Fail(TorvFileError(errno));
    return TRUE;
}
