// The base's primitives: memory, time, locks, semaphores, condition variables, queues,
// daemons and timers.
#pragma once

#include "torv_prim_platf.h"
#include "ulk_types.h"

// ---- Memory ---------------------------------------------------------------------------------
// Class 3 blocks read as zero; classes 1 and 2 are uninitialised (poisoned in test builds).
enum : u32 {
    TORV_MEM_CLASS_1 = 1,
    TORV_MEM_CLASS_2 = 2,
    TORV_MEM_CLASS_ZERO = 3,
};
void* TorvPlatformMalloc(u64 size, u32 memClass, u32 tag);
void TorvPlatformFree(void* block);

// ---- Time -----------------------------------------------------------------------------------
u64 UlkPlatformGetTime(void);  // nanoseconds on the base clock
u64 UlkGetThreadId(void);      // never 0

// ---- The host -------------------------------------------------------------------------------
// The host's 48-bit id (bits 48-63 are 0); the same for every caller while the host runs.
u64 UlkPlatformGetHostId(void);

// ---- Locks: named, ranked, non-recursive; taken in strictly increasing rank -----------------
void TorvInitializeLock(TorvLock* lock, const char* name, u32 rank);
void TorvFreeLock(TorvLock* lock);
void TorvGetLock(TorvLock* lock);
void TorvPutLock(TorvLock* lock);

// ---- Counting semaphores --------------------------------------------------------------------
void TorvInitializeSema(TorvSema* sema, const char* name, u32 count);
void TorvFreeSema(TorvSema* sema);
void TorvGetSema(TorvSema* sema);  // blocks; records the caller as holder
void TorvPutSema(TorvSema* sema);
// Takes the semaphore when its count is positive and answers 1; otherwise answers 0 and stores
// the thread id of the last taker (0 when none) in *holder (when holder is not NULL).
int TorvTryGetSema(TorvSema* sema, u64* holder);
u64 TorvSemaHolder(TorvSema* sema);  // thread id of the last taker still holding, 0 when none

// ---- Condition variables: TorvWakeup wakes every current sleeper and remembers nothing ------
void TorvInitializeCondVar(TorvCondVar* cv, const char* name);
void TorvFreeCondVar(TorvCondVar* cv);
// Releases lock (when not NULL) and sleeps until the next TorvWakeup, then retakes lock.
void TorvSleep(TorvCondVar* cv, TorvLock* lock);
// As TorvSleep, ending after timeoutUs microseconds on the base clock; answers 0 when woken,
// 1 on time-out.
int TorvSleepTimeout(TorvCondVar* cv, TorvLock* lock, u64 timeoutUs);
void TorvWakeup(TorvCondVar* cv);

// ---- Intrusive queues (the caller serialises access) ----------------------------------------
struct TorvQueueLink {
    TorvQueueLink* Next;
    TorvQueueLink* Prev;
};
struct TorvQueue {
    TorvQueueLink* Head;
    TorvQueueLink* Tail;
    u64 Count;
};
static_assert(sizeof(TorvQueueLink) == 16);
static_assert(sizeof(TorvQueue) == 24);
void TorvInitializeQueue(TorvQueue* queue);
void TorvEnqueue(TorvQueue* queue, TorvQueueLink* link);          // at the tail
TorvQueueLink* TorvDequeue(TorvQueue* queue);                    // from the head; NULL when empty
void TorvDequeueLe(TorvQueue* queue, TorvQueueLink* link);        // that element, wherever it is
static inline TorvQueueLink* TorvQueueHead(const TorvQueue* queue) { return queue->Head; }
static inline TorvQueueLink* TorvQueueNext(const TorvQueueLink* link) { return link->Next; }

// ---- Daemons: one thread each, running its work in queue order -------------------------------
typedef void (*TorvDaemonWork)(void* arg);
// The caller's 40 bytes of queue-entry storage; enqueuing never allocates.
struct TorvDaemonEntry {
    TorvQueueLink Link;   // 0
    TorvDaemonWork Work;  // 16
    void* Arg;            // 24
    u64 Reserved;         // 32
};
static_assert(sizeof(TorvDaemonEntry) == TORV_DAEMON_ENTRY_SIZE);
static_assert(offsetof(TorvDaemonEntry, Work) == 16);

struct TorvDaemon {
    void* Impl;
};
// 0 created, nonzero failed.
int TorvCreateDaemon(TorvDaemon* daemon, const char* name);
// Runs the work already queued, then stops the thread.
void TorvDestroyDaemon(TorvDaemon* daemon);
void TorvEnqueueForDaemon(TorvDaemon* daemon, TorvDaemonEntry* entry, TorvDaemonWork work, void* arg);

// ---- Timers ---------------------------------------------------------------------------------
typedef void (*TorvTimeoutFunc)(void* arg);
// Arms a one-shot timer on the base clock; the callback runs on the timer thread. Answers a
// nonzero id, or 0 when the timer could not be armed.
u64 TorvTimeout(u64 microseconds, TorvTimeoutFunc func, void* arg);
// 0 when the timer was cancelled before its callback started; nonzero otherwise.
int TorvTimeoutCancel(u64 id);
