// The array system-call extension: its registration record, the records of the paths it claims
// (DevState) and of their volumes (VolState), and the per-volume lock that keeps array system
// calls (a WRITE BUFFER and the READ BUFFER that fetches its answer) from interleaving.
#pragma once

#include "torv.h"
#include "torv_win.h"

#define VARX_NAME "Varx"
#define VARX_LOWER_NAME "varx"
#define VARX_TIRP_PRIVATE_SIZE 24
#define VARX_LOCK_RANK 7
#define VARX_CHAIN_CODE_LOCK_RANK 6
// A path's lock is taken under the path list's, so an open finds the path and counts itself in one step.
#define VARX_PATH_LOCK_RANK 8
#define VARX_TAG 0u
#define VARX_VOLID_TEXT 17
#define VARX_INQUIRY_LENGTH 255
// How long a user program's WRITE BUFFER may hold its volume without the READ BUFFER.
#define VARX_USER_LOCK_MICROSECONDS 10000000ull

// VarxLogMask bits.
enum : u32 {
    VARX_LOG_KTUL = 0x2,   // every KTUL command and its result
    VARX_LOG_ENTER = 0x10, // "Enter: %s" on entry to the driver's routines
};

// Answers of the volume lock.
enum : int {
    VARX_LOCK_TAKEN = 0,
    VARX_LOCK_HELD_BY_CALLER = -1,
    VARX_LOCK_BUSY = -15,
};
#define VARX_LOCK_NO_WAIT 0x100u

struct VolState;

// One claimed path; zeroed when made.
struct DevState {
    DevState* Next;
    DevState* Prev;
    TorvDev* Native;   // the path claimed
    TorvDev* Device;   // made over it and exported; NULL once destroyed
    VolState* Volume;
    i32 OpenCount;     // KTUL opens of this path not yet closed
    i32 Waiters;       // threads sleeping on Closed
    i32 Removing;      // 1 from VarxUnrecognize on: opens and commands are refused
    u32 IdKind;        // the native device id's kind, copied at recognition
    TorvLock Lock;     // "sds_lck" (rank 8, below "sdstates"): OpenCount, Waiters, Removing
    TorvCondVar Closed;
};

// One volume; zeroed when made, kept while a DevState refers to it.
struct VolState {
    VolState* Next;
    VolState* Prev;
    char VolId[VARX_VOLID_TEXT];  // 16 upper-case hexadecimal digits
    i32 References;               // one per DevState, under "svstates"
    TorvLock Lock;                // "svs_lck": the user lock's fields below
    u64 UserLockOwner;            // the user thread holding the volume; VARX_NO_OWNER when none
    TorvSema VolMutex;            // "volMutex": the volume's system-call semaphore
    u64 TimeoutId;                // the armed user-lock time-out, 0 when none
    u64 Deadline;                 // when the current user hold times out (base clock, ns)
    i32 PendingTimers;            // time-outs armed whose callback may still run
    TorvCondVar TimersDone;       // woken when PendingTimers drops
};
#define VARX_NO_OWNER (~0ull)

// The per-request area of a request on a Varx device.
struct VarxTirp {
    DevState* Path;
    u32 Opcode;        // 0, or 0x3B / 0x3C for a pass-through system call
    u32 Pad;
    u64 SenderThread;
};
static_assert(sizeof(VarxTirp) == VARX_TIRP_PRIVATE_SIZE);
static_assert(offsetof(VarxTirp, Opcode) == 8);
static_assert(offsetof(VarxTirp, SenderThread) == 16);

struct VarxState {
    u32 ListsNotReady = 1;  // 1 at load: the lists are set up by the first Init
    u32 Started;
    u32 Registered;
    TorvDaemon Daemon;
    TorvLock ChainCodeLock;  // "VarxChainCodeLock"
    u16 ChainCode = 0x8000;
    DevState DevStates;  // "sdstates" head
    TorvLock DevStatesLock;
    VolState VolStates;  // "svstates" head
    TorvLock VolStatesLock;
};
extern VarxState VarxExt;
extern u32 VarxLogMask;
extern ::TorvExtension VarxExtension;

void VarxTraceEnter(const char* routine);

int VarxInit(void);
void VarxFini(void);
TorvDev* VarxRecognize(TorvDev* native);
TorvDev* VarxUnrecognize(TorvDev* native);
u32 VarxIocmd(u32 command, void* data, u32 length);
void VarxDispatch(TorvDev* device, Tirp* request);

// The two lists.
void InitDevStates(void);
void InitVolStates(void);
void FiniStates(void);
DevState* DevStateAlloc(void);
void DevStateFree(DevState* ds);
void DevStateInsert(DevState* ds);
void DevStateDelete(DevState* ds);
VolState* FindVolState(const char* volId, int create, TorvDev* native);
void VolStateDelete(VolState* vs);
DevState* Name2Sdev(const char* name);
// The named path counted as opened; NULL when there is none or it is being removed.
DevState* VarxOpenPath(const char* name);
// Takes back one opening; the last wakes a waiting removal.
void VarxClosePath(DevState* ds);
// The volume id text of a packed volume id.
void VarxVolIdText(u64 volId, char text[VARX_VOLID_TEXT]);

// The volume lock.
int VarxTestSema(VolState* vs, u64* holder);  // 1 taken, 0 held (holder set)
int VarxAquireVolumeLock(VolState* vs, u32 flags);
int userAquireVolumeLock(VolState* vs, u32 flags);
int userReleaseVolumeLock(VolState* vs, u64 thread, int force);

// The library's start (TUL_init with the driver's version and banner) and its stop.
void VarxStartLibrary(void);
void VarxStopLibrary(void);

// The pass-through system-call opcode of a host request (0x3B, 0x3C), 0 for any other.
u32 VarxPassThroughOpcode(void* hostRequest);
