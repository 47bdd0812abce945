// Reservations of Mpap: a host's SCSI-2 RESERVE and RELEASE become persistent reservations under
// the extension's key, and a bus reset first settles the package's own reservation. Both run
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

int MpForkReservation(MpTirp* r) {
    MpVol* vol = r->vol;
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
    // A failed release is logged; the host's RELEASE is done either way.
    r->succeedUnsent = release || !failed;
    return 1;
}

}  // namespace MP_NS
