// The path test of Mpap through its array module: the test hook (the LUN path report, then the
// zero-length write on the owner's paths), what the report says of the path and the volume (a
// changed volume id, an unbound LUN, the default owner, the owner followed), and the moves of the
// volume through the module's assignment: the assignment itself and the restore to the default
// controller.
#include <cstring>

#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_TEST_RESULT MP_PROFILE_MEM_TAG('T', 'r')

const char* MpapCtlrName(const MpDevice* path, i32 ctlr) {
    const MpArray* array = path->array;
    return array != nullptr && ctlr >= 0 && ctlr < 2 ? array->fork.ctlrName[ctlr] : "";
}

static const char* MpapPathName(const MpDevice* path) {
    TorvUserDevInfo* user = path->native != nullptr ? TorvDevToTorvUserDev(path->native) : nullptr;
    return user != nullptr ? user->Name : "";
}

// The module's test: run once more when it did not complete or met UNIT ATTENTION; the
// reservation-conflict flag follows the last answer.
static void MpapModuleTest(MpDevice* path, MpLamDescriptor* module) {
    TorvSCSIStatus status;
    int completed = module->ops.test(path->native, &status);
    if (!completed || (status.ScsiStatus == MP_SCSI_CHECK_CONDITION && status.Sense[2] == MP_SENSE_UNIT_ATTENTION)) {
        completed = module->ops.test(path->native, &status);
    }
    path->fork.reservationConflict = completed && status.ScsiStatus == MP_SCSI_RESERVATION_CONFLICT;
}

// The test hook: 1 when the report was read (the test rests on it), 0 when it failed.
static int MpPlatformTestPath(MpDevice* path, MpVol* vol, MpTestResult* result) {
    MpLamDescriptor* module = path->fork.module;
    if (module == nullptr || module->ops.lunPathReport(path->native, result) != 0) {
        path->fork.reservationConflict = 0;
        return 0;
    }
    TorvGetLock(&vol->MpVolLock);
    int notReady = vol->notReady;
    int thirdParty = vol->fork.module != nullptr && vol->fork.module->thirdPartyArrays != 0;
    int onOwner = vol->ownerKnown && vol->activeGroup == path->groupMember;
    TorvPutLock(&vol->MpVolLock);
    if (!notReady && thirdParty && onOwner) {
        MpapModuleTest(path, module);
    }
    return 1;
}

// A report naming another volume: the path dies with its own message. Volume lock held.
static void MpapVolumeIdChanged(MpDevice* path, MpVol* vol, const MpTestResult* result) {
    MpLamTraceDump("pVolId", &result->lunPathReport.volId, sizeof(MpLamVolId));
    MpLamTraceDump("pVol->volId", vol->volId, MP_VOL_ID_SIZE);
    if (!path->dead && path->native != nullptr) {
        MpSetPathDead(path, 1);
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_PATH_DEAD, path->native,
                     "Path %s to %s is marked as dead; volume ID has changed.", MpapPathName(path), vol->name);
    }
}

// The LUN is not presented any more. Volume lock held.
static void MpapVolumeUnbound(MpVol* vol) {
    if (!vol->unbound) {
        vol->unbound = 1;
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_VOL_UNBOUND, nullptr, "Volume %s is unbound.", vol->name);
    }
    vol->dead = 1;
    vol->defaultOwner = -1;
    MpapKillPathsProactively(vol);
}

// The report shows the LUN presented: the path keeps it, and its controller and the default owner
// follow it. Volume lock held.
static void MpapNotePresented(MpDevice* path, MpVol* vol, const MpTestResult* result) {
    const MpLunPathReport* report = &result->lunPathReport;
    std::memcpy(path->fork.reportInquiry, result->inquiry, sizeof path->fork.reportInquiry);
    path->fork.reportValid = 1;
    vol->unbound = 0;
    if (report->ctlr != path->groupMember) {
        MP_TRACE(MP_LOG_TEST_DIAG, VYRE_LOG_WARNING, nullptr,
                 "MpapTestPath %s (pResult->lunPathReport.ctlr != pMpDevice->groupMember)", MpapPathName(path));
        path->groupMember = report->ctlr;
    }
    if (report->default_owner == 0) {
        vol->defaultOwner = path->groupMember;
    }
    MpVolTurnsAlive(vol, VYRE_LOG_INFO);
}

