/*
 * Turns each copy into one exchange on fd_: a request header, a write's data, an answer header,
 * then a successful read's data. Read and Write reach Ask through the context pointer, and once
 * broken_ is set Ask fails without touching the stream.
 */
#include "control_caller.h"

#include "torv_iocmd.h"
#include "win32/win32_channel.h"

static_assert(VYRE_CALLER_COPY_MAX <= TORV_CHANNEL_MAX_TRANSFER, "one copy is one exchange");

ControlCaller::ControlCaller(int fd) : fd_(fd), memory_{Read, Write, this} {
    // Nested callers must end in reverse order, since the destructor reinstalls outer_.
    outer_ = TorvCallerMemoryInstall(&memory_);
}

ControlCaller::~ControlCaller() { TorvCallerMemoryInstall(outer_); }

int ControlCaller::Read(void* context, u64 address, void* to, u32 length) {
    return static_cast<ControlCaller*>(context)->Ask(TORV_CHANNEL_CALLER_READ, address, length, nullptr, to);
}

int ControlCaller::Write(void* context, u64 address, const void* from, u32 length) {
    return static_cast<ControlCaller*>(context)->Ask(TORV_CHANNEL_CALLER_WRITE, address, length, from, nullptr);
}

// 0 copied; -1 the sender could not reach the address, or the connection broke.
int ControlCaller::Ask(u32 op, u64 address, u32 length, const void* from, void* to) {
    // An oversized length fails before anything is sent, so the stream stays in step.
    if (broken_ || length > TORV_CHANNEL_MAX_TRANSFER)
        return -1;
    TorvChannelCallerRequest request{};
    request.Magic = TORV_CHANNEL_CALLER_MAGIC;
    request.Op = op;
    request.Length = length;
    request.Address = address;
    TorvChannelCallerAnswer answer{};
    broken_ = !TorvChannelSend(fd_, &request, sizeof(request)) ||
              (op == TORV_CHANNEL_CALLER_WRITE && !TorvChannelSend(fd_, from, length)) ||
              !TorvChannelReceive(fd_, &answer, sizeof(answer));
    if (broken_)
        return -1;
    bool done = answer.Status == TORV_CHANNEL_CALLER_DONE;
    // A done read of 512 bytes must announce 512; a write or a fault must announce 0.
    u32 expected = done && op == TORV_CHANNEL_CALLER_READ ? length : 0;
    if (answer.Magic != TORV_CHANNEL_CALLER_MAGIC || (!done && answer.Status != TORV_CHANNEL_CALLER_FAULT) ||
        answer.Length != expected) {
        broken_ = true;
        return -1;
    }
    if (expected != 0 && !TorvChannelReceive(fd_, to, expected)) {
        broken_ = true;
        return -1;
    }
    // A fault fails this copy only; later ones may still use the connection.
    return done ? 0 : -1;
}
