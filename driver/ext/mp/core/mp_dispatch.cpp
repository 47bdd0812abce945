// Request dispatch: the Dispatch callback, the set-up of a request's context, and the send down
// the chosen path with the load counters that path choice reads.
#include "mp_core.h"

namespace MP_NS {

void MpDispatch(TorvDev* device, Tirp* request) {
    if (request->Kind != TIRP_KIND_HOST && request->Kind != TIRP_KIND_CONTROL) {
        TorvSucceedTirp(request);  // the base's own kinds need nothing of a multipath layer
        return;
    }
    MpDevice* record = static_cast<MpDevice*>(device->CreatorObject);
    MpVol* vol = record != nullptr ? record->vol : nullptr;
    if (vol == nullptr) {
        // A record already unlinked from its volume has nowhere to send anything.
        TorvFailTirp(request);
        return;
    }
    record->arrivals++;
    MpStart(record, vol, request);
}

// Classification reads the host request alone, but for the usage counts of the arrival record,
// which only every-path requests keep. A first look without the record needs no lock; a request
// it finds every-path is classified again, with the record, under the volume lock. Answers with
// the volume lock held; nonzero when the class finishes the request at once.
static int MpClassifyLocked(MpTirp* r) {
    MpDevice* arrival = r->arrival;
    r->arrival = nullptr;
    int finished = MpPlatformHooks.pMpPlatformClassify(r);
    r->arrival = arrival;
    if (finished != 0 || r->everyPath == 0) {
        TorvGetLock(&r->vol->MpVolLock);
        return finished;
    }
    MpPlatformHooks.pMpPlatformFreeExtras(r);
    TorvGetLock(&r->vol->MpVolLock);
    return MpPlatformHooks.pMpPlatformClassify(r);
}

// A request whose class finishes it before any path is chosen.
static void MpFinishAtStart(MpTirp* r, int sync) {
    MpIodoneUp(r);
    if (!sync) {
        TorvIodone(r->tirp);
    }
}

void MpStart(MpDevice* record, MpVol* vol, Tirp* request) {
    int sync = request->SyncSema != nullptr;
    // The base hands every layer its private area zero-filled at each arrival.
    MpTirp* r = MpTirpOf(request);
    r->tirp = request;
    r->arrival = record;
    r->vol = vol;
    int isRw;
    if (request->Kind == TIRP_KIND_HOST) {
        if (MpClassifyLocked(r) != 0) {
            MpFinishAtStart(r, sync);
            return;
        }
        isRw = static_cast<int>(r->readWrite);  // classification read the same request block
    } else {
        // Asked of the base before the volume lock, which every sender to the volume waits for.
        isRw = TorvTirpIsRw(request);
        TorvGetLock(&vol->MpVolLock);
        r->everyPath = 1;
        r->deadOk = 1;
        r->noRetest = 1;
        r->control = 1;
    }
    if (!sync) {
        TorvTirpFrame(request)->Done = MpIodone;
    }
#if MP_PROFILE_CHAIN_TAGS
    if (r->cdb != nullptr) {
        // The tag list is guarded by the arrival record's semaphore, never taken under the lock.
        TorvPutLock(&vol->MpVolLock);
        if (MpChainTagStart(r) != 0) {
            return;
        }
        TorvGetLock(&vol->MpVolLock);
    }
#endif
    MpSelectPath(r, isRw);
    if (MpDispatchDown(r) != 0 || !sync) {
        return;
    }
    // A synchronous sender's retries run here, on its own thread, until the request is finished.
    while (MpIodone(request) == 0 && MpTestDaemonCallout(r) == 0) {
    }
}

// Adds the request's share to the counters of the path's bus; under the volume lock. The bus
// counters are atomics that every choice reads one by one, never as a set, so no bus lock is
// needed; a weight of 0 leaves the weight counters as they are.
static void MpRaiseBusLoad(MpTirp* r, MpBus* bus) {
    MpVol* vol = r->vol;
    i32 blocks = r->xferBytes >> 9;
    r->sentBus = bus;
    if (r->weight != 0) {
        __atomic_add_fetch(&vol->busPending[bus->busInstance & (MP_MAX_BUSPORTS - 1)], static_cast<i32>(r->weight),
                           __ATOMIC_RELAXED);
        __atomic_add_fetch(&bus->pendingWeight, r->weight, __ATOMIC_RELAXED);
    }
    __atomic_add_fetch(&bus->outstanding, 1u, __ATOMIC_RELAXED);
    __atomic_add_fetch(r->isRead ? &bus->readBlocks : &bus->writeBlocks, static_cast<u32>(blocks), __ATOMIC_RELAXED);
}

// The end of a command that was counted as sent down its path but carried out with internal
// commands: its counters come down as for a completion, and it is finished without a retry.
static int MpFinishEmulated(MpTirp* r) {
    int sync = r->tirp->SyncSema != nullptr;
    // A saved success is the outcome the request is finished with.
    int succeeded = r->restoreResult != 0 || TorvTirpSucceeded(r->tirp);
    TorvGetLock(&r->vol->MpVolLock);
    MpLowerLoad(r, succeeded);
    MpIodoneUp(r);
    if (!sync) {
        TorvIodone(r->tirp);
    }
    return 1;
}

int MpDispatchDown(MpTirp* r) {
    MpVol* vol = r->vol;
    MpDevice* path = r->path;
    Tirp* request = r->tirp;
    if (path == nullptr) {
        TorvPutLock(&vol->MpVolLock);
        if (request->SyncSema == nullptr && MpIodone(request) == 1) {
            TorvIodone(request);
        }
        return 0;
    }
    r->weight = vol->mode.priority;
    path->outstanding++;
    vol->lastPath = path;
    vol->lastIndex = path->index;
    if (path->bus != nullptr) {
        MpRaiseBusLoad(r, path->bus);
    }
    // The path keeps its native device while this request is outstanding on it.
    TorvDev* native = path->native;
    TorvPutLock(&vol->MpVolLock);
    r->nAttempts++;

    if (r->cdb == nullptr && r->scsi2 == 0 && r->busReset == 0) {
        TorvDispatch(native, request);
        return 0;
    }
#if MP_PROFILE_CHAIN_TAGS
    if (r->tag != nullptr) {
        if ((MpLogMask & MP_LOG_CHAIN_TAG) != 0) {
            MpPathIdText text;
            MpPathIdTextOf(&path->deviceId, &text);
            VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, nullptr, "3b/3c tag %04x issued down bus %d tgt %s lun %s.",
                         r->tag->tag, text.bus, text.target, text.lun);
        }
        TorvDispatch(native, request);
        return 0;
    }
#endif
    switch (MpForkHooks.pMpReservationDown(r)) {
    case MP_RESERVATION_EMULATED:
        return MpFinishEmulated(r);
    case MP_RESERVATION_SENT:
        return 0;
    default:
        TorvDispatch(native, request);
        return 0;
    }
}

}  // namespace MP_NS
