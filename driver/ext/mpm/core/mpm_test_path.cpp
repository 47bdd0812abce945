// The path test: the owner test of the path, the check that its page names the volume, the
// path's alive or dead state, the volume's unbound, dead and ready states, the restore to the
// default SP when a path of it revives, and the reactive restore of a failing request's paths.
#include <cstring>

#include "mp_iocmd.h"
#include "mpm_io.h"
#if !MP_PROFILE_ARRAY_MODULES
#include "mpm_claim.h"
#endif
#include "mpm_log.h"

namespace MP_NS {

// The path with a volume, not being removed and with a native device, held; 0 when it cannot
// be tested.
static int MpHoldTestable(MpDevice* path, MpVol* vol) {
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    int testable = path->vol == vol && !path->killed && path->native != nullptr;
    if (testable) {
        MpHoldPathLocked(path);
    }
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    return testable;
}

#if !MP_PROFILE_ARRAY_MODULES
static int MpPageValid(const u8* page) {
    return page[1] == MP_OWNER_PAGE && (page[MP_OWNER_VALID] & 0x0F) == 4;
}

// The volume is unbound or unassigned as the valid page says, or bound; volume lock held.
static void MpNoteBinding(MpVol* vol, const u8* page) {
    u8 state = page[MP_OWNER_LUN_STATE];
    if (state == MP_LUN_NOT_BOUND || state == MP_LUN_CANNOT_ASSIGN || page[0] != 0) {
        if (!vol->unbound) {
            vol->unbound = 1;
            VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_VOL_UNBOUND, nullptr,
                         state == MP_LUN_NOT_BOUND ? "Volume %s is unbound." : "Volume %s is unassigned.", vol->name);
        }
        vol->dead = 1;
        vol->defaultOwner = -1;
    } else {
        vol->unbound = 0;
        vol->defaultOwner = page[MP_OWNER_DEFAULT_SP];
    }
}

// The path came alive: its bus key follows the page and the volume's death state is cleared.
// Volume lock held.
static void MpPathCameAlive(MpDevice* path, MpVol* vol, const u8* page) {
    MpSetPathDead(path, 0);
    if (MpBus* bus = path->bus) {
        TorvGetLock(&bus->MpBusLock);
        bus->key.sp = page[MP_OWNER_SP];
        bus->key.port = page[MP_OWNER_PORT];
        TorvPutLock(&bus->MpBusLock);
    }
    if (vol->policy == MP_POLICY_ACTIVE_PAIR && path->groupMember == -1) {
        // A path left out of the Basic Failover set carries no I/O: the volume stays as it was.
        if (vol->allDeadLogged && vol->everAlive) {
            VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_NOT_ALL_PATHS_DEAD, nullptr,
                         "Paths not selected for BasicFailover to %s are alive .", vol->name);
        }
        vol->allDeadLogged = 0;
    } else {
        if (vol->policy == MP_POLICY_ACTIVE_PAIR && vol->basicFailoverAllDead && !vol->allDeadLogged) {
            VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_NOT_ALL_PATHS_DEAD, nullptr,
                         "Not all paths selected for BasicFailover to %s are dead.", vol->name);
        } else if (vol->allDeadLogged && vol->everAlive) {
            VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_NOT_ALL_PATHS_DEAD, nullptr,
                         "Not all paths to %s are dead.", vol->name);
        }
        vol->allDeadLogged = 0;
        vol->dead = 0;
        vol->basicFailoverAllDead = 0;
    }
    vol->everAlive = 1;
}

#endif

// The path turns dead; the plain message when the setter does not raise it.
void MpPathTurnsDead(MpDevice* path, int wasDead) {
    MpSetPathDead(path, 1);
    if (!wasDead && (MpLogMask & MP_LOG_PATH_DEAD) == 0) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_PATH_DEAD, path->native, "Path %s to %s is dead.",
                     TorvDevToTorvUserDev(path->native)->Name, path->vol->name);
    }
}

#if !MP_PROFILE_ARRAY_MODULES
static void MpDumpMismatch(const MpVol* vol, const u8* page) {
    if ((MpLogMask & MP_LOG_TEST_DIAG) == 0) {
        return;
    }
    if (!MpPageValid(page)) {
        VyreLogEvent(VYRE_LOG_WARNING, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr,
                     MP_NAME("TestPath !pMpDevice->bCurrentInfoValid."));
    } else if (!vol->unbound) {
        TorvLogDump(VYRE_LOG_WARNING, MP_NAME("TestPath Lun Path Report"), page, MP_OWNER_PAGE_SIZE);
        TorvLogDump(VYRE_LOG_WARNING, MP_NAME("TestPath volId"), page + MP_OWNER_LUN_WWN, MP_VOL_ID_SIZE);
        TorvLogDump(VYRE_LOG_WARNING, MP_NAME("TestPath pVol->volId"), vol->volId, MP_VOL_ID_SIZE);
    }
}

