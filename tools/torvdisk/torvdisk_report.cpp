/*
 * Turns the error of a failed call into one message that names the likely cause, and ends the
 * program when the host stays silent too long. Where one error has several causes, it probes the
 * host's control device and looks at what the caller was doing to choose between them. The
 * deadline works through SIGALRM: its message is built beforehand in static storage, so the
 * handler has only to write it and exit.
 */
#include "torvdisk_report.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "win32/win32_channel.h"
#include "win32/win32_io.h"

namespace {

char g_deadlineMessage[512];
size_t g_deadlineLength = 0;

// Runs as a signal handler, possibly in the middle of any other call, so it uses only write and
// _exit, which are allowed there. Streams are not flushed, and the exit code is 1 as for other
// failures.
void DeadlinePassed(int) {
    ssize_t ignored = ::write(STDERR_FILENO, g_deadlineMessage, g_deadlineLength);
    (void)ignored;
    ::_exit(1);
}

// The host answers an open of its control device whenever it runs.
bool HostAnswers(void) {
    HANDLE control = CreateFileA("\\\\.\\Torv2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (control == INVALID_HANDLE_VALUE)
        return GetLastError() != ERROR_FILE_NOT_FOUND;
    CloseHandle(control);
    return true;
}

std::string Cause(const TorvdiskDoing& doing, DWORD error, const std::string& root) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        // A missing host and a missing disk or link give the same error, so the host is probed
        // first. Only when it answers is the name the user gave to blame.
        if (!HostAnswers())
            return "no host at root " + root + " (vyrehost is not running there)";
        if (!doing.LinkName.empty())
            return "the network has no host bus, array port or path named \"" + doing.LinkName + "\"";
        return "no disk " + doing.Disk + " on the host at root " + root + " (torvdisk list shows the disks)";
    case ERROR_ACCESS_DENIED:
        return "access denied: only root and members of the group that owns " + TorvChannelSocketPath(root.c_str()) +
               " may use the host";
    case ERROR_WRITE_PROTECT:
        return "disk " + doing.Disk + " is protected: a NAS disk under protection refuses reads and writes (torvguard -u lifts it)";
    case ERROR_SECTOR_NOT_FOUND:
        return "block " + doing.Block + " is past the end of disk " + doing.Disk + " (torvdisk geometry shows its size)";
    case ERROR_NOT_READY:
        return "disk " + doing.Disk + " is not ready";
    case ERROR_DEVICE_NOT_CONNECTED:
        return "the host at root " + root + " closed the connection";
    case ERROR_INVALID_FUNCTION:
        return "the host does not serve this request";
    default: {
        char text[64];
        // Errors without a text of their own are shown in both bases, for example "error 87
        // (0x57)".
        std::snprintf(text, sizeof text, "error %u (0x%x)", static_cast<unsigned>(error), static_cast<unsigned>(error));
        return text;
    }
    }
}

}  // namespace

std::string TorvdiskRoot(void) {
    const char* root = std::getenv("TORV_ROOT");
    if (root == nullptr || *root == 0) {
        std::fprintf(stderr, "torvdisk: TORV_ROOT is not set: it names the root directory of the host to use\n");
        return "";
    }
    return root;
}

int TorvdiskFailed(const TorvdiskDoing& doing, DWORD error) {
    // Read again here because callers pass only what they were doing; an unset variable becomes ""
    // since a string cannot be made from a null pointer.
    const char* root = std::getenv("TORV_ROOT");
    std::fprintf(stderr, "torvdisk: %s failed: %s\n", doing.What.c_str(),
                 Cause(doing, error, root != nullptr ? root : "").c_str());
    return 1;
}

void TorvdiskStartDeadline(const std::string& root, unsigned seconds) {
    int length = std::snprintf(g_deadlineMessage, sizeof g_deadlineMessage,
                               "torvdisk: the host at root %s did not answer within %u seconds (is vyrehost stopped?)\n",
                               root.c_str(), seconds);
    // snprintf returns the length the whole message would have had, even when it was cut. A result
    // of 600 is therefore lowered to 511, the most the buffer holds before its NUL, and an error
    // gives 0.
    g_deadlineLength = length < 0 ? 0 : static_cast<size_t>(length) < sizeof g_deadlineMessage ? static_cast<size_t>(length) : sizeof g_deadlineMessage - 1;
    // The message and its length must be complete before the handler is installed and the alarm
    // set, because the handler reads both.
    std::signal(SIGALRM, DeadlinePassed);
    ::alarm(seconds);
}
