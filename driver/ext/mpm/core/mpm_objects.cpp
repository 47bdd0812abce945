// The volumes, paths and buses of the active-passive core, keyed by the LUN world-wide name,
// the native path id and {host bus, SP, port, array serial}.
#include <cstdio>
#include <cstring>

#include "mp_iocmd.h"
#include "mpm_core.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_VOLUME MP_PROFILE_MEM_TAG('V', 'o')
#define MP_TAG_GATE MP_PROFILE_MEM_TAG('G', 't')
#define MP_TAG_PATH MP_PROFILE_MEM_TAG('D', 'v')
#define MP_TAG_BUS MP_PROFILE_MEM_TAG('B', 'u')
#define MP_VOL_ID_KIND 5

// The volume, retired, path and bus lists in here are walked and changed under MpLock; the armed
// timers and the stopping flag belong to timeoutIdsLock. MpObjectsStart sets only the last two, so
// the lists rely on static storage starting zeroed.
MpExtensionState MpExt;

void MpObjectsStart(void) {
    TorvInitializeLock(&MpExt.MpLock, MP_PROFILE_LOWER_NAME "Lock", MP_RANK_GLOBAL);
    TorvInitializeLock(&MpExt.timeoutIdsLock, "TimeoutIdsLock", MP_RANK_TIMEOUT_IDS);
    MpRWSemaInit(&MpExt.gate, "p" MP_PROFILE_NAME "RWSema");
    MpExt.armed = nullptr;
    MpExt.stopping = 0;
}

// Works in two passes: under timeoutIdsLock it empties the armed list and picks out the timers
// whose function must still run, then it runs those functions with the lock released, so they are
// free to take locks themselves.
void MpCancelTimers(void) {
    MpTimerLink* wake = nullptr;
    TorvGetLock(&MpExt.timeoutIdsLock);
    // Set in the same lock hold that drains the list. The atomic store lets the flag also be read
    // without the lock.
    __atomic_store_n(&MpExt.stopping, 1, __ATOMIC_RELEASE);
    while (MpExt.armed != nullptr) {
        MpTimerLink* link = MpExt.armed;
        MpExt.armed = link->next;
        link->armed = 0;
        // A zero return means the timer will not fire any more. For any other result the function
        // is not run here, or it could run twice. The link has left the armed list, so its next
        // field can carry the wake chain.
        if (TorvTimeoutCancel(link->id) == 0 && link->runOnCancel) {
            link->next = wake;
            wake = link;
        }
    }
    TorvPutLock(&MpExt.timeoutIdsLock);
    // A sleeper whose timer will never fire is woken as the timer would have.
    while (wake != nullptr) {
        MpTimerLink* link = wake;
        // Read before the call, because the woken owner may reuse or free its link.
        wake = link->next;
        link->func(link->arg);
    }
}

// Volumes and buses must be gone by now, since MpVolFree and MpBusClose still take MpLock. The
// timers go first because cancelling them needs timeoutIdsLock.
void MpObjectsStop(void) {
    MpCancelTimers();
    MpRWSemaFree(&MpExt.gate);
    TorvFreeLock(&MpExt.timeoutIdsLock);
    TorvFreeLock(&MpExt.MpLock);
}

// ---- Volumes -------------------------------------------------------------------------------
// A fork whose volume id carries its identifier further in names it from there.
#ifndef MP_PROFILE_VOL_NAME_FROM
#define MP_PROFILE_VOL_NAME_FROM 0
#endif
// Two hex digits for each byte, with one place kept for the terminator: a name size of 33 would
// give 16 bytes.
#define MP_VOL_NAME_BYTES ((MP_VOL_NAME_SIZE - 1) / 2)
static_assert(MP_PROFILE_VOL_NAME_FROM + MP_VOL_NAME_BYTES <= MP_VOL_ID_SIZE);

void MpVolIdText(const u8 volId[MP_VOL_ID_SIZE], char out[MP_VOL_NAME_SIZE]) {
    for (u32 i = 0; i < MP_VOL_NAME_BYTES; i++) {
        // Each call writes two digits and a terminator that the next call overwrites; the last one
        // ends the string. With i = 1, a byte 0x0A puts "0A" at out[2] and out[3].
        std::snprintf(out + 2 * i, 3, "%02X", volId[MP_PROFILE_VOL_NAME_FROM + i]);
    }
}

// The caller holds MpLock.
static MpVol* MpVolFind(const u8 volId[MP_VOL_ID_SIZE]) {
    MpVol* vol = MpExt.volumes;
    while (vol != nullptr && std::memcmp(vol->volId, volId, MP_VOL_ID_SIZE) != 0) {
        vol = vol->next;
    }
    return vol;
}

