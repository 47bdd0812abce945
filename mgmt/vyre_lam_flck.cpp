// The locks of the list files: byte-range locks over the whole of a hidden lock file, shared for
// readers and exclusive for writers, waiting without limit. The lock file is created empty on
// first use and never written.
#include <cstdlib>
#include <cstring>

#include "vyre_lam.h"
#include "win32/win32_files.h"

namespace {

int Fail(LamFileLock* lock) {
    lock->Status = GetLastError();
    return 1;
}

int Lock(LamFileLock* lock, const char* lockPath, DWORD flags) {
    lock->Handle = INVALID_HANDLE_VALUE;
    lock->Status = 0;
    lock->Path = lockPath != nullptr ? strdup(lockPath) : nullptr;
    if (lock->Path == nullptr) {
        lock->Status = ERROR_NOT_ENOUGH_MEMORY;
        return 1;
    }
    lock->Handle = CreateFileA(lock->Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (lock->Handle == INVALID_HANDLE_VALUE) {
        Fail(lock);
        std::free(lock->Path);
        lock->Path = nullptr;
        return 1;
    }
    OVERLAPPED range{};
    if (!LockFileEx(lock->Handle, flags, 0, 0, 0, &range)) {
        Fail(lock);
        CloseHandle(lock->Handle);
        lock->Handle = INVALID_HANDLE_VALUE;
        std::free(lock->Path);
        lock->Path = nullptr;
        return 1;
    }
    return 0;
}

}  // namespace

int LamLockShared(LamFileLock* lock, const char* lockPath) { return Lock(lock, lockPath, 0); }

int LamLockExclusive(LamFileLock* lock, const char* lockPath) {
    return Lock(lock, lockPath, LOCKFILE_EXCLUSIVE_LOCK);
}

int LamUnlock(LamFileLock* lock, const char* lockPath) {
    if (lockPath == nullptr || lock->Handle == INVALID_HANDLE_VALUE)
        return 1;
    int result = 0;
    OVERLAPPED range{};
    if (!UnlockFileEx(lock->Handle, 0, 0, 0, &range))
        result = Fail(lock);
    if (!CloseHandle(lock->Handle))
        result = Fail(lock);
    lock->Handle = INVALID_HANDLE_VALUE;
    std::free(lock->Path);
    lock->Path = nullptr;
    return result;
}
