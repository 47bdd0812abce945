// What the Mpaa fork adds to the core: volumes keyed by the array modules' volume ids, paths
// claimed by the modules, and the path test through the claiming module.
#pragma once

#include "mp_core.h"
#include "mp_lam.h"

namespace MP_NS {

// Platform hook slot 7 at start: the module's pre-test, then the default test.
int MpPlatformTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag);
// The module claim, page read and volume-key compare, then the module's probe.
int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag);

// The settings of the volume's array module (fork hooks).
u32 MpaaVolProactiveDeathOff(const MpVol* vol);
void MpaaVolDeadPathTests(const MpVol* vol, u32* noDeadPathTests, u32* deadRetestInterval);
void MpaaGetModuleExtMode(MpExtMode* reply);
void MpaaSetModuleExtMode(const MpExtMode* request);

// The fork's reservation hook: SCSI-2 RESERVE and RELEASE translated, the bus-reset check, and
// host registrations fanned out to every path that takes them.
int MpaaReservationDown(MpTirp* r);
// Replays the volume's saved host registration on the path; the end of the last command goes to
// status.
void MpRegister(MpDevice* path, MpVol* vol, TorvSCSIStatus* status);

}  // namespace MP_NS
