// Request dispatch: the Dispatch entry, the volume gate every request holds while in flight
// (handed to the dispatch daemon when it cannot be had at once), the suspended-request queue,
// and the send down the chosen path.
#include <cstring>

#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

// A request whose class finishes it before any path is chosen. Volume lock held, released.
static void MpFinishAtStart(MpTirp* r) {
    int sync = MpIsSync(r);
    MpmIodoneUp(r);
    if (!sync) {
        TorvIodone(r->tirp);
    }
}

void MpmDispatch(TorvDev* device, Tirp* request) {
    MP_TRACE(MP_LOG_DISPATCH, VYRE_LOG_TRACE, nullptr, MP_NAME("Dispatch pDevice 0x%lx pTirp 0x%lx pMpTirp 0x%lx."),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(device)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(request)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(TorvTirpPrivate(request))));
    if (request->Kind != TIRP_KIND_HOST && request->Kind != TIRP_KIND_CONTROL) {
        TorvSucceedTirp(request);
        return;
    }
    MpDevice* arrival = static_cast<MpDevice*>(device->CreatorObject);
    MpVol* vol = arrival != nullptr ? arrival->vol : nullptr;
    if (vol == nullptr) {
        TorvFailTirp(request);  // a record already taken off its volume
        return;
    }
    MpTirp* r = MpTirpOf(request);
    TorvGetLock(&vol->MpVolLock);
    arrival->arrivals++;
    std::memset(r, 0, sizeof *r);
    r->tirp = request;
    r->arrival = arrival;
    r->vol = vol;
    TorvPutLock(&vol->MpVolLock);
    if (request->Kind == TIRP_KIND_HOST) {
        if (MpClassifyHostRequest(request, &arrival->usage, r) != 0) {
            TorvGetLock(&vol->MpVolLock);
            MpFinishAtStart(r);
            return;
        }
    } else {
        MpClassifyControlRequest(r, 1);
    }
#if MP_PROFILE_ARRAY_MODULES
    // The fork answers reservations itself, before the gate.
    if (MpForkReservation(r)) {
        TorvGetLock(&vol->MpVolLock);
        MpFinishAtStart(r);
        return;
    }
#endif
    // Requests never sent are finished by one rule (in MpmIodoneUp): succeeded when their class
    // says so, else failed.
    if (r->localOnly && !r->deadOk) {
        TorvGetLock(&vol->MpVolLock);
        MpFinishAtStart(r);
        return;
    }
    r->gateWriter = r->gateWriter || r->prOutList != nullptr;
    if (MpIsSync(r)) {
        if (r->gateWriter) {
            MpRWSemaTakeWriter(vol->gate);
        } else {
            MpRWSemaTakeReader(vol->gate);
        }
    } else if (!(r->gateWriter ? MpRWSemaTryWriter(vol->gate) : MpRWSemaTryReader(vol->gate))) {
        MpQueueDispatch(r);
        return;
    }
    r->gateHeld = 1;
    TorvGetLock(&vol->MpVolLock);
    MpSelectAndDispatch(r);
}

// Re-chooses and sends; the hold the request kept on its last path goes. Volume lock held,
// released.
static void MpRechooseAndDown(MpTirp* r) {
    MpDevice* held = r->heldPath ? r->path : nullptr;
    MpRechoosePath(r);
    if (held != nullptr) {
        r->heldPath = 0;
        MpReleasePathLocked(held);
    }
    MpDispatchDown(r);
}

void MpSelectAndDispatch(MpTirp* r) {
    MpVol* vol = r->vol;
    Tirp* request = r->tirp;
    int sync = MpIsSync(r);
    if (!sync) {
        TorvTirpFrame(request)->Done = MpmIodone;
        if (vol->suspend != 0 && !MpStopping()) {  // nothing resumes a stopping extension's volumes
            TorvEnqueue(&vol->suspended, &request->QueueLink);
            TorvPutLock(&vol->MpVolLock);
            return;
        }
    }
    MpRechooseAndDown(r);
    if (!sync) {
        return;
    }
    // A synchronous sender's retries run on its own thread until the request is finished.
    while (MpmIodone(request) == 0) {
        MpForkSetAssignment(r);
        if (r->queueFull) {
            r->queueFull = 0;
            MpDelay(1);
            TorvGetLock(&vol->MpVolLock);
            MpRechooseAndDown(r);
        } else if (MpmTestDaemonCallout(r) == 1) {
            break;
        }
    }
}