// The owner the report implies is taken without a command to the array: the first owner, or the
// owner another host moved the volume to.
static void MpapFollow(MpDevice* path, MpVol* vol, const MpLunPathReport* report, int knownAtEntry,
                       i32 activeAtEntry) {
    i32 implied = report->lun_state == MPAP_LUN_OWNED_HERE ? path->groupMember : 1 - path->groupMember;
    TorvGetLock(&vol->MpVolLock);
    int followed = 0;
    if (!vol->ownerKnown) {
        vol->ownerKnown = 1;
        vol->activeGroup = implied;
    } else if (knownAtEntry && vol->activeGroup == activeAtEntry && implied != vol->activeGroup) {
        vol->activeGroup = implied;
        followed = 1;
    }
    TorvPutLock(&vol->MpVolLock);
    if (followed) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_FOLLOWED, nullptr, "Volume %s followed to %s", vol->name,
                     MpapCtlrName(path, implied));
    }
}

int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, int swapHeld, MpTirp*) {
    TorvGetLock(&vol->MpVolLock);
    int knownAtEntry = vol->ownerKnown;
    i32 activeAtEntry = vol->activeGroup;
    TorvPutLock(&vol->MpVolLock);
    int tested = MpPlatformTestPath(path, vol, result);
    const MpLunPathReport* report = &result->lunPathReport;
    MP_TRACE(MP_LOG_TEST_PATH, VYRE_LOG_TRACE, nullptr, "MpapTestPath %s activeGrp %d def=%d lun_state=%d ctlr=%d port=%d",
             MpapPathName(path), activeAtEntry, report->default_owner, report->lun_state, report->ctlr, report->port);
    TorvGetLock(&vol->MpVolLock);
    path->fork.reportValid = 0;
    if (!tested || !result->volIdValid) {
        TorvPutLock(&vol->MpVolLock);
        MP_TRACE(MP_LOG_TEST_DIAG, VYRE_LOG_WARNING, nullptr, "MpapTestPath %s failed.", MpapPathName(path));
        return 1;
    }
    int presented = 0;
    if (std::memcmp(&report->volId, vol->volId, MP_VOL_ID_SIZE) != 0) {
        MpapVolumeIdChanged(path, vol, result);
    } else if (report->lun_state == MPAP_LUN_NOT_PRESENTED || report->deviceType != 0) {
        if (report->lun_state == MPAP_LUN_NOT_PRESENTED) {
            MpapVolumeUnbound(vol);
        }
    } else {
        MpapNotePresented(path, vol, result);
        presented = 1;
    }
    TorvPutLock(&vol->MpVolLock);
    if (presented) {
        if (!swapHeld) {
            TorvGetSema(&vol->swapSema);
        }
        MpapFollow(path, vol, report, knownAtEntry, activeAtEntry);
        if (!swapHeld) {
            TorvPutSema(&vol->swapSema);
        }
    }
    return 0;
}

