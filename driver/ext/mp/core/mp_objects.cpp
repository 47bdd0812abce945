// The object model: opening and closing volumes, paths, buses and array ports, and path indexes.
// The lists and reference counts change under MpSema; the path list also under MpLock, because
// the periodic walk reads it without MpSema.
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

// Each kind of record gets its own allocation tag. MP_TAG_VOL, MP_TAG_PATH, MP_TAG_BUS and
// MP_TAG_PORT go to TorvPlatformMalloc as its last argument.
#define MP_TAG_VOL MP_PROFILE_MEM_TAG('V', 'l')
#define MP_TAG_PATH MP_PROFILE_MEM_TAG('D', 'v')
#define MP_TAG_BUS MP_PROFILE_MEM_TAG('B', 's')
#define MP_TAG_PORT MP_PROFILE_MEM_TAG('P', 't')

// Nanoseconds divided down to whole seconds, fraction dropped: 2,999,999,999 gives 2. The created
// stamps below come from here, and the periodic ages are differences of such values.
u64 MpNowSeconds(void) {
    return UlkPlatformGetTime() / 1000000000ull;
}

// ---- Volumes -------------------------------------------------------------------------------
MpVol* MpFindVol(const MpVolKey* key) {
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        if (std::memcmp(&vol->volId, key, sizeof(MpVolKey)) == 0) {
            return vol;
        }
    }
    return nullptr;
}

// A trace line naming a volume by its key.
static void MpVolKeyTrace(u32 maskBit, u32 level, const char* format, const MpVolKey* key) {
    // The mask is tested before the key is turned into text, so a disabled trace costs no
    // formatting.
    if ((MpLogMask & maskBit) != 0) {
        char text[MP_PROFILE_VOL_KEY_TEXT_SIZE];
        MpForkHooks.pMpVolKeyText(key, text);
        VyreLogEvent(level, MP_TAG, MP_EVT_TRACE, nullptr, format, text);
    }
}

// Links a new volume with refs still 0 from the zeroed allocation. MpVolOpen takes the first
// reference and, seeing the 0, sets up the group, the locks and the mode.
static MpVol* MpVolCreate(const MpVolKey* key) {
    MpVolKeyTrace(MP_LOG_VOL_CREATE, VYRE_LOG_INFO, "Create volume %s.", key);
    MpVol* vol = static_cast<MpVol*>(TorvPlatformMalloc(sizeof(MpVol), TORV_MEM_CLASS_ZERO, MP_TAG_VOL));
    if (vol == nullptr) {
        return nullptr;
    }
    vol->volId = *key;
    MpForkHooks.pMpVolKeyDeviceId(key, &vol->deviceId);
    // The number is consumed only after the allocation succeeded, so a failed create leaves no
    // gap.
    vol->instance = MpExt.volCounter++;
    // Copied once at creation; a later reopen of a kept volume does not refresh it from the
    // extension's mode.
    vol->reserveKey = MpExt.mode.reserveKey;
    MpPlatformHooks.pMpPlatformVolName(vol, vol->name);
    vol->next = MpExt.volumes;
    MpExt.volumes = vol;
    return vol;
}

// Finds or creates the volume and takes one reference, which the caller returns with MpVolClose.
// Returns NULL, with no reference taken, when the volume limit is reached or memory runs out.
MpVol* MpVolOpen(const MpVolKey* key) {
    MpVolKeyTrace(MP_LOG_VOL_OPEN, VYRE_LOG_TRACE, MP_NAME("VolOpen %s."), key);
    MpVol* vol = MpFindVol(key);
    if (vol == nullptr) {
        // volCounter is not lowered when a volume is closed, so the limit counts volumes ever
        // created, not those open now. Reopening a kept volume bypasses this test.
        if (MpExt.volCounter >= MP_VOL_COUNTER_LIMIT) {
            return nullptr;
        }
        vol = MpVolCreate(key);
        if (vol == nullptr) {
            return nullptr;
        }
    }
    // A volume kept with refs 0 comes back with the settings of a new one.
    if (vol->refs++ == 0) {
        // A path remembered from an earlier open may have been freed since.
        vol->lastPath = nullptr;
        vol->mode.policy = static_cast<u32>(MpExt.mode.defaultPolicy);
        vol->mode.priority = 0;
        vol->mode.flag24 = 0;
        vol->mode.logFlags = 0xFFFFFFFF;
        vol->group = UlkCreateDeviceGroup();
        TorvInitializeLock(&vol->MpVolLock, MP_NAME("VolLock"), MP_RANK_VOLUME);
        TorvInitializeSema(&vol->MpVolSema, MP_NAME("VolSema"), 1);
        TorvInitializeCondVar(&vol->cv, MP_NAME("VolCv"));
    }
    return vol;
}