void MpDispatchDown(MpTirp* r) {
    MpVol* vol = r->vol;
    MpDevice* path = r->path;
    Tirp* request = r->tirp;
    if (path == nullptr) {
        TorvPutLock(&vol->MpVolLock);
        if (!MpIsSync(r) && MpmIodone(request) == 1) {
            TorvIodone(request);
        }
        return;
    }
    r->weight = vol->priority;
    path->outstanding++;
    vol->outstanding++;
    vol->lastIndex = path->index;
    if (MpBus* bus = path->bus) {
        r->sentBus = bus;
        MpChangeBusLoad(r, 1);
    }
    // The path keeps its native device while a request is outstanding on it.
    TorvDev* native = path->native;
    TorvPutLock(&vol->MpVolLock);
    r->nAttempts++;
#if !MP_PROFILE_ARRAY_MODULES
    // The midrange arrays' reservations in their vendor form; a fork with array modules
    // translates them before the gate instead.
    if (MpReservationDispatch(r, native)) {
        return;
    }
#endif
    TorvDispatch(native, request);
}

// ---- The dispatch daemon ------------------------------------------------------------------------
// A request that could not have the volume gate at once waits for it on the gate's queue, not
// on the daemon: a request waiting there for one volume holds up no request of another, and a
// gate held for long (a request that waits for the array) keeps no queued work from running.
static void MpDispatchCallout(void* arg) {
    MpTirp* r = static_cast<MpTirp*>(arg);
    TorvGetLock(&r->vol->MpVolLock);
    MpSelectAndDispatch(r);
}

static void MpGateGranted(TorvQueueLink* taker) {
    MpTirp* r = MpTirpOf(TORV_CONTAINING_RECORD(taker, Tirp, QueueLink));
    r->gateHeld = 1;
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_DISPATCH], &r->tirp->DaemonEntry, MpDispatchCallout, r);
}

void MpQueueDispatch(MpTirp* r) {
    if (MpRWSemaTakeOrQueue(r->vol->gate, &r->tirp->QueueLink, r->gateWriter, MpGateGranted)) {
        MpGateGranted(&r->tirp->QueueLink);
    }
}

// ---- The suspended queue -------------------------------------------------------------------------
void MpResumeIoCallout(void* arg) {
    MpVol* vol = static_cast<MpVol*>(arg);
    TorvGetLock(&vol->MpVolLock);
    vol->resumeQueued = 0;
    while (vol->suspend == 0) {
        TorvQueueLink* link = TorvDequeue(&vol->suspended);
        if (link == nullptr) {
            break;
        }
        MpTirp* r = MpTirpOf(TORV_CONTAINING_RECORD(link, Tirp, QueueLink));
        MpRechooseAndDown(r);
        TorvGetLock(&vol->MpVolLock);
    }
    TorvPutLock(&vol->MpVolLock);
    MpVolCalloutDone(vol);
}

// The resume work item of a volume; one per volume, queued only when it is not queued already.
void MpQueueResume(MpVol* vol) {
    if (MpStopping()) {
        MpFailSuspendedRequests(vol);  // no resume runs any more
        return;
    }
    TorvGetLock(&vol->MpVolLock);
    int queue = !vol->resumeQueued;
    vol->resumeQueued = 1;
    vol->callouts += queue;
    TorvPutLock(&vol->MpVolLock);
    if (queue) {
        TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_RESUME_IO], &vol->resumeEntry, MpResumeIoCallout, vol);
    }
}

}  // namespace MP_NS