int MpApplyTest(MpDevice* path, MpVol* vol, const MpTestResult* result, int wasDead) {
    const MpLunPathReport* report = &result->lunPathReport;
    if (!path->fork.reportValid || std::memcmp(&report->volId, vol->volId, MP_VOL_ID_SIZE) != 0) {
        if ((MpLogMask & MP_LOG_TEST_DIAG) != 0) {
            TorvLogDump(VYRE_LOG_WARNING, "MpapTestPath Lun Path Report", report, sizeof *report);
            TorvLogDump(VYRE_LOG_WARNING, "MpapTestPath volId", &report->volId, sizeof report->volId);
            TorvLogDump(VYRE_LOG_WARNING, "MpapTestPath pVol->volId", vol->volId, MP_VOL_ID_SIZE);
        }
        MpPathTurnsDead(path, wasDead);
        return 0;
    }
    int revived = wasDead && path->seenAlive;
    MpSetPathDead(path, 0);
    if (MpBus* bus = path->bus) {
        TorvGetLock(&bus->MpBusLock);
        bus->key.sp = report->ctlr;
        bus->key.port = report->port;
        std::memcpy(bus->key.serial, report->stsys_sn, MP_SERIAL_SIZE);
        TorvPutLock(&bus->MpBusLock);
    }
    if (vol->allDeadLogged && vol->everAlive) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_NOT_ALL_PATHS_DEAD, nullptr, "Not all paths to %s are dead.",
                     vol->name);
    }
    vol->allDeadLogged = 0;
    vol->everAlive = 1;
    if (result->ready) {
        vol->notReady = 0;
    }
    return revived && vol->defaultOwner != -1 && vol->defaultOwner == path->groupMember;
}

// ---- Moves of the volume ----------------------------------------------------------------------
int MpAssign(MpDevice* path) {
    // The module may answer without a result: that counts as "try again".
    int result = MP_ASSIGN_RETRY;
    MpLamDescriptor* module = path->fork.module;
    if (module != nullptr && module->ops.assign(path->native, &result) != 0) {
        return MP_ASSIGN_RETRY;
    }
    return result;
}

// The report through path says where the volume is: 1 it is on this path's controller, its
// default; 0 it is not this controller's to take back (or no report); -1 it is to be moved here.
static int MpapRestoreNeeded(MpDevice* path) {
    auto* result = static_cast<MpTestResult*>(
        TorvPlatformMalloc(sizeof(MpTestResult), TORV_MEM_CLASS_ZERO, MP_TAG_TEST_RESULT));
    if (result == nullptr) {
        return 0;
    }
    MpLamDescriptor* module = path->fork.module;
    int needed = 0;
    if (module != nullptr && module->ops.lunPathReport(path->native, result) == 0 &&
        result->lunPathReport.default_owner == 0) {
        needed = result->lunPathReport.lun_state == MPAP_LUN_OWNED_HERE ? 1 : -1;
    }
    TorvPlatformFree(result);
    return needed;
}

int MpRestoreToDefault(MpDevice* path) {
    int needed = MpapRestoreNeeded(path);
    if (needed >= 0) {
        return needed;
    }
    MpVol* vol = path->vol;
    TorvGetLock(&vol->MpVolLock);
    MpHoldPathLocked(path);
    // Only a suspension this restore made is lifted by it.
    int suspendedHere = (vol->suspend & MP_SUSPEND_OWNER_CHANGE) == 0;
    if (suspendedHere) {
        vol->suspend |= MP_SUSPEND_OWNER_CHANGE;
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "Suspended Vol %s on %s", vol->name,
                 MpapCtlrName(path, vol->activeGroup));
    }
    TorvPutLock(&vol->MpVolLock);
    int moved = MpSwap(path) == MP_ASSIGN_DONE;
    if (moved) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_RESTORED_DEFAULT_SP, nullptr,
                     "Restored volume %s to default: %s", vol->name, MpapCtlrName(path, MpOwnerNow(vol)));
    } else {
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_RESTORE_FAILED, nullptr,
                     "Unable to restore volume %s to default Controller", vol->name);
    }
    const char* owner = MpapCtlrName(path, MpOwnerNow(vol));  // the array's, read while the path is held
    MpReleasePathHold(path);
    if (suspendedHere) {
        MpResumeOwnerChange(vol, "Resumed Vol %s on %s", owner);
    }
    return moved;
}

}  // namespace MP_NS
