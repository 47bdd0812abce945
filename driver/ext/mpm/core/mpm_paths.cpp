// Adding and deleting paths: a path joins the volume of its LUN world-wide name with the bus of
// its host bus and SP port and the array of its serial, or nothing changes at all.
#include <cstring>

#include "mpm_claim.h"
#include "mpm_core.h"
#include "mpm_log.h"
#include "mpm_io.h"

namespace MP_NS {

#define MP_VPD_RETRIES 3  // more tries after UNIT ATTENTION
#define MP_POLICY_ADAPTIVE 0

int MpInquiryVpd(TorvDev* device, u8 page, u8* buffer) {
    // INQUIRY (0x12) with the EVPD bit set asks for the vital product data page given in byte 2.
    // The allocation length of 0xFF lets the device return up to 255 bytes.
    const u8 cdb[6] = {0x12, 0x01, page, 0x00, 0xFF, 0x00};
    return MpSendScsiCmd(device, cdb, sizeof cdb, buffer, MP_VPD_SIZE, TORV_SCSI_DATA_IN, MP_VPD_RETRIES, nullptr,
                         nullptr);
}

#if !MP_PROFILE_ARRAY_MODULES
static void MpAddPathTraces(const UlkDeviceId* id, const u8* copy, const u8* volId) {
    if ((MpLogMask & MP_LOG_ADD_DELETE_PATH) != 0) {
        UlkNativeId native;
        std::memcpy(&native, id->Id, sizeof native);
        char target[24], lun[24], volume[MP_VOL_NAME_SIZE];
        MpVolIdText(volId, volume);
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "Add bus %d tgt %s lun %s to vol %s.",
                     static_cast<int>(native.Bus), VyreGetTgtIdStr(native.Target, target),
                     VyreGetLunIdStr(native.Lun, lun), volume);
    }
    MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr,
             MP_NAME("AddPath() vLUNmsb=%d vLUNlsb=%d meridanePSN=%.16s default_owner=%d port=%d sp=%d lun_state=%s"),
             copy[MP_COPY_LUN_HIGH], copy[MP_COPY_LUN_LOW], reinterpret_cast<const char*>(copy + MP_COPY_SERIAL),
             copy[MP_COPY_DEFAULT_OWNER], copy[MP_COPY_PORT], copy[MP_COPY_SP], MpLunStateName(copy[MP_COPY_LUN_STATE]));
}

// State 1 has no case of its own: it and any unknown value read as bound but not assigned.
const char* MpLunStateName(u8 state) {
    switch (state) {
    case 0:
        return "LUN_STATE_NOT_BOUND";
    case 2:
        return "LUN_STATE_BOUND_AND_ASSIGNED";
    default:
        return "LUN_STATE_BOUND_NOT_ASSIGNED";
    }
}

// The array's own adaptive model: "KW4" models of the "NYX" vendor.
static int MpIsAdaptiveModel(const u8* copy) {
    // The length is tested first, so a model shorter than three bytes never matches. Only prefixes
    // are compared: any model that begins with KW4 passes if the vendor at byte 8 begins with NYX.
    return copy[MP_COPY_MODEL_LENGTH] >= 3 && std::memcmp(copy + MP_COPY_MODEL, "KW4", 3) == 0 &&
           std::memcmp(copy + 8, "NYX", 3) == 0;
}