// Takes no reference: the lock covers only the search, so the caller needs another reason for the
// volume to stay.
MpVol* MpFindVol(const u8 volId[MP_VOL_ID_SIZE]) {
    TorvGetLock(&MpExt.MpLock);
    MpVol* vol = MpVolFind(volId);
    TorvPutLock(&MpExt.MpLock);
    return vol;
}

// Called with MpLock held. The new volume is linked with refs still 0; MpVolOpen counts the first
// reference and sets the operating state.
static MpVol* MpVolCreate(const u8 volId[MP_VOL_ID_SIZE]) {
    MpVol* vol = static_cast<MpVol*>(TorvPlatformMalloc(sizeof(MpVol), TORV_MEM_CLASS_ZERO, MP_TAG_VOLUME));
    MpRWSema* gate = static_cast<MpRWSema*>(TorvPlatformMalloc(sizeof(MpRWSema), TORV_MEM_CLASS_ZERO, MP_TAG_GATE));
    if (vol == nullptr || gate == nullptr) {
        TorvPlatformFree(vol);
        TorvPlatformFree(gate);
        return nullptr;
    }
    std::strncpy(vol->deviceId.Owner, MP_PROFILE_NAME, sizeof vol->deviceId.Owner);
    vol->deviceId.Format = 1;
#if MP_PROFILE_ARRAY_MODULES
    // The module's volume id, kind first, is the device id from +24 on.
    static_assert(MP_VOL_ID_SIZE == sizeof vol->deviceId - offsetof(UlkDeviceId, Kind));
    std::memcpy(&vol->deviceId.Kind, volId, MP_VOL_ID_SIZE);
#else
    vol->deviceId.Kind = MP_VOL_ID_KIND;
    std::memcpy(vol->deviceId.Id, volId, MP_VOL_ID_SIZE);
#endif
    std::memcpy(vol->volId, volId, MP_VOL_ID_SIZE);
    MpVolIdText(volId, vol->name);
    MP_TRACE(MP_LOG_VOL_CREATE, VYRE_LOG_INFO, nullptr, "Create volume %s.", vol->name);
    // The counter is not lowered when a volume is freed, so instances are not reused, and the
    // limit in MpVolOpen counts volumes ever created rather than those present.
    vol->instance = MpExt.volCounter++;
    vol->reserveKey = MpExt.reserveKey;
    vol->group = UlkCreateDeviceGroup();
    TorvInitializeLock(&vol->MpVolLock, MP_NAME("VolLock"), MP_RANK_VOLUME);
    TorvInitializeSema(&vol->reservationSema, MP_NAME("VolReservationSema"), 1);
    TorvInitializeSema(&vol->swapSema, MP_NAME("VolSwapSema"), 1);
    TorvInitializeCondVar(&vol->cv, MP_NAME("VolCv"));
    TorvInitializeQueue(&vol->suspended);
    MpRWSemaInit(gate, MP_NAME("VolRWSema"));
    vol->gate = gate;
    vol->defaultOwner = -1;
    vol->next = MpExt.volumes;
    MpExt.volumes = vol;
    return vol;
}

// Search and creation share one hold of MpLock, so two callers with the same id get the same
// volume. Null when the counter is at its limit or memory ran out; otherwise the caller owes one
// MpVolClose.
MpVol* MpVolOpen(const u8 volId[MP_VOL_ID_SIZE]) {
    TorvGetLock(&MpExt.MpLock);
    MpVol* vol = MpVolFind(volId);
    if (vol == nullptr && MpExt.volCounter < MP_VOL_COUNTER_LIMIT) {
        vol = MpVolCreate(volId);
    }
    // True for a new volume and also for an idle one that was kept on the list, which therefore
    // starts afresh. Going from 1 to 2 references leaves the state alone.
    if (vol != nullptr && vol->refs++ == 0) {
        // Dead until a path of it tests alive.
        vol->lastIndex = 0;
        vol->policy = MpExt.defaultPolicy;
        vol->priority = 0;
        vol->logFlags = MP_VOL_LOG_ERROR | MP_VOL_LOG_WARN | MP_VOL_LOG_INFO;
        vol->suspend = 0;
        vol->dead = vol->basicFailoverAllDead = vol->allDeadLogged = 1;
        vol->everAlive = 0;
    }
    TorvPutLock(&MpExt.MpLock);
    return vol;
}

// A retired volume whose callouts have all ended.
static void MpVolLetGo(MpVol* vol) {
    TorvGetLock(&MpExt.MpLock);
    MpUnlink(&MpExt.retired, vol);
    TorvPutLock(&MpExt.MpLock);
    MpVolFree(vol);
}

