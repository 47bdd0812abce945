/*
 * Implements a reader/writer gate that puts writers first, for threads that sleep and for queued
 * takers that do not. One lock guards the counts and both queues. A take either records its holder
 * at once, sleeps on a condition variable, or leaves a queue link behind. The release that frees
 * the gate wakes sleepers, who then take it themselves, or marks it taken for queued takers and
 * runs their grant after dropping the lock.
 */
#include "mpm_gate.h"

namespace MP_NS {

void MpRWSemaInit(MpRWSema* gate, const char* lockName) {
    gate->writersWaiting = gate->readersWaiting = gate->readersIn = gate->writerIn = 0;
    TorvInitializeQueue(&gate->queuedReaders);
    TorvInitializeQueue(&gate->queuedWriters);
    gate->grant = nullptr;
    TorvInitializeCondVar(&gate->writersCv, lockName);
    TorvInitializeCondVar(&gate->readersCv, lockName);
    TorvInitializeLock(&gate->lock, lockName, MP_RANK_GATE);
}

// Checks neither counts nor queues, so the caller must make sure that nobody holds or awaits the
// gate.
void MpRWSemaFree(MpRWSema* gate) {
    TorvFreeLock(&gate->lock);
    TorvFreeCondVar(&gate->readersCv);
    TorvFreeCondVar(&gate->writersCv);
}

static int MpReaderMayEnter(const MpRWSema* gate) {
    return !gate->writerIn && gate->writersWaiting == 0 && TorvQueueHead(&gate->queuedWriters) == nullptr;
}
static int MpWriterMayEnter(const MpRWSema* gate) { return !gate->writerIn && gate->readersIn == 0; }

// The gate has been let go: a waiting writer is woken, else a queued writer gets the gate, else
// the readers may enter and the queued ones get it. The takers granted go to *granted. Gate
// lock held.
static void MpLetInLocked(MpRWSema* gate, TorvQueue* granted) {
    if (MpWriterMayEnter(gate)) {
        // Sleeping writers go before queued ones. The gate is left free here, but writersWaiting
        // stays raised until the sleeper runs, which keeps new readers out meanwhile.
        if (gate->writersWaiting != 0) {
            TorvWakeup(&gate->writersCv);
            return;
        }
        if (TorvQueueLink* writer = TorvDequeue(&gate->queuedWriters)) {
            // Marked taken before the lock drops, so no one can slip in ahead of the grant.
            gate->writerIn = 1;
            TorvEnqueue(granted, writer);
            return;
        }
    }
    if (!MpReaderMayEnter(gate)) {
        return;
    }
    if (gate->readersWaiting != 0) {
        TorvWakeup(&gate->readersCv);
    }
    // All queued readers enter together: three links raise readersIn by 3, and each must release
    // later.
    while (TorvQueueLink* reader = TorvDequeue(&gate->queuedReaders)) {
        gate->readersIn++;
        TorvEnqueue(granted, reader);
    }
}

// Runs the grants outside the gate lock.
static void MpRunGrants(MpGateGrant grant, TorvQueue* granted) {
    while (TorvQueueLink* taker = TorvDequeue(granted)) {
        grant(taker);
    }
}

int MpRWSemaTakeOrQueue(MpRWSema* gate, TorvQueueLink* taker, int writer, MpGateGrant grant) {
    TorvGetLock(&gate->lock);
    int taken = writer ? MpWriterMayEnter(gate) && gate->writersWaiting == 0 &&
                             TorvQueueHead(&gate->queuedWriters) == nullptr
                       : MpReaderMayEnter(gate);
    if (taken) {
        // Relies on writer being 0 or 1: 1 sets writerIn and adds no reader, 0 adds one reader.
        gate->writerIn |= writer;
        gate->readersIn += !writer;
    } else {
        gate->grant = grant;
        TorvEnqueue(writer ? &gate->queuedWriters : &gate->queuedReaders, taker);
    }
    TorvPutLock(&gate->lock);
    return taken;
}

void MpRWSemaTakeReader(MpRWSema* gate) {
    TorvGetLock(&gate->lock);
    while (!MpReaderMayEnter(gate)) {
        gate->readersWaiting++;
        TorvSleep(&gate->readersCv, &gate->lock);
        gate->readersWaiting--;
    }
    gate->readersIn++;
    TorvPutLock(&gate->lock);
}

void MpRWSemaReleaseReader(MpRWSema* gate) {
    TorvQueue granted;
    TorvInitializeQueue(&granted);
    TorvGetLock(&gate->lock);
    gate->readersIn--;
    // With two readers in, the first release only lowers the count to 1; the second reaches 0 and
    // hands over.
    if (gate->readersIn == 0) {
        MpLetInLocked(gate, &granted);
    }
    // Copied under the lock; it is null only if nothing was ever queued, and then granted is
    // empty.
    MpGateGrant grant = gate->grant;
    TorvPutLock(&gate->lock);
    MpRunGrants(grant, &granted);
}

void MpRWSemaTakeWriter(MpRWSema* gate) {
    TorvGetLock(&gate->lock);
    // Rechecked after each wakeup, since another taker may have entered first.
    while (!MpWriterMayEnter(gate)) {
        gate->writersWaiting++;
        TorvSleep(&gate->writersCv, &gate->lock);
        gate->writersWaiting--;
    }
    gate->writerIn = 1;
    TorvPutLock(&gate->lock);
}

void MpRWSemaReleaseWriter(MpRWSema* gate) {
    TorvQueue granted;
    TorvInitializeQueue(&granted);
    TorvGetLock(&gate->lock);
    gate->writerIn = 0;
    MpLetInLocked(gate, &granted);
    MpGateGrant grant = gate->grant;
    TorvPutLock(&gate->lock);
    MpRunGrants(grant, &granted);
}

int MpRWSemaTryReader(MpRWSema* gate) {
    TorvGetLock(&gate->lock);
    int taken = MpReaderMayEnter(gate);
    gate->readersIn += taken;
    TorvPutLock(&gate->lock);
    return taken;
}

int MpRWSemaTryWriter(MpRWSema* gate) {
    TorvGetLock(&gate->lock);
    int taken = MpWriterMayEnter(gate) && gate->writersWaiting == 0 && TorvQueueHead(&gate->queuedWriters) == nullptr;
    if (taken) {
        gate->writerIn = 1;
    }
    TorvPutLock(&gate->lock);
    return taken;
}

}  // namespace MP_NS
