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

int MpTimerUnlink(MpTimerLink* link) {
    TorvGetLock(&MpExt.timeoutIdsLock);
    int found = MpUnlink(&MpExt.armed, link);
    if (found) {
        link->armed = 0;
    }
    TorvPutLock(&MpExt.timeoutIdsLock);
    return found;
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

void MpDelay(u32 seconds) {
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
    if (armed == 1) {
        // The flag guards against the timer having fired before this sleep began.
        while (!delay->woken) {
            TorvSleep(&delay->cv, &delay->lock);
        }
    }
    TorvPutLock(&delay->lock);
    MpTimerUnlink(&delay->timer);
    TorvFreeLock(&delay->lock);
    TorvFreeCondVar(&delay->cv);
    TorvPlatformFree(delay);
}

}  // namespace MP_NS
