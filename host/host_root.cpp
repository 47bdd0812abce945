/*
 * Checks a host's root directory and then takes an exclusive lock inside it. The root is created
 * if needed and opened once; the ownership, log directory and lock steps then work from that
 * descriptor instead of looking the path up again. Each step that refuses writes its reason to the
 * caller's error string, and the claim ends there. The lock comes last, so no lock file is created
 * in a root that failed a check.
 */
#include "host_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define HOST_ROOT_MODE 0755
#define HOST_LOCK_NAME "vyrehost.lock"
#define HOST_LOG_DIR "log"

std::string Octal(mode_t mode) {
    // The mask leaves at most 07777, so four digits and the NUL fit.
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A directory others could change would let them choose what the host writes or which socket
// the user programs reach. The socket's group is the host's own group.
bool OnlyOwnerMayWrite(const std::string& what, const struct stat& info, std::string* error) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        *error = what + " belongs to uid " + std::to_string(info.st_uid) + ", not to this host's user";
        return false;
    }
    // Mode 0775 passes when the directory's group is the host's effective group and fails
    // otherwise; 0777 fails whatever the group.
    if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid())) {
        *error = what + " is writable by others (mode " + Octal(info.st_mode) + "); make it writable by its owner only";
        return false;
    }
    return true;
}

int OpenRoot(const char* root, std::string* error) {
    std::string what = std::string("the root ") + root;
    // An existing entry of any type gives EEXIST here; O_DIRECTORY in the open below then turns
    // away what is not a directory.
    if (::mkdir(root, HOST_ROOT_MODE) != 0 && errno != EEXIST) {
        *error = what + " cannot be created: " + std::strerror(errno);
        return -1;
    }
    int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = what + (errno == ENOTDIR ? std::string(" is not a directory") : ": " + std::string(std::strerror(errno)));
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !OnlyOwnerMayWrite(what, info, error)) {
        // An empty text means fstat itself failed, since a refused owner or mode has already
        // written one. This relies on the caller clearing the string first.
        if (error->empty())
            *error = what + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The owner check also accepts a root-owned directory, which an ordinary user may be unable to
    // write. AT_EACCESS tests the effective ids, the ones file access uses.
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        *error = what + " is not writable: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The log directory is made by the base when it is missing; one that is there must be sound.
bool CheckLogDirectory(int rootFd, const char* root, std::string* error) {
    std::string what = std::string("the log directory ") + root + "/" HOST_LOG_DIR;
    struct stat info;
    // The link itself is examined, not its target, so a symbolic link named "log" fails the
    // directory test below.
    if (::fstatat(rootFd, HOST_LOG_DIR, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        *error = what + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = what + " is not a directory";
        return false;
    }
    return OnlyOwnerMayWrite(what, info, error);
}

}  // namespace

int TorvHostClaimRoot(const char* root, std::string* error) {
    error->clear();
    int rootFd = OpenRoot(root, error);
    if (rootFd < 0)
        return -1;
    bool sound = CheckLogDirectory(rootFd, root, error);
    int lock = sound ? ::openat(rootFd, HOST_LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    ::close(rootFd);
    if (!sound)
        return -1;
    std::string what = std::string(root) + "/" HOST_LOCK_NAME;
    if (lock < 0) {
        *error = what + " cannot be opened: " + (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return -1;
    }
    // LOCK_NB makes a second host fail at once instead of waiting for the first to end.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? std::string("the root ") + root + " is in use by another host"
                                      : what + " cannot be locked: " + std::strerror(errno);
        ::close(lock);
        return -1;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return 0;
}
