// File handles: opening and creating files under the root, reading and writing them, and their
// byte-range locks. A lock is an open-file-description lock of the handle's own descriptor, so
// that two handles conflict whether they are in one process or two, as Windows' handle locks do.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win32/win32_file_handles.h"
#include "win32/win32_handles.h"

namespace {

// The same record serves as a lock request built by RangeOf and as an entry in a handle's Held
// list.
struct LockRange {
    u64 Offset;
    u64 Length;  // 0: to any end
    bool Granted;  // false while the request waits
};

// Owns the descriptor. LookupFile hands out shared pointers, so a read or a waiting lock on one
// thread keeps the descriptor open while another thread closes the handle; it closes with the last
// holder.
struct TorvFile : TorvHandleObject {
    TorvFile(int fd, DWORD access) : TorvHandleObject(TORV_HANDLE_FILE), Fd(fd), Access(access) {}
    ~TorvFile() override { ::close(Fd); }
    const int Fd;
    // The access bits as the caller asked for them. Transfer and LockFileEx test these and not the
    // descriptor's mode, because OpenFlags gives a handle opened with neither read nor write
    // access a readable descriptor.
    const DWORD Access;
    // Guards Held. LockFileEx lets go of it while the kernel call may wait.
    std::mutex Mutex;
    std::vector<LockRange> Held;  // granted, and asked for while a request waits
};

// The downcast rests on the kind passed to the lookup: TorvFile registers itself as
// TORV_HANDLE_FILE. On null the callers return FALSE and set no error themselves.
std::shared_ptr<TorvFile> LookupFile(HANDLE handle) {
    return std::static_pointer_cast<TorvFile>(TorvHandleLookup(handle, TORV_HANDLE_FILE));
}

// Probes the handle's kind and puts the last error back, so that a handle which goes on to the
// device code carries no error from this probe.
bool IsFileHandle(HANDLE handle) {
    DWORD error = GetLastError();
    bool file = TorvHandleLookup(handle, TORV_HANDLE_FILE) != nullptr;
    SetLastError(error);
    return file;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A missing file whose directory is missing too is a missing path, as Windows tells them apart.
DWORD OpenError(int error, const std::string& host) {
    if (error != ENOENT)
        return TorvFileError(error);
    // For "/r/a/b.txt" this is "/r/a": if that is a directory the file alone is missing, otherwise
    // the path is.
    std::string directory = host.substr(0, host.rfind('/'));
    struct stat info;
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

int OpenFlags(DWORD access, DWORD disposition) {
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
    case CREATE_NEW:
        return flags | O_CREAT | O_EXCL;
    case CREATE_ALWAYS:
        return flags | O_CREAT | O_TRUNC;
    case OPEN_ALWAYS:
        return flags | O_CREAT;
    case TRUNCATE_EXISTING:
        return flags | O_TRUNC;
    // OPEN_EXISTING adds no flag, so a missing file makes open fail with ENOENT.
    default:
        return flags;
    }
}

bool ValidDisposition(DWORD disposition, DWORD access) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return false;
    return disposition != TRUNCATE_EXISTING || (access & GENERIC_WRITE) != 0;
}

// Ranges are half open: 0..10 and 10..20 do not overlap, since 10 < 10 fails. The sum in end
// cannot wrap, because RangeOf has bounded both ranges below 2^63.
bool Overlaps(const LockRange& a, const LockRange& b) {
    auto end = [](const LockRange& r) { return r.Length == 0 ? ~0ull : r.Offset + r.Length; };
    return a.Offset < end(b) && b.Offset < end(a);
}

bool RangeOf(DWORD lengthLow, DWORD lengthHigh, const OVERLAPPED* overlapped, LockRange* range) {
    if (overlapped == nullptr)
        return false;
    // Widened before the shift, as DWORD has 32 bits: OffsetHigh 1 and Offset 0x10 give
    // 0x100000010.
    range->Offset = static_cast<u64>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
    range->Length = static_cast<u64>(lengthHigh) << 32 | lengthLow;
    range->Granted = false;
    // fcntl takes signed offsets: a range past 2^63 cannot be expressed.
    return range->Offset <= INT64_MAX && range->Length <= INT64_MAX - range->Offset;
}

// Returns 0 or the errno and leaves the last error to the caller. With wait it blocks until the
// range is free; without it a conflict fails at once.
int SetLock(int fd, short type, const LockRange& range, bool wait) {
    // Zeroed because the open-file-description commands require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(range.Offset);
    lock.l_len = static_cast<off_t>(range.Length);
    int result;
    do {
        result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Reads and writes at the OVERLAPPED's offset when one is given (the call still blocks), else at
// the handle's file position.
BOOL Transfer(TorvFile* file, bool write, void* buffer, DWORD length, LPDWORD done, OVERLAPPED* overlapped) {
    if (done != nullptr)
        *done = 0;
    // A zero length may come with a null buffer: the loop below then does not run and the call
    // succeeds with 0 bytes.
    if (length > 0 && buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if ((file->Access & (write ? GENERIC_WRITE : GENERIC_READ)) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    u64 offset = overlapped != nullptr ? static_cast<u64>(overlapped->OffsetHigh) << 32 | overlapped->Offset : 0;
    DWORD moved = 0;
    // The system may move fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    while (moved < length) {
        u8* at = static_cast<u8*>(buffer) + moved;
        ssize_t n;
        // pread and pwrite leave the handle's file position alone; read and write advance it.
        if (overlapped != nullptr)
            n = write ? ::pwrite(file->Fd, at, length - moved, static_cast<off_t>(offset + moved))
                      : ::pread(file->Fd, at, length - moved, static_cast<off_t>(offset + moved));
        else
            n = write ? ::write(file->Fd, at, length - moved) : ::read(file->Fd, at, length - moved);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(TorvFileError(errno));
        if (n == 0)
            break;  // end of file: a short read succeeds
        moved += static_cast<DWORD>(n);
    }
    if (done != nullptr)
        *done = moved;
    if (overlapped != nullptr) {
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<u32>(STATUS_SUCCESS));
        overlapped->InternalHigh = moved;
    }
    return TRUE;
}

}  // namespace

bool TorvIsDevicePath(const char* path) {
    if (std::strncmp(path, "\\\\.\\", 4) != 0 && std::strncmp(path, "\\\\?\\", 4) != 0)
        return false;
    // "\\?\C:\x" has ':' at index 5 and is a file; "\\.\PhysicalDrive2" has 'h' there and is a
    // device. Testing path[4] first keeps a bare "\\.\" from being read past its end.
    return !(path[4] != 0 && path[5] == ':');
}

HANDLE TorvFileCreate(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition, DWORD flagsAndAttributes) {
    std::string host;
    DWORD error = ERROR_SUCCESS;
    if (!TorvWin32HostPath(fileName, &host, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The refusals come before the open, since the open itself may create or truncate the file.
    if (!ValidDisposition(creationDisposition, desiredAccess)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat info;
    // Asked before the open, because a creating disposition would make the file exist either way.
    // The last error and the hidden mark depend on the answer.
    bool existed = ::stat(host.c_str(), &info) == 0;
    // Opening a directory for reading would succeed on Linux, so it is refused here.
    if (existed && S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // A read-only file refuses writing even to a caller the permission bits would let through.
    if (existed && (desiredAccess & GENERIC_WRITE) != 0 && TorvFileIsReadOnly(host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The mode takes effect only if the open creates the file. With 0444 the new handle can still
    // write; later opens for writing meet the read-only mark.
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    int fd = ::open(host.c_str(), OpenFlags(desiredAccess, creationDisposition), mode);
    if (fd < 0) {
        SetLastError(OpenError(errno, host));
        return INVALID_HANDLE_VALUE;
    }
    // The hidden attribute is applied to a new file and ignored for one that was already there.
    bool created = !existed && creationDisposition != OPEN_EXISTING && creationDisposition != TRUNCATE_EXISTING;
    if (created && (flagsAndAttributes & FILE_ATTRIBUTE_HIDDEN) != 0) {
        error = TorvFileSetHidden(host, true);
        if (error != ERROR_SUCCESS) {
            ::close(fd);
            ::unlink(host.c_str());
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    // The TorvFile owns fd from here: if the insert fails, its destructor closes the descriptor.
    HANDLE handle = TorvHandleInsert(std::make_shared<TorvFile>(fd, desiredAccess));
    if (handle == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Windows tells a caller that opened an existing file with a creating disposition.
    bool opening = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(existed && opening ? DWORD{ERROR_ALREADY_EXISTS} : DWORD{ERROR_SUCCESS});
    return handle;
}

int TorvFileRead(HANDLE handle, void* buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped) {
    if (!IsFileHandle(handle))
        return -1;
    // Looked up again, as the handle may have been closed since the probe. That gives FALSE and
    // not -1, so ReadFile does not go on to try it as a device.
    std::shared_ptr<TorvFile> file = LookupFile(handle);
    return file != nullptr ? Transfer(file.get(), false, buffer, bytesToRead, bytesRead, overlapped) : FALSE;
}

int TorvFileWrite(HANDLE handle, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                  OVERLAPPED* overlapped) {
    if (!IsFileHandle(handle))
        return -1;
    // The const_cast below serves the shared Transfer, which just reads from the buffer when
    // writing.
    std::shared_ptr<TorvFile> file = LookupFile(handle);
    return file != nullptr
               ? Transfer(file.get(), true, const_cast<void*>(buffer), bytesToWrite, bytesWritten, overlapped)
               : FALSE;
}

// Works in three steps: book the range in Held as waiting, ask the kernel without the mutex, then
// mark the entry granted or remove it.
BOOL LockFileEx(HANDLE handle, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                OVERLAPPED* overlapped) {
    std::shared_ptr<TorvFile> file = LookupFile(handle);
    if (file == nullptr)
        return FALSE;
    LockRange range;
    if (reserved != 0 || (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0 ||
        !RangeOf(lengthLow, lengthHigh, overlapped, &range))
        return Fail(ERROR_INVALID_PARAMETER);
    bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
    // The descriptor must be open for the kind of lock asked: writing for exclusive, reading for
    // shared.
    if ((file->Access & (exclusive ? DWORD{GENERIC_WRITE} : DWORD{GENERIC_READ})) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    {
        // One description's locks merge: a second range over the first would change it, not add.
        std::lock_guard<std::mutex> guard(file->Mutex);
        // Waiting entries count too. With 0..100 in Held, a request for 50..60 on the same handle
        // fails at once, even if the caller was willing to wait.
        for (const LockRange& held : file->Held) {
            if (Overlaps(held, range))
                return Fail(ERROR_LOCK_VIOLATION);
        }
        file->Held.push_back(range);
    }
    // Called without the mutex: this may block for long, and UnlockFileEx on the same handle must
    // still get through.
    int error = SetLock(file->Fd, exclusive ? F_WRLCK : F_RDLCK, range, (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0);
    std::lock_guard<std::mutex> guard(file->Mutex);
    // Found again by value, since Held may have changed during the wait. At most one entry can
    // match, because overlapping ranges are refused above.
    for (auto it = file->Held.begin(); it != file->Held.end(); ++it) {
        if (it->Offset != range.Offset || it->Length != range.Length || it->Granted)
            continue;
        if (error == 0)
            it->Granted = true;
        else
            file->Held.erase(it);
        break;
    }
    if (error == 0)
        return TRUE;
    // EAGAIN or EACCES means that another open file holds a conflicting lock.
    return Fail(error == EAGAIN || error == EACCES ? DWORD{ERROR_LOCK_VIOLATION} : TorvFileError(error));
}

BOOL UnlockFileEx(HANDLE handle, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, OVERLAPPED* overlapped) {
    std::shared_ptr<TorvFile> file = LookupFile(handle);
    if (file == nullptr)
        return FALSE;
    LockRange range;
    if (reserved != 0 || !RangeOf(lengthLow, lengthHigh, overlapped, &range))
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(file->Mutex);
    for (auto it = file->Held.begin(); it != file->Held.end(); ++it) {
        // The range must equal a granted one exactly: with 0..100 held, unlocking 0..50 ends in
        // ERROR_NOT_LOCKED, as does a range still waiting.
        if (it->Offset != range.Offset || it->Length != range.Length || !it->Granted)
            continue;
        // Done under the mutex and before the erase, so that no other thread can book and lock the
        // range in between and lose its lock to this call. If it fails, the entry stays.
        int error = SetLock(file->Fd, F_UNLCK, range, false);
        if (error != 0)
            return Fail(TorvFileError(error));
        file->Held.erase(it);
        return TRUE;
    }
    return Fail(ERROR_NOT_LOCKED);
}
