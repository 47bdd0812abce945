// The lists of claimed paths ("sdstates") and of their volumes ("svstates"), both circular with a
// head shaped like a record; volumes sorted by their id text.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "varx.h"

namespace {

void ListInit(TorvLock* lock, const char* name, void* head, void** next, void** prev) {
    *next = head;
    *prev = head;
    TorvInitializeLock(lock, name, VARX_LOCK_RANK);
}

void VolStateFree(VolState* vs) {
    VarxTraceEnter("VolStateFree");
    TorvFreeCondVar(&vs->TimersDone);
    TorvFreeLock(&vs->Lock);
    TorvFreeSema(&vs->VolMutex);
    TorvPlatformFree(vs);
}

VolState* VolStateAlloc(const char* volId) {
    VarxTraceEnter("VolStateAlloc");
    auto* vs = static_cast<VolState*>(TorvPlatformMalloc(sizeof(VolState), TORV_MEM_CLASS_1, VARX_TAG));
    if (vs == nullptr)
        return nullptr;
    std::memset(vs, 0, sizeof *vs);
    TorvInitializeLock(&vs->Lock, "svs_lck", VARX_LOCK_RANK);
    TorvInitializeSema(&vs->VolMutex, "volMutex", 1);
    TorvInitializeCondVar(&vs->TimersDone, "svs_timers");
    vs->UserLockOwner = VARX_NO_OWNER;
    std::memcpy(vs->VolId, volId, VARX_VOLID_TEXT);
    vs->References = 1;
    return vs;
}

// Under "svstates": the record of the id, or NULL.
VolState* FindLocked(const char* volId) {
    for (VolState* vs = VarxExt.VolStates.Next; vs != &VarxExt.VolStates; vs = vs->Next) {
        if (std::strncmp(vs->VolId, volId, VARX_VOLID_TEXT) == 0)
            return vs;
    }
    return nullptr;
}

// Under "svstates": before the first record whose id is greater.
void InsertSortedLocked(VolState* vs) {
    VolState* at = VarxExt.VolStates.Next;
    while (at != &VarxExt.VolStates && std::strncmp(at->VolId, vs->VolId, VARX_VOLID_TEXT) <= 0)
        at = at->Next;
    vs->Next = at;
    vs->Prev = at->Prev;
    at->Prev->Next = vs;
    at->Prev = vs;
}

}  // namespace

void InitDevStates(void) {
    VarxTraceEnter("InitDevStates");
    std::memset(&VarxExt.DevStates, 0, sizeof VarxExt.DevStates);
    ListInit(&VarxExt.DevStatesLock, "sdstates", &VarxExt.DevStates, reinterpret_cast<void**>(&VarxExt.DevStates.Next),
             reinterpret_cast<void**>(&VarxExt.DevStates.Prev));
}

void InitVolStates(void) {
    VarxTraceEnter("InitVolStates");
    std::memset(&VarxExt.VolStates, 0, sizeof VarxExt.VolStates);
    ListInit(&VarxExt.VolStatesLock, "svstates", &VarxExt.VolStates, reinterpret_cast<void**>(&VarxExt.VolStates.Next),
             reinterpret_cast<void**>(&VarxExt.VolStates.Prev));
}

void FiniStates(void) {
    VarxTraceEnter("FiniDevStates");
    TorvFreeLock(&VarxExt.DevStatesLock);
    VarxTraceEnter("FindVolStates");
    TorvFreeLock(&VarxExt.VolStatesLock);
}

DevState* DevStateAlloc(void) {
    VarxTraceEnter("DevStateAlloc");
    auto* ds = static_cast<DevState*>(TorvPlatformMalloc(sizeof(DevState), TORV_MEM_CLASS_1, VARX_TAG));
    if (ds == nullptr)
        return nullptr;
    std::memset(ds, 0, sizeof *ds);
    TorvInitializeLock(&ds->Lock, "sds_lck", VARX_PATH_LOCK_RANK);
    TorvInitializeCondVar(&ds->Closed, "sds_cv");
    return ds;
}

void DevStateFree(DevState* ds) {
    VarxTraceEnter("DevStateFree");
    TorvFreeCondVar(&ds->Closed);
    TorvFreeLock(&ds->Lock);
    TorvPlatformFree(ds);
}

void DevStateInsert(DevState* ds) {
    VarxTraceEnter("DevStateInsert");
    TorvGetLock(&VarxExt.DevStatesLock);
    DevState* head = &VarxExt.DevStates;
    ds->Next = head;
    ds->Prev = head->Prev;
    head->Prev->Next = ds;
    head->Prev = ds;
    TorvPutLock(&VarxExt.DevStatesLock);
}

