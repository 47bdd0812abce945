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
// What the last failed TorvBaseStart found broken (the log directory or files, the registry).
std::string TorvBaseStartError(void);
// Runs every driver entry in order; extensions register in that order.
void TorvBaseLoadDrivers(const TorvDriverImage* images, u32 count);
// Init of every registered extension in registration order; answers the number that failed
// (a failed extension is unregistered).
u32 TorvBaseInitExtensions(void);
// Fini of every started extension in reverse order, then forgets all registrations.
void TorvBaseFiniExtensions(void);
// Runs Fini of any extension still started, waits until the host is idle, stops the request and
// device layer (TorvBaseIoStop), stops the timer thread (armed timers are dropped and reported),
// closes the registry store and the log files, forgets the registrations, log clients, message
// tables, driver objects and injected values, and puts the clock back to real time, so that the
// next start boots a fresh host in the same process.
void TorvBaseStop(void);

u32 TorvBaseExtensionCount(void);
TorvExtension* TorvBaseExtensionAt(u32 index);          // registration order
TorvExtension* TorvBaseFindExtension(const char* name); // by Name, exact
u32 TorvBaseExtensionIndex(const TorvExtension* extension);  // registration position, or ~0u
// The service name of the driver whose entry runs on this thread; NULL outside an entry.
const char* TorvBaseCurrentService(void);
const char* TorvBaseRoot(void);  // NULL when the host has no root

// ---- The clock ------------------------------------------------------------------------------
// Where the virtual clock stands at each start (1000 s: no time of the host reads as 0).
#define TORV_VIRTUAL_CLOCK_START_NS 1000000000000ull
// Virtual clock only, never from a daemon or timer callback. Moves the clock to each due time
// of a timer or timed wait in turn, up to nanoseconds from now; at each stop runs what falls
// due and waits until the host is idle (TorvBaseWaitIdle). Returns idle at the new time.
void TorvClockAdvance(u64 nanoseconds);
int TorvClockIsVirtual(void);
// How many timers are armed now: a test that cannot see when another thread arms one (a command's
// time-out) waits for the count to rise before it moves the clock.
u32 TorvClockArmedTimers(void);
// Blocks the calling thread for that long on the base clock (KeDelayExecutionThread).
void TorvClockSleep(u64 nanoseconds);

// ---- Idleness -------------------------------------------------------------------------------
// Returns when every daemon queue is empty and its thread idle, every due timer has run and no
// work declared with TorvBaseBusyEnter is left. A daemon item or timer callback blocked in a
// base wait (TorvSleep, TorvSleepTimeout, TorvGetSema, TorvClockSleep) counts as idle until it
// is woken: the waker makes it busy again before it can run. Never call it from a daemon or
// timer callback.
void TorvBaseWaitIdle(void);
// A count, not tied to a thread: enter before handing work to a thread of your own, leave when
// it is done. A thread that waits on the virtual clock must leave first, or idleness never comes.
void TorvBaseBusyEnter(void);
void TorvBaseBusyLeave(void);

// ---- Memory accounting ----------------------------------------------------------------------
u64 TorvMemTagCount(u32 tag);  // live blocks of the tag
u64 TorvMemTotalCount(void);   // live blocks of every tag

// ---- Fault injection and injectable values --------------------------------------------------
void TorvInjectDaemonCreateFailure(u32 afterCreates);  // the create after that many more fails
void TorvInjectTimeoutFailure(u32 count);              // the next count arms fail
// The next count cancels of armed timers come too late: they answer 1 and the callback runs when
// due, as when it had already started on the timer thread.
void TorvInjectLateTimeoutCancel(u32 count);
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
// The in-memory sinks keep the newest 50,000 trace lines and 10,000 event entries; a start
// empties them, a stop leaves them readable. Trace texts are kept without a final line end.
//
// The trace threshold: the base's own traces (TorvLogMessage, TorvLogDump, TorvLogSCSIResults,
// the trace line of TorvWinLogMessage) above it are dropped unformatted. A start takes it from
// the REG_DWORD "TraceLevel" of "System\CurrentControlSet\Services\VyreBase\Parameters"
// (default 3, so level-4 traces are off); TorvSetTraceThreshold changes it until the stop.
#define TORV_TRACE_THRESHOLD_KEY "System\\CurrentControlSet\\Services\\VyreBase\\Parameters"
#define TORV_TRACE_THRESHOLD_VALUE "TraceLevel"
void TorvSetTraceThreshold(u32 level);
std::vector<TorvTraceLine> TorvLogTraceSnapshot(void);
std::vector<TorvEventEntry> TorvLogEventSnapshot(void);
void TorvLogClear(void);

// ---- Management commands --------------------------------------------------------------------
// VyreIocmd for a command that arrived with the given origin (VYRE_ORIGIN_*): the control
// channel carries user commands through it. Buffers are the caller's; nothing is copied here.
u32 VyreIocmdFromOrigin(const char* name, u32 command, void* data, u32 length, u32 origin);

// Where the memory of a user-origin command's caller is reached (VyreCopyFromCaller and
// VyreCopyToCaller): the control channel serves it from the sending process. Each answers 0 when
// all length bytes were copied. Installed for the calling thread; NULL removes it, and then
// user-origin copies fail. Answers the one installed before.
struct TorvCallerMemory {
    int (*Read)(void* context, u64 address, void* to, u32 length);
    int (*Write)(void* context, u64 address, const void* from, u32 length);
    void* Context;
};
const TorvCallerMemory* TorvCallerMemoryInstall(const TorvCallerMemory* memory);

// The host's disk numbering, the one part of the base's device-number command (0x4001) that only
// a host knows: run before each such command, it brings the disk numbers in the devices' records
// up to date (TorvBaseSetUserDevice). NULL takes it away; without one the records answer as
// they stand.
typedef void (*TorvBaseDiskNumberingFunc)(void);
void TorvBaseSetDiskNumbering(TorvBaseDiskNumberingFunc numbering);
