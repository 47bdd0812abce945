// Mpaa's volume key: the 40-byte volume id of the claiming array module, and the claim and
// admission of paths through the modules.
#include <cstdio>
#include <cstring>

#include "mp_excluded.h"
#include "mpaa_fork.h"

namespace MP_NS {

// "Mpaa", format 1, the key at offsets 24-63 (its kind is the id's kind).
static void MpVolKeyDeviceId(const MpVolKey* key, UlkDeviceId* id) {
    static_assert(sizeof(MpVolKey) == sizeof(UlkDeviceId) - offsetof(UlkDeviceId, Kind));
    std::memset(id, 0, sizeof *id);
    std::memcpy(id->Owner, MP_PROFILE_NAME, sizeof(MP_PROFILE_NAME));
    id->Format = 1;
    std::memcpy(&id->Kind, key, sizeof *key);
}

static void MpVolKeyText(const MpVolKey* key, char out[MP_PROFILE_VOL_KEY_TEXT_SIZE]) {
    MpLamVolIdText(key, out);
}

static void MpVolKeyFromCommandId(const UlkDeviceId* id, MpVolKey* key) {
    std::memcpy(key, &id->Kind, sizeof *key);
}

static int MpVolKeyFromDeviceId(const UlkDeviceId* id, MpVolKey* key) {
    if (std::strncmp(id->Owner, MP_PROFILE_NAME, sizeof id->Owner) != 0 || id->Format != 1 ||
        id->Kind < MP_LAM_KIND_TEXT_28 || id->Kind > MP_LAM_KIND_BINARY) {
        return 1;
    }
    MpVolKeyFromCommandId(id, key);
    return 0;
}

// A module that is not usable (state 2 or 3) refuses its paths. List semaphore and the module's
// semaphore held.
static int MpLamRefuses(const MpLamDescriptor* module) {
    return module->state == MP_LAM_UNUSABLE || module->state == MP_LAM_DISABLED;
}

// The claiming module of identity data, when it may take a path of the volume key: under the
// list semaphore and the module's semaphore, its state and the excluded list decide. NULL refuses.
static MpLamDescriptor* MpLamAdmitting(const u8* identity, const MpVolKey* key) {
    TorvGetSema(&MpLams.sema);
    MpLamDescriptor* module = MpLamClaiming(identity);
    if (module != nullptr) {
        TorvGetSema(&module->sema);
        int refuses = MpLamRefuses(module) || MpExcludedRefuses(key, module);
        TorvPutSema(&module->sema);
        if (refuses) {
            module = nullptr;
        }
    }
    TorvPutSema(&MpLams.sema);
    return module;
}

static int MpLamClaimPath(TorvDev* native, u8* identity, MpVolKey* key) {
    MpLamDescriptor* module = nullptr;
    TorvSCSIStatus status;
    TorvGetSema(&MpLams.sema);
    int failed = MpClaimDevice(native, 1, identity, &module, &status);
    TorvPutSema(&MpLams.sema);
    if (failed) {
        MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr, MP_NAME("Recognize: ") MP_NAME("GetInquiry failed"));
        return 1;
    }
    if (module->ops.GetVolId(identity, key) != 0) {
        MP_TRACE(MP_LOG_RECOGNIZE_PATH, VYRE_LOG_TRACE, nullptr, "MpRecognize: " MP_NAME("GetVolIdFromInq failed"));
        return 1;
    }
    return MpLamAdmitting(identity, key) == nullptr ? 1 : 0;
}

// The re-check when the path joins its volume; the first path names the volume's module. The
// module semaphores are dropped before the core takes the volume's MpVolSema.
static int MpLamAdmitPath(MpVol* vol, const u8* identity) {
    MpLamDescriptor* module = MpLamAdmitting(identity, &vol->volId);
    if (module == nullptr) {
        return 1;
    }
    if (vol->paths == nullptr) {
        vol->fork.module = module;
    }
    return 0;
}

static int MpLamIdentityVolKey(const u8* identity, MpVolKey* key) {
    TorvGetSema(&MpLams.sema);
    MpLamDescriptor* module = MpLamClaiming(identity);
    int failed = module == nullptr || module->ops.GetVolId(identity, key) != 0;
    TorvPutSema(&MpLams.sema);
    return failed;
}

static int MpLamArrayPortId(const u8* identity, MpArrayPortId* id) {
    TorvGetSema(&MpLams.sema);
    int failed = MpGetArrayPortId(identity, id);
    TorvPutSema(&MpLams.sema);
    return failed;
}

static void MpLamVolText(const MpVol* vol, char out[MP_VOL_TEXT_SIZE]) {
    std::snprintf(out, MP_VOL_TEXT_SIZE, "vol %s", vol->name);
}

// The array as "<module> <port number>" and the port text, both from the PortText of the
// volume's module; nonzero when the module gives none (no message then).
static int MpLamBusPortText(const MpVol* vol, const MpBus* bus, char array[MP_BUS_TEXT_SIZE],
                            char port[MP_BUS_TEXT_SIZE]) {
    const MpLamDescriptor* module = vol->fork.module;
    if (module == nullptr || module->ops.PortText == nullptr) {
        return 1;
    }
    char number[MP_LAM_PORT_NUMBER_SIZE] = {};
    char text[MP_LAM_PORT_TEXT_SIZE] = {};
    if (module->ops.PortText(&bus->arrayPortId, number, sizeof bus->arrayPortId, text, sizeof text) != 0) {
        return 1;
    }
    std::snprintf(array, MP_BUS_TEXT_SIZE, "%.26s %.11s", module->name, number);
    std::snprintf(port, MP_BUS_TEXT_SIZE, "%.32s", text);
    return 0;
}

static u32 MpaaIocmd(u32 cmd, void* data, u32 length) {
    u32 status = MpLamIocmd(cmd, data, length);
    return status == VYRE_CMD_NOT_RECOGNIZED ? MpExcludedIocmd(cmd, data, length) : status;
}

static void MpaaFini(void) {
    MpFreeExcludedDevices();
    MpFreeLams();
}

const MpForkHookTable MpForkHooks = {
    .pMpVolKeyDeviceId = MpVolKeyDeviceId,
    .pMpVolKeyText = MpVolKeyText,
    .pMpVolKeyFromDeviceId = MpVolKeyFromDeviceId,
    .pMpClaimPath = MpLamClaimPath,
    .pMpIdentityVolKey = MpLamIdentityVolKey,
    .pMpArrayPortId = MpLamArrayPortId,
    .pMpVolText = MpLamVolText,
    .pMpBusPortText = MpLamBusPortText,
    .pMpReservationDown = MpaaReservationDown,
    .pMpVolKeyFromCommandId = MpVolKeyFromCommandId,
    .pMpIocmd = MpaaIocmd,
    .pMpAdmitPath = MpLamAdmitPath,
    .pMpFini = MpaaFini,
    .pMpVolProactiveDeathOff = MpaaVolProactiveDeathOff,
    .pMpVolDeadPathTests = MpaaVolDeadPathTests,
    .pMpGetModuleExtMode = MpaaGetModuleExtMode,
    .pMpSetModuleExtMode = MpaaSetModuleExtMode,
};

}  // namespace MP_NS
