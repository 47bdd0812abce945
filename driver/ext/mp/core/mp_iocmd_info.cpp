// The information commands: a volume by instance (1), by one of its paths (2), by id (3) and by
// its exported device (7), and one path (4).
//
// Each holds MpSema from the lookup to the end of the fill, so no path or volume comes or goes
// meanwhile; the counters are read without their locks, so a record is a snapshot.
#include <cstring>

#include "mp_core.h"
#include "mp_iocmd_record.h"

namespace MP_NS {

// Copies live path and volume state into the records that management callers pass in. A handler
// checks its arguments, takes MpSema, looks up the path or volume, fills the record and releases
// the semaphore. Volume records are built from path records, so one fill routine serves both kinds
// of command. The fill routines take no lock themselves and rely on the caller's MpSema to keep
// the lists and the volume pointers steady.
static u64 MpNowMilliseconds(void) {
    return UlkPlatformGetTime() / 1000000ull;
}

// Null for a missing device as well as for one without a user record, so callers test a single
// pointer.
static TorvUserDevInfo* MpUserDevInfoOf(TorvDev* device) {
    return device != nullptr ? TorvDevToTorvUserDev(device) : nullptr;
}

// The path must belong to a volume: path->vol is followed without a check, and callers turn away a
// path without one first.
void MpFillPathInfo(MpPathInfo* out, MpDevice* path) {
    out->deviceId = path->deviceId;
    std::memcpy(out->addInquiry, path->addInquiry, sizeof out->addInquiry);
    out->volDeviceId = path->vol->deviceId;
#if MP_PROFILE_CORV_IDENTITY
    out->model = path->model;
    out->director = path->director;
    out->portByte = path->portByte;
#endif
    out->index = path->index;
    out->standby = path->standby;
#if MP_PROFILE_ACTIVE_PAIR
    out->active = path->active;
#else
    // The field exists in either build, so the record keeps its layout; without active pairs it
    // reads 0.
    out->active = 0;
#endif
    out->seenAlive = path->seenAlive;
    out->dead = path->dead;
    out->deadCount = path->deadCount;
    out->bCurrentInfoValid = path->bCurrentInfoValid;
    std::memcpy(out->inquiry, path->inquiry, ULK_MIN(sizeof out->inquiry, sizeof path->inquiry));
#if MP_PROFILE_CORV_IDENTITY
    out->inquiryWord108 = path->inquiryWord108;
    out->inquiry122 = path->inquiry122;
    out->inquiry123 = path->inquiry123;
    TorvRetrieveCorvDeviceIdInfo(path->addInquiry, 0, 0, &out->addIdentity);
    TorvRetrieveCorvDeviceIdInfo(path->inquiry, 0, 0, &out->identity);
#endif
    out->timeMs = MpNowMilliseconds();
    // The same choice of device as in MpIocmdFindPath, so the user device reported is the one a
    // lookup by device value matches.
    TorvUserDevInfo* user = MpUserDevInfoOf(path->native != nullptr ? path->native : path->pathDevice);
    // The base counts arrivals atomically on other threads.
    out->arrivalCounter = user != nullptr ? __atomic_load_n(&user->Counter, __ATOMIC_RELAXED) : 0;
    out->outstanding = path->outstanding;
    out->arrivalsDone = path->arrivalsDone;
    out->pathDone = path->pathDone;
    out->arrivalBlocks = path->arrivalBlocks;
    out->pathBlocks = path->pathBlocks;
    out->lastTestResult = path->lastTestResult;
    out->userDev = user != nullptr ? user->UserDev : MP_IOCMD_NO_USER_DEV;
    UlkNativeId native;
    // Copied out because Id is raw storage; reading it through a cast pointer could break
    // alignment and aliasing rules.
    std::memcpy(&native, path->deviceId.Id, sizeof native);
    out->bus = native.Bus;
    out->target = native.Target;
    out->lun = native.Lun;
    std::memset(out->zero408, 0, sizeof out->zero408);
}

// Entries are packed in list order, so a position in paths is not the path's index. With three
// paths of which the second has MP_NO_PATH_INDEX, pathCount is 2 and the third path lands in
// paths[1]. Entries from pathCount onward are not written.
void MpFillVolInfo(MpVolInfo* out, MpVol* vol) {
    out->deviceId = vol->deviceId;
    out->notReady = vol->notReady;
    out->mode = vol->mode;
    out->pathCount = 0;
    out->timeMs = MpNowMilliseconds();
    out->volDeviceId = vol->deviceId;
    for (MpDevice* path = vol->paths; path != nullptr && out->pathCount < MP_IOCMD_MAX_PATHS; path = path->volNext) {
        // A path beyond the 64th carries no I/O and is not reported.
        if (path->index != MP_NO_PATH_INDEX) {
            MpFillPathInfo(&out->paths[out->pathCount++], path);
        }
    }
    TorvUserDevInfo* user = vol->volumeDevice != nullptr ? MpUserDevInfoOf(vol->volumeDevice->pathDevice) : nullptr;
    if (user != nullptr) {
        out->userDev = user->UserDev;
        // Requests that arrived at the volume device are credited to the first reported path, so
        // the sum over the paths includes them. Path counters of 100 and 50 with 30 volume
        // arrivals are reported as 130 and 50, together 180. With no reported path there is no
        // entry to add them to.
        if (out->pathCount != 0) {
            out->paths[0].arrivalCounter += vol->volumeDevice->arrivals;
        }
    } else {
        out->userDev = MP_IOCMD_NO_USER_DEV;
    }
    std::memset(out->zero228, 0, sizeof out->zero228);
}

// Fills the volume of a path found by its device value: 0, 0x8170 no such path, 0x930 the path
// is in no volume. Caller holds MpSema.
static u32 MpFillVolInfoOfPath(MpVolInfo* out, u64 dev) {
    MpDevice* path = MpIocmdFindPath(dev);
    if (path == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    if (path->vol == nullptr) {
        return VYRE_PATH_NOT_IN_VOLUME;
    }
    MpFillVolInfo(out, path->vol);
    return VYRE_OK;
}

u32 MpIocmdGetVolInfoFromVolInstance(void* data, u32 length) {
    // Checked ahead of the trace, because the trace already reads the instance from the buffer.
    if (length != sizeof(MpVolInfoFromInstance)) {
        return VYRE_BAD_SIZE;
    }
    MpVolInfoFromInstance* buffer = static_cast<MpVolInfoFromInstance*>(data);
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdGetVolInfoFromVolInstance %d size %d."),
             static_cast<int>(buffer->instance), length);
    if (buffer->reserved8 != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    u32 status = VYRE_NO_SUCH_VOLUME;
    TorvGetSema(&MpExt.MpSema);
    // volCounter is read under MpSema, like the list. With a counter of 5, instance 5 is too big,
    // while instance 4 is searched for and gives VYRE_NO_SUCH_VOLUME if it is not listed.
    if (buffer->instance >= MpExt.volCounter) {
        status = MP_IOCMD_INSTANCE_TOO_BIG;
    } else {
        for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
            if (vol->instance == buffer->instance) {
                // A listed volume without references has lost its last path. The search still ends
                // here, and the status stays VYRE_NO_SUCH_VOLUME.
                if (vol->refs != 0) {
                    MpFillVolInfo(&buffer->info, vol);
                    status = VYRE_OK;
                }
                break;
            }
        }
    }
    TorvPutSema(&MpExt.MpSema);
    return status;
}

u32 MpIocmdGetVolInfoFromPath(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdGetVolInfoFromPath."));
    u64 dev = 0;
    // Copies the device value into a local and settles bad arguments before the semaphore is
    // taken.
    u32 checked = MpIocmdDeviceArgument(data, length, MpVolInfoFromPathForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    MpVolInfoFromPath* buffer = static_cast<MpVolInfoFromPath*>(data);
    TorvGetSema(&MpExt.MpSema);
    u32 status = MpFillVolInfoOfPath(&buffer->info, dev);
    TorvPutSema(&MpExt.MpSema);
    return status;
}

u32 MpIocmdGetVolInfoFromVolId(void* data, u32 length) {
    if (length != sizeof(MpGetVolInfo)) {
        return VYRE_BAD_SIZE;
    }
    MpGetVolInfo* buffer = static_cast<MpGetVolInfo*>(data);
    MpVolKey key;
    // This key serves only the log output; MpIocmdFindVol derives its own from the same id.
    MpForkHooks.pMpVolKeyFromCommandId(&buffer->volId, &key);
    if ((MpLogMask & MP_LOG_IOCMD) != 0) {
        char text[MP_PROFILE_VOL_KEY_TEXT_SIZE];
        MpForkHooks.pMpVolKeyText(&key, text);
        VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, nullptr, MP_NAME("IocmdGetVolInfoFromVolId %s."), text);
    }
    if ((MpLogMask & MP_LOG_DIRECTED_IO) != 0) {
        TorvLogDump(VYRE_LOG_TRACE, "pGetVolInfo->volId", &key, sizeof key);
    }
    // Comes after the logging, so a request refused here still leaves its volume id in the log.
    if (buffer->reserved64 != 0 || buffer->reserved72 != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    TorvGetSema(&MpExt.MpSema);
    MpVol* vol = MpIocmdFindVol(&buffer->volId);
    if (vol != nullptr) {
        MpFillVolInfo(&buffer->info, vol);
    }
    TorvPutSema(&MpExt.MpSema);
    // Outside the semaphore the pointer is only compared with null; the volume itself may no
    // longer be used.
    return vol != nullptr ? VYRE_OK : VYRE_NO_SUCH_VOLUME;
}

u32 MpIocmdGetPathInfo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdGetPathInfo."));
    u64 dev = 0;
    u32 checked = MpIocmdDeviceArgument(data, length, MpPathInfoForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    // The caller's buffer is argument and result in one. The fill may overwrite all of it because
    // the device value is already in dev.
    MpPathInfo* buffer = static_cast<MpPathInfo*>(data);
    TorvGetSema(&MpExt.MpSema);
    MpDevice* path = MpIocmdFindPath(dev);
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : path->vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
    if (status == VYRE_OK) {
        MpFillPathInfo(buffer, path);
    }
    TorvPutSema(&MpExt.MpSema);
    return status;
}

// Brackets a lookup and the use of its result for code that does not take MpSema itself. The
// semaphore is created with a count of 1, so calling a handler that takes it, such as
// MpIocmdGetPathInfo, before the release would block forever.
void MpIocmdTakeLookups(void) { TorvGetSema(&MpExt.MpSema); }

void MpIocmdReleaseLookups(void) { TorvPutSema(&MpExt.MpSema); }

// Call with MpSema held and keep it while using the volume: MpLock covers only the list walk, and
// found->vol is read after it is released. A null result always comes with a failure status that
// tells an unknown device from a record without a volume.
MpVol* MpIocmdExportedVol(u64 dev, u32* status) {
    MpDevice* found = nullptr;
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* record = MpExt.volDevHead; record != nullptr && found == nullptr; record = record->next) {
        TorvUserDevInfo* user = MpUserDevInfoOf(record->pathDevice);
        if (user != nullptr && user->Dev == dev) {
            found = record;
        }
    }
    TorvPutLock(&MpExt.MpLock);
    *status = found == nullptr ? VYRE_NO_SUCH_PATH : found->vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
    return found != nullptr ? found->vol : nullptr;
}

// Neither data nor length is examined here; the shared routine's status is returned unchanged.
u32 MpIocmdGetVolInfo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdGetVolInfo"));
    return MpIocmdVolInfoOfExported(data, length);
}

}  // namespace MP_NS
