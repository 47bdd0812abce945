// Storage-processor hang and upgrade: the probe of an SP through its peer, the marking of a hung
// SP's paths dead, and the move of every LUN it owns to the peer with one command while the
// volumes are suspended. The move takes the global and volume gates, so a path test (which holds
// its volume's gate) only marks the paths dead and hands the move to the general-request daemon.
#include <cstring>

#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_SP_CHECK MP_PROFILE_MEM_TAG('S', 'c')
#define MP_SP_STATUS_PAGE 0x25
#define MP_SP_STATUS_SIZE 36
#define MP_SP_STATUS_WORD 20
#define MP_ASSIGN_ALL 2
#define MP_SP_PROBE_TIMEOUT_S 10  // a peer that does not answer soon cannot tell

static char MpSpLetter(i32 sp) { return static_cast<char>('A' + sp); }

// The array serial as the SP-check traces name it.
struct MpArrayText {
    char text[MP_SERIAL_SIZE + 1];
    explicit MpArrayText(const MpArray* array) {
        std::memcpy(text, array->serial, MP_SERIAL_SIZE);
        text[MP_SERIAL_SIZE] = 0;
    }
};

// A path of the array on an SP other than sp (and not -1), alive and usable, held; NULL when none.
static MpDevice* MpHoldPeerPath(const MpArray* array, i32 sp) {
    MpDevice* found = nullptr;
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* path = MpExt.paths; path != nullptr && found == nullptr; path = path->next) {
        TorvGetLock(&path->MpDeviceLock);
        MpVol* vol = path->vol;
        if (vol != nullptr && path->array == array && path->groupMember != sp && path->groupMember != -1) {
            TorvGetLock(&vol->MpVolLock);
            if (path->native != nullptr && !path->deferred && !path->dead && !path->killed) {
                MpHoldPathLocked(path);
                found = path;
            }
            TorvPutLock(&vol->MpVolLock);
        }
        TorvPutLock(&path->MpDeviceLock);
    }
    TorvPutLock(&MpExt.MpLock);
    return found;
}

int MpProbeSp(MpDevice* path, i32 sp) {
    MpDevice* peer = MpHoldPeerPath(path->array, sp);
    if (peer == nullptr) {
        return MP_SP_NO_PROBE;
    }
    const u8 cdb[6] = {0x1A, 0x00, MP_SP_STATUS_PAGE, 0x00, MP_SP_STATUS_SIZE, 0x00};
    u8 reply[MP_SP_STATUS_SIZE];
    int answer = MP_SP_NO_PROBE;
    if (MpSendScsiCmdTimed(peer->native, cdb, sizeof cdb, reply, sizeof reply, TORV_SCSI_DATA_IN, 1,
                           MP_SP_PROBE_TIMEOUT_S, nullptr, nullptr)) {
        u32 word = static_cast<u32>(reply[MP_SP_STATUS_WORD]) << 24 | static_cast<u32>(reply[MP_SP_STATUS_WORD + 1]) << 16 |
                   static_cast<u32>(reply[MP_SP_STATUS_WORD + 2]) << 8 | reply[MP_SP_STATUS_WORD + 3];
        answer = word == 0 ? MP_SP_HUNG : MP_SP_NOT_HUNG;
    }
    MpReleasePathHold(peer);
    return answer;
}

// Every path of the array to the SP turns dead and counts as tested now; 1 when one was alive.
static int MpMarkSpDead(const MpArray* array, i32 sp) {
    u64 now = UlkPlatformGetTime();
    int alive = 0;
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* path = MpExt.paths; path != nullptr; path = path->next) {
        TorvGetLock(&path->MpDeviceLock);
        MpVol* vol = path->vol;
        if (vol != nullptr && path->native != nullptr && path->groupMember == sp && path->array == array) {
            TorvGetLock(&vol->MpVolLock);
            if (!path->dead) {
                alive = 1;
                MpSetPathDead(path, 1);
            }
            path->lastTest = now;
            MpSetPathDeferred(path, 0);
            if (MpBus* bus = path->bus) {
                TorvGetLock(&bus->MpBusLock);
                bus->lastTest = now;
                TorvPutLock(&bus->MpBusLock);
            }
            TorvPutLock(&vol->MpVolLock);
        }
        TorvPutLock(&path->MpDeviceLock);
    }
    TorvPutLock(&MpExt.MpLock);
    return alive;
}

