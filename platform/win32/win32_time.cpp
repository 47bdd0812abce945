/*
 * Milliseconds of the monotonic clock, cut to 32 bits, so they wrap.
 */
#include <ctime>

#include "win32/win32_io.h"

DWORD GetTickCount(void) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000);
}
