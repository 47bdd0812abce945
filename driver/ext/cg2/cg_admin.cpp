// The administration of groups: create and delete, members added and removed, meta volumes, and
// each group's time budget and policy.
#include <cstring>

#include "cg.h"
#include "torv_event.h"

namespace {

// The caller holds the volume's lock, which guards the outstandingWrites counts. The storage
// device and each inquiry device are checked separately, since a write is counted on the device it
// came through.
bool CgHasWritesLocked(const CgVolume* vol) {
    if (vol->storageDev != nullptr && vol->storageDev->outstandingWrites > 0)
        return true;
    for (const CgDevice* dev = vol->inquiryDevs; dev != nullptr; dev = dev->next) {
        if (dev->outstandingWrites > 0)
            return true;
    }
    return false;
}

// The callers' duties are the group's semaphore, for the member list, and a vol that is in no
// group, because nextMember is overwritten and a volume can sit on one list at a time.
void CgInsertMember(CgGroup* group, CgVolume* vol) {
    CgVolume** at = &group->pCgVolumes;
    // The walk passes smaller and equal ids, so the list stays ascending: with members ending in
    // 01 and 05, a new 03 stops at 05 and is linked before it. On an empty list, at is still the
    // group's head pointer.
    while (*at != nullptr && std::strncmp((*at)->volId, vol->volId, CG_VOLID_LEN) <= 0)
        at = &(*at)->nextMember;
    vol->nextMember = *at;
    *at = vol;
    // The list is guarded by the group's semaphore, but the dispatch looks at vol->group under the
    // volume's lock. From this store on, writes to the volume can be counted.
    TorvGetLock(&vol->lock);
    vol->group = group;
    TorvPutLock(&vol->lock);
}

// Takes a member off its group. With wait, a member whose writes are in flight is waited for
// (without any semaphore held) before CG_WRITES_IN_FLIGHT is answered, so that the caller's
// next try finds it drained.
u32 CgRemoveMember(const char* volId, bool wait) {
    // Held from the lookup on, so that vol can be neither freed nor moved to another group while
    // it is examined.
    TorvGetSema(&CgExt.VolumeListSema);
    CgVolume* vol = CgFindVolume(volId, 0, nullptr);
    if (vol == nullptr || vol->group == nullptr) {
        TorvPutSema(&CgExt.VolumeListSema);
        return vol == nullptr ? CG_NO_SUCH_VOLUME : CG_VOLUME_NOT_IN_GROUP;
    }
    // The pointer stays good while vol is a member: CgDelete frees a group only once it is empty,
    // and members leave under the list semaphore held here.
    CgGroup* group = vol->group;
    if (CgLogMask & CG_LOG_GROUPS)
        TorvLogMessage(VYRE_LOG_TRACE, "CgRemoveVolume: Volume %s from cg %s\n", vol->volId, group->name);
    TorvGetSema(&group->sema);
    // A meta volume exists only as a member, with no device behind it, so leaving the group also
    // ends its record. It is freed after both lists have let go of it.
    if (vol->isMeta) {
        CgUnlinkMember(group, vol);
        CgUnlinkVolume(vol);
        TorvPutSema(&group->sema);
        TorvPutSema(&CgExt.VolumeListSema);
        CgFreeVolume(vol);
        return VYRE_OK;
    }
    // The check and the change of membership are one step for the dispatch, which counts a
    // write only while the volume has a group, under the same lock.
    TorvGetLock(&vol->lock);
    if (!CgHasWritesLocked(vol)) {
        CgUnlinkMemberLocked(group, vol);
        TorvPutLock(&vol->lock);
        TorvPutSema(&group->sema);
        TorvPutSema(&CgExt.VolumeListSema);
        return VYRE_OK;
    }
    TorvPutSema(&group->sema);
    if (!wait) {
        TorvPutLock(&vol->lock);
        TorvPutSema(&CgExt.VolumeListSema);
        return CG_WRITES_IN_FLIGHT;
    }
    // Counted as a waiter, the volume is not freed until this thread lets go of it.
    vol->drainWaiters++;
    // The volume's lock is kept across this release, so the last write cannot complete unnoticed
    // between the check above and the sleep.
    TorvPutSema(&CgExt.VolumeListSema);
    // Checked again after each wakeup, since the condition variable also announces other changes
    // and new writes may have been counted meanwhile.
    while (CgHasWritesLocked(vol))
        TorvSleep(&vol->drainCv, &vol->lock);
    vol->drainWaiters--;
    // A thread that waits for drainWaiters to fall sleeps on the same condition variable. Once the
    // lock is released, vol may be freed and must not be touched.
    TorvWakeup(&vol->drainCv);
    TorvPutLock(&vol->lock);
    return CG_WRITES_IN_FLIGHT;
}

// The first member's id, "" when the group has none.
void CgFirstMember(CgGroup* group, char volId[CG_VOLID_LEN]) {
    TorvGetSema(&group->sema);
    if (group->pCgVolumes != nullptr)
        std::memcpy(volId, group->pCgVolumes->volId, CG_VOLID_LEN);
    else
        volId[0] = '\0';
    TorvPutSema(&group->sema);
}

}  // namespace

