// The information commands as the active-passive core answers them: a volume by instance (1), by
// one of its paths (2), by id (3) and by its exported device (7), and one path (4). Each runs
// under the global gate as reader, so no path or volume comes or goes meanwhile; the counters
// are read without their locks, so a record is a snapshot.
#include <cstring>

#include "mpm_commands.h"
#include "mpm_log.h"

namespace MP_NS {

// Fills the caller's record in place with the state of a volume or a path. The lookups by
// instance, path and id check their argument first, then hold the global gate from the search
// until the record is filled, so the object found cannot go away in between. The query by exported
// device passes its work to MpIocmdVolInfoOfExported instead. Where both gates are needed, the
// global one is taken before the volume's. Times are nanoseconds divided down to whole
// milliseconds, so 2,500,000 becomes 2.
static u64 MpNowMilliseconds(void) { return UlkPlatformGetTime() / 1000000ull; }

// A missing device, or one without user device information, counts as 0 arrivals.
static u32 MpArrivalCounter(TorvDev* device) {
    TorvUserDevInfo* user = device != nullptr ? TorvDevToTorvUserDev(device) : nullptr;
    // The base counts arrivals atomically on other threads.
    return user != nullptr ? __atomic_load_n(&user->Counter, __ATOMIC_RELAXED) : 0;
}

// The path's record. The fields the active-active design fills from its own identity of a path
// (the model and director bytes, the last good INQUIRY) are not written.
static void MpFillPathInfo(MpPathInfo* out, MpDevice* path) {
    out->deviceId = path->deviceId;
    std::memcpy(out->addInquiry, path->inquiry, sizeof out->addInquiry);
    // The path must belong to a volume, as vol is followed unchecked; MpIocmdGetPathInfo turns
    // away a path without one before calling.
    out->volDeviceId = path->vol->deviceId;
    out->index = path->index;
    out->standby = path->standby;
    // The constant zeros here and below are stored explicitly because the record is the caller's
    // own buffer and would otherwise return what was sent in.
    out->active = 0;
    std::memset(out->zero408, 0, sizeof out->zero408);
    out->seenAlive = path->seenAlive;
    out->dead = path->dead;
    out->deadCount = 0;
    out->bCurrentInfoValid = path->bCurrentInfoValid;
    out->inquiryWord108 = 0;
    out->timeMs = MpNowMilliseconds();
    // The native device comes first and pathDevice is the fallback, the same choice MpPathUserDev
    // makes, so the counter and userDev describe one device.
    out->arrivalCounter = MpArrivalCounter(path->native != nullptr ? path->native : path->pathDevice);
    out->outstanding = path->outstanding;
    out->arrivalsDone = 0;
    out->pathDone = path->completed;
    out->arrivalBlocks = 0;
    out->pathBlocks = 0;
    out->lastTestResult = path->lastTestResult;
#if MP_PROFILE_ARRAY_MODULES
    // A module's path also shows the INQUIRY data of its last LUN path report, and whether its
    // last test met RESERVATION CONFLICT.
    static_assert(sizeof path->fork.reportInquiry >= MP_IOCMD_INQUIRY_SIZE - 1);
    // Copies exactly the length the assertion guarantees in the source; a byte of out->inquiry
    // beyond it is left alone.
    std::memcpy(out->inquiry, path->fork.reportInquiry, MP_IOCMD_INQUIRY_SIZE - 1);
    out->reservationConflict = path->fork.reservationConflict;
#endif
    out->userDev = MpPathUserDev(path);
    UlkNativeId native;
    // Copied into a local so that the id bytes need not be aligned or typed as a UlkNativeId.
    std::memcpy(&native, path->deviceId.Id, sizeof native);
    out->bus = native.Bus;
    out->target = native.Target;
    out->lun = native.Lun;
}

// Takes the volume gate itself, so callers come with the global gate alone. MpFillPathInfo does
// not, and relies on this hold for each path it is given.
void MpFillVolInfo(MpVolInfo* out, MpVol* vol) {
    MpRWSemaTakeReader(vol->gate);
    out->deviceId = vol->deviceId;
    out->notReady = vol->notReady;
    // Cleared whole first, so parts of the mode that are not set below read as 0.
    std::memset(&out->mode, 0, sizeof out->mode);
    out->mode.KVOZQIE = vol->modeFlags[0];
    out->mode.NAIAPD = vol->modeFlags[1];
    out->mode.APDENZQI = vol->modeFlags[2];
    out->mode.policy = vol->policy;
    out->mode.priority = vol->priority;
    out->mode.logFlags = vol->logFlags;
    // Must be zeroed before the loop, which uses it both as index and as limit. Three paths fill
    // entries 0 to 2 and leave 3; paths beyond MP_IOCMD_MAX_PATHS are left out.
    out->pathCount = 0;
    out->timeMs = MpNowMilliseconds();
    out->volDeviceId = vol->deviceId;
    for (MpDevice* path = vol->paths; path != nullptr && out->pathCount < MP_IOCMD_MAX_PATHS; path = path->volNext) {
        MpFillPathInfo(&out->paths[out->pathCount++], path);
    }
    MpDevice* record = vol->pseudoPath;
    // A volume not yet exported has no pseudoPath and reports MP_IOCMD_NO_USER_DEV.
    TorvUserDevInfo* user = record != nullptr && record->device != nullptr ? TorvDevToTorvUserDev(record->device) : nullptr;
    out->userDev = user != nullptr ? user->UserDev : MP_IOCMD_NO_USER_DEV;
    if (record != nullptr && out->pathCount != 0) {
        // Arrivals counted on the exported device belong to no single path, so they are added to
        // the first entry: 5 on the path and 7 on the record give 12. This has to follow the loop,
        // which overwrites the entry, and needs at least one path.
        out->paths[0].arrivalCounter += static_cast<u32>(record->arrivals);
    }
#if !MP_PROFILE_ARRAY_MODULES
    // The midrange family reports the unbound flag; a module's arrays leave the word as sent.
    out->unused224 = static_cast<u32>(vol->unbound != 0);
#endif
    std::memset(out->zero228, 0, sizeof out->zero228);
    MpRWSemaReleaseReader(vol->gate);
}

u32 MpIocmdGetVolInfoFromVolInstance(void* data, u32 length) {
    if (length != sizeof(MpVolInfoFromInstance)) {
        return VYRE_BAD_SIZE;
    }
    MpVolInfoFromInstance* buffer = static_cast<MpVolInfoFromInstance*>(data);
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdGetVolInfoFromVolInstance %d size %d."),
             static_cast<int>(buffer->instance), length);
    if (buffer->reserved8 != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    u32 status = VYRE_NO_SUCH_VOLUME;
    MpRWSemaTakeReader(&MpExt.gate);
    // Instances run below volCounter. With a counter of 4, asking for 4 gives
    // MP_IOCMD_INSTANCE_TOO_BIG, while 2 gives VYRE_NO_SUCH_VOLUME if that volume is no longer
    // listed or has no references.
    if (buffer->instance >= MpExt.volCounter) {
        status = MP_IOCMD_INSTANCE_TOO_BIG;
    } else {
        MpVol* vol = MpExt.volumes;
        while (vol != nullptr && vol->instance != buffer->instance) {
            vol = vol->next;
        }
        if (vol != nullptr && vol->refs != 0) {
            MpFillVolInfo(&buffer->info, vol);
            status = VYRE_OK;
        }
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return status;
}

u32 MpIocmdGetVolInfoFromPath(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdGetVolInfoFromPath."));
    u64 dev = 0;
    // Runs before the gate is taken, so a failure can return at once; on success dev holds the
    // device number to search for.
    u32 checked = MpIocmdDeviceArgument(data, length, MpVolInfoFromPathForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    MpVolInfoFromPath* buffer = static_cast<MpVolInfoFromPath*>(data);
    MpRWSemaTakeReader(&MpExt.gate);
    MpDevice* path = MpIocmdFindPath(dev);
    // A path can be known before it is tied to a volume, so that case has its own status and keeps
    // path->vol from being followed when NULL.
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : path->vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
    if (status == VYRE_OK) {
        MpFillVolInfo(&buffer->info, path->vol);
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return status;
}

u32 MpIocmdGetVolInfoFromVolId(void* data, u32 length) {
    if (length != sizeof(MpGetVolInfo)) {
        return VYRE_BAD_SIZE;
    }
    MpGetVolInfo* buffer = static_cast<MpGetVolInfo*>(data);
    if (buffer->reserved64 != 0 || buffer->reserved72 != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    MpRWSemaTakeReader(&MpExt.gate);
    // Volumes without references are not found, the same rule the lookup by instance applies by
    // hand.
    MpVol* vol = MpIocmdFindVolOf(&buffer->volId);
    if (vol != nullptr) {
        MpFillVolInfo(&buffer->info, vol);
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return vol != nullptr ? VYRE_OK : VYRE_NO_SUCH_VOLUME;
}

u32 MpIocmdGetPathInfo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdGetPathInfo."));
    u64 dev = 0;
    u32 checked = MpIocmdDeviceArgument(data, length, MpPathInfoForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    MpPathInfo* buffer = static_cast<MpPathInfo*>(data);
    MpRWSemaTakeReader(&MpExt.gate);
    MpDevice* path = MpIocmdFindPath(dev);
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : path->vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
    if (status == VYRE_OK) {
        // Taken here because MpFillPathInfo expects the volume gate to be held already.
        MpRWSemaTakeReader(path->vol->gate);
        MpFillPathInfo(buffer, path);
        MpRWSemaReleaseReader(path->vol->gate);
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return status;
}

// Each call needs a matching MpIocmdReleaseLookups. A volume got from MpIocmdExportedVol should be
// used within this hold, since that lookup drops MpLock before it returns.
void MpIocmdTakeLookups(void) { MpRWSemaTakeReader(&MpExt.gate); }

void MpIocmdReleaseLookups(void) { MpRWSemaReleaseReader(&MpExt.gate); }

// Searches the exported records by device number, passing over those with no device or no user
// device information. The caller gets the volume, and the reason in status when there is none.
MpVol* MpIocmdExportedVol(u64 dev, u32* status) {
    TorvGetLock(&MpExt.MpLock);
    MpDevice* record = MpExt.exported;
    while (record != nullptr) {
        TorvUserDevInfo* user = record->device != nullptr ? TorvDevToTorvUserDev(record->device) : nullptr;
        if (user != nullptr && user->Dev == dev) {
            break;
        }
        record = record->next;
    }
    TorvPutLock(&MpExt.MpLock);
    *status = record == nullptr ? VYRE_NO_SUCH_PATH : record->vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
    // NULL goes with either error status; with VYRE_OK the volume is set.
    return record != nullptr ? record->vol : nullptr;
}

u32 MpIocmdGetVolInfo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdGetVolInfo"));
    return MpIocmdVolInfoOfExported(data, length);
}

}  // namespace MP_NS
