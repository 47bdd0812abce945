// The caller's memory of a management command, served over the command's own connection: while
// a ControlCaller lives on the connection's thread, the base's copies for a user-origin command
// ask the sender for its bytes (win32/win32_channel.h). A sender that answers out of the rules,
// or goes away, fails the copy and breaks the connection, which then ends without a reply.
#pragma once

#include "torv_host.h"

class ControlCaller {
public:
    explicit ControlCaller(int fd);
    ~ControlCaller();
    ControlCaller(const ControlCaller&) = delete;
    ControlCaller& operator=(const ControlCaller&) = delete;

    // The stream is out of step with the sender: nothing more may be sent on it.
    bool Broken() const { return broken_; }

private:
    static int Read(void* context, u64 address, void* to, u32 length);
    static int Write(void* context, u64 address, const void* from, u32 length);
    int Ask(u32 op, u64 address, u32 length, const void* from, void* to);

    int fd_;
    bool broken_ = false;
    TorvCallerMemory memory_;
    const TorvCallerMemory* outer_;
};
