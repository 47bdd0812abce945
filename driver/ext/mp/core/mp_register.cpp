// Registration of this host on one path with the array's vendor form of PERSISTENT RESERVE OUT,
// and the replay of the host's saved persistent-reservation registration. A path that was dead,
// reset or new has lost both, so every good test registers again.
#include <cstring>

#include "mp_core.h"
#include "nt/nt_scsi.h"

namespace MP_NS {

#if MP_PROFILE_REGISTER_HOOK

void MpVendorPrOutCdb(u8 action, u32 key, u8 cdb[MP_PR_OUT_CDB_SIZE]) {
    std::memset(cdb, 0, MP_PR_OUT_CDB_SIZE);
    cdb[0] = 0x5F;
    cdb[1] = action;
    cdb[2] = 0x04;
    cdb[3] = static_cast<u8>(key >> 24);
    cdb[4] = static_cast<u8>(key >> 16);
    cdb[5] = static_cast<u8>(key >> 8);
    cdb[6] = static_cast<u8>(key);
}

// What one pass sends, read under the volume lock: reservation commands change it under the
// volume's MpVolSema, which a test cannot take (reactive restore tests while holding it).
struct MpRegistration {
    u32 key;
    u32 saved;
    u8 cdb[MP_PR_OUT_CDB_SIZE];
    u8 list[MP_PR_OUT_LIST_SIZE];
};

// Whether the volume still saves the registration this pass read: a fan-out of a new key may have
// saved another meanwhile, which an answer to the old one must not change. Volume lock held.
static int MpSameRegistrationLocked(const MpVol* vol, const MpRegistration* registration) {
    return vol->savedPrOut == registration->saved &&
           std::memcmp(vol->savedPrOutCdb, registration->cdb, sizeof registration->cdb) == 0 &&
           std::memcmp(vol->savedPrOutList, registration->list, sizeof registration->list) == 0;
}

static void MpReadRegistration(MpVol* vol, MpRegistration* registration) {
    TorvGetLock(&vol->MpVolLock);
    registration->key = vol->reserveKey;
    registration->saved = vol->savedPrOut;
    std::memcpy(registration->cdb, vol->savedPrOutCdb, sizeof registration->cdb);
    std::memcpy(registration->list, vol->savedPrOutList, sizeof registration->list);
    TorvPutLock(&vol->MpVolLock);
}

// Sense of the array's answers to a replayed registration: key 5 (ILLEGAL REQUEST), ASC 0x80.
#define MP_ASC_REGISTRATION 0x80
#define MP_ASCQ_REGISTER_AGAIN 0x20  // the path lost the key form: register it and replay again
#define MP_ASCQ_REFUSED 0x21         // the registration was taken away by another host: drop it
#define MP_ASCQ_ZERO_KEY 0x22

void MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status) {
    TorvSCSIStatus result;
    for (u32 pass = 0; pass < 2; pass++) {
        MpRegistration registration;
        MpReadRegistration(vol, &registration);
        u8 cdb[MP_PR_OUT_CDB_SIZE];
        MpVendorPrOutCdb(MP_VENDOR_PR_REGISTER, registration.key, cdb);
        MpSendCommand(path->native, cdb, sizeof cdb, nullptr, 0, 0, &result);
        if (status != nullptr) {
            *status = result;
        }
        if (registration.saved == 0) {
            return;
        }
        MpSendCommand(path->native, registration.cdb, sizeof registration.cdb, registration.list,
                      sizeof registration.list, TORV_SCSI_DATA_OUT, &result);
        if (status != nullptr) {
            *status = result;
        }
        if (status == nullptr || result.ScsiStatus != SCSISTAT_CHECK_CONDITION) {
            return;
        }
        u8 key = MpSenseKey(&result);
        u8 asc = result.Sense[12];
        u8 ascq = result.Sense[13];
        int registerAgain = key == SCSI_SENSE_UNIT_ATTENTION ||
                            (key == SCSI_SENSE_ILLEGAL_REQUEST && asc == MP_ASC_REGISTRATION &&
                             ascq == MP_ASCQ_REGISTER_AGAIN);
        if (pass == 0 && registerAgain) {
            TorvLogMessage(VYRE_LOG_TRACE, MP_NAME("Register: PRO re-Register failed, 0x5/0x80/0x%x\n"), ascq);
            continue;
        }
        if (key == SCSI_SENSE_ILLEGAL_REQUEST && asc == MP_ASC_REGISTRATION) {
            if (ascq == MP_ASCQ_REFUSED) {
                TorvLogMessage(VYRE_LOG_TRACE, MP_NAME("Register: PRO re-Register failed, 0x5/0x80/0x%x\n"), ascq);
                TorvGetLock(&vol->MpVolLock);
                if (MpSameRegistrationLocked(vol, &registration)) {
                    vol->savedPrOut = 0;
                }
                TorvPutLock(&vol->MpVolLock);
            } else if (ascq == MP_ASCQ_ZERO_KEY) {
                TorvLogMessage(VYRE_LOG_ERROR, MP_NAME("Register: PRO re-Register failed, zero key\n"));
            }
            return;
        }
        if (key != SCSI_SENSE_ILLEGAL_REQUEST) {
            return;
        }
        TorvLogMessage(VYRE_LOG_ERROR, MP_NAME("Register: PRO service action %x failed, 0x5/0x%x/0x%x\n"),
                       registration.cdb[1], asc, ascq);
        if (pass != 0) {
            return;
        }
        // The array refused the saved service action: replay it as REGISTER AND IGNORE
        // EXISTING KEY.
        TorvGetLock(&vol->MpVolLock);
        if (MpSameRegistrationLocked(vol, &registration)) {
            vol->savedPrOutCdb[1] = 0x06;  // REGISTER AND IGNORE EXISTING KEY
        }
        TorvPutLock(&vol->MpVolLock);
    }
}

#endif

}  // namespace MP_NS
