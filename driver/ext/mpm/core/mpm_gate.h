// The writer-preferring gate of the active-passive core. The extension-wide gate serialises
// configuration (writers) against information commands and scans (readers); a volume's gate
// lets requests in flight and path tests (readers) run together and keeps reservation changes
// and path deletion (writers) apart from them. A waiting writer holds off new readers.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// Lock ranks of the active-passive core, taken in increasing order. Gates are taken before
// any lock of rank 3 or more and never while holding one.
enum : u32 {
    MP_RANK_GATE = 1,          // gate locks and delay-object locks
    MP_RANK_TIMEOUT_IDS = 3,   // the armed-timer list
    MP_RANK_GLOBAL = 5,        // the global lists
    MP_RANK_DEVICE = 7,        // a path
    MP_RANK_VOLUME = 9,        // a volume
    MP_RANK_BUS = 11,          // a bus
    MP_RANK_CONFIG_CHANGE = 13,  // the configuration-change count: a leaf
};

// Runs for a queued taker once the gate is its, on the thread that let it in.
typedef void (*MpGateGrant)(TorvQueueLink* taker);

struct MpRWSema {
    TorvCondVar writersCv;
    TorvCondVar readersCv;
    i32 writersWaiting;
    i32 readersWaiting;
    i32 readersIn;
    i32 writerIn;  // 0 or 1
    TorvQueue queuedReaders;  // takers that do not wait on a thread, in arrival order
    TorvQueue queuedWriters;
    MpGateGrant grant;        // of the queued takers
    TorvLock lock;
};

void MpRWSemaInit(MpRWSema* gate, const char* lockName);
void MpRWSemaFree(MpRWSema* gate);
void MpRWSemaTakeReader(MpRWSema* gate);
void MpRWSemaReleaseReader(MpRWSema* gate);
void MpRWSemaTakeWriter(MpRWSema* gate);
void MpRWSemaReleaseWriter(MpRWSema* gate);
// Without waiting: 1 taken; 0 when a writer is in or waiting (for a writer: also any reader in).
int MpRWSemaTryReader(MpRWSema* gate);
int MpRWSemaTryWriter(MpRWSema* gate);
// Takes the gate at once (1), or queues the taker without blocking the thread (0): once it
// may enter, the gate is taken for it and grant(taker) runs. A queued writer holds off new
// readers as a waiting one does. Every taker of one gate gives the same grant.
int MpRWSemaTakeOrQueue(MpRWSema* gate, TorvQueueLink* taker, int writer, MpGateGrant grant);

}  // namespace MP_NS
