// Mpap's command table: the array-module and excluded-device commands of the shared layer, the
// array view of one volume (263), and the multipath command set of the active-passive core, whose
// module hooks are here: the module flag of the extension's settings (12, 13) and the claim of a
// configured path by a module (20).
#include "mpap_iocmd.h"

#include <cstring>

#include "mpap_fork.h"
#include "mpm_commands.h"
#include "mpm_log.h"

namespace MP_NS {

// ---- 12 and 13: the module flag --------------------------------------------------------------
// The module name at +4 as a string, however the caller filled the field.
static void MpapModeLamName(const MpExtMode* mode, char name[MPAP_LAM_NAME_SIZE + 1]) {
    static_assert(sizeof mode->lamName == MPAP_LAM_NAME_SIZE);
    std::memcpy(name, mode->lamName, MPAP_LAM_NAME_SIZE);
    name[MPAP_LAM_NAME_SIZE] = '\0';
}

// The named module's no-dead-path-tests flag, or the extension-wide default for an unknown name.
void MpForkGetExtMode(MpExtMode* reply) {
    char name[MPAP_LAM_NAME_SIZE + 1];
    MpapModeLamName(reply, name);
    TorvGetSema(&MpLams.sema);
    reply->noDeadPathTests = MpLams.defaultNoDeadPathTests;
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        if (std::strcmp(module->name, name) == 0) {
            reply->noDeadPathTests = __atomic_load_n(&module->noDeadPathTests, __ATOMIC_RELAXED);
            break;
        }
    }
    TorvPutSema(&MpLams.sema);
}

// With the apply flag the value goes to the named module, or to every module for "all"; it is
// the extension-wide default in any case.
void MpForkSetExtMode(const MpExtMode* request) {
    char name[MPAP_LAM_NAME_SIZE + 1];
    MpapModeLamName(request, name);
    u32 flag = request->noDeadPathTests != 0 ? 1u : 0u;
    int all = std::strcmp(name, "all") == 0;
    TorvGetSema(&MpLams.sema);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr && request->lamApply == 1; module = module->next) {
        if (all || std::strcmp(module->name, name) == 0) {
            TorvGetSema(&module->sema);
            __atomic_store_n(&module->noDeadPathTests, flag, __ATOMIC_RELAXED);
            TorvPutSema(&module->sema);
        }
    }
    MpLams.defaultNoDeadPathTests = flag;
    TorvPutSema(&MpLams.sema);
}

// ---- 20: a configured path claimed by a module ---------------------------------------------------
// The first module whose state is not 3 that claims the INQUIRY data in its check-only form
// gives the volume id from it.
int MpConfigPathClaim(const MpPathConfig* buffer, MpConfigClaim* claim) {
    static_assert(sizeof claim->inquiry <= sizeof buffer->inquiry);
    std::memcpy(claim->inquiry, buffer->inquiry, sizeof claim->inquiry);
    claim->module = nullptr;
    TorvGetSema(&MpLams.sema);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr && claim->module == nullptr; module = module->next) {
        TorvGetSema(&module->sema);
        if (module->state != MP_LAM_DISABLED && module->ops.claim(nullptr, claim->inquiry, 1)) {
            claim->module = module;
        }
        TorvPutSema(&module->sema);
    }
    TorvPutSema(&MpLams.sema);
    return claim->module == nullptr || claim->module->ops.volId(claim->inquiry, &claim->volId) != 0;
}

MpDevice* MpConfigPathAdd(const UlkDeviceId* id, MpConfigClaim* claim) {
    return MpapAddPath(id, claim->inquiry, &claim->volId, claim->module);
}

// ---- 263: the array view of one volume -----------------------------------------------------------
static u32 MpapGetVolInfoFromVolId(MpapArrayVolInfo* info) {
    if (MpExt.deferExport) {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr,
                 "MpapIocmdGetMpapVolInfoFromVolId() - Disabling bMpapDeferExportOnPassiveOnlyVol");
        MpEndDeferredExport();
    }
    u32 status = VYRE_BAD_ARGUMENT;
    MpRWSemaTakeReader(&MpExt.gate);
    MpVol* vol = MpIocmdFindVolOf(&info->volume);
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

u32 MpapIocmd(u32 cmd, void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, "MpapIocmd cmd %d pData %x size %d.", static_cast<int>(cmd),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(length));
    if (cmd == MPAP_IOCMD_GET_MPAP_VOL_INFO) {
        return length == sizeof(MpapArrayVolInfo) && data != nullptr
                   ? MpapGetVolInfoFromVolId(static_cast<MpapArrayVolInfo*>(data))
                   : VYRE_BAD_SIZE;
    }
    u32 status = MpLamListIocmd(cmd, data, length);
    if (status == VYRE_CMD_NOT_RECOGNIZED) {
        status = MpExcludedIocmd(cmd, data, length);
    }
    if (status == VYRE_CMD_NOT_RECOGNIZED) {
        status = MpIocmdCommon(cmd, data, length);
    }
    if (status == VYRE_CMD_NOT_RECOGNIZED && cmd != MPAP_IOCMD_MPM_ARRAY_NAMES) {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, "MpapIocmd cmd %is Unrecognized", static_cast<int>(cmd));
    }
    return status;
}

}  // namespace MP_NS