// Drops one reference. The last one undoes what MpVolOpen set up on its step from 0 to 1, so a
// kept volume can go through that setup again.
void MpVolClose(MpVol* vol) {
    if (--vol->refs != 0) {
        return;
    }
    TorvFreeCondVar(&vol->cv);
    TorvFreeSema(&vol->MpVolSema);
    TorvFreeLock(&vol->MpVolLock);
    UlkDestroyDeviceGroup(vol->group);
    // A kept volume must not carry the handle of a destroyed group.
    std::memset(&vol->group, 0, sizeof vol->group);
    if (MpExt.mode.freeIdleVolumes == 0) {
        return;  // kept with its id, instance, key and name for the next open
    }
    MpListUnlink(&MpExt.volumes, vol, &MpVol::next);
    // The trace reads volId from the record, so it has to come before the free.
    MpVolKeyTrace(MP_LOG_VOL_CREATE, VYRE_LOG_INFO, "Destroy volume %s.", &vol->volId);
    TorvPlatformFree(vol);
}

// ---- Paths ---------------------------------------------------------------------------------
// The periodic sweep reorders the list under MpLock, so a walk without it can miss a record.
MpDevice* MpFindPath(const UlkDeviceId* id) {
    TorvGetLock(&MpExt.MpLock);
    MpDevice* path = MpExt.pathHead;
    while (path != nullptr && std::memcmp(&path->deviceId, id, sizeof(UlkDeviceId)) != 0) {
        path = path->next;
    }
    TorvPutLock(&MpExt.MpLock);
    return path;
}

// Finds or creates the path record and takes one reference. A new record has only its identity,
// locks and index set; the starting state comes from MpDeviceInit, which is not called here.
MpDevice* MpDeviceOpen(const UlkDeviceId* id) {
    MpDevice* path = MpFindPath(id);
    if (path == nullptr) {
        path = static_cast<MpDevice*>(TorvPlatformMalloc(sizeof(MpDevice), TORV_MEM_CLASS_ZERO, MP_TAG_PATH));
        if (path == nullptr) {
            return nullptr;
        }
            TorvInitializeLock(&path->MpDeviceLock, MP_NAME("DeviceLock"), MP_RANK_DEVICE);
        TorvInitializeSema(&path->MpDeviceSema, MP_NAME("DeviceSema"), 1);
#if MP_PROFILE_CHAIN_TAGS
        TorvInitializeQueue(&path->tags);
#endif
        // The zeroed memory would read as index 0, which is a real index; this value keeps
        // MpPathEligible from choosing the path before MpPathIndexAlloc has run.
        path->index = MP_NO_PATH_INDEX;
        path->deviceId = *id;
        // The record joins the list only once its locks are ready, because the periodic sweep
        // takes MpDeviceLock on every record it meets.
        TorvGetLock(&MpExt.MpLock);
        path->next = MpExt.pathHead;
        MpExt.pathHead = path;
        // The list was empty, so the new head is also the tail.
        if (MpExt.pathTail == nullptr) {
            MpExt.pathTail = path;
        }
        TorvPutLock(&MpExt.MpLock);
    }
    path->refs++;
    return path;
}

