// What a host (vyrehost, or a test booting the base in-process) uses to run the base: start and
// stop, the drivers, the clock, idleness, memory accounting, fault injection and the logs.
// Extension drivers never include this header.
#pragma once

#include <string>
#include <vector>

#include "torv.h"
#include "torv_win.h"

// ---- Start and stop -------------------------------------------------------------------------
struct TorvHostOptions {
    const char* Root;          // the machine's root directory; NULL keeps the logs in memory only
    const char* RegistryFile;  // the registry store; NULL: <Root>/registry.db (or a private one)
    int VirtualClock;          // 1: the clock moves only by TorvClockAdvance
    int EchoEvents;            // 1: print each event-log entry to standard output as raised
};

// A driver as the host loads it: its service name ("VyreMP") and its entry.
struct TorvDriverImage {
    const char* ServiceName;
    TorvDriverEntryFunc Entry;
};

int TorvBaseStart(const TorvHostOptions* options);       // 0 started
// Runs every driver entry in order; extensions register in that order.
void TorvBaseLoadDrivers(const TorvDriverImage* images, u32 count);
// Init of every registered extension in registration order; answers the number that failed
// (a failed extension is unregistered).
u32 TorvBaseInitExtensions(void);
// Fini of every started extension in reverse order, then forgets all registrations.
void TorvBaseFiniExtensions(void);
void TorvBaseStop(void);

u32 TorvBaseExtensionCount(void);
TorvExtension* TorvBaseExtensionAt(u32 index);          // registration order
TorvExtension* TorvBaseFindExtension(const char* name); // by Name, exact
u32 TorvBaseExtensionIndex(const TorvExtension* extension);  // registration position, or ~0u
// The service name of the driver whose entry runs on this thread; NULL outside an entry.
const char* TorvBaseCurrentService(void);
const char* TorvBaseRoot(void);  // NULL when the host has no root

// ---- The clock ------------------------------------------------------------------------------
void TorvClockAdvance(u64 nanoseconds);  // virtual clock only: runs the timers that fall due
int TorvClockIsVirtual(void);
// Blocks the calling thread for that long on the base clock (KeDelayExecutionThread).
void TorvClockSleep(u64 nanoseconds);

// ---- Idleness -------------------------------------------------------------------------------
// Returns when every daemon queue is empty and its thread idle, every due timer has run and no
// work declared with TorvBaseBusyEnter is left.
void TorvBaseWaitIdle(void);
void TorvBaseBusyEnter(void);
void TorvBaseBusyLeave(void);

// ---- Memory accounting ----------------------------------------------------------------------
u64 TorvMemTagCount(u32 tag);  // live blocks of the tag
u64 TorvMemTotalCount(void);   // live blocks of every tag

// ---- Fault injection and injectable values --------------------------------------------------
void TorvInjectDaemonCreateFailure(u32 afterCreates);  // the create after that many more fails
void TorvInjectTimeoutFailure(u32 count);              // the next count arms fail
void TorvSetPerformanceCounter(i64 value);             // what KeQueryPerformanceCounter answers
i64 TorvGetPerformanceCounter(void);
void TorvSetHostId(u64 hostId);                        // 48-bit host id
u64 TorvGetHostId(void);

// ---- Logs -----------------------------------------------------------------------------------
struct TorvTraceLine {
    u64 Time;
    u32 Level;
    std::string Tag;
    std::string Text;
};
struct TorvEventEntry {
    u64 Time;
    std::string Tag;
    u32 MessageId;
    u32 Severity;  // the top two bits of the message id
    std::vector<std::string> Strings;
    std::string Text;  // the rendered message-table text
    void* Object;
};
std::vector<TorvTraceLine> TorvLogTraceSnapshot(void);
std::vector<TorvEventEntry> TorvLogEventSnapshot(void);
void TorvLogClear(void);