// A volume of the array owned by the SP; volume lock held.
static int MpOwnedBy(const MpVol* vol, const MpArray* array, i32 sp) {
    return vol->ownerKnown && vol->paths != nullptr && vol->paths->array == array && vol->activeGroup == sp;
}

static int MpQualifies(MpVol* vol, const MpArray* array, i32 sp) {
    TorvGetLock(&vol->MpVolLock);
    int owned = MpOwnedBy(vol, array, sp);
    TorvPutLock(&vol->MpVolLock);
    return owned;
}

// Runs fn on every volume under its swap semaphore, and its gate (reader) when withGate; the
// caller holds the global gate.
template <typename Fn>
static void MpEachVolume(int withGate, Fn fn) {
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        if (withGate) {
            MpRWSemaTakeReader(vol->gate);
        }
        TorvGetSema(&vol->swapSema);
        int stop = fn(vol);
        TorvPutSema(&vol->swapSema);
        if (withGate) {
            MpRWSemaReleaseReader(vol->gate);
        }
        if (stop) {
            break;
        }
    }
}

// The first live path of the volume on an SP other than -1 and sp, held; volume lock held.
static MpDevice* MpHoldPeerOfVolume(MpVol* vol, i32 sp) {
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (!path->dead && !path->killed && path->native != nullptr && path->groupMember != -1 &&
            path->groupMember != sp) {
            MpHoldPathLocked(path);
            return path;
        }
    }
    return nullptr;
}

// MODE SELECT of the assignment page moving every LUN of the array to the path's SP.
static int MpTrespassAll(MpDevice* path, const MpArray* array) {
    VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "MpmSpCheckGuts: Initiated trespass of LUNs on %s.", MpArrayText(array).text);
    const u8 cdb[6] = {0x15, 0x01, 0x22, 0x00, 0x10, 0x00};
    const u8 data[16] = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x02, 0x00, 0x22, 0x02, MP_ASSIGN_ALL, static_cast<u8>(path->lun & 0xFF)};
    u8 copy[sizeof data];
    std::memcpy(copy, data, sizeof data);
    int moved = MpSendScsiCmd(path->native, cdb, sizeof cdb, copy, sizeof copy, TORV_SCSI_DATA_OUT, 2, nullptr, nullptr);
    if (moved) {
        VyreLogEvent(VYRE_LOG_TRACE, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "MpmSpCheckGuts: Trespassed all LUNs to SP%c\n", MpSpLetter(path->groupMember));
    }
    return moved;
}