// Sets the state of a path not yet tested: dead, and deferred unless the mode says otherwise.
void MpDeviceInit(MpDevice* path) {
    path->dead = 1;
    path->deferred = MpExt.mode.newPathsNotDeferred != 0 ? 0 : 1;
#if MP_PROFILE_ACTIVE_PAIR
    path->active = 1;
#endif
    path->standby = 0;
    path->seenAlive = 0;
    // With lastTest 0 the periodic code measures the age from created: created at 1000 and checked
    // at 1030 gives 30 seconds.
    path->lastTest = 0;
    path->created = MpNowSeconds();
    path->bCurrentInfoValid = 0;
    path->lastTestResult = 0;
#if MP_PROFILE_CORV_IDENTITY
    path->inquiryWord108 = 0;
#endif
}

void MpDeviceClose(MpDevice* path) {
    if (--path->refs != 0) {
        return;
    }
    // Unlinking under MpLock comes before the locks are freed, so the sweep can no longer reach
    // the record. The tail pointer is passed along because the record may be the last one.
    TorvGetLock(&MpExt.MpLock);
    MpListUnlink(&MpExt.pathHead, path, &MpDevice::next, &MpExt.pathTail);
    TorvPutLock(&MpExt.MpLock);
    TorvFreeSema(&path->MpDeviceSema);
    TorvFreeLock(&path->MpDeviceLock);
    // The path owns its usage block, which may never have been allocated.
    if (path->usage != nullptr) {
        TorvPlatformFree(path->usage);
    }
    TorvPlatformFree(path);
}

// ---- Buses ---------------------------------------------------------------------------------
static MpBus* MpFindBus(u32 busNumber, const MpArrayPortId* arrayPortId) {
    for (MpBus* bus = MpExt.buses; bus != nullptr; bus = bus->next) {
        if (bus->busNumber == busNumber && std::memcmp(&bus->arrayPortId, arrayPortId, sizeof(MpArrayPortId)) == 0) {
            return bus;
        }
    }
    return nullptr;
}

// Links a new bus into the descending list at the smallest free instance: after the last node
// whose successor is not one below it (or after a tail that is not 0), else at the head.
static void MpBusInsert(MpBus* bus) {
    MpBus* after = nullptr;
    u32 instance = 0;
    // The walk does not stop at the first gap, because instances descend and a later gap is
    // smaller. With 5, 3, 2, 0 it notes 4 after node 5, then 1 after node 2, and the new bus
    // becomes 1 between 2 and 0.
    for (MpBus* node = MpExt.buses; node != nullptr; node = node->next) {
        if (node->next == nullptr) {
            // A tail above 0 leaves 0 free, the smallest instance possible: 3, 2 becomes 3, 2, 0.
            if (node->busInstance != 0) {
                after = node;
                instance = 0;
            }
        } else if (node->busInstance != node->next->busInstance + 1) {
            after = node;
            instance = node->next->busInstance + 1;
        }
    }
    // No gap was found: an empty list starts at 0, and 2, 1, 0 gets a new head 3.
    if (after == nullptr) {
        instance = MpExt.buses == nullptr ? 0 : MpExt.buses->busInstance + 1;
        bus->next = MpExt.buses;
        MpExt.buses = bus;
    } else {
        bus->next = after->next;
        after->next = bus;
    }
    bus->busInstance = instance;
}

// Finds or creates the bus and takes one reference, returned with MpBusClose. Returns NULL only
// when the allocation fails.
MpBus* MpBusOpen(u32 busNumber, const MpArrayPortId* arrayPortId) {
    MpBus* bus = MpFindBus(busNumber, arrayPortId);
    if (bus == nullptr) {
        bus = static_cast<MpBus*>(TorvPlatformMalloc(sizeof(MpBus), TORV_MEM_CLASS_ZERO, MP_TAG_BUS));
        if (bus == nullptr) {
            return nullptr;
        }
        bus->busNumber = busNumber;
        bus->arrayPortId = *arrayPortId;
        TorvInitializeLock(&bus->MpBusLock, MP_NAME("BusLock"), MP_RANK_BUS);
        bus->created = MpNowSeconds();
        MpBusInsert(bus);
        if (bus->busInstance >= MP_MAX_BUSPORTS) {
            // Still used: its per-volume load slot is shared with instance AND 1023.
            VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_TRACE, nullptr,
                         "Bus instance overflow; increase MP_MAX_BUSPORTS_ORDER.");
        }
    }
    bus->refs++;
    return bus;
}

