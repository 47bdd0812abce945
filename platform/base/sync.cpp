// Locks, semaphores and condition variables. Each is built in the caller's opaque storage.
//
// Locks are ranked: a thread takes them in strictly increasing rank, and each thread keeps the
// list of the locks it holds so that a violation aborts at the take that commits it, naming
// both locks, instead of deadlocking some day later.
//
// Every blocking wait goes through one waiter record (base_core.h): the waker marks it woken,
// so a sleeper never returns without a wake-up, and the idleness unit of a daemon or timer
// callback that sleeps is handed back while it sleeps.
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "base_core.h"
#include "torv_host.h"

namespace {

constexpr u32 kLockMagic = 0x4B434F4C;     // "LOCK"
constexpr u32 kSemaMagic = 0x414D4553;     // "SEMA"
constexpr u32 kCondVarMagic = 0x52415643;  // "CVAR"
constexpr u32 kDeadMagic = 0x44414544;     // "DEAD": freed
constexpr u32 kNameSize = 32;
constexpr u32 kMaxHeldLocks = 32;

void CopyName(char (&to)[kNameSize], const char* from) {
    std::strncpy(to, from != nullptr ? from : "(unnamed)", kNameSize - 1);
    to[kNameSize - 1] = '\0';
}

// ---- Thread ids -------------------------------------------------------------------------------
std::atomic<u64> gNextThreadId{1};
thread_local u64 tThreadId = 0;

// ---- Locks ------------------------------------------------------------------------------------
struct LockImpl {
    std::mutex Mutex;
    u32 Magic;
    u32 Rank;
    char Name[kNameSize];
};
static_assert(sizeof(LockImpl) <= sizeof(TorvLock));
static_assert(alignof(LockImpl) <= alignof(TorvLock));

struct HeldLocks {
    LockImpl* Locks[kMaxHeldLocks];
    u32 Count;
};
thread_local HeldLocks tHeld;

LockImpl* LockOf(TorvLock* lock, const char* operation) {
    LockImpl* impl = std::launder(reinterpret_cast<LockImpl*>(lock->Opaque));
    if (impl->Magic != kLockMagic) {
        TorvBaseAbort("%s: lock %p is not initialised", operation, static_cast<void*>(lock));
    }
    return impl;
}

bool HeldByThisThread(const LockImpl* impl) {
    for (u32 i = 0; i < tHeld.Count; i++) {
        if (tHeld.Locks[i] == impl) {
            return true;
        }
    }
    return false;
}

// Checked before blocking, so that a self-deadlock aborts too.
void CheckRankOrder(const LockImpl* impl) {
    const LockImpl* highest = nullptr;
    for (u32 i = 0; i < tHeld.Count; i++) {
        const LockImpl* held = tHeld.Locks[i];
        if (held == impl) {
            TorvBaseAbort("TorvGetLock: %s (rank %u) is already held by this thread", impl->Name,
                          impl->Rank);
        }
        if (held->Rank >= impl->Rank && (highest == nullptr || held->Rank > highest->Rank)) {
            highest = held;
        }
    }
    if (highest != nullptr) {
        TorvBaseAbort("TorvGetLock: taking %s (rank %u) while holding %s (rank %u)", impl->Name,
                      impl->Rank, highest->Name, highest->Rank);
    }
    if (tHeld.Count == kMaxHeldLocks) {
        TorvBaseAbort("TorvGetLock: taking %s: this thread already holds %u locks", impl->Name,
                      kMaxHeldLocks);
    }
}

void ForgetHeld(LockImpl* impl, const char* operation) {
    for (u32 i = 0; i < tHeld.Count; i++) {
        if (tHeld.Locks[i] == impl) {
            tHeld.Locks[i] = tHeld.Locks[--tHeld.Count];
            return;
        }
    }
    TorvBaseAbort("%s: %s is not held by this thread", operation, impl->Name);
}

// ---- Semaphores -------------------------------------------------------------------------------
struct SemaImpl {
    std::mutex Mutex;
    u32 Magic;
    u32 Reserved;
    u64 Count;
    u64 Holder;
    TorvWaiterList Waiters;  // first come, first served: Put hands its count to the head
    char Name[kNameSize];
};
static_assert(sizeof(SemaImpl) <= sizeof(TorvSema));
static_assert(alignof(SemaImpl) <= alignof(TorvSema));

SemaImpl* SemaOf(TorvSema* sema, const char* operation) {
    SemaImpl* impl = std::launder(reinterpret_cast<SemaImpl*>(sema->Opaque));
    if (impl->Magic != kSemaMagic) {
        TorvBaseAbort("%s: semaphore %p is not initialised", operation, static_cast<void*>(sema));
    }
    return impl;
}

// ---- Condition variables ----------------------------------------------------------------------
struct CondVarImpl {
    std::mutex Mutex;
    u32 Magic;
    u32 Reserved;
    TorvWaiterList Sleepers;
    char Name[kNameSize];
};
static_assert(sizeof(CondVarImpl) <= sizeof(TorvCondVar));
static_assert(alignof(CondVarImpl) <= alignof(TorvCondVar));

CondVarImpl* CondVarOf(TorvCondVar* cv, const char* operation) {
    CondVarImpl* impl = std::launder(reinterpret_cast<CondVarImpl*>(cv->Opaque));
    if (impl->Magic != kCondVarMagic) {
        TorvBaseAbort("%s: condition variable %p is not initialised", operation,
                      static_cast<void*>(cv));
    }
    return impl;
}

}  // namespace