// Steps after the paths died: suspend the SP's volumes, move their LUNs, resume. 1 moved.
// The global gate is held throughout, so no path comes or goes between the steps (a removal
// that took it as writer between them would wait for the suspended volumes' requests, which
// wait for the resume). Once volumes are suspended their gates are not waited for again: the
// requests queued behind the suspension hold them as readers, and a writer that waits for
// them would hold the resume up for ever.
static int MpMoveLunsOff(MpDevice* path, MpArray* array, i32 sp) {
    TorvDev* object = path->native;
    MpArrayText serial(array);
    VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_TRACE, object, "MpmSpCheck: SP%c Hang on %s: Trespassing volumes.",
                 MpSpLetter(sp), serial.text);
    TorvGetSema(&array->spCheckSema);
    MpRWSemaTakeReader(&MpExt.gate);
    MpEachVolume(1, [&](MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        if (MpOwnedBy(vol, array, sp)) {
            vol->suspend |= MP_SUSPEND_OWNER_CHANGE;
            MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "Suspended Vol %s on SP%s", vol->name, MpSpText(sp));
        }
        TorvPutLock(&vol->MpVolLock);
        return 0;
    });
    int moved = 0;
    MpEachVolume(0, [&](MpVol* vol) {
        if (!MpQualifies(vol, array, sp)) {
            return 0;
        }
        TorvGetLock(&vol->MpVolLock);
        MpDevice* peer = MpHoldPeerOfVolume(vol, sp);
        TorvPutLock(&vol->MpVolLock);
        if (peer != nullptr) {
            moved = MpTrespassAll(peer, array);
            MpReleasePathHold(peer);
        }
        return moved;
    });
    i32 other = 1 - sp;
    MpEachVolume(0, [&](MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        int owned = moved && MpOwnedBy(vol, array, sp);
        if (owned) {
            vol->activeGroup = other;
        }
        int resume = (vol->suspend & MP_SUSPEND_OWNER_CHANGE) != 0;
        vol->suspend &= ~MP_SUSPEND_OWNER_CHANGE;
        TorvPutLock(&vol->MpVolLock);
        if (owned) {
            VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRESPASSED, nullptr, "Trespassed volume %s to SP%s",
                         vol->name, MpSpText(other));
        }
        if (resume) {
            MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, "Resumed Vol %s on SP%s", vol->name, MpSpText(MpOwnerNow(vol)));
            MpQueueResume(vol);
        }
        return 0;
    });
    MpRWSemaReleaseReader(&MpExt.gate);
    TorvPutSema(&array->spCheckSema);
    VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_TRACE, object, "MpmSpCheck: SP Hang on %s, SP%c: Trespass %s.",
                 serial.text, MpSpLetter(sp), moved ? "complete" : "failed");
    return moved;
}

int MpmSpCheck(MpDevice* path) {
    i32 sp = path->groupMember;
    if (sp == -1) {
        return 0;
    }
    if (!MpMarkSpDead(path->array, sp)) {
        return 1;
    }
    return MpMoveLunsOff(path, path->array, sp);
}

// ---- From a path test -----------------------------------------------------------------------
static void MpSpCheckWork(void* arg) {
    MpGeneralRequest* item = static_cast<MpGeneralRequest*>(arg);
    MpDevice* path = item->path;
    MpMoveLunsOff(path, path->array, path->groupMember);
    MpReleasePathHold(path);
    TorvPlatformFree(item);
}

void MpQueueSpCheck(MpDevice* path) {
    if (path->groupMember == -1 || !MpMarkSpDead(path->array, path->groupMember)) {
        return;  // nothing was alive: nothing to move
    }
    MpGeneralRequest* item = static_cast<MpGeneralRequest*>(
        TorvPlatformMalloc(sizeof(MpGeneralRequest), TORV_MEM_CLASS_ZERO, MP_TAG_SP_CHECK));
    if (item == nullptr) {
        return;  // the paths are dead; the retries of the failing requests move the LUNs one by one
    }
    item->code = MP_GR_SP_CHECK;
    item->path = path;
    TorvGetLock(&path->vol->MpVolLock);
    MpHoldPathLocked(path);
    TorvPutLock(&path->vol->MpVolLock);
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_GENERAL_REQUEST], &item->entry, MpSpCheckWork, item);
}

int MpCheckSpHang(MpDevice* path) {
    if (path->groupMember == -1 || MpProbeSp(path, path->groupMember) != MP_SP_HUNG) {
        return 0;
    }
    MpQueueSpCheck(path);
    return 1;
}

int MpProbeNdu(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    MpDevice* path = vol->paths;
    for (; path != nullptr; path = path->volNext) {
        if (path->killed || path->native == nullptr) {
            continue;
        }
        MpHoldPathLocked(path);
        TorvPutLock(&vol->MpVolLock);
        u8 page[MP_OWNER_PAGE_SIZE];
        int read = MpInquiryOwnerPage(path->native, page);
        TorvGetLock(&vol->MpVolLock);
        MpReleasePathLocked(path);
        if (read && page[MP_OWNER_UPGRADE] != 1) {
            break;
        }
    }
    TorvPutLock(&vol->MpVolLock);
    return path != nullptr;
}

}  // namespace MP_NS