// What a succeeded owner test says of the path and the volume: 1 when the path revived on the
// volume's default SP, so that the volume goes back there. Volume lock held.
static int MpApplyTest(MpDevice* path, MpVol* vol, const MpTestResult* result, int wasDead) {
    const u8* page = result->page;
    int valid = MpPageValid(page);
    path->bCurrentInfoValid = valid;
    if (valid) {
        MpNoteBinding(vol, page);
    }
    int restore = 0;
    if (valid && !vol->unbound && std::memcmp(page + MP_OWNER_LUN_WWN, vol->volId, MP_VOL_ID_SIZE) == 0) {
        int revived = wasDead && path->seenAlive;
        MpPathCameAlive(path, vol, page);
        restore = revived && path->groupMember == vol->defaultOwner;
    } else {
        MpDumpMismatch(vol, page);
        MpPathTurnsDead(path, wasDead);
    }
    if (result->ready) {
        vol->notReady = 0;
    } else if (result->notReady) {
        if (!vol->notReady) {
            MP_TRACE(MP_LOG_VOL_NOT_READY, VYRE_LOG_INFO, nullptr, "Volume %s is not ready.", vol->name);
        }
        vol->notReady = 1;
    }
    return restore;
}
#endif

// The volume device waits for a live path (to the owner, while export is deferred).
static void MpExportWhenReady(MpDevice* path, MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    int toOwner = path->groupMember != -1 && vol->ownerKnown && path->groupMember == vol->activeGroup;
    int wanted = vol->pseudoPath == nullptr && MpExt.pseudoExport && !path->dead && !path->killed &&
                 (!MpExt.deferExport || toOwner);
    TorvPutLock(&vol->MpVolLock);
    if (wanted) {
        MpQueueConfigVolume(vol);
    }
}

#if !MP_PROFILE_ARRAY_MODULES
// The owner page reports an upgrade of the path's SP: when that SP owns the LUN, it is treated
// as hung and its LUNs go to the peer.
static void MpNoteUpgrade(MpDevice* path, MpVol* vol, const u8* page) {
    const char* array = path->array != nullptr && path->array->name[0] != 0 ? path->array->name : "";
    i32 sp = path->groupMember;
    VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "lun %s detected NDU to array %s sp%c(%d) (%llx).",
                 vol->name, array, static_cast<char>('A' + (sp < 0 ? 0 : sp)), page[MP_OWNER_LUN_STATE],
                 static_cast<unsigned long long>(UlkPlatformGetTime()));
    TorvGetLock(&vol->MpVolLock);
    int known = vol->ownerKnown;
    TorvPutLock(&vol->MpVolLock);
    if (known && sp != -1 && page[MP_OWNER_LUN_STATE] == MP_LUN_OWNED) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "Enqueue: mark paths to array %s sp%c dead.",
                     array, static_cast<char>('A' + sp));
        MpQueueSpCheck(path);
    }
}
#endif

#if !MP_PROFILE_ARRAY_MODULES
// A failed owner test is tried once more when the path still answers its standard INQUIRY as a
// LUN of the array.
static int MpStillArrayLun(MpDevice* path) {
    u8 inquiry[MP_INQUIRY_SIZE];
    std::memset(inquiry, 0, sizeof inquiry);
    return UlkInquiry(path->native, inquiry, nullptr) == 0 && MpClaimsInquiry(inquiry);
}
#endif