u64 UlkGetThreadId(void) {
    if (tThreadId == 0) {
        tThreadId = gNextThreadId.fetch_add(1, std::memory_order_relaxed);
    }
    return tThreadId;
}

// ---- Waiters ----------------------------------------------------------------------------------
void TorvWaiterListAppend(TorvWaiterList* list, TorvWaiter* waiter) {
    waiter->Next = nullptr;
    waiter->Prev = list->Tail;
    if (list->Tail != nullptr) {
        list->Tail->Next = waiter;
    } else {
        list->Head = waiter;
    }
    list->Tail = waiter;
    waiter->Listed = true;
}

void TorvWaiterListRemove(TorvWaiterList* list, TorvWaiter* waiter) {
    if (waiter->Prev != nullptr) {
        waiter->Prev->Next = waiter->Next;
    } else {
        list->Head = waiter->Next;
    }
    if (waiter->Next != nullptr) {
        waiter->Next->Prev = waiter->Prev;
    } else {
        list->Tail = waiter->Prev;
    }
    waiter->Next = waiter->Prev = nullptr;
    waiter->Listed = false;
}

void TorvWaiterWake(TorvWaiterList* list, TorvWaiter* waiter, bool timedOut) {
    if (waiter->Woken) {
        return;
    }
    if (waiter->Listed) {
        TorvWaiterListRemove(list, waiter);
    }
    waiter->Woken = true;
    waiter->TimedOut = timedOut;
    if (waiter->Counted) {
        waiter->Counted = false;
        TorvIdleAcquire();
    }
    // The sleeper cannot look at its record before this thread lets the mutex go. One that has
    // not begun to wait finds Woken set and never waits.
    if (waiter->Blocked) {
        waiter->Cond.notify_one();
    }
}

namespace {

thread_local const TorvWaitNotice* tWaitNotice = nullptr;

// Tells the calling thread's pool, if any, for the length of a base wait.
class WaitNoticeScope {
public:
    WaitNoticeScope() : mNotice(tWaitNotice) {
        if (mNotice != nullptr) {
            mNotice->Begin(mNotice->Pool);
        }
    }
    ~WaitNoticeScope() {
        if (mNotice != nullptr) {
            mNotice->End(mNotice->Pool);
        }
    }
    WaitNoticeScope(const WaitNoticeScope&) = delete;
    WaitNoticeScope& operator=(const WaitNoticeScope&) = delete;

private:
    const TorvWaitNotice* mNotice;
};

}  // namespace

void TorvSetWaitNotice(const TorvWaitNotice* notice) { tWaitNotice = notice; }

