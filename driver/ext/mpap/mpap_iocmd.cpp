// Mpap's command table: each command checks its length first (0x8140), then its arguments.
#include "mpap_iocmd.h"

#include <cstring>
#include <initializer_list>

#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_LOG_IOCMD 0x200000u

// ---- 263 and 264: deferred export --------------------------------------------------------------
// The volumes a path holds open that have no volume device yet, by id; each is then exported
// through the core's configuration step, one at a time.
static void MpapExportKeptBack(void) {
    for (;;) {
        MpGeneralRequest* item = nullptr;
        MpRWSemaTakeReader(&MpExt.gate);
        TorvGetLock(&MpExt.MpLock);
        for (MpVol* vol = MpExt.volumes; vol != nullptr && item == nullptr; vol = vol->next) {
            if (vol->paths == nullptr || vol->pseudoPath != nullptr || vol->fork.exportOffered) {
                continue;
            }
            vol->fork.exportOffered = 1;
            item = static_cast<MpGeneralRequest*>(
                TorvPlatformMalloc(sizeof(MpGeneralRequest), TORV_MEM_CLASS_ZERO, MP_PROFILE_MEM_TAG('G', 'i')));
            if (item != nullptr) {
                item->code = MP_GR_CONFIG_VOLUME;
                std::memcpy(item->volId, vol->volId, MP_VOL_ID_SIZE);
            }
        }
        TorvPutLock(&MpExt.MpLock);
        MpRWSemaReleaseReader(&MpExt.gate);
        if (item == nullptr) {
            return;
        }
        MpGeneralRequestThunk(item);  // takes the gate as writer and frees the item
    }
}

static u32 MpapGetVolInfoFromVolId(MpapArrayVolInfo* info) {
    if (MpExt.deferExport) {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr,
                 "MpapIocmdGetMpapVolInfoFromVolId() - Disabling bMpapDeferExportOnPassiveOnlyVol");
        MpExt.deferExport = 0;
        TorvGetLock(&MpExt.MpLock);
        for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) vol->fork.exportOffered = 0;
        TorvPutLock(&MpExt.MpLock);
        MpapExportKeptBack();
    }
    u32 status = VYRE_BAD_ARGUMENT;
    MpRWSemaTakeReader(&MpExt.gate);
    MpVol* vol = MpFindVol(reinterpret_cast<const u8*>(&info->volume.Kind));
    if (vol != nullptr && vol->paths != nullptr) {
        TorvGetLock(&vol->MpVolLock);
        info->deviceId = vol->deviceId;
        info->defaultCtlr = vol->defaultOwner;
        info->activeCtlr = vol->ownerKnown ? vol->activeGroup : -1;
        TorvPutLock(&vol->MpVolLock);
        status = VYRE_OK;
    }
    MpRWSemaReleaseReader(&MpExt.gate);
    return status;
}

// ---- 260: the controller of a path --------------------------------------------------------------
// The path whose native device, or the device exported over it, has that device value.
static u32 MpapFindPathCtlr(u64 dev, MpMeridanePathInfo* info) {
    u32 status = VYRE_NO_SUCH_PATH;
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* path = MpExt.paths; path != nullptr; path = path->next) {
        for (TorvDev* device : {path->native, path->pathDevice}) {
            TorvUserDevInfo* user = device != nullptr ? TorvDevToTorvUserDev(device) : nullptr;
            if (user == nullptr || user->Dev != dev) {
                continue;
            }
            if (path->vol == nullptr) {
                status = VYRE_PATH_NOT_IN_VOLUME;
            } else {
                info->deviceUserDev = user->UserDev;
                info->ctlr = static_cast<u32>(path->groupMember);
                info->zero = 0;
                status = VYRE_OK;
            }
            TorvPutLock(&MpExt.MpLock);
            return status;
        }
    }
    TorvPutLock(&MpExt.MpLock);
    return status;
}

