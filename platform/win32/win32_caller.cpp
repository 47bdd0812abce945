/*
 * Copies bytes to and from raw addresses of this process through the kernel, and serves such
 * copies to the other end of a channel. One request is handled per call: its header, then the data
 * if it is a write, then an answer header followed by the bytes read, if any.
 */
#include "win32/win32_caller.h"

#include <sys/uio.h>
#include <unistd.h>

namespace {

iovec RemoteRange(u64 address, u32 length) {
    return iovec{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length};
}

bool Answer(int fd, u32 status, const std::vector<u8>& bytes) {
    TorvChannelCallerAnswer answer{};
    answer.Magic = TORV_CHANNEL_CALLER_MAGIC;
    answer.Status = status;
    answer.Length = static_cast<u32>(bytes.size());
    return TorvChannelSend(fd, &answer, sizeof(answer)) && TorvChannelSend(fd, bytes.data(), bytes.size());
}

}  // namespace

bool TorvReadOwnMemory(u64 address, u32 length, std::vector<u8>* bytes) {
    bytes->resize(length);
    iovec local{bytes->data(), length};
    iovec remote = RemoteRange(address, length);
    // The kernel may copy only the part before a bad page and return a smaller count, so only the
    // full length counts as success.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool TorvWriteOwnMemory(u64 address, const u8* bytes, u32 length) {
    iovec local{const_cast<u8*>(bytes), length};
    iovec remote = RemoteRange(address, length);
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool TorvChannelServeCaller(int fd, u32 magic) {
    TorvChannelCallerRequest request{};
    request.Magic = magic;
    // The caller has already taken the magic off the channel, so receiving starts just behind it.
    // Length is checked before any buffer is sized from it.
    if (!TorvChannelReceive(fd, reinterpret_cast<u8*>(&request) + sizeof(magic), sizeof(request) - sizeof(magic)) ||
        request.Length > TORV_CHANNEL_MAX_TRANSFER)
        return false;
    std::vector<u8> bytes;
    switch (request.Op) {
    case TORV_CHANNEL_CALLER_READ:
        if (TorvReadOwnMemory(request.Address, request.Length, &bytes))
            return Answer(fd, TORV_CHANNEL_CALLER_DONE, bytes);
        return Answer(fd, TORV_CHANNEL_CALLER_FAULT, {});
    case TORV_CHANNEL_CALLER_WRITE: {
        bytes.resize(request.Length);
        // The data is taken off the channel before the address is tried, so a fault leaves no
        // unread bytes ahead of the next message.
        if (!TorvChannelReceive(fd, bytes.data(), bytes.size()))
            return false;
        bool written = TorvWriteOwnMemory(request.Address, bytes.data(), request.Length);
        return Answer(fd, written ? TORV_CHANNEL_CALLER_DONE : TORV_CHANNEL_CALLER_FAULT, {});
    }
    default:
        return false;
    }
}
