// The extension's own commands: array and ownership information of one volume (259), the SP of
// one path (260), and the refresh of array types and names (262).
#include <cstring>

#include "mpm_io.h"
#include "mpm_commands.h"
#include "mpm_log.h"
#include "mpm_names.h"

namespace MP_NS {

// Answers queries about a volume's array and a path's owner, refreshes array names on request, and
// ends deferred export along the way. The volume query exports the volumes held back so far,
// refreshes names marked pending, and only then finds the volume and fills the record. That order
// matters because the first two steps take the global gate as writer, which they could not do
// under the reader hold of the lookup. The handlers share the lists, the gate and the deferExport
// flag in MpExt.
#define MP_TAG_EXPORT_LIST MP_PROFILE_MEM_TAG('X', 'l')

// The ids of the referenced volumes that have no exported device. Global gate held. NULL when
// there are none or without memory (the next configuration exports them).
static u8* MpUnexportedVolumes(u32* count) {
    *count = 0;
    // Two passes under one gate hold, so the count that sizes the buffer still matches what the
    // second pass copies. Of three unexported volumes with refs 2, 0 and 1, the count is 2.
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        *count += vol->refs != 0 && vol->pseudoPath == nullptr;
    }
    if (*count == 0) {
        return nullptr;
    }
    u8* ids = static_cast<u8*>(TorvPlatformMalloc(*count * MP_VOL_ID_SIZE, TORV_MEM_CLASS_ZERO, MP_TAG_EXPORT_LIST));
    if (ids == nullptr) {
        *count = 0;
        return nullptr;
    }
    u32 at = 0;
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        if (vol->refs != 0 && vol->pseudoPath == nullptr) {
            // The index moves only on a match, so the ids lie packed from 0 to count - 1.
            std::memcpy(ids + at++ * MP_VOL_ID_SIZE, vol->volId, MP_VOL_ID_SIZE);
        }
    }
    return ids;
}

// Clears the flag and lists the waiting volumes under one writer hold, then exports them one at a
// time. Ids are kept instead of pointers because the gate is dropped between volumes, when a
// volume may go or be exported by another thread.
void MpEndDeferredExport(void) {
    MpRWSemaTakeWriter(&MpExt.gate);
    MpExt.deferExport = 0;
    u32 count;
    u8* ids = MpUnexportedVolumes(&count);
    MpRWSemaReleaseWriter(&MpExt.gate);
    for (u32 i = 0; i < count; i++) {
        MpRWSemaTakeWriter(&MpExt.gate);
        // Looked up afresh under the new hold; a volume without references or already exported is
        // skipped.
        MpVol* vol = MpIocmdFindVol(ids + i * MP_VOL_ID_SIZE);
        if (vol != nullptr && vol->pseudoPath == nullptr) {
            MpConfigVolDeviceId(vol);  // releases the gate
        } else {
            MpRWSemaReleaseWriter(&MpExt.gate);
        }
    }
    TorvPlatformFree(ids);
}

static void MpRefreshArrays(int pendingOnly) {
    MpRWSemaTakeWriter(&MpExt.gate);
    for (MpArray* array = MpExt.arrays; array != nullptr; array = array->next) {
        // With pendingOnly set, just the arrays marked for a refresh; otherwise each array except
        // those in state MP_ARRAY_NO_NAMES.
        if (pendingOnly ? array->nameRefreshPending != 0 : array->typeState != MP_ARRAY_NO_NAMES) {
            MpRefreshArrayName(array);
        }
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
}

// The record from offset 88; the volume gate held as reader.
static void MpFillArrayVolInfo(MpmArrayVolInfo* out, MpVol* vol) {
    out->deviceId = vol->deviceId;
    TorvGetLock(&vol->MpVolLock);
    // An owner other than 0 or 1 is reported as -1, so a stored 2 reads as unknown.
    out->defaultOwner = vol->defaultOwner == 0 || vol->defaultOwner == 1 ? vol->defaultOwner : -1;
    out->currentOwner = vol->ownerKnown ? vol->activeGroup : -1;
    u32 count = 0;
    MpArray* liveArray = nullptr;
    for (MpDevice* path = vol->paths; path != nullptr && count < MP_IOCMD_MAX_PATHS; path = path->volNext, count++) {
        out->paths[count].userDev = MpPathUserDev(path);
        out->paths[count].groupMember = path->groupMember;
        out->paths[count].zero8 = 0;
        // The first live path among those recorded names the array; if all of them are dead,
        // arrayName is not written.
        if (liveArray == nullptr && path->dead == 0) {
            liveArray = path->array;
        }
    }
    TorvPutLock(&vol->MpVolLock);
    out->pathCount = count;
    out->zero164 = 0;
    std::memcpy(out->lunName, vol->lunName, sizeof out->lunName);
    out->lunName[sizeof out->lunName - 1] = '\0';
    if (liveArray != nullptr) {
        std::memcpy(out->arrayName, liveArray->name, sizeof out->arrayName);
        out->arrayName[sizeof out->arrayName - 1] = '\0';
    }
}

u32 MpIocmdGetArrayVolInfo(void* data, u32 length) {
    if (length != sizeof(MpmArrayVolInfo)) {
        return VYRE_BAD_SIZE;
    }
    MpmArrayVolInfo* buffer = static_cast<MpmArrayVolInfo*>(data);
    // Done before the reader gate is taken, since the export takes the same gate as writer.
    if (MpExt.deferExport) {
        MpEndDeferredExport();
    }
    if (!MpIocmdIsZero(buffer->reserved68, sizeof buffer->reserved68)) {
        return VYRE_BAD_ARGUMENT;
    }
    MpRefreshArrays(1);
    MpRWSemaTakeReader(&MpExt.gate);
    MpVol* vol = MpIocmdFindVol(buffer->volId);
    if (vol != nullptr) {
        MpRWSemaTakeReader(vol->gate);
        MpFillArrayVolInfo(buffer, vol);
        MpRWSemaReleaseReader(vol->gate);
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    // The gate is gone by now, so vol is only compared with NULL and not followed.
    return vol != nullptr ? VYRE_OK : VYRE_NO_SUCH_VOLUME;
}

u32 MpIocmdGetMeridanePathInfo(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdGetMeridanePathInfo."));
    if (length != sizeof(MpMeridanePathInfo)) {
        return VYRE_BAD_SIZE;
    }
    MpMeridanePathInfo* buffer = static_cast<MpMeridanePathInfo*>(data);
    u64 dev = TorvUserDevToTorvDev(buffer->userDev);
    if (dev == 0 || !MpIocmdIsZero(buffer->reserved8, sizeof buffer->reserved8)) {
        // From here on the outcome is stored in the record as well as returned; a wrong length is
        // only returned, as the record cannot be relied on to hold a status field.
        buffer->status = VYRE_BAD_ARGUMENT;
        return buffer->status;
    }
    MpRWSemaTakeReader(&MpExt.gate);
    MpDevice* path = MpIocmdFindPath(dev);
    u32 status = path == nullptr ? VYRE_NO_SUCH_PATH : path->vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
    if (status == VYRE_OK) {
        buffer->deviceUserDev = MpPathUserDev(path);
        buffer->groupMember = path->groupMember;
        buffer->zero24 = 0;
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    buffer->status = status;
    return status;
}

u32 MpIocmdRefreshArrayNames(void) {
    MpRefreshArrays(0);
    return VYRE_OK;
}

}  // namespace MP_NS
