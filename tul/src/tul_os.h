// The operating-system layer the library is written against; its host supplies it (in the
// kernel: Varx's ktul_util).
#pragma once

#include <cstdarg>

#include "tul.h"

void* TulOsMalloc(u64 size, u32 memClass, u32 tag);
void TulOsFree(void* block);
u64 TulOsTime(void);  // seconds
u64 TulOsThreadId(void);
// Blocks the caller: whole seconds, or microseconds.
int TulOsSleep(u32 seconds);
int TulOsUsleep(u64 microseconds);
// Text output: formatted into 512 bytes, newlines made blanks, written as one trace line.
int TulOsPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int TulOsVprintf(const char* format, va_list args);
// The host name, at most 15 characters, into a buffer of at least 16 bytes.
int TulOsHostName(char* buffer);
// One CDB as one request on the device's path: 0, -5 failed, -101 no memory.
int kernel_dispatch_io(TulDevice* device, TulCdbRequest* request, void* data, TulCdbError* error);
// READ CAPACITY(10) on the device's path into 8 bytes: 0 when the command completed with GOOD
// status.
int TulOsReadCapacity(TulDevice* device, u8 data[8]);
int corvAquireDeviceLockX(TulDevice* device, u32 flags);
int corvReleaseDeviceLock(TulDevice* device);
int corvGetChainCode(u16* out);
