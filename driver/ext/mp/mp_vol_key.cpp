// Mp's volume key: the 64-bit id of a high-end volume.
#include <cstdio>
#include <cstring>

#include "mp_core.h"
#include "mp_corv.h"

namespace MP_NS {

// Kind 2: "Mp", format 1, kind 2, the volume id at offset 32, the rest zero.
static void MpVolKeyDeviceId(const MpVolKey* key, UlkDeviceId* id) {
    std::memset(id, 0, sizeof *id);
    std::memcpy(id->Owner, MP_PROFILE_NAME, sizeof(MP_PROFILE_NAME));
    id->Format = 1;
    id->Kind = ULK_DEVID_CORV_VOLUME;
    std::memcpy(id->Id, key, sizeof *key);
}

// "%08lx%08lx": high 32 bits, low 32 bits.
static void MpVolKeyText(const MpVolKey* key, char out[MP_PROFILE_VOL_KEY_TEXT_SIZE]) {
    std::snprintf(out, MP_PROFILE_VOL_KEY_TEXT_SIZE, "%08lx%08lx", static_cast<unsigned long>(*key >> 32),
                  static_cast<unsigned long>(*key & 0xFFFFFFFFull));
}

// The inverse of MpVolKeyDeviceId.
static int MpVolKeyFromDeviceId(const UlkDeviceId* id, MpVolKey* key) {
    if (std::strncmp(id->Owner, MP_PROFILE_NAME, sizeof id->Owner) != 0 || id->Format != 1 ||
        id->Kind != ULK_DEVID_CORV_VOLUME) {
        return 1;
    }
    std::memcpy(key, id->Id, sizeof *key);
    return 0;
}

// A command's device id names an Mp volume by the id at offset 32 alone.
static void MpVolKeyFromCommandId(const UlkDeviceId* id, MpVolKey* key) {
    std::memcpy(key, id->Id, sizeof *key);
}

// The volume id of INQUIRY data.
static int MpIdentityVolKey(const u8* inquiry, MpVolKey* key) {
    return VyreGetCorvVolId(inquiry, key);
}

// The array and port of a bus tell themselves, whatever the volume.
static int MpBusPortText(const MpVol*, const MpBus* bus, char array[MP_BUS_TEXT_SIZE], char port[MP_BUS_TEXT_SIZE]) {
    return MpCorvBusPortText(bus, array, port);
}

const MpForkHookTable MpForkHooks = {
    .pMpVolKeyDeviceId = MpVolKeyDeviceId,
    .pMpVolKeyText = MpVolKeyText,
    .pMpVolKeyFromDeviceId = MpVolKeyFromDeviceId,
    .pMpClaimPath = MpCorvClaimPath,
    .pMpIdentityVolKey = MpIdentityVolKey,
    .pMpArrayPortId = MpGetArrayPortId,
    .pMpVolText = MpCorvVolText,
    .pMpBusPortText = MpBusPortText,
    .pMpReservationDown = MpVendorReservationDown,
    .pMpVolKeyFromCommandId = MpVolKeyFromCommandId,
};

}  // namespace MP_NS
