// The suspend engine: the decision for a failed write (the group's replication state, the
// suspend of every member's links array by array, the time budget and its policy), and the
// array calls it makes through the Varx client.
#include <cstring>

#include "cg.h"
#include "torv_event.h"
#include "varxclnt.h"

using namespace VarxClnt;

namespace {

// Array return codes after which no other path of the same array is tried.
bool CgStopsSearch(u8 rc) { return rc == 0x83 || rc == 0x93 || rc == 0x94 || rc == 0x95; }

#define CG_STATE_BUFFER_SIZE 128u
#define CG_STATE_BYTE 11
#define CG_STATE_LINKS_ACTIVE 0x80
#define CG_STATE_LINKS_SUSPENDED 0x40
#define CG_TULDEVICE_WORD1008 0x100u

void CgTimeoutTrace(const CgGroup* group, const char* format) {
    if (CgLogMask & CG_LOG_TIMEOUTS)
        TorvLogMessage(VYRE_LOG_ERROR, format, group->name);
}

// What one array operation needs, allocated zeroed on the daemon and freed after.
struct CgArrayCall {
    KtulSysParms* Parms;
    KtulSysResult* Result;
    KtulDeviceRecord* Device;
    void* Extra;  // the state buffer or the run block
};

void CgFreeCall(CgArrayCall* call) {
    TorvPlatformFree(call->Parms);
    TorvPlatformFree(call->Result);
    TorvPlatformFree(call->Device);
    TorvPlatformFree(call->Extra);
}

// false when the client did not start or memory is short (all freed).
bool CgPrepareCall(CgArrayCall* call, u32 extraSize) {
    std::memset(call, 0, sizeof *call);
    if (KtulInit() != 0)
        return false;
    call->Parms = static_cast<KtulSysParms*>(TorvPlatformMalloc(sizeof(KtulSysParms), TORV_MEM_CLASS_ZERO, CG_TAG));
    call->Result = static_cast<KtulSysResult*>(TorvPlatformMalloc(sizeof(KtulSysResult), TORV_MEM_CLASS_ZERO, CG_TAG));
    call->Device =
        static_cast<KtulDeviceRecord*>(TorvPlatformMalloc(sizeof(KtulDeviceRecord), TORV_MEM_CLASS_ZERO, CG_TAG));
    call->Extra = TorvPlatformMalloc(extraSize, TORV_MEM_CLASS_ZERO, CG_TAG);
    if (call->Parms == nullptr || call->Result == nullptr || call->Device == nullptr || call->Extra == nullptr) {
        CgFreeCall(call);
        return false;
    }
    return true;
}

// The path of a volume that array calls go through: its storage device's user-visible record.
TorvUserDevInfo* CgCallPath(const CgVolume* vol) { return CgUserRecord(vol->storageDev); }

void CgDropInquiry(KtulDeviceRecord* device) {
    TorvPlatformFree(device->Inquiry);
    device->Inquiry = nullptr;
}

// Opens the device record on the path: 0 opened with valid INQUIRY data, else a failure (a
// device opened without it is closed again).
int CgOpenPath(CgArrayCall* call, const TorvUserDevInfo* record) {
    std::memset(call->Device, 0, sizeof(KtulDeviceRecord));
    std::memcpy(call->Device->Name, record->Name, VARXCLNT_DEVICE_NAME_LEN);
    call->Result->Order17Rc = 0;
    KtulOpenOptionsRecord options;
    std::memset(&options, 0, sizeof options);
    options.SkipReadCapacity = 1;
    int rc = KtulOpenDevice(call->Device, &options);
    if (rc != 0) {
        CgDropInquiry(call->Device);
        return rc;
    }
    if (call->Device->InquiryState != VARXCLNT_INQUIRY_VALID) {
        CgDropInquiry(call->Device);
        KtulCloseDevice(call->Device);
        return -1;
    }
    return 0;
}

void CgClosePath(CgArrayCall* call) {
    CgDropInquiry(call->Device);
    KtulCloseDevice(call->Device);
}

int CgStateOf(const u8* record) {
    if (record[CG_STATE_BYTE] & CG_STATE_LINKS_ACTIVE)
        return CG_STATE_ACTIVE;
    if (record[CG_STATE_BYTE] & CG_STATE_LINKS_SUSPENDED)
        return CG_STATE_SUSPENDED;
    return CG_STATE_COMPLETE;
}

// One array call on an opened device record: the call's return code.
typedef int (*CgPathCall)(CgArrayCall* call);

int CgStateCall(CgArrayCall* call) {
    call->Device->Word1008 = CG_TULDEVICE_WORD1008;
    return KtulPscDvsState(call->Device, call->Device->Name, call->Parms, call->Result, 0);
}

int CgSuspendCall(CgArrayCall* call) {
    return KtulAscRasUsRes(call->Device, call->Device->Name, call->Parms, static_cast<KtulRunBlock*>(call->Extra), 0,
                           call->Result, 0);
}

// Runs the call on the paths of the volume's array in list order until one takes it, an array
// return code ends the search or the group's time is over (traced with the format, the group
// name and traceValue). The last path's result; -1 when no path qualified. The volume list
// semaphore is held.
int CgOnArrayPaths(CgGroup* group, const CgVolume* of, CgArrayCall* call, CgPathCall run, const char* timeoutTrace,
                   int traceValue) {
    int rc = -1;
    for (CgVolume* vol = CgExt.Volumes; vol != nullptr; vol = vol->next) {
        TorvUserDevInfo* record = CgCallPath(vol);
        if (!CgSameSerial(vol, of) || record == nullptr)
            continue;
        rc = CgOpenPath(call, record);
        if (rc == 0) {
            rc = run(call);
            CgClosePath(call);
        }
        if (rc == 0 || CgStopsSearch(call->Result->Order17Rc))
            break;
        if (CgOverTime(group)) {
            if (CgLogMask & CG_LOG_TIMEOUTS)
                TorvLogMessage(VYRE_LOG_ERROR, timeoutTrace, group->name, traceValue);
            break;
        }
    }
    return rc;
}

// One suspend call for the runs, on the first path of the first member's array that takes it.
int CgSendASCrasusres(CgGroup* group, CgVolume* first, u32 action, const KtulRun* runs, u32 runCount) {
    CgArrayCall call;
    if (!CgPrepareCall(&call, sizeof(KtulRunBlock)))
        return -1;
    auto* block = static_cast<KtulRunBlock*>(call.Extra);
    block->Byte0 = 1;
    block->Byte1 = 1;
    block->RunCount = static_cast<u16>(runCount);
    block->Zero4 = 0;
    block->Action = action == CG_ACTION_OFFLINE ? CG_ACTION_OFFLINE : CG_ACTION_OFFLINE_PENDING;
    std::memcpy(block->Runs, runs, runCount * sizeof(KtulRun));
    int rc = CgOnArrayPaths(group, first, &call, CgSuspendCall, "Split of %s timed out after ASCrasusres:state %d",
                            static_cast<int>(action));
    CgFreeCall(&call);
    return rc;
}

// Adds device number n to the runs: it extends the last run at either end or starts a new one.
void CgAddToRuns(KtulRun* runs, u32* count, u16 n) {
    if (*count > 0 && runs[*count - 1].First == static_cast<u16>(n + 1)) {
        runs[*count - 1].First = n;
    } else if (*count > 0 && static_cast<u16>(runs[*count - 1].Last + 1) == n) {
        runs[*count - 1].Last = n;
        TorvLogMessage(VYRE_LOG_TRACE, "CgBumpState: New end for Run %d = %d\n", static_cast<int>(*count - 1),
                       static_cast<int>(n));
    } else {
        runs[*count].First = n;
        runs[*count].Last = n;
        ++*count;
    }
}

// The decision within the time budget: true when the time ran out on the way.
bool CgDecide(CgGroup* group, CgVolume* vol, int* state) {
    if (CgOverTime(group)) {
        CgTimeoutTrace(group, "Split of %s timed out at beginning of CgCallout");
        return true;
    }
    if (CgGetCgState(vol, state) != 0) {
        *state = CG_STATE_ACTIVE;
        if (CgOverTime(group)) {
            CgTimeoutTrace(group, "Split of %s timed out in CgGetCgState call");
            return true;
        }
        CgGroupEvent(VYRE_LOG_ERROR, CG_EVT_NO_STATE, group, "CgDaemon: Unable to determine CG state for %s\n");
    }
    if (*state != CG_STATE_ACTIVE)
        return false;
    if (CgOverTime(group)) {
        CgTimeoutTrace(group, "Split of %s timed out after CgGetCgState call");
        *state = CG_STATE_SUSPENDED;
        return true;
    }
    if (CgSplit(group) == 0) {
        CgGroupEvent(VYRE_LOG_INFO, CG_EVT_SUSPENDED, group, "Syncset: XLN links for %s have been suspended.\n");
        *state = CG_STATE_SUSPENDED;
        return false;
    }
    // A suspend that failed still re-sends the held writes once.
    *state = CG_STATE_SUSPENDED;
    if (CgOverTime(group)) {
        CgTimeoutTrace(group, "Split of %s timed out after CgSplit call");
        return true;
    }
    CgGroupEvent(VYRE_LOG_ERROR, CG_EVT_SYSCALLS_FAILED, group,
                 "Syncset suspend of %s could not be completed from this host.\nReason:  Failed sending syscalls to "
                 "the Corvanite.");
    return false;
}

}  // namespace

