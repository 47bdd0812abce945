// The one clock of the base, and its timers.
//
// The clock is the steady real clock, or a virtual one that moves only by TorvClockAdvance. An
// advance moves the clock from one due time to the next, and at each stop lets the timers and
// timed waits that fall due run and the host settle, so a schedule of hours plays out in the
// order and at the times it would in real time.
//
// Timer callbacks run on one timer thread, never on the thread that armed them. On the virtual
// clock a timer counts as outstanding work from the moment it falls due until its callback ends.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base_core.h"
#include "torv_host.h"

namespace {

struct TimerEntry {
    u64 Due;
    TorvTimeoutFunc Func;
    void* Arg;
    bool Counted;  // holds an idleness unit: it is due and has not run
};

struct WaitOrder {
    bool operator()(const TorvTimedWait* a, const TorvTimedWait* b) const {
        return a->Deadline != b->Deadline ? a->Deadline < b->Deadline : a->Sequence < b->Sequence;
    }
};

struct Clock {
    std::mutex Mutex;  // everything below; taken before any primitive's mutex
    std::condition_variable TimerCond;
    std::map<u64, TimerEntry> Timers;           // by id
    std::set<std::pair<u64, u64>> Schedule;     // (due, id), earliest first
    std::set<TorvTimedWait*, WaitOrder> Waits;  // virtual timed waits, earliest first
    std::thread Thread;
    bool ThreadStarted = false;
    bool Stopping = false;
    u64 NextId = 1;  // never reused, so a stale id from an earlier boot cancels nothing
    u64 NextWaitSequence = 1;
    u32 FailingArms = 0;
    u32 LateCancels = 0;  // injected: cancels that come too late, so the callback still runs
    std::mutex AdvanceMutex;  // one advance at a time
};

Clock& TheClock() {
    static Clock* clock = new Clock;
    return *clock;
}

std::atomic<bool> gVirtual{false};
std::atomic<u64> gVirtualNow{TORV_VIRTUAL_CLOCK_START_NS};

u64 RealNow() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

std::chrono::steady_clock::time_point RealTimePoint(u64 ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(static_cast<i64>(ULK_MIN(ns, (u64)INT64_MAX)))));
}

// With the clock's mutex held: the timers whose time has come take their idleness unit.
void CountDueTimers(Clock& clock, u64 now) {
    for (const auto& [due, id] : clock.Schedule) {
        if (due > now) {
            break;
        }
        TimerEntry& entry = clock.Timers.at(id);
        if (!entry.Counted) {
            entry.Counted = true;
            TorvIdleAcquire();
        }
    }
}

// With the clock's mutex held (virtual clock): ends the timed waits whose deadline has come.
void EndDueWaits(Clock& clock, u64 now) {
    while (!clock.Waits.empty() && (*clock.Waits.begin())->Deadline <= now) {
        TorvTimedWait* timed = *clock.Waits.begin();
        clock.Waits.erase(clock.Waits.begin());
        timed->Armed = false;
        std::lock_guard<std::mutex> guard(*timed->Mutex);
        TorvWaiterWake(timed->List, timed->Waiter, true);
    }
}

void TimerThread() {
    Clock& clock = TheClock();
    std::unique_lock<std::mutex> lock(clock.Mutex);
    while (!clock.Stopping) {
        if (clock.Schedule.empty()) {
            clock.TimerCond.wait(lock);
            continue;
        }
        auto [due, id] = *clock.Schedule.begin();
        if (due > UlkPlatformGetTime()) {
            if (gVirtual.load()) {
                clock.TimerCond.wait(lock);
            } else {
                clock.TimerCond.wait_until(lock, RealTimePoint(due));
            }
            continue;
        }
        clock.Schedule.erase(clock.Schedule.begin());
        auto found = clock.Timers.find(id);
        TimerEntry entry = found->second;
        clock.Timers.erase(found);
        if (!entry.Counted) {
            TorvIdleAcquire();  // the running callback is outstanding work
        }
        lock.unlock();
        {
            TorvTrackedScope tracked;
            entry.Func(entry.Arg);
        }
        TorvIdleRelease();
        lock.lock();
    }
}

}  // namespace

// ---- The clock ------------------------------------------------------------------------------
u64 UlkPlatformGetTime(void) {
    return gVirtual.load(std::memory_order_acquire) ? gVirtualNow.load(std::memory_order_acquire)
                                                    : RealNow();
}

int TorvClockIsVirtual(void) { return gVirtual.load(std::memory_order_acquire) ? 1 : 0; }

u64 TorvClockDeadline(u64 nanoseconds) {
    u64 now = UlkPlatformGetTime();
    return nanoseconds > ~0ull - now ? ~0ull : now + nanoseconds;
}

void TorvClockConfigure(int virtualClock) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    if (!clock.Timers.empty() || !clock.Waits.empty()) {
        TorvBaseAbort("the base clock cannot change mode while timers or timed waits are pending");
    }
    gVirtualNow.store(TORV_VIRTUAL_CLOCK_START_NS);
    gVirtual.store(virtualClock != 0);
}

