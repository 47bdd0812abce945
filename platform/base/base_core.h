// What the files of the base share among themselves: the abort path, idleness accounting,
// the waiter record behind every blocking primitive, and the clock's timed waits.
// Nothing outside platform/base includes this header.
#pragma once

#include <condition_variable>
#include <mutex>

#include "torv_prim.h"

// Order of the core's internal mutexes, outermost first: the registration mutex, a TorvLock's
// own mutex, the clock's, a primitive's (condition variable, semaphore, clock sleep), the
// idleness mutex. The log's mutex is innermost and is taken under any of them; a daemon's and
// the daemon book's take only the log's.

[[noreturn]] void TorvBaseAbort(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The base's own management commands (extension name "vyre"), for every caller.
u32 TorvBaseIocmd(u32 command, void* data, u32 length);

// ---- Idleness --------------------------------------------------------------------------------
// One count of outstanding work: queued daemon entries, daemon work and timer callbacks that run
// and are not blocked in a base wait, timers that are due and have not run, and busy-declared
// work. A unit always moves from one holder to the next before the first lets go, so the count
// reaches 0 only when nothing can move without the clock or an outside thread.
void TorvIdleAcquire(void);
void TorvIdleRelease(void);
// Marks the calling thread as running base work (a daemon item or a timer callback): a base wait
// on such a thread hands its unit back while it sleeps.
struct TorvTrackedScope {
    TorvTrackedScope();
    ~TorvTrackedScope();
    TorvTrackedScope(const TorvTrackedScope&) = delete;
    TorvTrackedScope& operator=(const TorvTrackedScope&) = delete;
};
bool TorvIdleThreadTracked(void);

// A worker pool's thread tells its pool when it begins and ends a base wait, so that the pool
// runs its queued work on another thread meanwhile. Begin and End are called with the waiting
// primitive's mutex held; they take only the pool's own.
struct TorvWaitNotice {
    void (*Begin)(void* pool);
    void (*End)(void* pool);
    void* Pool;
};
// For the calling thread; NULL for none.
void TorvSetWaitNotice(const TorvWaitNotice* notice);

// A semaphore no thread can reach any more, made as new (count, no holder) for another use
// without initialising it again.
void TorvResetSema(TorvSema* sema, u32 count);

// ---- Waiters ---------------------------------------------------------------------------------
// One blocked thread. Its primitive's mutex guards every field; whoever wakes it sets Woken
// (no spurious wake-ups: the sleeper returns only when Woken is set) and, when the sleeper gave
// up its idleness unit, takes one for it before it can run.
struct TorvWaiter {
    std::condition_variable Cond;
    TorvWaiter* Next = nullptr;
    TorvWaiter* Prev = nullptr;
    bool Woken = false;
    bool TimedOut = false;
    bool Counted = false;  // the sleeper handed its idleness unit back
    bool Listed = false;   // on its primitive's waiter list
    bool Blocked = false;  // the sleeper waits on Cond: only then is there anyone to notify
    u64 Thread = UlkGetThreadId();
};

struct TorvWaiterList {
    TorvWaiter* Head;
    TorvWaiter* Tail;
};
void TorvWaiterListAppend(TorvWaiterList* list, TorvWaiter* waiter);
void TorvWaiterListRemove(TorvWaiterList* list, TorvWaiter* waiter);
// With the primitive's mutex held: ends the wait of a listed or unlisted waiter.
void TorvWaiterWake(TorvWaiterList* list, TorvWaiter* waiter, bool timedOut);

// A timed wait: the waiter, its primitive's mutex and list, and the deadline on the base clock.
struct TorvTimedWait {
    TorvWaiter* Waiter;
    std::mutex* Mutex;
    TorvWaiterList* List;  // NULL when the waiter is on no list
    u64 Deadline;
    u64 Sequence;
    bool Armed;
};

// Blocks until the waiter is woken or, when timed is not NULL, its deadline passes. Called with
// lock (the primitive's mutex) held; the waiter is already on its list when it has one.
void TorvWaiterBlock(std::unique_lock<std::mutex>& lock, TorvWaiter* waiter, TorvTimedWait* timed);

// The base-clock time that many nanoseconds from now, saturating.
u64 TorvClockDeadline(u64 nanoseconds);
static inline u64 TorvMicrosecondsToNs(u64 microseconds) {
    return microseconds > ~0ull / 1000 ? ~0ull : microseconds * 1000;
}

// On the virtual clock a timed wait ends when the clock is advanced past its deadline: arm it
// before taking the primitive's mutex, disarm it after letting the mutex go.
void TorvClockArmWait(TorvTimedWait* timed);
void TorvClockDisarmWait(TorvTimedWait* timed);

// A timer on the real clock whose time has come and that the timer thread has not taken yet.
bool TorvTimersDueUnrun(void);

// ---- Extensions while they run and stop --------------------------------------------------------
// The named extension with one more command counted as running; NULL when there is no such
// extension or its stop has begun. Each answer that is not NULL is matched by a leave.
TorvExtension* TorvBaseEnterIocmd(const char* name);
void TorvBaseLeaveIocmd(TorvExtension* extension);
// The base calls an extension's Unrecognize only while it is registered and its stop has not begun.
bool TorvBaseMayUnrecognize(const TorvExtension* extension);
// From the start of the extensions' stop no device is offered to them.
bool TorvBaseOffersClosed(void);
// Takes back every claim, the upper layers first (device.cpp): before any extension's Fini.
void TorvIoTakeBackClaims(void);

// ---- Pieces of the base that start and stop with it -----------------------------------------
void TorvClockConfigure(int virtualClock);  // at start, before any timer is armed
void TorvTimerShutdown(void);               // stops the timer thread, drops pending timers
void TorvDaemonReportLeftovers(void);
void TorvDaemonResetInjection(void);
// 0, or 1 when the log files cannot be opened, with what is wrong in *error.
int TorvLogStart(const char* root, int echoEvents, std::string* error);
void TorvLogStop(void);
void TorvLogForgetClients(void);
// Once the registry store is open: takes the trace threshold from the base's Parameters key.
void TorvLogReadThreshold(void);