// An exact, case-sensitive match over a list that the caller keeps still with "CgListSema"; the
// result is good only while that semaphore is held.
CgGroup* CgFind(const char* name) {
    if (CgLogMask & CG_LOG_FIND)
        TorvLogMessage(VYRE_LOG_TRACE, "CgFind name: %.64s\n", name);
    for (CgGroup* group = CgExt.Groups; group != nullptr; group = group->next) {
        if (std::strcmp(group->name, name) == 0)
            return group;
    }
    return nullptr;
}

// The search and the insertion share one hold of "CgListSema", so two callers cannot both create
// the same name.
u32 CgCreate(const char* name) {
    TorvGetSema(&CgExt.ListSema);
    if (CgFind(name) != nullptr) {
        TorvPutSema(&CgExt.ListSema);
        return CG_GROUP_EXISTS;
    }
    // The member list is not set below: a new group starts empty because its memory is zeroed.
    auto* group = static_cast<CgGroup*>(TorvPlatformMalloc(sizeof(CgGroup), TORV_MEM_CLASS_ZERO, CG_TAG));
    if (group == nullptr) {
        TorvPutSema(&CgExt.ListSema);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (CgLogMask & CG_LOG_FIND)
        TorvLogMessage(VYRE_LOG_TRACE, "CgNew\n");
    CgCopyText(group->name, name, CG_NAME_LEN);
    group->timeout = CG_DEFAULT_TIMEOUT;
    group->policy = 0;
    TorvInitializeSema(&group->sema, "vyre", 1);
    TorvInitializeQueue(&group->heldWrites);
    // Linked in last, when the name, semaphore and queue are ready for whoever finds the group.
    group->next = CgExt.Groups;
    CgExt.Groups = group;
    if (CgLogMask & CG_LOG_GROUPS)
        TorvLogMessage(VYRE_LOG_TRACE, "CgCreate: cg %s\n", group->name);
    TorvPutSema(&CgExt.ListSema);
    return VYRE_OK;
}

// Without CG_DELETE_FORCE only an empty group is deleted. "CgListSema" is held to the end, so
// CgAddVolume cannot refill the group while its members are being removed.
u32 CgDelete(const char* name, u32 flags) {
    TorvGetSema(&CgExt.ListSema);
    CgGroup* group = CgFind(name);
    if (group == nullptr) {
        TorvPutSema(&CgExt.ListSema);
        return CG_NO_SUCH_GROUP;
    }
    if (CgLogMask & CG_LOG_GROUPS)
        TorvLogMessage(VYRE_LOG_TRACE, "CgDelete: cg %s pCgVolumes is %p\n", group->name,
                       static_cast<void*>(group->pCgVolumes));
    // A copy of the id, not a pointer into the volume, because removing a meta volume frees its
    // record.
    char first[CG_VOLID_LEN];
    CgFirstMember(group, first);
    if (first[0] != '\0' && !(flags & CG_DELETE_FORCE)) {
        TorvPutSema(&CgExt.ListSema);
        return CG_GROUP_NOT_EMPTY;
    }
    // A busy member is waited for between tries, and the first member is read again each time.
    while (first[0] != '\0') {
        // The status is not needed, as the next read shows the progress. A busy first member costs
        // one call that waits and, if no new write has come, a second that unlinks it.
        CgRemoveMember(first, true);
        CgFirstMember(group, first);
    }
    // No end-of-list test is needed: the group was found on this list under the semaphore still
    // held.
    CgGroup** at = &CgExt.Groups;
    while (*at != group)
        at = &(*at)->next;
    *at = group->next;
    TorvFreeSema(&group->sema);
    TorvPlatformFree(group);
    if (CgLogMask & CG_LOG_FIND)
        TorvLogMessage(VYRE_LOG_TRACE, "CgFree\n");
    TorvPutSema(&CgExt.ListSema);
    return VYRE_OK;
}

// Both list semaphores are taken in the header's order. An unknown group is reported before an
// unknown volume, and a volume already in this same group also gets CG_VOLUME_IN_GROUP.
u32 CgAddVolume(const char* name, const char* volId) {
    TorvGetSema(&CgExt.ListSema);
    TorvGetSema(&CgExt.VolumeListSema);
    u32 status = VYRE_OK;
    CgGroup* group = CgFind(name);
    CgVolume* vol = group != nullptr ? CgFindVolume(volId, 0, nullptr) : nullptr;
    if (group == nullptr) {
        status = CG_NO_SUCH_GROUP;
    } else if (vol == nullptr) {
        status = CG_NO_SUCH_VOLUME;
    } else if (vol->group != nullptr) {
        status = CG_VOLUME_IN_GROUP;
    } else {
        if (CgLogMask & CG_LOG_GROUPS)
            TorvLogMessage(VYRE_LOG_TRACE, "CgAddVolume: Add %s to cg %s\n", vol->volId, group->name);
        TorvGetSema(&group->sema);
        CgInsertMember(group, vol);
        TorvPutSema(&group->sema);
    }
    TorvPutSema(&CgExt.VolumeListSema);
    TorvPutSema(&CgExt.ListSema);
    return status;
}

// Does not wait: a volume with writes in flight stays a member, and the caller may try again.
u32 CgRemoveVolume(const char* volId) { return CgRemoveMember(volId, false); }

// Makes a volume record without a device, then adds it to the group like an ordinary volume.
u32 CgAddMeta(const char* name, const char* volId) {
    TorvGetSema(&CgExt.VolumeListSema);
    u32 bit = 0;
    const char* format = nullptr;
    if (CgFindVolume(volId, 0, nullptr) != nullptr) {
        bit = CG_EVT_DUPLICATE_META;
        format = "CgAddMeta: Duplicate volume Id %s\n";
    } else {
        // A meta volume counts as reachable when an ordinary volume shares the first 12 characters
        // of its id: 000123456789000A vouches for 00012345678900FF. Other meta volumes do not
        // count, having no device themselves.
        bool reachable = false;
        for (CgVolume* vol = CgExt.Volumes; vol != nullptr && !reachable; vol = vol->next)
            reachable = !vol->isMeta && std::strncmp(vol->volId, volId, CG_SERIAL_LEN) == 0;
        if (!reachable) {
            bit = CG_EVT_NO_PATH_TO_META;
            format = "CgAddMeta: No path to meta-volume %s\n";
        }
    }
    // The log mask decides only whether the event is raised; the status is returned either way.
    if (bit != 0) {
        TorvPutSema(&CgExt.VolumeListSema);
        if (CgLogMask & CG_LOG_GROUPS)
            VyreLogEvent(VYRE_LOG_INFO, CG_NAME, bit, const_cast<char*>(volId), format, volId);
        return bit == CG_EVT_DUPLICATE_META ? CG_DUPLICATE_VOLUME : CG_NO_PATH_TO_META;
    }
    CgVolume* vol = CgFindVolume(volId, 1, nullptr);
    if (vol == nullptr) {
        TorvPutSema(&CgExt.VolumeListSema);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (CgLogMask & CG_LOG_DEVICES)
        TorvLogMessage(VYRE_LOG_TRACE, "CgAddMetaDev vol: %p, id: %s\n", static_cast<void*>(vol), vol->volId);
    // Marked before the list semaphore is released, so no one who walks the list under it takes
    // the new record for an ordinary volume.
    TorvGetLock(&vol->lock);
    vol->isMeta = 1;
    TorvPutLock(&vol->lock);
    // Released first because CgAddVolume takes "CgListSema" before this one; calling it with this
    // one held would reverse the order and could deadlock.
    TorvPutSema(&CgExt.VolumeListSema);
    return CgAddVolume(name, volId);
}

u32 CgSetTimeout(const char* name, i32 timeout, i32 policy) {
    TorvGetSema(&CgExt.ListSema);
    CgGroup* group = CgFind(name);
    if (group != nullptr) {
        // Atomic stores let a reader without "CgListSema" see whole values, but timeout and policy
        // are two separate stores, so only a holder of the semaphore is sure of a matching pair.
        __atomic_store_n(&group->timeout, timeout, __ATOMIC_RELAXED);
        __atomic_store_n(&group->policy, policy, __ATOMIC_RELAXED);
    }
    TorvPutSema(&CgExt.ListSema);
    return group != nullptr ? static_cast<u32>(VYRE_OK) : CG_NO_SUCH_GROUP;
}

// For an unknown group, neither output is written, so the caller must look at the status first.
u32 CgGetTimeout(const char* name, i32* timeout, i32* policy) {
    TorvGetSema(&CgExt.ListSema);
    CgGroup* group = CgFind(name);
    if (group != nullptr) {
        *timeout = __atomic_load_n(&group->timeout, __ATOMIC_RELAXED);
        *policy = __atomic_load_n(&group->policy, __ATOMIC_RELAXED);
    }
    TorvPutSema(&CgExt.ListSema);
    return group != nullptr ? static_cast<u32>(VYRE_OK) : CG_NO_SUCH_GROUP;
}