// An idle volume that has left the list: no path, request, command or volume device refers to
// it any more, only its own callouts. A queue-full timer that has not fired never will; a
// callback under way or a queued resume has the volume until it ends.
static void MpVolRetire(MpVol* vol) {
    MP_TRACE(MP_LOG_VOL_CREATE, VYRE_LOG_INFO, nullptr, "Destroy volume %s.", vol->name);
    int cancelled = MpTimerCancel(&vol->qfullTimer);
    TorvGetLock(&vol->MpVolLock);
    // The cancelled callback will not run to give its callout back, so it is given back here.
    if (cancelled) {
        vol->qfullWait = 0;
        vol->callouts--;
    }
    // Decided under the volume lock so that exactly one side frees the volume: this one when no
    // callout is left, otherwise the last MpVolCalloutDone, which sees retired set. Once the lock
    // is dropped with retired set, the volume may already be gone, so only the local copy is
    // tested.
    int now = vol->callouts == 0;
    vol->retired = !now;
    TorvPutLock(&vol->MpVolLock);
    if (now) {
        MpVolLetGo(vol);
    }
}

void MpVolClose(MpVol* vol) {
    TorvGetLock(&MpExt.MpLock);
    // A path of the same LUN that comes later makes a new volume.
    int retire = --vol->refs == 0 && MpExt.mode.freeIdleVolumes != 0;
    if (retire) {
        // Moved in the same lock hold that dropped the last reference, so MpVolOpen cannot find
        // the volume and revive it.
        MpUnlink(&MpExt.volumes, vol);
        vol->next = MpExt.retired;
        MpExt.retired = vol;
    }
    TorvPutLock(&MpExt.MpLock);
    // Done after the unlock, because retiring may free the volume and that takes MpLock again.
    if (retire) {
        MpVolRetire(vol);
    }
}

void MpVolCalloutDone(MpVol* vol) {
    TorvGetLock(&vol->MpVolLock);
    // The count drops in either case; a volume that is not retired simply stays with no callouts.
    int last = --vol->callouts == 0 && vol->retired;
    TorvPutLock(&vol->MpVolLock);
    if (last) {
        MpVolLetGo(vol);
    }
}

// Takes MpLock itself, so the caller must not hold it. A retired volume has already left the
// volumes list. The gate was allocated separately and is freed separately.
void MpVolFree(MpVol* vol) {
    TorvGetLock(&MpExt.MpLock);
    MpUnlink(&MpExt.volumes, vol);
    TorvPutLock(&MpExt.MpLock);
    MpRWSemaFree(vol->gate);
    TorvPlatformFree(vol->gate);
    TorvFreeCondVar(&vol->cv);
    TorvFreeSema(&vol->swapSema);
    TorvFreeSema(&vol->reservationSema);
    TorvFreeLock(&vol->MpVolLock);
    UlkDestroyDeviceGroup(vol->group);
    TorvPlatformFree(vol);
}

// ---- Paths ---------------------------------------------------------------------------------
MpDevice* MpFindPath(const UlkDeviceId* id) {
    TorvGetLock(&MpExt.MpLock);
    MpDevice* path = MpExt.paths;
    while (path != nullptr && std::memcmp(&path->deviceId, id, sizeof(UlkDeviceId)) != 0) {
        path = path->next;
    }
    TorvPutLock(&MpExt.MpLock);
    return path;
}

MpDevice* MpDeviceCreate(const UlkDeviceId* id) {
    MpDevice* path = static_cast<MpDevice*>(TorvPlatformMalloc(sizeof(MpDevice), TORV_MEM_CLASS_ZERO, MP_TAG_PATH));
    if (path == nullptr) {
        return nullptr;
    }
    path->deviceId = *id;
    // Zero is a valid index, so the zeroed allocation alone would not mark the path as unattached.
    path->index = MP_NO_PATH_INDEX;
    path->dead = 1;  // a new path is tested before use
    path->deferred = MpExt.mode.newPathsNotDeferred == 0;  // the caller holds the global gate
    path->created = UlkPlatformGetTime();
    TorvInitializeLock(&path->MpDeviceLock, MP_NAME("DeviceLock"), MP_RANK_DEVICE);
    return path;
}

// Touches no list: the path must have left its volume and the global path list first.
void MpDeviceFree(MpDevice* path) {
    TorvPlatformFree(path->usage);
    TorvFreeLock(&path->MpDeviceLock);
    TorvPlatformFree(path);
}

// Gives the path the smallest free index: with 0, 1 and 3 taken it gets 2. Returns 1, with the
// path unchanged, when all MP_MAX_PATHS indexes are in use.
int MpVolAttachPath(MpVol* vol, MpDevice* path) {
    MpRWSemaTakeWriter(vol->gate);
    u32 index = 0;
    while (index < MP_MAX_PATHS && MpMaskTest(&vol->pathIndexes, index)) {
        index++;
    }
    if (index < MP_MAX_PATHS) {
        MpMaskSet(&vol->pathIndexes, index);
        // Gate, device lock, volume lock: MpVolDetachPath takes them in the same order. With both
        // locks held, a holder of either one sees vol and index change together.
        TorvGetLock(&path->MpDeviceLock);
        TorvGetLock(&vol->MpVolLock);
        path->index = index;
        path->volNext = vol->paths;
        vol->paths = path;
        path->vol = vol;
        MpForkPathsChanged(vol);
        TorvPutLock(&vol->MpVolLock);
        TorvPutLock(&path->MpDeviceLock);
    }
    MpRWSemaReleaseWriter(vol->gate);
    return index < MP_MAX_PATHS ? 0 : 1;
}