int MpmTestPath(MpDevice* path, MpVol* vol, int swapHeld, MpTirp* request) {
    if (vol == nullptr || !MpHoldTestable(path, vol)) {
        return -1;
    }
#if !MP_PROFILE_ARRAY_MODULES
    // Outside an ownership change, a path whose SP has hung is not tested: the check has
    // marked it dead.
    if (!swapHeld && MpCheckSpHang(path)) {
        TorvGetLock(&vol->MpVolLock);
        path->lastTestResult = 0;
        TorvPutLock(&vol->MpVolLock);
        MpReleasePathHold(path);
        return 0;
    }
#endif
    u64 now = UlkPlatformGetTime();
    if (path->bus != nullptr) {
        TorvGetLock(&path->bus->MpBusLock);
        path->bus->lastTest = now;
        TorvPutLock(&path->bus->MpBusLock);
    }
    TorvGetLock(&vol->MpVolLock);
    MP_TRACE(MP_LOG_TEST_PATH | MP_LOG_TEST_PATH_2, VYRE_LOG_TRACE, nullptr,
             MP_NAME("TestPath %s devGrp %d, activeGrp %d init %d.."), TorvDevToTorvUserDev(path->native)->Name,
             path->groupMember, vol->activeGroup, vol->ownerKnown);
    int wasDead = path->dead;
    path->testsRunning++;
    path->lastTest = now;
    TorvPutLock(&vol->MpVolLock);

    MpTestResult result;
    std::memset(&result, 0, sizeof result);
    int failed = MpDefaultTestPath(path, vol, &result, swapHeld, request);
#if !MP_PROFILE_ARRAY_MODULES
    if (failed && result.upgrade) {
        MpNoteUpgrade(path, vol, result.page);
    } else if (failed && MpStillArrayLun(path)) {
        std::memset(&result, 0, sizeof result);
        failed = MpDefaultTestPath(path, vol, &result, swapHeld, request);
    }
#endif

    TorvGetLock(&vol->MpVolLock);
    path->lastTestResult = failed;
    if (!failed) {
        if (MpApplyTest(path, vol, &result, wasDead)) {
            TorvPutLock(&vol->MpVolLock);
            if (!swapHeld) {
                TorvGetSema(&vol->swapSema);
            }
            MpRestoreToDefault(path);
            if (!swapHeld) {
                TorvPutSema(&vol->swapSema);
            }
            TorvGetLock(&vol->MpVolLock);
        }
    } else {
        MP_TRACE(MP_LOG_TEST_DIAG, VYRE_LOG_WARNING, nullptr, MP_NAME("TestPath %s *p") MP_NAME("PlatformTestPath failed."),
                 TorvDevToTorvUserDev(path->native)->Name);
        MpPathTurnsDead(path, wasDead);
    }
    MpSetPathDeferred(path, 0);
    path->testsRunning--;
    int deadNow = path->dead && !vol->unbound;
    TorvPutLock(&vol->MpVolLock);
    if (deadNow && path->bus != nullptr) {
        TorvGetLock(&path->bus->MpBusLock);
        path->bus->deadFoundTime = now;
        TorvPutLock(&path->bus->MpBusLock);
    }
    MpForkAfterTest(path, vol, wasDead, &result);
    MpExportWhenReady(path, vol);
    MpReleasePathHold(path);
    return 0;
}

// ---- Reactive restore ---------------------------------------------------------------------------
static int MpInSelection(const MpDevice* path, u32 flags, i32 sp) {
    return ((flags & MP_RESTORE_OTHER_SP) != 0 && path->groupMember != sp) ||
           ((flags & MP_RESTORE_SAME_SP) != 0 && path->groupMember == sp);
}

// The next path of the selection after prev (NULL: the first), held; volume lock held.
static MpDevice* MpNextToRestore(MpTirp* r, u32 flags, i32 sp, MpVol* vol, MpDevice* prev) {
    for (MpDevice* path = prev != nullptr ? prev->volNext : vol->paths; path != nullptr; path = path->volNext) {
        if (!MpInSelection(path, flags, sp) || path->killed || path->native == nullptr) {
            continue;
        }
        if (r != nullptr && (flags & MP_RESTORE_RETEST) == 0 && path->testsRunning == 0 &&
            path->lastTest > r->firstFailure) {
            continue;  // already tested since the request failed
        }
        if (r != nullptr && (flags & MP_RESTORE_SKIP_KILLED) != 0 && path->bus != nullptr && path->bus->killed &&
            path->bus->deadFoundTime >= r->firstFailure) {
            continue;
        }
        MpHoldPathLocked(path);
        return path;
    }
    return nullptr;
}

void MpReactiveAutoRestore(MpTirp* r, u32 flags, i32 sp, MpVol* vol) {
    MP_TRACE(MP_LOG_REACTIVE_RESTORE, VYRE_LOG_TRACE, nullptr, "Attempt Reactive Auto Restore for pMpTirp 0x%lx.",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r)));
    TorvGetLock(&vol->MpVolLock);
    MpDevice* path = MpNextToRestore(r, flags, sp, vol, nullptr);
    while (path != nullptr) {
        TorvPutLock(&vol->MpVolLock);
        MpmTestPath(path, vol, (flags & MP_RESTORE_SWAP_HELD) != 0, r);
        TorvGetLock(&vol->MpVolLock);
        int alive = !path->dead;
        // The hold keeps the path linked, so its successor is still the volume's.
        MpDevice* next = (flags & MP_RESTORE_FIRST_ALIVE) != 0 && alive ? nullptr
                                                                       : MpNextToRestore(r, flags, sp, vol, path);
        MpReleasePathLocked(path);
        path = next;
    }
    TorvPutLock(&vol->MpVolLock);
}

}  // namespace MP_NS
