// What the targets that need drivers share: one machine per fuzzing process, booted on the
// virtual clock over the built-in default network, and a management command sent the way a
// user-mode program's command arrives.
#pragma once

#include <cstddef>
#include <vector>

#include "torv.h"

// Boots the machine once (from LLVMFuzzerInitialize); a failed boot ends the process.
void FuzzMachineBoot(void);
// The same with every array module enabled by the "Lam" key of a registry of the process's own,
// so that Mpaa takes the default network's array of each.
void FuzzMachineBootLam(void);

// Mpap, which loads only when named, over the dual-controller arrays, with the hphsx module
// enabled by the "Lam" key.
void FuzzMachineBootMpap(void);

// Mpm, which loads only when named, over the default network's midrange arrays.
void FuzzMachineBootMpm(void);

// The same with the consistency-group extension, which loads only when named, over Varx and Mp.
void FuzzMachineBootCg(void);

// After each input: lets what the input queued (daemon work, due timers, completions) run out,
// so that its effects are part of the same input.
void FuzzMachineSettle(void);

// A management command from user mode: the header and the data buffer go through the control
// device with its copy-in and copy-out, and the command runs with user origin. data holds the
// buffer (length bytes) and receives what the command wrote back. Answers the header's status.
u32 FuzzUserIocmd(const char* name, u32 command, std::vector<u8>* data);

// A fuzzer input read as a management command: the command number (4 bytes), the buffer length
// (4 bytes, reduced to at most FUZZ_IOCMD_MAX_LENGTH) and the buffer, zero-filled to that length.
// False when the input is too short to carry the two numbers.
#define FUZZ_IOCMD_MAX_LENGTH (128u * 1024u)
bool FuzzReadIocmd(const u8* input, size_t size, u32* command, std::vector<u8>* data);

// One input as a user-mode command to the named extension, then FuzzMachineSettle. A command for
// which skip answers true (one that waits by design for something else to happen) is not sent.
typedef bool (*FuzzIocmdSkip)(u32 command, u32 length);
void FuzzRunIocmd(const char* name, const u8* input, size_t size, FuzzIocmdSkip skip);
