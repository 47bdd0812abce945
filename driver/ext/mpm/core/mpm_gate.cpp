#include "mpm_gate.h"

namespace MP_NS {

void MpRWSemaInit(MpRWSema* gate, const char* lockName) {
    gate->writersWaiting = gate->readersWaiting = gate->readersIn = gate->writerIn = 0;
    TorvInitializeCondVar(&gate->writersCv, lockName);
    TorvInitializeCondVar(&gate->readersCv, lockName);
    TorvInitializeLock(&gate->lock, lockName, MP_RANK_GATE);
}

void MpRWSemaFree(MpRWSema* gate) {
    TorvFreeLock(&gate->lock);
    TorvFreeCondVar(&gate->readersCv);
    TorvFreeCondVar(&gate->writersCv);
}

static int MpReaderMayEnter(const MpRWSema* gate) { return !gate->writerIn && gate->writersWaiting == 0; }
static int MpWriterMayEnter(const MpRWSema* gate) { return !gate->writerIn && gate->readersIn == 0; }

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
    TorvGetLock(&gate->lock);
    gate->readersIn--;
    if (gate->writersWaiting != 0 && gate->readersIn == 0) {
        TorvWakeup(&gate->writersCv);
    }
    TorvPutLock(&gate->lock);
}

void MpRWSemaTakeWriter(MpRWSema* gate) {
    TorvGetLock(&gate->lock);
    while (!MpWriterMayEnter(gate)) {
        gate->writersWaiting++;
        TorvSleep(&gate->writersCv, &gate->lock);
        gate->writersWaiting--;
    }
    gate->writerIn = 1;
    TorvPutLock(&gate->lock);
}

void MpRWSemaReleaseWriter(MpRWSema* gate) {
    TorvGetLock(&gate->lock);
    gate->writerIn = 0;
    if (gate->writersWaiting != 0) {
        TorvWakeup(&gate->writersCv);
    } else if (gate->readersWaiting != 0) {
        TorvWakeup(&gate->readersCv);
    }
    TorvPutLock(&gate->lock);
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
    int taken = MpWriterMayEnter(gate) && gate->writersWaiting == 0;
    if (taken) {
        gate->writerIn = 1;
    }
    TorvPutLock(&gate->lock);
    return taken;
}

}  // namespace MP_NS
