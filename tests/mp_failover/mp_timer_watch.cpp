// The link-time wraps of the base's TorvTimeout and TorvTimeoutCancel (by their mangled names)
// that the timer watch counts through.
#include "mp_timer_watch.h"

#include <condition_variable>
#include <mutex>

#include "mp_core.h"

// Counts the arms, firings and late cancels of the periodic timer by standing between its callers
// and the real timer calls. An arm with the periodic callback is passed on with a counting
// callback in its place, while other timers go straight through. One global watch holds the state:
// its mutex guards the counts, the latest timer id and the hold flags, and a separate base lock
// guards the release flag. A hold must be requested before the arm it is meant to stop.
extern "C" u64 __real__Z11TorvTimeoutmPFvPvES_(u64 microseconds, TorvTimeoutFunc func, void* arg);
extern "C" int __real__Z17TorvTimeoutCancelm(u64 id);

namespace {

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    MpTimerWatchCounts counts{};
    u64 periodicId = 0;
    bool holdNext = false;
    bool held = false;
    // The held arm waits on these, a base wait.
    TorvLock holdLock;
    TorvCondVar holdCv;
    bool release = false;  // under holdLock
};
Watch gWatch;

void WatchedPeriodicTimeout(void* arg) {
    mp::MpPeriodicTimeout(arg);
    // Counted only after the callback has returned, so a test that sees the new count knows that
    // this run is over.
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    gWatch.counts.fired++;
    gWatch.changed.notify_all();
}

// Waits for the release when the test asked to hold this arm.
void HoldIfAsked(void) {
    {
        std::lock_guard<std::mutex> guard(gWatch.mutex);
        if (!gWatch.holdNext) {
            return;
        }
        // Cleared here so that one request holds one arm; the mutex is dropped before the sleep,
        // so a test can still ask whether the arm is held.
        gWatch.holdNext = false;
        gWatch.held = true;
        gWatch.changed.notify_all();
    }
    TorvGetLock(&gWatch.holdLock);
    // The flag is tested under the lock before sleeping, so a release that comes first is not
    // lost.
    while (!gWatch.release) {
        TorvSleep(&gWatch.holdCv, &gWatch.holdLock);
    }
    gWatch.release = false;
    TorvPutLock(&gWatch.holdLock);
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    gWatch.held = false;
}

}  // namespace

extern "C" u64 __wrap__Z11TorvTimeoutmPFvPvES_(u64 microseconds, TorvTimeoutFunc func, void* arg) {
    if (func != mp::MpPeriodicTimeout) {
        return __real__Z11TorvTimeoutmPFvPvES_(microseconds, func, arg);
    }
    // Held before the real call: until the release this arm has no timer that could fire.
    HoldIfAsked();
    u64 id = __real__Z11TorvTimeoutmPFvPvES_(microseconds, WatchedPeriodicTimeout, arg);
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    gWatch.counts.arms++;
    gWatch.periodicId = id;
    gWatch.changed.notify_all();
    return id;
}

extern "C" int __wrap__Z17TorvTimeoutCancelm(u64 id) {
    int answer = __real__Z17TorvTimeoutCancelm(id);
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    // A nonzero answer means the cancel failed. Id 0 is excluded because it would match the
    // initial periodicId before any arm.
    if (answer != 0 && id != 0 && id == gWatch.periodicId) {
        gWatch.counts.failedCancels++;
        gWatch.changed.notify_all();
    }
    return answer;
}

void MpTimerWatchBegin(void) {
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    gWatch.counts = MpTimerWatchCounts{};
    gWatch.periodicId = 0;
    gWatch.holdNext = false;
    gWatch.held = false;
    gWatch.release = false;
    // Above every lock of the extension: the held arm runs with MpLock taken.
    TorvInitializeLock(&gWatch.holdLock, "MpTimerWatchLock", 100);
    TorvInitializeCondVar(&gWatch.holdCv, "MpTimerWatchCv");
}

void MpTimerWatchEnd(void) {
    TorvFreeCondVar(&gWatch.holdCv);
    TorvFreeLock(&gWatch.holdLock);
}

MpTimerWatchCounts MpTimerWatchNow(void) {
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    return gWatch.counts;
}

// The condition runs with the mutex held, so it must not call other watch functions, which would
// lock it again.
void MpTimerWatchWait(bool (*until)(const MpTimerWatchCounts& counts)) {
    std::unique_lock<std::mutex> lock(gWatch.mutex);
    gWatch.changed.wait(lock, [until] { return until(gWatch.counts); });
}

void MpTimerWatchHoldNextArm(void) {
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    gWatch.holdNext = true;
}

bool MpTimerWatchArmHeld(void) {
    std::lock_guard<std::mutex> guard(gWatch.mutex);
    return gWatch.held;
}

void MpTimerWatchReleaseArm(void) {
    TorvGetLock(&gWatch.holdLock);
    gWatch.release = true;
    TorvWakeup(&gWatch.holdCv);
    TorvPutLock(&gWatch.holdLock);
}
