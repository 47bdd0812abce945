// Byte-range locks on the hidden lock files: shared for readers, exclusive for writers, waiting
// without limit, between handles of one process and between processes; and the save that the
// management library makes under them (write a temporary file, replace the list with it).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "win32_root.h"

namespace {

const DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

HANDLE OpenLock(const std::string& name) { return OpenFile(EtcPath(name), kReadWrite, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN); }

bool Lock(HANDLE file, DWORD flags) {
    OVERLAPPED whole{};
    return LockFileEx(file, flags, 0, 0, 0, &whole) != FALSE;
}

bool Unlock(HANDLE file) {
    OVERLAPPED whole{};
    return UnlockFileEx(file, 0, 0, 0, &whole) != FALSE;
}

class FileLocksTest : public Win32RootTest {};

TEST_F(FileLocksTest, SharedLocksExcludeAnExclusiveOneAndLocksEndWithTheirHandle) {
    HANDLE reader1 = OpenLock("mpaa_lck.lams");
    HANDLE reader2 = OpenLock("mpaa_lck.lams");
    HANDLE writer = OpenLock("mpaa_lck.lams");
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Lock(reader1, 0));
    EXPECT_TRUE(Lock(reader2, 0)) << "readers share";
    EXPECT_FALSE(Lock(writer, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(Unlock(reader1));
    EXPECT_FALSE(Lock(writer, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) << "one reader is left";
    CloseHandle(reader2);
    EXPECT_TRUE(Lock(writer, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) << "closing unlocked it";
    EXPECT_FALSE(Lock(reader1, LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

    EXPECT_FALSE(Lock(writer, LOCKFILE_EXCLUSIVE_LOCK)) << "the handle holds that range already";
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    OVERLAPPED other{};
    other.Offset = 10;
    EXPECT_FALSE(UnlockFileEx(writer, 0, 1, 0, &other));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(Unlock(writer));
    EXPECT_FALSE(Unlock(writer));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_FALSE(LockFileEx(writer, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(writer);
    CloseHandle(reader1);
    EXPECT_EQ(GetFileAttributesA(EtcPath("mpaa_lck.lams").c_str()), (DWORD)FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(FileLocksTest, AnExclusiveLockWaitsUntilTheReaderLetsGo) {
    HANDLE reader = OpenLock("mpaa_lck.excluded");
    HANDLE writer = OpenLock("mpaa_lck.excluded");
    ASSERT_TRUE(Lock(reader, 0));
    std::atomic<bool> granted{false};
    std::thread waiting([&] {
        EXPECT_TRUE(Lock(writer, LOCKFILE_EXCLUSIVE_LOCK));
        granted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(granted) << "the writer waits for the reader";
    EXPECT_TRUE(Unlock(reader));
    waiting.join();
    EXPECT_TRUE(granted);
    EXPECT_TRUE(Unlock(writer));
    CloseHandle(reader);
    CloseHandle(writer);
}

// Runs body in a child process that may not wait: its exit code, 99 when it had to be stopped.
int InChild(int (*body)(const std::string& lock), const std::string& lock) {
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        ::_exit(body(lock));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Without the right to open the lock file, the lock request fails at once.
int LockWithoutRights(const std::string& lock) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 3;
    HANDLE file = OpenFile(lock, kReadWrite, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
        return 1;
    if (Lock(file, LOCKFILE_EXCLUSIVE_LOCK) || GetLastError() != ERROR_INVALID_HANDLE)
        return 2;
    return 0;
}

TEST_F(FileLocksTest, ALockOnAFileTheCallerCannotOpenFailsAtOnce) {
    const std::string lock = EtcPath("mpaa_lck.lams");
    HANDLE holder = OpenLock("mpaa_lck.lams");
    ASSERT_TRUE(Lock(holder, LOCKFILE_EXCLUSIVE_LOCK));

    // A handle without read or write rights cannot lock, and does not wait for the holder.
    HANDLE bare = OpenFile(lock, 0, OPEN_EXISTING);
    ASSERT_NE(bare, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Lock(bare, LOCKFILE_EXCLUSIVE_LOCK));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Lock(bare, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(bare);
    // A path that cannot be a file: the lock's folder is a file.
    HANDLE blocked = OpenFile(EtcPath("mpaa_lck.lams\\inner"), kReadWrite, OPEN_ALWAYS);
    EXPECT_EQ(blocked, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    if (::getuid() != 0)
        GTEST_SKIP() << "the check of another user's file needs root to become that user";
    ASSERT_EQ(::chmod((root_ + "/Windows/system32/drivers/etc/mpaa_lck.lams").c_str(), 0600), 0);
    for (const char* dir : {"", "/Windows", "/Windows/system32", "/Windows/system32/drivers", "/Windows/system32/drivers/etc"})
        ::chmod((root_ + dir).c_str(), 0755);
    int outcome = InChild(LockWithoutRights, lock);
    if (outcome == 3 || outcome == 1) {
        // The user may not reach the root at all on this machine (a folder above it is closed).
        if (::access(root_.c_str(), X_OK) != 0)
            GTEST_SKIP() << "the root is out of another user's reach";
    }
    EXPECT_EQ(outcome, 0) << "1: the open did not fail as denied, 2: the lock did not fail, 99: it waited";
    CloseHandle(holder);
}

// ---- Saving under the lock, between processes -----------------------------------------------
const int kSaves = 1000;
const int kFillerLines = 64;

std::string ListText(int count, int writer) {
    std::string text = "global:version:4.5.0\ncount:" + std::to_string(count) + "\nwriter:" + std::to_string(writer) + "\n";
    for (int i = 0; i < kFillerLines; ++i)
        text += "managed:generic:VENDOR" + std::to_string(i) + ":PRODUCT" + std::to_string(count) + "\n";
    return text + "end:" + std::to_string(count) + "\n";
}

// The count of a whole list text, -1 for one that is partial or damaged.
int CountOf(const std::string& text) {
    int count = -1, writer = -1;
    if (std::sscanf(text.c_str(), "global:version:4.5.0\ncount:%d\nwriter:%d\n", &count, &writer) != 2)
        return -1;
    return text == ListText(count, writer) ? count : -1;
}

std::string ReadList(bool* present) {
    HANDLE file = OpenFile(EtcPath("mpaa.lams"), GENERIC_READ, OPEN_EXISTING);
    *present = file != INVALID_HANDLE_VALUE;
    if (!*present)
        return "";
    std::string text = ReadAll(file);
    CloseHandle(file);
    return text;
}

// One save as the library makes it: read, write the temporary file, make it read-only, delete
// the old list and rename the temporary file, all under the exclusive lock.
bool Save(int writer) {
    HANDLE lock = OpenLock("mpaa_lck.lams");
    if (lock == INVALID_HANDLE_VALUE || !Lock(lock, LOCKFILE_EXCLUSIVE_LOCK))
        return false;
    bool present = false;
    int count = CountOf(ReadList(&present));
    const std::string list = EtcPath("mpaa.lams"), temp = EtcPath("tmp_mpaa.lams");
    HANDLE file = OpenFile(temp, GENERIC_WRITE, CREATE_ALWAYS);
    bool saved = count >= 0 && file != INVALID_HANDLE_VALUE && WriteAll(file, ListText(count + 1, writer));
    CloseHandle(file);
    saved = saved && SetFileAttributesA(temp.c_str(), FILE_ATTRIBUTE_READONLY) &&
            SetFileAttributesA(list.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileA(list.c_str()) &&
            MoveFileExA(temp.c_str(), list.c_str(), 0);
    return Unlock(lock) && CloseHandle(lock) && saved;
}

int Writer(int writer) {
    for (int i = 0; i < kSaves; ++i) {
        if (!Save(writer))
            return 1;
    }
    return 0;
}

// Reads under the shared lock until the writers are done: 0 when every read found a whole list
// whose count never went back.
int Reader(const std::string& doneMarker) {
    int last = 0;
    for (;;) {
        bool done = ::access(doneMarker.c_str(), F_OK) == 0;
        HANDLE lock = OpenLock("mpaa_lck.lams");
        if (lock == INVALID_HANDLE_VALUE || !Lock(lock, 0))
            return 1;
        bool present = false;
        int count = CountOf(ReadList(&present));
        Unlock(lock);
        CloseHandle(lock);
        if (!present)
            return 2;
        if (count < last)
            return 3;
        last = count;
        if (done)
            return 0;
    }
}

TEST_F(FileLocksTest, TwoWritersAndAReaderNeverSeeAPartialOrMissingListAndLoseNoSave) {
    HANDLE first = OpenFile(EtcPath("mpaa.lams"), GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(WriteAll(first, ListText(0, 0)));
    CloseHandle(first);
    const std::string doneMarker = root_ + "/writers-done";
    std::vector<pid_t> writers;
    for (int writer = 1; writer <= 2; ++writer) {
        pid_t child = ::fork();
        if (child == 0)
            ::_exit(Writer(writer));
        writers.push_back(child);
    }
    pid_t reader = ::fork();
    if (reader == 0)
        ::_exit(Reader(doneMarker));
    for (pid_t writer : writers) {
        int status = 0;
        ::waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed a save";
    }
    std::FILE* marker = std::fopen(doneMarker.c_str(), "w");
    ASSERT_NE(marker, nullptr);
    std::fclose(marker);
    int status = 0;
    ::waitpid(reader, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no lock, 2: the list was missing, 3: a save went back";
    bool present = false;
    EXPECT_EQ(CountOf(ReadList(&present)), 2 * kSaves) << "every save counted once";
    EXPECT_EQ(GetFileAttributesA(EtcPath("mpaa.lams").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);
}

}  // namespace