void DevStateDelete(DevState* ds) {
    VarxTraceEnter("DevStateDelete");
    TorvGetLock(&VarxExt.DevStatesLock);
    if (ds->Next != nullptr) {
        ds->Prev->Next = ds->Next;
        ds->Next->Prev = ds->Prev;
        ds->Next = ds->Prev = nullptr;
    }
    TorvPutLock(&VarxExt.DevStatesLock);
}

// Two recognitions of one volume's paths may both miss the record and both make one: the search
// is repeated under the list lock before the insertion, so one volume has one record (one
// "volMutex") whatever the order.
VolState* FindVolState(const char* volId, int create, TorvDev* native) {
    VarxTraceEnter("FindVolState");
    TorvGetLock(&VarxExt.VolStatesLock);
    VolState* found = FindLocked(volId);
    if (found != nullptr && create)
        found->References++;
    TorvPutLock(&VarxExt.VolStatesLock);
    if (found != nullptr || !create)
        return found;
    if (native != nullptr) {
        u8 inquiry[VARX_INQUIRY_LENGTH];
        if (UlkInquiry(native, inquiry, nullptr) != 0)
            return nullptr;
    }
    VolState* fresh = VolStateAlloc(volId);
    if (fresh == nullptr)
        return nullptr;
    TorvGetLock(&VarxExt.VolStatesLock);
    found = FindLocked(volId);
    if (found != nullptr)
        found->References++;
    else
        InsertSortedLocked(fresh);
    TorvPutLock(&VarxExt.VolStatesLock);
    if (found == nullptr)
        return fresh;
    VolStateFree(fresh);
    return found;
}

// The last reference unlinks the record; whoever holds "volMutex" lets go and every time-out
// armed for it has finished before it is freed.
void VolStateDelete(VolState* vs) {
    VarxTraceEnter("VolStateDelete");
    TorvGetLock(&VarxExt.VolStatesLock);
    bool last = --vs->References == 0;
    if (last) {
        vs->Prev->Next = vs->Next;
        vs->Next->Prev = vs->Prev;
    }
    TorvPutLock(&VarxExt.VolStatesLock);
    if (!last)
        return;
    TorvGetSema(&vs->VolMutex);
    TorvPutSema(&vs->VolMutex);
    TorvGetLock(&vs->Lock);
    if (vs->TimeoutId != 0 && TorvTimeoutCancel(vs->TimeoutId) == 0)
        vs->PendingTimers--;
    vs->TimeoutId = 0;
    while (vs->PendingTimers > 0)
        TorvSleep(&vs->TimersDone, &vs->Lock);
    TorvPutLock(&vs->Lock);
    VolStateFree(vs);
}

// Under "sdstates": the path whose user-visible name is name exactly.
static DevState* FindPathLocked(const char* name) {
    for (DevState* ds = VarxExt.DevStates.Next; ds != &VarxExt.DevStates; ds = ds->Next) {
        UlkDeviceInfo* info = ds->Native->DeviceInfo;
        if (info == nullptr || info->UserDevInfo == nullptr)
            continue;
        if (std::strncmp(info->UserDevInfo->Name, name, TORV_USER_DEV_NAME_LEN) == 0)
            return ds;
    }
    return nullptr;
}

DevState* Name2Sdev(const char* name) {
    VarxTraceEnter("Name2Sdev");
    TorvGetLock(&VarxExt.DevStatesLock);
    DevState* match = FindPathLocked(name);
    TorvPutLock(&VarxExt.DevStatesLock);
    return match;
}

// A path found by name is still on the list, so it is not freed while its lock is taken here;
// once counted, its removal waits for the close.
DevState* VarxOpenPath(const char* name) {
    VarxTraceEnter("Name2Sdev");
    TorvGetLock(&VarxExt.DevStatesLock);
    DevState* ds = FindPathLocked(name);
    bool counted = false;
    if (ds != nullptr) {
        TorvGetLock(&ds->Lock);
        counted = !ds->Removing;
        if (counted)
            ds->OpenCount++;
        TorvPutLock(&ds->Lock);
    }
    TorvPutLock(&VarxExt.DevStatesLock);
    return counted ? ds : nullptr;
}

void VarxClosePath(DevState* ds) {
    TorvGetLock(&ds->Lock);
    if (--ds->OpenCount == 0 && ds->Waiters > 0)
        TorvWakeup(&ds->Closed);
    TorvPutLock(&ds->Lock);
}

void VarxVolIdText(u64 volId, char text[VARX_VOLID_TEXT]) {
    std::snprintf(text, VARX_VOLID_TEXT, "%07lX%05lX%01X%03X", static_cast<unsigned long>(volId >> 32 & 0xFFFFFFF),
                  static_cast<unsigned long>(volId >> 12 & 0xFFFFF), static_cast<unsigned>(volId >> 60),
                  static_cast<unsigned>(volId & 0xFFF));
    for (int i = 0; i < VARX_VOLID_TEXT; i++)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
}
