// Commands 41 and 42 and the configuration-change count behind them, for every multipath core.
// A core's extension state holds configChangeLock (a leaf lock), configChangeCv, configChanges
// and configChangeStopping; these templates work on those four fields alone, so each core keeps
// its own state record and both run the same code.
//
// The changes are counted under the lock, and a waiter sleeps only while the count is the one it
// saw, so a change between the caller's look and its sleep is not lost.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"
#include "vyre_types.h"

namespace MP_NS {

template <typename Ext>
void MpConfigChangeStart(Ext& ext, const char* lockName, const char* cvName, u32 rank) {
    TorvInitializeCondVar(&ext.configChangeCv, cvName);
    TorvInitializeLock(&ext.configChangeLock, lockName, rank);
    ext.configChanges = 0;
    ext.configChangeStopping = 0;
}

template <typename Ext>
void MpConfigChangeFree(Ext& ext) {
    TorvFreeLock(&ext.configChangeLock);
    TorvFreeCondVar(&ext.configChangeCv);
}

// One change more; wakes every waiter.
template <typename Ext>
void MpConfigChangeSignal(Ext& ext) {
    TorvGetLock(&ext.configChangeLock);
    ext.configChanges++;
    TorvWakeup(&ext.configChangeCv);
    TorvPutLock(&ext.configChangeLock);
}

template <typename Ext>
u64 MpConfigChangesOf(Ext& ext) {
    TorvGetLock(&ext.configChangeLock);
    u64 count = ext.configChanges;
    TorvPutLock(&ext.configChangeLock);
    return count;
}

// Sleeps until the count differs from seen, or until the stop.
template <typename Ext>
void MpConfigChangeWait(Ext& ext, u64 seen) {
    TorvGetLock(&ext.configChangeLock);
    while (ext.configChanges == seen && ext.configChangeStopping == 0) {
        TorvSleep(&ext.configChangeCv, &ext.configChangeLock);
    }
    TorvPutLock(&ext.configChangeLock);
}

// At stop: every waiter returns, and none sleeps any more.
template <typename Ext>
void MpConfigChangeEnd(Ext& ext) {
    TorvGetLock(&ext.configChangeLock);
    ext.configChangeStopping = 1;
    TorvWakeup(&ext.configChangeCv);
    TorvPutLock(&ext.configChangeLock);
}

// Command 41: blocks until the next configuration change (or command 42), or until the stop.
template <typename Ext>
u32 MpIocmdWaitConfigChangeOf(Ext& ext, u32 length) {
    if (length != 0) {
        return VYRE_BAD_SIZE;
    }
    MpConfigChangeWait(ext, MpConfigChangesOf(ext));
    return VYRE_OK;
}

// Command 42: wakes every waiter of command 41.
template <typename Ext>
u32 MpIocmdSignalConfigChangeOf(Ext& ext, u32 length) {
    if (length != 0) {
        return VYRE_BAD_SIZE;
    }
    MpConfigChangeSignal(ext);
    return VYRE_OK;
}

}  // namespace MP_NS
