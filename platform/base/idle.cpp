// Idleness of the host: the one count of outstanding work (see base_core.h), the busy marks of
// the request layer, and the wait that a test uses between the steps of a scenario.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base_core.h"
#include "torv_host.h"

namespace {

std::atomic<i64> gOutstanding{0};
std::mutex gIdleMutex;
std::condition_variable gIdleCond;
thread_local int tTracked = 0;

}  // namespace

void TorvBaseAbort(const char* format, ...) {
    std::fflush(stdout);
    std::fputs("TORV ABORT: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

void TorvIdleAcquire(void) { gOutstanding.fetch_add(1, std::memory_order_acq_rel); }

void TorvIdleRelease(void) {
    i64 before = gOutstanding.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
        TorvBaseAbort("base idleness count went below zero");
    }
    if (before == 1) {
        std::lock_guard<std::mutex> guard(gIdleMutex);
        gIdleCond.notify_all();
    }
}

TorvTrackedScope::TorvTrackedScope() { ++tTracked; }
TorvTrackedScope::~TorvTrackedScope() { --tTracked; }
bool TorvIdleThreadTracked(void) { return tTracked > 0; }

void TorvBaseBusyEnter(void) { TorvIdleAcquire(); }
void TorvBaseBusyLeave(void) { TorvIdleRelease(); }

void TorvBaseWaitIdle(void) {
    if (TorvIdleThreadTracked()) {
        TorvBaseAbort(
            "TorvBaseWaitIdle called from a daemon or timer callback: it would wait "
            "for itself");
    }
    // The count is exact for everything but a timer on the real clock whose time has come and
    // that the timer thread has not picked up yet; those are polled for.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(gIdleMutex);
            gIdleCond.wait(lock, [] { return gOutstanding.load(std::memory_order_acquire) == 0; });
        }
        if (!TorvTimersDueUnrun() && gOutstanding.load(std::memory_order_acquire) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