void TorvWaiterBlock(std::unique_lock<std::mutex>& lock, TorvWaiter* waiter, TorvTimedWait* timed) {
    if (waiter->Woken) {
        return;
    }
    WaitNoticeScope notice;
    if (TorvIdleThreadTracked()) {
        waiter->Counted = true;
        TorvIdleRelease();
    }
    waiter->Blocked = true;
    if (timed == nullptr || TorvClockIsVirtual()) {
        // A virtual deadline is ended by the clock's advance (TorvClockArmWait).
        waiter->Cond.wait(lock, [waiter] { return waiter->Woken; });
        return;
    }
    auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(static_cast<i64>(ULK_MIN(timed->Deadline, (u64)INT64_MAX)))));
    if (!waiter->Cond.wait_until(lock, deadline, [waiter] { return waiter->Woken; })) {
        TorvWaiterWake(timed->List, waiter, true);
    }
}

// ---- Locks ------------------------------------------------------------------------------------
void TorvInitializeLock(TorvLock* lock, const char* name, u32 rank) {
    LockImpl* impl = new (lock->Opaque) LockImpl;
    impl->Magic = kLockMagic;
    impl->Rank = rank;
    CopyName(impl->Name, name);
}

void TorvFreeLock(TorvLock* lock) {
    LockImpl* impl = LockOf(lock, "TorvFreeLock");
    if (HeldByThisThread(impl) || !impl->Mutex.try_lock()) {
        TorvBaseAbort("TorvFreeLock: %s is held", impl->Name);
    }
    impl->Mutex.unlock();
    impl->Magic = kDeadMagic;
    impl->~LockImpl();
}

// A TorvLock is held for a few steps and never across a blocking call: a taker that finds it
// held tries again a while before it sleeps, which costs less than a sleep and a wake-up.
constexpr int kLockSpins = 100;

static inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void TorvGetLock(TorvLock* lock) {
    LockImpl* impl = LockOf(lock, "TorvGetLock");
    CheckRankOrder(impl);
    int spins = 0;
    while (!impl->Mutex.try_lock()) {
        if (++spins == kLockSpins) {
            impl->Mutex.lock();
            break;
        }
        CpuRelax();  // leaves the holder's core and the lock's cache line alone a moment
    }
    tHeld.Locks[tHeld.Count++] = impl;
}

void TorvPutLock(TorvLock* lock) {
    LockImpl* impl = LockOf(lock, "TorvPutLock");
    ForgetHeld(impl, "TorvPutLock");
    impl->Mutex.unlock();
}

// ---- Semaphores -------------------------------------------------------------------------------
void TorvInitializeSema(TorvSema* sema, const char* name, u32 count) {
    SemaImpl* impl = new (sema->Opaque) SemaImpl;
    impl->Magic = kSemaMagic;
    impl->Reserved = 0;
    impl->Count = count;
    impl->Holder = 0;
    impl->Waiters = TorvWaiterList{nullptr, nullptr};
    CopyName(impl->Name, name);
}

void TorvFreeSema(TorvSema* sema) {
    SemaImpl* impl = SemaOf(sema, "TorvFreeSema");
    {
        std::lock_guard<std::mutex> guard(impl->Mutex);
        if (impl->Waiters.Head != nullptr) {
            TorvBaseAbort("TorvFreeSema: %s has waiters", impl->Name);
        }
        impl->Magic = kDeadMagic;
    }
    impl->~SemaImpl();
}

void TorvResetSema(TorvSema* sema, u32 count) {
    SemaImpl* impl = SemaOf(sema, "TorvResetSema");
    if (impl->Waiters.Head != nullptr) {
        TorvBaseAbort("TorvResetSema: %s has waiters", impl->Name);
    }
    impl->Count = count;
    impl->Holder = 0;
}

void TorvGetSema(TorvSema* sema) {
    SemaImpl* impl = SemaOf(sema, "TorvGetSema");
    std::unique_lock<std::mutex> lock(impl->Mutex);
    if (impl->Count > 0) {
        impl->Count--;
        impl->Holder = UlkGetThreadId();
        return;
    }
    TorvWaiter waiter;
    TorvWaiterListAppend(&impl->Waiters, &waiter);
    TorvWaiterBlock(lock, &waiter, nullptr);  // TorvPutSema hands its count to this thread
}

void TorvPutSema(TorvSema* sema) {
    SemaImpl* impl = SemaOf(sema, "TorvPutSema");
    std::lock_guard<std::mutex> guard(impl->Mutex);
    if (impl->Waiters.Head != nullptr) {
        impl->Holder = impl->Waiters.Head->Thread;
        TorvWaiterWake(&impl->Waiters, impl->Waiters.Head, false);
        return;
    }
    impl->Count++;
    impl->Holder = 0;
}

