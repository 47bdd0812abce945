// What the Mpap fork adds to the active-passive core: the hphsx module in the module list, the
// claim of a device by the first module that takes it, the paths added through the module's LUN
// path report, and the test, assignment and restore through the module.
#pragma once

#include "mp_excluded.h"
#include "mpap_hphsx.h"
#include "mpm_io.h"

namespace MP_NS {

// The claim of a new device: the first module whose state is not 3 that claims it (INQUIRY
// additional length above 140 for hphsx, its vital product data merged). 0 with the module.
int MpapClaimDevice(TorvDev* native, u8 inquiry[MPAP_INQUIRY_SIZE], MpLamDescriptor** module);
// A new path of the volume of volId, linked everywhere; NULL when the module refuses additions
// (state 2 or 3), the volume is excluded, or an object cannot be had. Global gate held as writer.
MpDevice* MpapAddPath(const UlkDeviceId* id, const u8 inquiry[MPAP_INQUIRY_SIZE], const MpLamVolId* volId,
                      MpLamDescriptor* module);

// ---- Default paths and the volume's policy -----------------------------------------------------
// The default path of each controller: the newest path on it that has a native device and is not
// being removed; one of them is marked chosen (A's unless the owner is known to be B). Volume lock
// held.
void MpapSetDefaultPaths(MpVol* vol);
// 1 when the request arrived on the volume's exported device rather than on a native path.
int MpapArrivedOnVolume(const MpTirp* r);
// Moves the volume to the controller the request must use under its policy (6 or 7); no result.
// No lock held; takes the volume's swap semaphore.
void MpapSetAssignment(MpTirp* r);

// With proactive death on, every live path of the volume is marked dead (its LUN is no longer
// presented). Volume lock held.
void MpapKillPathsProactively(MpVol* vol);

// The services the hphsx module takes, bound to the core's.
void MpapBindModule(void);
// The extension's persistent-reservation key: the package's prefix over the host id, fixed at
// start.
extern u64 MpapReservationKey;
void MpapSetReservationKey(void);

}  // namespace MP_NS
