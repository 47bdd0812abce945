// Classification of host requests (IRP, stack location, SCSI request block, SCSI pass-through)
// into the request classes both multipath cores act on. It reads the host request and writes a
// small class record; the only state of a core it touches is the usage counts of the record the
// request arrived on.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

struct MpSavedResult;

#define MP_PR_OUT_LIST_SIZE 24

// Slots of a record's device-usage counts.
enum : u32 {
    MP_USAGE_PAGING = 0,
    MP_USAGE_DUMP = 1,
    MP_USAGE_HIBERNATION = 2,
    MP_USAGE_SLOTS = 3,
};

// What classification found; zero-filled before it starts.
struct MpRequestClass {
    u8* cdb;                    // the CDB when the core needs it, else NULL
    u8* prOutList;              // copy of a PERSISTENT RESERVE OUT parameter list
    u32 scsi2;                  // RESERVE(6) or RELEASE(6) from an SRB
    u32 scsi2Release;           // 0 RESERVE, 1 RELEASE
    i32 xferBytes;              // transfer length of a READ or WRITE
    u32 isRead;
    u32 localOnly;              // never sent to a live path
    u32 deadOk;                 // may be sent to a dead path
    u32 everyPath;              // after a success, go on to the next untried path
    u32 noRetest;               // a failure does not retest the failed path
    u32 control;                // not a data request
    u32 notPaging;              // 1 unless the host request is paging I/O
    u32 succeedUnsent;          // finished as succeeded when never sent
    u32 keepResult;             // save the outcome of each success
    u32 anySp;                  // either storage processor of an active-passive array serves it
    u32 busReset;               // a bus reset or a broken reservation: reservations are checked first
    u32 readWrite;              // a READ or WRITE as the base tells them apart (TorvTirpIsRw)
};

// Classifies the request's host request into *out. usage: the arrival record's usage counts
// (allocated here on the first device request that needs them), NULL when the request arrived
// on no record. 0 classified; 1 the request is complete now (a registration whose parameter
// list cannot be copied), with *out cleared.
int MpClassifyHostRequest(const Tirp* request, u32** usage, MpRequestClass* out);

// The class of a control request (Tirp kind 3): sent on every path, dead ones too, with no
// retest; anySp for the active-passive cores.
void MpClassifyControlRequest(MpRequestClass* out, u32 anySp);

// The outcome a finished request goes up with: the saved one when a success was saved
// (*restore is cleared), else for a request never sent its class's (succeeded when marked so,
// else failed); otherwise the last attempt's as it stands.
void MpSetFinalOutcome(Tirp* request, u32* restore, const MpSavedResult* saved, u32 attempts,
                       const MpRequestClass* cls);

// Frees what classification and the paging decision allocated for a request, and clears it.
void MpFreeRequestExtras(u64** pagingSince, u8** prOutList);

// Keeps a copy of a REGISTER or REGISTER AND IGNORE EXISTING KEY parameter list in *list; 0
// when the copy cannot be allocated, 1 otherwise (also for every other command).
int MpSavePrOutList(u8** list, const u8* cdb, const void* data, u32 length);

}  // namespace MP_NS
