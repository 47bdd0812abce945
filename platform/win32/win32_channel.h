// The wire between the stand-in user mode and vyrehost: a Unix stream socket under the machine's
// root. One connection stands for one open device handle: it opens with an OPEN exchange that
// names the device, then carries one request and its reply at a time. The host checks the peer's
// credentials when it accepts the connection. Both ends include this header; nothing else speaks
// the wire.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "ulk_types.h"

#define TORV_CHANNEL_SOCKET_NAME "vyrehost.sock"
#define TORV_CHANNEL_MAGIC 0x48435654u  // "TVCH"

// The socket of the machine whose root is given.
static inline std::string TorvChannelSocketPath(const char* root) {
    return std::string(root) + "/" TORV_CHANNEL_SOCKET_NAME;
}

enum : u32 {
    TORV_CHANNEL_OPEN = 1,   // input: the device name after "\\.\" or "\\?\" ("Torv2", "PhysicalDrive2")
    TORV_CHANNEL_IOCTL = 2,  // Code, input, OutLength; for IOCTL_TORV_IOCMD also the side buffer
    TORV_CHANNEL_READ = 3,   // Offset, OutLength bytes
    TORV_CHANNEL_WRITE = 4,  // Offset, input bytes
};

// The side buffer of a management command could not be read in the sender's address space: the
// host answers "Copyin failed." without running the command.
#define TORV_CHANNEL_SIDE_UNREADABLE 0x1u

// Larger inputs, outputs or side buffers end the connection.
#define TORV_CHANNEL_MAX_TRANSFER (16u << 20)

// Followed by InLength bytes of input, then SideLength bytes of side buffer.
struct TorvChannelRequest {
    u32 Magic;
    u32 Op;
    u32 Code;        // IOCTL: the device I/O control code
    u32 InLength;
    u32 OutLength;   // IOCTL: the output buffer's size; READ: the bytes wanted
    u32 SideLength;  // IOCTL_TORV_IOCMD: the bytes of the header's data buffer
    u32 SideFlags;
    u32 Reserved;
    u64 Offset;      // READ, WRITE: byte position on the disk
};
static_assert(sizeof(TorvChannelRequest) == 40);
static_assert(offsetof(TorvChannelRequest, Offset) == 32);

// Followed by OutLength bytes of output, then SideLength bytes of side buffer.
struct TorvChannelReply {
    u32 Magic;
    u32 Status;     // an NTSTATUS, as the request ended in the host
    u32 OutLength;  // READ: bytes read; WRITE: bytes written (nothing follows)
    u32 SideLength;
};
static_assert(sizeof(TorvChannelReply) == 16);

// While a management command runs, the host may ask its sender for the caller's memory at an
// address the command's record carries: in place of the reply, a TorvChannelCallerRequest
// (followed for a write by Length bytes), which the sender answers with a TorvChannelCallerAnswer
// (followed for a read it could do by Length bytes); then the host goes on with the command, and
// may ask again before it replies. The sender reaches its memory only through calls that report
// a bad address. A frame that breaks these rules ends the connection on either side.
#define TORV_CHANNEL_CALLER_MAGIC 0x4D435654u  // "TVCM"

enum : u32 {
    TORV_CHANNEL_CALLER_READ = 1,   // the sender's bytes at Address to the host
    TORV_CHANNEL_CALLER_WRITE = 2,  // the host's bytes to the sender's Address
};

enum : u32 {
    TORV_CHANNEL_CALLER_DONE = 0,
    TORV_CHANNEL_CALLER_FAULT = 1,  // the address cannot be read or written in the sender
};

struct TorvChannelCallerRequest {
    u32 Magic;  // TORV_CHANNEL_CALLER_MAGIC
    u32 Op;     // TORV_CHANNEL_CALLER_*
    u32 Length; // at most TORV_CHANNEL_MAX_TRANSFER
    u32 Reserved;
    u64 Address;  // in the sender's address space
};
static_assert(sizeof(TorvChannelCallerRequest) == 24);
static_assert(offsetof(TorvChannelCallerRequest, Address) == 16);

struct TorvChannelCallerAnswer {
    u32 Magic;   // TORV_CHANNEL_CALLER_MAGIC
    u32 Status;  // TORV_CHANNEL_CALLER_DONE or _FAULT
    u32 Length;  // the bytes that follow: a done read's Length, else 0
    u32 Reserved;
};
static_assert(sizeof(TorvChannelCallerAnswer) == 16);

// The right to administer the machine: root, or a member (by primary or supplementary group) of
// the group that owns the control socket. The host admits only such peers; user mode gives such a
// process the Administrators group in its token.
static inline bool TorvChannelMayAdminister(uid_t uid, gid_t gid, const gid_t* groups, size_t count,
                                            gid_t socketGroup) {
    if (uid == 0 || gid == socketGroup)
        return true;
    for (size_t i = 0; i < count; ++i) {
        if (groups[i] == socketGroup)
            return true;
    }
    return false;
}

// Whole transfers over a stream socket; false when the peer went away or the socket failed.
static inline bool TorvChannelSend(int fd, const void* data, u64 length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<u64>(n);
    }
    return true;
}

static inline bool TorvChannelReceive(int fd, void* data, u64 length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<u64>(n);
    }
    return true;
}
