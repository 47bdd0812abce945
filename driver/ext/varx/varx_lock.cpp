// The volume's system-call semaphore ("volMutex") and the user lock that a user program's
// pass-through WRITE BUFFER takes on it until its READ BUFFER completes or 10 seconds pass.
#include "varx.h"

namespace {

void VarxVolumeLockTimeout(void* arg);

// Ends the current user hold: the caller holds "svs_lck" and has checked that the hold is the
// one to end. The semaphore is put back after the lock is let go.
u64 EndHoldLocked(VolState* vs) {
    u64 id = vs->TimeoutId;
    vs->TimeoutId = 0;
    vs->UserLockOwner = VARX_NO_OWNER;
    return id;
}

// A time-out that fires although its hold already ended (its cancel came too late) must not end
// a later hold, nor the library's: it acts only while a user hold is on whose deadline has come.
void VarxVolumeLockTimeout(void* arg) {
    auto* vs = static_cast<VolState*>(arg);
    VarxTraceEnter("userReleaseVolumeLock");
    TorvGetLock(&vs->Lock);
    bool expired = vs->UserLockOwner != VARX_NO_OWNER && vs->TimeoutId != 0 && UlkPlatformGetTime() >= vs->Deadline;
    if (expired)
        EndHoldLocked(vs);
    vs->PendingTimers--;
    TorvWakeup(&vs->TimersDone);
    TorvPutLock(&vs->Lock);
    if (expired)
        TorvPutSema(&vs->VolMutex);
}

}  // namespace

int VarxTestSema(VolState* vs, u64* holder) {
    VarxTraceEnter("VarxTestSema");
    return TorvTryGetSema(&vs->VolMutex, holder);
}

int VarxAquireVolumeLock(VolState* vs, u32 flags) {
    VarxTraceEnter("VarxAquireVolumeLock");
    u64 holder = 0;
    if (VarxTestSema(vs, &holder))
        return VARX_LOCK_TAKEN;
    if (flags & VARX_LOCK_NO_WAIT)
        return VARX_LOCK_BUSY;
    if (holder == UlkGetThreadId())
        return VARX_LOCK_HELD_BY_CALLER;
    TorvGetSema(&vs->VolMutex);
    return VARX_LOCK_TAKEN;
}

int userAquireVolumeLock(VolState* vs, u32 flags) {
    VarxTraceEnter("userAquireVolumeLock");
    if (VarxAquireVolumeLock(vs, flags) != VARX_LOCK_TAKEN)
        return -1;
    TorvGetLock(&vs->Lock);
    vs->UserLockOwner = UlkGetThreadId();
    vs->Deadline = UlkPlatformGetTime() + VARX_USER_LOCK_MICROSECONDS * 1000;
    vs->TimeoutId = TorvTimeout(VARX_USER_LOCK_MICROSECONDS, VarxVolumeLockTimeout, vs);
    bool armed = vs->TimeoutId != 0;
    if (armed)
        vs->PendingTimers++;
    TorvPutLock(&vs->Lock);
    if (!armed) {
        userReleaseVolumeLock(vs, 0, 1);
        return -1;
    }
    return 0;
}

// Only a user hold is ended here: a call while the library holds the volume, or after the hold
// ended, changes nothing.
int userReleaseVolumeLock(VolState* vs, u64 thread, int force) {
    VarxTraceEnter("userReleaseVolumeLock");
    TorvGetLock(&vs->Lock);
    if (vs->UserLockOwner == VARX_NO_OWNER || (!force && thread != vs->UserLockOwner)) {
        TorvPutLock(&vs->Lock);
        return 0;
    }
    u64 id = EndHoldLocked(vs);
    if (id != 0 && TorvTimeoutCancel(id) == 0)
        vs->PendingTimers--;
    TorvPutLock(&vs->Lock);
    TorvPutSema(&vs->VolMutex);
    return 0;
}
