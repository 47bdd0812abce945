// What one host lets its callers hold: connections at once, and bytes named by requests in
// flight. A caller's header promises lengths before any byte arrives, so memory is claimed
// against a budget first and taken only as the bytes come.
#pragma once

#include <vector>

#include "ulk_types.h"

// The connections served at once: half the process's descriptor limit, at most
// CONTROL_MAX_CONNECTIONS, so that a refusal always has a descriptor to be sent on.
#define CONTROL_MAX_CONNECTIONS 512u
u32 ControlConnectionCap(void);

// The bytes of input, side buffer and output that the requests in flight may name together.
#define CONTROL_BYTES_IN_FLIGHT (256ull << 20)
// Claims bytes for one request; false (nothing claimed) when the budget cannot hold them now.
bool ControlClaimBytes(u64 bytes);
void ControlReleaseBytes(u64 bytes);

// Receives length bytes into data, growing it as they arrive; false when the peer went away.
bool ControlReceiveGrowing(int fd, u32 length, std::vector<u8>* data);
// Reads and drops length bytes; false when the peer went away.
bool ControlReceiveDiscarding(int fd, u64 length);