u64 CgNowSeconds(void) { return UlkPlatformGetTime() / 1000000000ull; }

int CgOverTime(const CgGroup* group) {
    i32 timeout = __atomic_load_n(&group->timeout, __ATOMIC_RELAXED);
    u64 start = __atomic_load_n(&group->splitStart, __ATOMIC_RELAXED);
    return timeout >= 1 && CgNowSeconds() - start > static_cast<u64>(timeout);
}

void CgStampSplit(CgGroup* group) { __atomic_store_n(&group->splitStart, CgNowSeconds(), __ATOMIC_RELAXED); }

void CgGroupEvent(u32 level, u32 bit, const CgGroup* group, const char* format) {
    VyreLogEvent(level, CG_NAME, bit, const_cast<char*>(group->name), format, group->name);
}

int CgGetCgState(CgVolume* vol, int* state) {
    CgGroup* group = vol->group;
    CgArrayCall call;
    if (!CgPrepareCall(&call, CG_STATE_BUFFER_SIZE))
        return -1;
    call.Parms->StartEntry = CgDeviceNumber(vol);
    call.Parms->EntryCount = 1;
    call.Parms->UseExtData = 1;
    call.Result->ExtDataLength = CG_STATE_BUFFER_SIZE;
    call.Result->ExtDataBuffer = call.Extra;
    TorvGetSema(&CgExt.VolumeListSema);
    TorvGetSema(&group->sema);
    int rc = CgOnArrayPaths(group, vol, &call, CgStateCall, "Split of %s timed out after PSCdvsstate:%d", *state);
    if (rc == 0)
        *state = CgStateOf(static_cast<const u8*>(call.Extra));
    TorvPutSema(&group->sema);
    TorvPutSema(&CgExt.VolumeListSema);
    CgFreeCall(&call);
    return rc;
}

