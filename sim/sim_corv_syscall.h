// The high-end array's system-call responder: what a WRITE BUFFER of buffer 0x5D left for its
// chain code, and the answer the READ BUFFER of buffer 0x1C fetches.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "sim_internal.h"

struct SimCorvSyscallState {
    std::map<u16, std::vector<u8>> Answers;  // by chain code: the reply the READ BUFFER fetches
    std::map<u16, u32> Cookies;              // by chain code: the continuation a wait handed out
    std::deque<SimSyscallQuirk> Quirks;
    std::vector<SimSyscallExchange> Log;
    u32 InlineTag = 0;       // the synchronous inline command running, 0 when none
    u16 BackgroundTag = 0;   // the last background command started
    u32 NextTag = 0x1234;
    SimArray* Array = nullptr;  // the LUN's array, for the calls about its devices
};

// A system-call WRITE BUFFER (a "QEL" request): 1 when the responder took it and answered the
// command, 0 when the payload is not one.
int SimCorvSyscallWrite(SimCmd* cmd, SimCorvSyscallState* state);
// A system-call READ BUFFER: 1 when it answered from a request of the chain code, else 0.
int SimCorvSyscallRead(SimCmd* cmd, SimCorvSyscallState* state);
