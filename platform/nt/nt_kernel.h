// The Windows kernel routines the drivers call, over the base's clock, counter and logs.
#pragma once

#include "nt/nt_types.h"

// The base's performance counter (injectable by a test); frequency 10 MHz.
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);
// Sleeps on the base clock. A negative interval is relative, in 100-nanosecond units; a positive
// one is an absolute base-clock time in 100-nanosecond units (a time already past returns at once).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, LARGE_INTEGER* interval);
// Stops the machine: prints the code and its parameters and aborts.
[[noreturn]] void KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR parameter1, ULONG_PTR parameter2,
                               ULONG_PTR parameter3, ULONG_PTR parameter4);
// A trace line of the base; answers STATUS_SUCCESS.
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Counted strings -------------------------------------------------------------------------
// The string is not copied: the counted string points at source (NULL gives an empty one).
void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source);
void RtlInitAnsiString(ANSI_STRING* destination, const CHAR* source);
// Copies as much of source as destination's MaximumLength holds, with a terminator when there
// is room for one; a NULL source gives an empty destination.
void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source);
// Below, equal to or above zero as string1 sorts before, with or after string2; caseInsensitive
// compares upper-cased units (letters a-z and the Latin-1 letters).
LONG RtlCompareUnicodeString(const UNICODE_STRING* string1, const UNICODE_STRING* string2, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* string1, const UNICODE_STRING* string2, BOOLEAN caseInsensitive);
// To the ANSI code page: units below 0x80 and the Latin-1 range 0xA0-0xFF map to themselves,
// every other unit to '?'. With allocate the buffer comes from the base's allocator (free it with
// RtlFreeAnsiString); otherwise what fits (with its terminator) is written and a string that does
// not fit answers STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source, BOOLEAN allocate);
void RtlFreeAnsiString(ANSI_STRING* string);