int CgBumpState(CgGroup* group, u32 action) {
    TorvGetSema(&CgExt.VolumeListSema);
    TorvGetSema(&group->sema);
    int rc = -1;
    CgVolume* chunk = group->pCgVolumes;
    while (chunk != nullptr) {
        KtulRun runs[CG_MAX_RUNS];
        u32 count = 0;
        CgVolume* last = chunk;
        CgVolume* member = chunk;
        for (; member != nullptr && CgSameSerial(member, chunk) && count < CG_MAX_RUNS; member = member->nextMember) {
            CgAddToRuns(runs, &count, CgDeviceNumber(member));
            last = member;
        }
        if (CgLogMask & CG_LOG_RUNS) {
            for (u32 i = 0; i < count; i++)
                TorvLogMessage(VYRE_LOG_TRACE, "CgBumpState: VolId (%s to %d), Run %d (%d,%d)\n", chunk->volId,
                               CgDeviceNumber(last), static_cast<int>(i), runs[i].First, runs[i].Last);
        }
        rc = CgSendASCrasusres(group, chunk, action, runs, count);
        if (rc != 0 || member == nullptr)
            break;
        if (CgOverTime(group)) {
            if (CgLogMask & CG_LOG_TIMEOUTS)
                TorvLogMessage(VYRE_LOG_ERROR, "Split of %s timed out after CgSendASCrasusres:%d %s call", group->name,
                               static_cast<int>(action), member->volId);
            rc = -1;
            break;
        }
        chunk = member;
    }
    TorvPutSema(&group->sema);
    TorvPutSema(&CgExt.VolumeListSema);
    return rc;
}

int CgSplit(CgGroup* group) {
    if (CgBumpState(group, CG_ACTION_OFFLINE_PENDING) != 0) {
        CgGroupEvent(VYRE_LOG_WARNING, CG_EVT_OFFLINE_PENDING_FAILED, group,
                     "CgSplit: Change state of %s to OfflinePending failed\n");
        return -1;
    }
    if (CgBumpState(group, CG_ACTION_OFFLINE) != 0) {
        CgGroupEvent(VYRE_LOG_WARNING, CG_EVT_OFFLINE_FAILED, group, "CgSplit: Change state of %s to Offline failed\n");
        return -1;
    }
    return 0;
}

void CgCallout(CgTirp* first, int* state) {
    CgVolume* vol = first->device->volume;
    CgGroup* group = vol->group;
    // Without a decision of its own (an unknown policy once the time is spent) the writes are
    // sent again and may be held again.
    *state = CG_STATE_ACTIVE;
    if (!CgDecide(group, vol, state))
        return;
    CgGroupEvent(VYRE_LOG_ERROR, CG_EVT_OUT_OF_TIME, group,
                 "Syncset suspend of %s could not be completed from this host.\nReason:  Unable to complete suspend "
                 "commands within allotted time period.");
    i32 policy = __atomic_load_n(&group->policy, __ATOMIC_RELAXED);
    if (policy == 0)
        *state = CG_STATE_ACTIVE;
    else if (policy == 1)
        *state = CG_STATE_COMPLETE;
}
