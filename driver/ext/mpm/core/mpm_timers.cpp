// The armed-timer list, which lets stop cancel every timer still armed, and the delay that
// sleeps on a timer of that list.
#include "mpm_core.h"

namespace MP_NS {

#define MP_TAG_DELAY MP_PROFILE_MEM_TAG('D', 'l')
#define MP_NS_PER_MS 1000000ull

int MpTimerArm(MpTimerLink* link, u64 microseconds, TorvTimeoutFunc func, void* arg) {
    TorvGetLock(&MpExt.timeoutIdsLock);
    int armed = 1;
    if (MpExt.stopping) {
        armed = -1;
    } else if (!link->armed) {
        link->func = func;
        link->arg = arg;
        link->next = MpExt.armed;
        MpExt.armed = link;
        link->armed = 1;
        link->id = TorvTimeout(microseconds, func, arg);
        if (link->id == 0) {  // the base could not arm it
            MpUnlink(&MpExt.armed, link);
            link->armed = 0;
            armed = 0;
        }
    }
    TorvPutLock(&MpExt.timeoutIdsLock);
    return armed;
}

// Read without the lock: callers hold locks of higher rank, and the flag only ever turns on.
int MpStopping(void) { return __atomic_load_n(&MpExt.stopping, __ATOMIC_ACQUIRE); }

// TimeoutIdsLock held.
static int MpTimerUnlinkLocked(MpTimerLink* link) {
    int found = MpUnlink(&MpExt.armed, link);
    if (found) {
        link->armed = 0;
    }
    return found;
}

int MpTimerUnlink(MpTimerLink* link) {
    TorvGetLock(&MpExt.timeoutIdsLock);
    int found = MpTimerUnlinkLocked(link);
    TorvPutLock(&MpExt.timeoutIdsLock);
    return found;
}

int MpTimerCancel(MpTimerLink* link) {
    TorvGetLock(&MpExt.timeoutIdsLock);
    int cancelled = MpTimerUnlinkLocked(link) && TorvTimeoutCancel(link->id) == 0;
    TorvPutLock(&MpExt.timeoutIdsLock);
    return cancelled;
}

// A sleep that stop can cut short by cancelling its timer... and waking it is the timer's job.
struct MpDelayObject {
    TorvCondVar cv;
    TorvLock lock;              // "MpmDelayObjectLock", rank 1
    MpTimerLink timer;
    i32 woken;
};

static void MpDelayTimeout(void* arg) {
    MpDelayObject* delay = static_cast<MpDelayObject*>(arg);
    MpTimerUnlink(&delay->timer);
    TorvGetLock(&delay->lock);
    delay->woken = 1;
    TorvWakeup(&delay->cv);
    TorvPutLock(&delay->lock);
}

static u64 MpNowMs(void) { return UlkPlatformGetTime() / MP_NS_PER_MS; }

// The sleep ends early when *wake turns nonzero and the delays are woken.
static void MpDelayUnlessSet(u32 seconds, const i32* wake) {
    u64 start = MpNowMs();
    u64 window = static_cast<u64>(seconds) * 1000;
    MpDelayObject* delay;
    while ((delay = static_cast<MpDelayObject*>(
                TorvPlatformMalloc(sizeof(MpDelayObject), TORV_MEM_CLASS_ZERO, MP_TAG_DELAY))) == nullptr) {
        if (MpNowMs() - start >= window) {
            return;
        }
    }
    TorvInitializeCondVar(&delay->cv, MP_NAME("DelayObjectCv"));
    TorvInitializeLock(&delay->lock, MP_NAME("DelayObjectLock"), MP_RANK_GATE);
    TorvGetLock(&delay->lock);
    delay->timer.runOnCancel = 1;  // stop wakes the sleeper
    int armed;
    while ((armed = MpTimerArm(&delay->timer, window * 1000, MpDelayTimeout, delay)) == 0 &&
           MpNowMs() - start < window) {
    }
    // Armed before the look at *wake: a wake-up that comes after the look finds it armed.
    int woken = wake != nullptr && __atomic_load_n(wake, __ATOMIC_SEQ_CST) != 0;
    if (armed == 1 && !woken) {
        // The flag guards against the timer having fired before this sleep began.
        while (!delay->woken) {
            TorvSleep(&delay->cv, &delay->lock);
        }
    }
    // The timer's callback (from the clock, a wake-up or the stop) may be under way: the object
    // goes once it has run, or once the timer is taken off the list and cancelled in time.
    if (armed == 1 && !MpTimerCancel(&delay->timer)) {
        while (!delay->woken) {
            TorvSleep(&delay->cv, &delay->lock);
        }
    }
    TorvPutLock(&delay->lock);
    TorvFreeLock(&delay->lock);
    TorvFreeCondVar(&delay->cv);
    TorvPlatformFree(delay);
}

void MpDelay(u32 seconds) { MpDelayUnlessSet(seconds, nullptr); }

void MpDelayUnless(u32 seconds, const i32* wake) { MpDelayUnlessSet(seconds, wake); }

void MpWakeDelays(void) {
    MpTimerLink* wake = nullptr;
    TorvGetLock(&MpExt.timeoutIdsLock);
    for (MpTimerLink** link = &MpExt.armed; *link != nullptr;) {
        MpTimerLink* timer = *link;
        if (!timer->runOnCancel || TorvTimeoutCancel(timer->id) != 0) {
            link = &timer->next;  // not a delay, or it fires anyway
            continue;
        }
        *link = timer->next;
        timer->armed = 0;
        timer->next = wake;
        wake = timer;
    }
    TorvPutLock(&MpExt.timeoutIdsLock);
    while (wake != nullptr) {
        MpTimerLink* timer = wake;
        wake = timer->next;
        timer->func(timer->arg);
    }
}

}  // namespace MP_NS
