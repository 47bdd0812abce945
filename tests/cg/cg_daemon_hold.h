// The suspend tests' hold on the consistency-group daemon.
#pragma once

#include "cg.h"
#include "torv.h"
#include "torv_host.h"

// A work item that holds "CgDaemon" in a base wait (the host still counts as idle) until the test
// lets it go, so that failed writes gather before their suspend runs.
struct CgDaemonHold {
    TorvDaemonEntry entry{};
    TorvLock lock;
    TorvCondVar cv;
    bool released = false;
    CgDaemonHold() {
        TorvInitializeLock(&lock, "CgTestHoldLock", 100);
        TorvInitializeCondVar(&cv, "CgTestHoldCv");
        TorvEnqueueForDaemon(&CgExt.Daemon, &entry, Work, this);
    }
    ~CgDaemonHold() {
        Release();
        TorvBaseWaitIdle();
        TorvFreeCondVar(&cv);
        TorvFreeLock(&lock);
    }
    static void Work(void* arg) {
        auto* self = static_cast<CgDaemonHold*>(arg);
        TorvGetLock(&self->lock);
        while (!self->released)
            TorvSleep(&self->cv, &self->lock);
        TorvPutLock(&self->lock);
    }
    void Release() {
        TorvGetLock(&lock);
        released = true;
        TorvWakeup(&cv);
        TorvPutLock(&lock);
    }
};