void TorvClockArmWait(TorvTimedWait* timed) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    if (timed->Deadline <= UlkPlatformGetTime()) {
        // Nobody else knows the waiter yet: its wait is over before it begins.
        timed->Waiter->Woken = true;
        timed->Waiter->TimedOut = true;
        return;
    }
    timed->Sequence = clock.NextWaitSequence++;
    clock.Waits.insert(timed);
    timed->Armed = true;
}

void TorvClockDisarmWait(TorvTimedWait* timed) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    if (timed->Armed) {
        clock.Waits.erase(timed);
        timed->Armed = false;
    }
}

void TorvClockSleep(u64 nanoseconds) {
    if (nanoseconds == 0) {
        return;
    }
    std::mutex mutex;
    TorvWaiter waiter;
    TorvTimedWait timed{&waiter, &mutex, nullptr, TorvClockDeadline(nanoseconds), 0, false};
    bool virtualClock = TorvClockIsVirtual() != 0;
    if (virtualClock) {
        TorvClockArmWait(&timed);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        TorvWaiterBlock(lock, &waiter, &timed);
    }
    if (virtualClock) {
        TorvClockDisarmWait(&timed);
    }
}

void TorvClockAdvance(u64 nanoseconds) {
    if (!TorvClockIsVirtual()) {
        TorvBaseAbort("TorvClockAdvance: the base runs on the real clock");
    }
    if (TorvIdleThreadTracked()) {
        TorvBaseAbort("TorvClockAdvance called from a daemon or timer callback");
    }
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> advancing(clock.AdvanceMutex);
    u64 now = gVirtualNow.load();
    u64 target = nanoseconds > ~0ull - now ? ~0ull : now + nanoseconds;
    for (;;) {
        u64 step;
        {
            std::lock_guard<std::mutex> guard(clock.Mutex);
            now = gVirtualNow.load();
            u64 next = target;
            if (!clock.Schedule.empty()) {
                next = ULK_MIN(next, clock.Schedule.begin()->first);
            }
            if (!clock.Waits.empty()) {
                next = ULK_MIN(next, (*clock.Waits.begin())->Deadline);
            }
            step = ULK_MAX(next, now);
            gVirtualNow.store(step, std::memory_order_release);
            CountDueTimers(clock, step);
            EndDueWaits(clock, step);
            clock.TimerCond.notify_all();
        }
        TorvBaseWaitIdle();
        if (step == target) {
            return;
        }
    }
}

// ---- Timers ---------------------------------------------------------------------------------
u32 TorvClockArmedTimers(void) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    return static_cast<u32>(clock.Timers.size());
}

u64 TorvTimeout(u64 microseconds, TorvTimeoutFunc func, void* arg) {
    if (func == nullptr) {
        return 0;
    }
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    if (clock.FailingArms > 0) {
        clock.FailingArms--;
        return 0;
    }
    if (!clock.ThreadStarted) {
        clock.Thread = std::thread(TimerThread);
        clock.ThreadStarted = true;
    }
    u64 id = clock.NextId++;
    u64 due = TorvClockDeadline(TorvMicrosecondsToNs(microseconds));
    TimerEntry entry{due, func, arg, false};
    if (due <= UlkPlatformGetTime()) {
        entry.Counted = true;
        TorvIdleAcquire();
    }
    clock.Timers.emplace(id, entry);
    clock.Schedule.emplace(due, id);
    if (clock.Schedule.begin()->second == id) {
        clock.TimerCond.notify_all();
    }
    return id;
}

int TorvTimeoutCancel(u64 id) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    auto found = clock.Timers.find(id);
    if (found == clock.Timers.end()) {
        return 1;  // it has run, is running, or never was
    }
    if (clock.LateCancels > 0) {
        clock.LateCancels--;
        return 1;  // as if its callback had already started: it runs when due
    }
    clock.Schedule.erase({found->second.Due, id});
    if (found->second.Counted) {
        TorvIdleRelease();
    }
    clock.Timers.erase(found);
    return 0;
}

void TorvInjectTimeoutFailure(u32 count) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    clock.FailingArms = count;
}

void TorvInjectLateTimeoutCancel(u32 count) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    clock.LateCancels = count;
}

bool TorvTimersDueUnrun(void) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.Mutex);
    u64 now = UlkPlatformGetTime();
    for (const auto& [due, id] : clock.Schedule) {
        if (due > now) {
            break;
        }
        if (!clock.Timers.at(id).Counted) {
            return true;
        }
    }
    return false;
}

void TorvTimerShutdown(void) {
    Clock& clock = TheClock();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(clock.Mutex);
        if (clock.ThreadStarted && clock.Thread.get_id() == std::this_thread::get_id()) {
            TorvBaseAbort("the base cannot be stopped from a timer callback");
        }
        clock.Stopping = true;
        clock.TimerCond.notify_all();
        thread = std::move(clock.Thread);
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard<std::mutex> guard(clock.Mutex);
    if (!clock.Timers.empty()) {
        TorvLogMessage(VYRE_LOG_WARNING, "Base stop dropped %zu armed timers.",
                       clock.Timers.size());
    }
    for (const auto& [id, entry] : clock.Timers) {
        if (entry.Counted) {
            TorvIdleRelease();
        }
    }
    clock.Timers.clear();
    clock.Schedule.clear();
    clock.FailingArms = 0;
    clock.LateCancels = 0;
    clock.ThreadStarted = false;
    clock.Stopping = false;
}
