// Reservations of Mpap: a host's SCSI-2 RESERVE and RELEASE become persistent reservations under
// the extension's key, a bus reset first settles the package's own reservation, and a host's
// registration goes to each alive path of both controllers once. The first two run
// under the volume's "MpapVolReservationSema", so that one volume's translations and bus-reset
// checks never interleave (a failing RESERVE would otherwise drop the registration under
// another one's reservation).
#include "mp_pr_translate.h"
#include "mp_reserve.h"
#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

#define MPAP_LOG_RESERVATIONS 0x2u

u64 MpapReservationKey;

void MpapSetReservationKey(void) { MpapReservationKey = MpPrKeyOfHost(UlkPlatformGetHostId()); }

// The commands go to the device the host request came in on and re-enter Dispatch from there.
static MpPrContext MpapPrContextOf(const MpTirp* r) {
    TorvDev* device = r->arrival->native != nullptr ? r->arrival->pathDevice : r->arrival->device;
    u32 logMask = (MpLogMask & MPAP_LOG_RESERVATIONS) != 0 ? MP_LOG_PR_TRANSLATION : 0;
    return MpPrContext{device, r->tirp, TorvPlatformTransferStatus, MpapReservationKey, logMask};
}

#define MPAP_PR_OUT 0x5F
#define MPAP_PR_LIST_SIZE 24

// REGISTER or REGISTER AND IGNORE EXISTING KEY with a 24-byte parameter list.
static int MpapIsHostRegistration(const MpTirp* r) {
    const u8* cdb = r->cdb;
    if (cdb == nullptr || cdb[0] != MPAP_PR_OUT) {
        return 0;
    }
    u8 action = cdb[1] & 0x1F;
    return (action == MP_PRO_REGISTER || action == MP_PRO_REGISTER_IGNORE) && cdb[7] == 0 &&
           cdb[8] == MPAP_PR_LIST_SIZE;
}

// A registration goes down each alive path of either controller in turn, alone on the volume;
// the outcome is the last success.
static void MpapSendRegistrationEverywhere(MpTirp* r) {
    MP_TRACE(MPAP_LOG_RESERVATIONS, VYRE_LOG_TRACE, nullptr, "MpapDispatch: We did see 0x5fs!!!");
    r->anySp = 1;
    r->everyPath = 1;
    r->keepResult = 1;
    r->deadOk = 0;
    r->gateWriter = 1;
}

int MpForkEndsWithoutPath(const MpTirp* r) { return r->everyPath && r->gateWriter; }

int MpForkReservation(MpTirp* r) {
    MpVol* vol = r->vol;
    if (MpapIsHostRegistration(r)) {
        MpapSendRegistrationEverywhere(r);
        return 0;
    }
    int reserve = MpIsScsi2Reservation(r, 0, 1);
    int release = MpIsScsi2Reservation(r, 1, 1);
    if (!r->busReset && !reserve && !release) {
        return 0;
    }
    MpPrContext context = MpapPrContextOf(r);
    TorvGetSema(&vol->reservationSema);
    if (r->busReset) {
        r->busReset = 0;
        MpPrBusResetCheck(&context);
        TorvPutSema(&vol->reservationSema);
        return 0;  // the reset itself goes on as classified
    }
    TorvGetLock(&vol->MpVolLock);
    u32 hsg = vol->fork.model == MPAP_MODEL_HSG80;
    TorvPutLock(&vol->MpVolLock);
    TorvSCSIStatus status;
    int failed = MpScsi2TranslationWith(&context, reserve, reserve && hsg, &status);
    TorvPutSema(&vol->reservationSema);
    // A RESERVE lost to another host answers as a SCSI-2 RESERVE would.
    if (reserve && failed && status.ScsiStatus == MP_SCSI_RESERVATION_CONFLICT) {
        MpPrReportScsiStatus(r->tirp, MP_SCSI_RESERVATION_CONFLICT);
    }
    // A failed release is logged; the host's RELEASE is done either way.
    r->succeedUnsent = release || !failed;
    return 1;
}

}  // namespace MP_NS
