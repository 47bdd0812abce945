// Requests on a Cg device: writes to grouped volumes are counted, and a write that fails with an
// error is held on its group until the suspend engine has decided what it does.
#include "cg.h"
#include "torv_ext_shared.h"

namespace {

CgTirp* CgTirpOf(Tirp* t) { return static_cast<CgTirp*>(TorvTirpPrivate(t)); }

// A failure worth a suspend: not succeeded, and a status of error severity.
bool CgWriteFailed(Tirp* t) {
    return !TorvTirpSucceeded(t) && (static_cast<u32>(t->Status) & 0xC0000000u) == 0xC0000000u;
}

// Puts a failed write on its group's held writes: false when the volume has no group. The first
// write of a suspend stamps its start and queues the one work item.
bool CgHoldWrite(CgTirp* ct) {
    CgGroup* group = ct->device->volume->group;
    if (group == nullptr)
        return false;
    TorvGetLock(&CgExt.RetryListLock);
    bool first = TorvQueueHead(&group->heldWrites) == nullptr;
    TorvEnqueue(&group->heldWrites, &ct->link);
    if (first)
        CgStampSplit(group);
    TorvPutLock(&CgExt.RetryListLock);
    if (first)
        TorvEnqueueForDaemon(&CgExt.Daemon, &ct->tirp->DaemonEntry, CgReleaseHeldWrites, ct->tirp);
    return true;
}

void CgWriteDone(CgDevice* dev) {
    CgVolume* vol = dev->volume;
    TorvGetLock(&vol->lock);
    if (--dev->outstandingWrites == 0 && vol->drainWaiters > 0)
        TorvWakeup(&vol->drainCv);
    TorvPutLock(&vol->lock);
}

// Counts the write and sets the completion hook: false when it is not a counted write.
bool CgCountWrite(CgDevice* dev, Tirp* t) {
    CgTirp* ct = CgTirpOf(t);
    CgVolume* vol = dev->volume;
    TorvGetLock(&vol->lock);
    bool counted = vol->group != nullptr && !dev->draining && CgIsWriteRequest(t->HostRequest);
    if (counted)
        dev->outstandingWrites++;
    TorvPutLock(&vol->lock);
    ct->device = dev;
    ct->isWrite = counted ? 1 : 0;
    ct->redispatch = 0;
    ct->final = 0;
    ct->tirp = t;
    TorvTirpFrame(t)->Done = counted ? CgIodone : nullptr;
    return counted;
}

}  // namespace

void CgDispatch(TorvDev* device, Tirp* t) {
    auto* dev = static_cast<CgDevice*>(device->CreatorObject);
    if (TorvExtensionPassBaseKinds(t, dev->native, CgIodone))
        return;
    if (!__atomic_load_n(&CgExt.Intercept, __ATOMIC_RELAXED)) {
        CgTirpOf(t)->isWrite = 0;
        TorvTirpFrame(t)->Done = nullptr;
        TorvDispatch(dev->native, t);
        return;
    }
    bool counted = CgCountWrite(dev, t);
    // Read before the send: an asynchronous request may be finished, held or sent again by the
    // time TorvDispatch returns, and is no longer this caller's to look at.
    bool sync = t->SyncSema != nullptr;
    TorvDispatch(dev->native, t);
    // A synchronous sender gets no completion hook from the base: its write completes here.
    if (counted && sync)
        CgIodone(t);
}

int CgIodone(Tirp* t) {
    if (t->Kind == TIRP_KIND_CONTROL) {
        TorvIodone(t);
        return 0;
    }
    CgTirp* ct = CgTirpOf(t);
    bool sync = t->SyncSema != nullptr;
    while (ct->final == 0 && CgWriteFailed(t)) {
        if (!CgHoldWrite(ct))
            break;
        if (!sync)
            return 0;  // the work item finishes it
        TorvGetSema(t->SyncSema);
        if (!ct->redispatch)
            break;
        TorvDispatch(ct->device->native, t);
    }
    CgDevice* dev = ct->device;
    if (!sync)
        TorvIodone(t);
    CgWriteDone(dev);
    return 0;
}

// The work item of one suspend: the decision for the write that started it, then every write
// held by then is completed or sent again by that one decision.
void CgReleaseHeldWrites(void* arg) {
    CgTirp* first = CgTirpOf(static_cast<Tirp*>(arg));
    // Read before anything is sent again: the first write may be finished and reused after.
    CgGroup* group = first->device->volume->group;
    int state;
    CgCallout(first, &state);
    TorvQueue held;
    TorvGetLock(&CgExt.RetryListLock);
    held = group->heldWrites;
    TorvInitializeQueue(&group->heldWrites);
    TorvPutLock(&CgExt.RetryListLock);
    while (TorvQueueLink* link = TorvDequeue(&held)) {
        CgTirp* ct = TORV_CONTAINING_RECORD(link, CgTirp, link);
        Tirp* t = ct->tirp;
        ct->redispatch = state == CG_STATE_COMPLETE ? 0 : 1;
        ct->final = state == CG_STATE_ACTIVE ? 0 : 1;
        if (t->SyncSema != nullptr)
            TorvPutSema(t->SyncSema);
        else if (state == CG_STATE_COMPLETE)
            CgIodone(t);
        else
            TorvDispatch(ct->device->native, t);
    }
}