void MpBusClose(MpBus* bus) {
    if (--bus->refs != 0) {
        return;
    }
    TorvFreeLock(&bus->MpBusLock);
    // The instance of the removed bus becomes a gap that MpBusInsert can hand to a later bus.
    MpListUnlink(&MpExt.buses, bus, &MpBus::next);
    TorvPlatformFree(bus);
}

// ---- Array ports ---------------------------------------------------------------------------
#if MP_PROFILE_ARRAY_PORTS
void MpPortKeyFromInquiry(const u8* inquiry, u8 key[MP_PORT_KEY_SIZE]) {
    std::memcpy(key, inquiry + 8, 24);
    TorvRetrieveCorvQXRN(inquiry, key + 24);
    key[40] = inquiry[123];
    // Byte 122 is split into its two halves: 0x5A gives 5 here and 0xA in the next byte.
    key[41] = static_cast<u8>(inquiry[122] >> 4);
    key[42] = static_cast<u8>(inquiry[122] & 0xF);
    // MpPortOpen compares whole keys, so this byte needs a fixed value whatever the caller's
    // buffer held.
    key[43] = 0;
}

MpPort* MpPortOpen(const u8 key[MP_PORT_KEY_SIZE]) {
    MpPort* port = MpExt.ports;
    while (port != nullptr && std::memcmp(port->key, key, MP_PORT_KEY_SIZE) != 0) {
        port = port->next;
    }
    if (port == nullptr) {
        port = static_cast<MpPort*>(TorvPlatformMalloc(sizeof(MpPort), TORV_MEM_CLASS_ZERO, MP_TAG_PORT));
        if (port == nullptr) {
            return nullptr;
        }
        std::memcpy(port->key, key, MP_PORT_KEY_SIZE);
        TorvInitializeLock(&port->MpPortLock, MP_NAME("PortLock"), MP_RANK_PORT);
        // Set for a new port only; a port already open keeps its current limit.
        port->limit = MP_PORT_DEFAULT_LIMIT;
        port->next = MpExt.ports;
        MpExt.ports = port;
    }
    port->refs++;
    return port;
}

void MpPortClose(MpPort* port) {
    if (--port->refs != 0) {
        return;
    }
    MpListUnlink(&MpExt.ports, port, &MpPort::next);
    TorvFreeLock(&port->MpPortLock);
    TorvPlatformFree(port);
}
#endif

// ---- Path indexes --------------------------------------------------------------------------
void MpPathIndexAlloc(MpVol* vol, MpDevice* path) {
    for (u32 index = 0; index < MP_MAX_PATHS; index++) {
        // The 64-bit constant is needed for indexes above 31.
        u64 bit = 1ull << index;
        if ((vol->pathIndexes & bit) == 0) {
            vol->pathIndexes |= bit;
            path->index = index;
            return;
        }
    }
    // The caller gets no error. The path stays usable as a record, but MpPathEligible refuses it
    // for every request.
    path->index = MP_NO_PATH_INDEX;
    char text[MP_PROFILE_VOL_KEY_TEXT_SIZE];
    MpForkHooks.pMpVolKeyText(&vol->volId, text);
    VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_TRACE, nullptr, "ILLEGAL CONFIGURATION; TOO MANY PATHS TO VOL %s!", text);
}

void MpPathIndexFree(MpVol* vol, MpDevice* path) {
    // Skips a path that never got an index, whose value would be no valid shift. path->index is
    // left as it was, so a second call could clear a bit since given to another path.
    if (path->index < MP_MAX_PATHS) {
        vol->pathIndexes &= ~(1ull << path->index);
    }
}

}  // namespace MP_NS