static u32 MpapGetPathCtlr(MpMeridanePathInfo* info) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, "MpapIocmdGetMeridanePathInfo.");
    u64 dev = TorvUserDevToTorvDev(info->userDev);
    u32 status = VYRE_BAD_ARGUMENT;
    if (dev != 0 && info->reserved == 0) {
        MpRWSemaTakeReader(&MpExt.gate);
        status = MpapFindPathCtlr(dev, info);
        MpRWSemaReleaseReader(&MpExt.gate);
    }
    info->status = status;
    return status;
}

// ---- The log mask ------------------------------------------------------------------------------
static u32 MpapLogMaskCommand(u32 cmd, u32* mask) {
    if (cmd == MPAP_IOCMD_GET_LOG_MASK) {
        *mask = MpLogMask;
    } else {
        MpLogMask = *mask;
        TorvWinLogMessage(VYRE_LOG_INFO, "MpapLogMask changed to 0x%x", MpLogMask);
    }
    return VYRE_OK;
}

// The length each command takes; 0 for a command of no fixed length here.
static u32 MpapCommandLength(u32 cmd) {
    switch (cmd) {
    case MPAP_IOCMD_TRACE_DUMP:
        return MPAP_TRACE_DUMP_SIZE;
    case MPAP_IOCMD_GET_LOG_MASK:
    case MPAP_IOCMD_SET_LOG_MASK:
        return sizeof(u32);
    case MPAP_IOCMD_GET_MPAP_VOL_INFO:
        return sizeof(MpapArrayVolInfo);
    case MPAP_IOCMD_GET_PATH_CTLR:
        return sizeof(MpMeridanePathInfo);
    default:
        return 0;
    }
}

static u32 MpapOwnCommand(u32 cmd, void* data, u32 length) {
    switch (cmd) {
    case MPAP_IOCMD_GET_PORT_LIMIT:
        if (data != nullptr && length >= MPAP_PORT_LIMIT_SIZE) {
            u32 limit = MPAP_PORT_LIMIT;
            std::memcpy(data, &limit, sizeof limit);
        }
        return VYRE_OK;
    case MPAP_IOCMD_SET_PORT_LIMIT:
        return VYRE_OK;
    case MPAP_IOCMD_ENABLE_DEFER_EXPORT:
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, "MpapIocmdEnableDeferExport.");
        MpExt.deferExport = 1;
        return VYRE_OK;
    default:
        break;
    }
    u32 size = MpapCommandLength(cmd);
    if (size == 0) {
        return VYRE_CMD_NOT_RECOGNIZED;
    }
    if (length != size || data == nullptr) {
        return VYRE_BAD_SIZE;
    }
    switch (cmd) {
    case MPAP_IOCMD_TRACE_DUMP:
        return MPAP_TRACE_DUMP_NOT_AVAILABLE;
    case MPAP_IOCMD_GET_MPAP_VOL_INFO:
        return MpapGetVolInfoFromVolId(static_cast<MpapArrayVolInfo*>(data));
    case MPAP_IOCMD_GET_PATH_CTLR:
        return MpapGetPathCtlr(static_cast<MpMeridanePathInfo*>(data));
    default:
        return MpapLogMaskCommand(cmd, static_cast<u32*>(data));
    }
}

u32 MpapIocmd(u32 cmd, void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, "MpapIocmd cmd %d pData %x size %d.", static_cast<int>(cmd),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(length));
    u32 status = MpLamListIocmd(cmd, data, length);
    if (status == VYRE_CMD_NOT_RECOGNIZED) {
        status = MpExcludedIocmd(cmd, data, length);
    }
    if (status == VYRE_CMD_NOT_RECOGNIZED) {
        status = MpapOwnCommand(cmd, data, length);
    }
    if (status == VYRE_CMD_NOT_RECOGNIZED && cmd != MPAP_IOCMD_MPM_ARRAY_NAMES) {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, "MpapIocmd cmd %is Unrecognized", static_cast<int>(cmd));
    }
    return status;
}

}  // namespace MP_NS