// The path must be attached, as its volume is used at once. The volume's reference count is not
// touched here.
void MpVolDetachPath(MpDevice* path) {
    MpVol* vol = path->vol;
    MpRWSemaTakeWriter(vol->gate);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    // Must come before the index is reset below; the freed index can go to the next path attached.
    MpMaskClear(&vol->pathIndexes, path->index);
    for (MpDevice** link = &vol->paths; *link != nullptr; link = &(*link)->volNext) {
        if (*link == path) {
            *link = path->volNext;
            break;
        }
    }
    if (vol->paths == nullptr) {
        vol->ownerKnown = 0;  // a new path must establish the owner again
    }
    path->vol = nullptr;
    path->index = MP_NO_PATH_INDEX;
    MpForkPathsChanged(vol);
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    MpRWSemaReleaseWriter(vol->gate);
}

// ---- Buses ---------------------------------------------------------------------------------
static int MpBusMatches(const MpBus* bus, u32 busNumber, const MpBusPortKey* key) {
    return bus->busNumber == busNumber && std::memcmp(&bus->key, key, sizeof *key) == 0;
}

// Links the bus with the smallest free instance, keeping the list in descending instances.
static void MpBusInsert(MpBus* bus) {
    u32 instance = 0;
    MpBus** link = &MpExt.buses;
    // Walking down from the highest instance, the last gap seen is the smallest free one.
    MpBus** gap = nullptr;
    u32 gapInstance = 0;
    // With instances 4, 3, 1, 0 the step at 3 finds 1 below it, so 2 is free and the bus goes
    // between them. With 5, 2 the gap at 3 is noted first, then replaced by 0 at the end of the
    // list.
    for (; *link != nullptr; link = &(*link)->next) {
        u32 below = (*link)->next != nullptr ? (*link)->next->busInstance + 1 : 0;
        if ((*link)->busInstance > below) {
            gap = &(*link)->next;
            gapInstance = below;
        }
    }
    // No gap means the instances run from 0 without a break, so the new bus takes the next higher
    // number at the head.
    if (gap == nullptr) {
        link = &MpExt.buses;
        instance = MpExt.buses != nullptr ? MpExt.buses->busInstance + 1 : 0;
    } else {
        link = gap;
        instance = gapInstance;
    }
    bus->busInstance = instance;
    bus->next = *link;
    *link = bus;
}

// Returns the bus with one more reference, to be given back with MpBusClose, or null when memory
// ran out. A bus whose instance is past the limit is logged, after the lock is released, but still
// returned.
MpBus* MpBusOpen(u32 busNumber, const MpBusPortKey* key) {
    TorvGetLock(&MpExt.MpLock);
    MpBus* bus = MpExt.buses;
    while (bus != nullptr && !MpBusMatches(bus, busNumber, key)) {
        bus = bus->next;
    }
    int overflow = 0;
    if (bus == nullptr) {
        bus = static_cast<MpBus*>(TorvPlatformMalloc(sizeof(MpBus), TORV_MEM_CLASS_ZERO, MP_TAG_BUS));
        if (bus != nullptr) {
            bus->busNumber = busNumber;
            bus->key = *key;
            TorvInitializeLock(&bus->MpBusLock, MP_NAME("BusLock"), MP_RANK_BUS);
            MpBusInsert(bus);
            overflow = bus->busInstance >= MP_MAX_BUSPORTS;
        }
    }
    if (bus != nullptr) {
        bus->refs++;
    }
    TorvPutLock(&MpExt.MpLock);
    if (overflow) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, 0, nullptr, "Bus instance overflow; increase MP_MAX_BUSPORTS_ORDER.");
    }
    return bus;
}

void MpBusClose(MpBus* bus) {
    TorvGetLock(&MpExt.MpLock);
    int last = --bus->refs == 0;
    if (last) {
        // Unlinked in the same lock hold that dropped the last reference, so MpBusOpen cannot pick
        // the bus up before it is freed. Its instance becomes a gap that MpBusInsert can fill.
        MpUnlink(&MpExt.buses, bus);
    }
    TorvPutLock(&MpExt.MpLock);
    if (last) {
        TorvFreeLock(&bus->MpBusLock);
        TorvPlatformFree(bus);
    }
}

}  // namespace MP_NS