// The path's own fields are filled in before it is attached to the volume, and it joins the global
// list last, where the periodic test finds it. NULL means the opened objects were closed again.
MpDevice* MpmAddPath(const UlkDeviceId* id, const u8 copy[MP_INQUIRY_SIZE], const u8 volId[MP_VOL_ID_SIZE]) {
    MpAddPathTraces(id, copy, volId);
    MpBusPortKey key;
    key.sp = copy[MP_COPY_SP];
    key.port = copy[MP_COPY_PORT];
    std::memcpy(key.serial, copy + MP_COPY_SERIAL, MP_SERIAL_SIZE);
    MpVol* vol = nullptr;
    MpDevice* path = MpOpenPathObjects(id, volId, &key, &vol);
    if (path == nullptr) {
        return nullptr;
    }
    MpArray* array = path->array;
    path->groupMember = copy[MP_COPY_SP];
    // The two bytes form one number, high byte first: 1 and 44 give 300.
    path->lun = copy[MP_COPY_LUN_HIGH] * 256 + copy[MP_COPY_LUN_LOW];
    std::memcpy(path->inquiry, copy, MP_INQUIRY_SIZE);
    if (MpVolAttachPath(vol, path) != 0) {
        MpClosePathObjects(path, vol);
        return nullptr;
    }
    TorvGetLock(&vol->MpVolLock);
    // Each added path overwrites this, so the volume keeps the default owner reported by the
    // latest one.
    vol->defaultOwner = copy[MP_COPY_DEFAULT_OWNER];
    if (MpIsAdaptiveModel(copy)) {
        vol->policy = MP_POLICY_ADAPTIVE;
    }
    // Released before MpLock is taken: the periodic search takes a volume lock while it holds
    // MpLock, so nesting them the other way here could deadlock.
    TorvPutLock(&vol->MpVolLock);
    TorvGetLock(&MpExt.MpLock);
    if (array->typeState != 1) {
        array->nameRefreshPending = 1;
    }
    // New paths go in at the head, while tested ones move to the tail, so a new path is looked at
    // early in the next round.
    path->next = MpExt.paths;
    MpExt.paths = path;
    TorvPutLock(&MpExt.MpLock);
    return path;
}
#endif

// Each open runs only if the one before it succeeded, so a non-null array proves that all four
// objects exist. The caller may use *vol only when a path is returned.
MpDevice* MpOpenPathObjects(const UlkDeviceId* id, const u8 volId[MP_VOL_ID_SIZE], const MpBusPortKey* key,
                            MpVol** vol) {
    UlkNativeId native;
    std::memcpy(&native, id->Id, sizeof native);
    *vol = MpVolOpen(volId);
    MpDevice* path = *vol != nullptr ? MpDeviceCreate(id) : nullptr;
    MpBus* bus = path != nullptr ? MpBusOpen(native.Bus, key) : nullptr;
    MpArray* array = bus != nullptr ? MpArrayOpen(key->serial) : nullptr;
    if (array != nullptr) {
        path->bus = bus;
        path->array = array;
        return path;
    }
    // A step failed (no memory, no instance): undo the ones before it.
    if (bus != nullptr) {
        MpBusClose(bus);
    }
    if (path != nullptr) {
        MpDeviceFree(path);
    }
    if (*vol != nullptr) {
        MpVolClose(*vol);
    }
    return nullptr;
}

// For a path that is not attached to its volume and not in the global list; nothing is unlinked
// here.
void MpClosePathObjects(MpDevice* path, MpVol* vol) {
    MpArrayClose(path->array);
    MpBusClose(path->bus);
    MpDeviceFree(path);
    MpVolClose(vol);
}

void MpDeletePath(MpDevice* path) {
    // Kept in a local because the volume is closed after the path has been freed.
    MpVol* vol = path->vol;
    if ((MpLogMask & MP_LOG_ADD_DELETE_PATH) != 0) {
        UlkNativeId native;
        std::memcpy(&native, path->deviceId.Id, sizeof native);
        char target[24], lun[24];
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "Delete bus %d tgt %s lun %s from vol %s.",
                     static_cast<int>(native.Bus), VyreGetTgtIdStr(native.Target, target),
                     VyreGetLunIdStr(native.Lun, lun), vol->name);
    }
    MpVolDetachPath(path);
    TorvGetLock(&MpExt.MpLock);
    // MpLock guards the list against the periodic search, which walks it under the same lock.
    MpUnlink(&MpExt.paths, path);
    TorvPutLock(&MpExt.MpLock);
    MpBusClose(path->bus);
    MpArrayClose(path->array);
    MpDeviceFree(path);
    MpVolClose(vol);
}

}  // namespace MP_NS
