// Kernel routines over the base's services: the performance counter, the clock, the trace log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "nt/nt_kernel.h"
#include "torv_host.h"

namespace {
constexpr LONGLONG kPerformanceFrequency = 10000000;  // 10 MHz, as the counter runs
// Both interval signs count in 100 ns units, while the base clock counts in nanoseconds.
constexpr u64 kNsPer100Ns = 100;
}  // namespace

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
    if (frequency != nullptr) {
        frequency->QuadPart = kPerformanceFrequency;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = TorvGetPerformanceCounter();
    return counter;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, LARGE_INTEGER* interval) {
    (void)waitMode;
    (void)alertable;
    if (interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG units = interval->QuadPart;
    if (units < 0) {
        // Adding 1 before negating keeps the minimum LONGLONG representable: it becomes 2^63 - 1,
        // and the last + 1 is done unsigned. An interval of -10,000 gives 9,999 + 1 = 10,000
        // units, which is 1,000,000 ns or 1 ms.
        u64 relative = static_cast<u64>(-(units + 1)) + 1;  // no overflow at the minimum
        // Saturates, because a wrapped product would turn a very long wait into a short one.
        TorvClockSleep(relative > ~0ull / kNsPer100Ns ? ~0ull : relative * kNsPer100Ns);
        return STATUS_SUCCESS;
    }
    u64 deadline = static_cast<u64>(units) > ~0ull / kNsPer100Ns ? ~0ull : static_cast<u64>(units) * kNsPer100Ns;
    u64 now = UlkPlatformGetTime();
    // The subtraction is unsigned, so a deadline already past must not reach it. An interval of 0
    // lands here as deadline 0 and returns without sleeping.
    if (deadline > now) {
        TorvClockSleep(deadline - now);
    }
    return STATUS_SUCCESS;
}

void KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR parameter1, ULONG_PTR parameter2, ULONG_PTR parameter3,
                  ULONG_PTR parameter4) {
    // abort need not flush stdio buffers, so output still pending is written out first.
    std::fflush(stdout);
    std::fprintf(stderr, "KeBugCheckEx: bug check 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n", bugCheckCode,
                 static_cast<unsigned long long>(parameter1), static_cast<unsigned long long>(parameter2),
                 static_cast<unsigned long long>(parameter3), static_cast<unsigned long long>(parameter4));
    std::fflush(stderr);
    std::abort();
}

ULONG DbgPrint(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Bounded and always terminated: a longer message is cut to 511 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in it is not read as a
    // conversion again.
    TorvLogMessage(VYRE_LOG_TRACE, "%s", text);
    return STATUS_SUCCESS;
}
