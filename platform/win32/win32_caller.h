// This process's memory as a management command's caller: reached only through calls that
// answer a bad address with an error instead of a fault, for the data buffer a command's header
// names and for the addresses the host asks for while a command runs. Internal to the win32 I/O
// library.
#pragma once

#include <vector>

#include "win32/win32_channel.h"

// False when some byte of the range cannot be read, or written.
bool TorvReadOwnMemory(u64 address, u32 length, std::vector<u8>* bytes);
bool TorvWriteOwnMemory(u64 address, const u8* bytes, u32 length);

// Answers one request of the host for the caller's memory, read up to its Magic; false when the
// request breaks the wire's rules or the connection failed.
bool TorvChannelServeCaller(int fd, u32 magic);