int TorvTryGetSema(TorvSema* sema, u64* holder) {
    SemaImpl* impl = SemaOf(sema, "TorvTryGetSema");
    std::lock_guard<std::mutex> guard(impl->Mutex);
    if (impl->Count > 0) {
        impl->Count--;
        impl->Holder = UlkGetThreadId();
        return 1;
    }
    if (holder != nullptr) {
        *holder = impl->Holder;
    }
    return 0;
}

u64 TorvSemaHolder(TorvSema* sema) {
    SemaImpl* impl = SemaOf(sema, "TorvSemaHolder");
    std::lock_guard<std::mutex> guard(impl->Mutex);
    return impl->Holder;
}

// ---- Condition variables ----------------------------------------------------------------------
void TorvInitializeCondVar(TorvCondVar* cv, const char* name) {
    CondVarImpl* impl = new (cv->Opaque) CondVarImpl;
    impl->Magic = kCondVarMagic;
    impl->Reserved = 0;
    impl->Sleepers = TorvWaiterList{nullptr, nullptr};
    CopyName(impl->Name, name);
}

void TorvFreeCondVar(TorvCondVar* cv) {
    CondVarImpl* impl = CondVarOf(cv, "TorvFreeCondVar");
    {
        std::lock_guard<std::mutex> guard(impl->Mutex);
        if (impl->Sleepers.Head != nullptr) {
            TorvBaseAbort("TorvFreeCondVar: %s has sleepers", impl->Name);
        }
        impl->Magic = kDeadMagic;
    }
    impl->~CondVarImpl();
}

namespace {

// The sleeper is on the list before the lock goes, so a wake-up issued by whoever takes the
// lock next cannot be missed; the lock's held record goes with it.
void SleepOn(CondVarImpl* impl, TorvLock* lock, TorvTimedWait* timed, TorvWaiter* waiter) {
    LockImpl* held = lock != nullptr ? LockOf(lock, "TorvSleep") : nullptr;
    if (held != nullptr && !HeldByThisThread(held)) {
        TorvBaseAbort("TorvSleep: %s is not held by this thread", held->Name);
    }
    {
        std::unique_lock<std::mutex> guard(impl->Mutex);
        if (!waiter->Woken) {
            TorvWaiterListAppend(&impl->Sleepers, waiter);
        }
        if (held != nullptr) {
            ForgetHeld(held, "TorvSleep");
            held->Mutex.unlock();
        }
        TorvWaiterBlock(guard, waiter, timed);
    }
    if (timed != nullptr && TorvClockIsVirtual()) {
        TorvClockDisarmWait(timed);
    }
    if (lock != nullptr) {
        TorvGetLock(lock);
    }
}

}  // namespace

void TorvSleep(TorvCondVar* cv, TorvLock* lock) {
    CondVarImpl* impl = CondVarOf(cv, "TorvSleep");
    TorvWaiter waiter;
    SleepOn(impl, lock, nullptr, &waiter);
}

int TorvSleepTimeout(TorvCondVar* cv, TorvLock* lock, u64 timeoutUs) {
    CondVarImpl* impl = CondVarOf(cv, "TorvSleepTimeout");
    if (timeoutUs == 0) {
        return 1;
    }
    TorvWaiter waiter;
    TorvTimedWait timed{
        &waiter, &impl->Mutex, &impl->Sleepers, TorvClockDeadline(TorvMicrosecondsToNs(timeoutUs)),
        0,       false};
    if (TorvClockIsVirtual()) {
        TorvClockArmWait(&timed);
    }
    SleepOn(impl, lock, &timed, &waiter);
    return waiter.TimedOut ? 1 : 0;
}

void TorvWakeup(TorvCondVar* cv) {
    CondVarImpl* impl = CondVarOf(cv, "TorvWakeup");
    std::lock_guard<std::mutex> guard(impl->Mutex);
    while (impl->Sleepers.Head != nullptr) {
        TorvWaiterWake(&impl->Sleepers, impl->Sleepers.Head, false);
    }
}
