// Reservations of Mpaa: the host's SCSI-2 RESERVE and RELEASE become persistent reservations
// under the extension's key, a bus reset first settles the package's own reservation, and the
// host's registrations reach every path that takes them and are replayed on paths tested later.
#include "mp_pr_translate.h"
#include "mpaa_fork.h"
#include "mpaa_w2k.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

namespace MP_NS {

// The translation's commands go to the exported device the request came in on and re-enter
// Dispatch from there.
static MpPrContext MpaaPrContextOf(const MpTirp* r) {
    return MpPrContext{r->arrival->pathDevice, r->tirp, MpTransferStatus, MpReservationKey, MpLogMask};
}

static void MpaaTranslateReserve(MpTirp* r) {
    MpPrContext context = MpaaPrContextOf(r);
    TorvSCSIStatus status;
    if (MpScsi2Translation(&context, 1, &status) != 0) {
        TorvFailTirp(r->tirp);
        if (status.ScsiStatus == SCSISTAT_RESERVATION_CONFLICT) {
            MpPrReportScsiStatus(r->tirp, SCSISTAT_RESERVATION_CONFLICT);
        }
    }
}

static void MpaaTranslateRelease(MpTirp* r) {
    MpPrContext context = MpaaPrContextOf(r);
    TorvSCSIStatus status;
    MpScsi2Translation(&context, 0, &status);
    // A failed release is logged; the host's RELEASE is done either way.
    TorvSucceedTirp(r->tirp);
}

static void MpaaFanOutRegistration(MpTirp* r) {
    const MpLamDescriptor* module = r->vol->fork.module;
    u8 action = module != nullptr ? module->registrationAction : static_cast<u8>(MP_PRO_REGISTER);
    // A registration that takes this host's key away is sent everywhere but not kept.
    MpFanOutHostRegistration(r, action, MpRegistrationNamesKey(r) ? 1u : 0u);
}

int MpaaReservationDown(MpTirp* r) {
    if (r->busReset != 0) {
        // Once per request, before its first send.
        r->busReset = 0;
        MpPrContext context = MpaaPrContextOf(r);
        MpPrBusResetCheck(&context);
    }
    if (MpIsScsi2Reservation(r, 0, 1)) {
        MpaaTranslateReserve(r);
        return MP_RESERVATION_EMULATED;
    }
    if (MpIsScsi2Reservation(r, 1, 1)) {
        MpaaTranslateRelease(r);
        return MP_RESERVATION_EMULATED;
    }
    if (MpIsHostRegistration(r)) {
        MpaaFanOutRegistration(r);
        return MP_RESERVATION_EMULATED;
    }
    return MP_RESERVATION_NOT_MINE;
}

void MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status) {
    MpRegistrationView volume = MpVolRegistration(vol);
    MpRegistrationReplay replay = {path->native, &volume, nullptr, nullptr, 1};
    MpReplayRegistration(&replay, status);
}

}  // namespace MP_NS
