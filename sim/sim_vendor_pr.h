// The vendor form of PERSISTENT RESERVE OUT with which multipath hosts emulate SCSI-2
// reservations across all their paths, shared by the array families that speak it: byte 1 the
// action, byte 2 0x04, the 32-bit key in bytes 3-6, no parameter list. A host replays a standard
// registration on a new path as REGISTER AND IGNORE EXISTING KEY marked with bit 0x40 of byte 1.
#pragma once

#include <map>

#include "sim_internal.h"

// Per LUN: the 32-bit key each I_T nexus registered with the vendor form, and the key that
// holds the LUN. These stand for SCSI-2 reservations, so a LUN reset clears them.
struct SimVendorPrState {
    std::map<SimNexusId, u32> Keys;
    bool Reserved = false;
    u32 Holder = 0;
};

// The family's LUN state holds one SimVendorPrState; the family names where.
typedef SimVendorPrState* (*SimVendorPrOf)(const SimLun* lun);

int SimIsVendorPrForm(const SimCmd* cmd);
int SimIsVendorPrReplay(const SimCmd* cmd);
void SimVendorPrOut(SimCmd* cmd, SimVendorPrState* state);
void SimVendorPrReplay(SimCmd* cmd, SimVendorPrState* state);
// The access rule of a held LUN: 1 admitted; 0 refused with RESERVATION CONFLICT.
int SimVendorPrAdmit(SimCmd* cmd, const SimVendorPrState* state);

// The two opcode-table rows and the access rule of a family whose LUN state Of names.
template <SimVendorPrOf Of>
void SimVendorPrOutRow(SimCmd* cmd) {
    SimVendorPrOut(cmd, Of(cmd->Lun));
}
template <SimVendorPrOf Of>
void SimVendorPrReplayRow(SimCmd* cmd) {
    SimVendorPrReplay(cmd, Of(cmd->Lun));
}
template <SimVendorPrOf Of>
int SimVendorPrAdmitRule(SimCmd* cmd) {
    return SimVendorPrAdmit(cmd, Of(cmd->Lun));
}
#define SIM_VENDOR_PR_ROWS(Of)                                                                          \
    {SCSI_PERSISTENT_RESERVE_OUT, SIM_SA_ANY, 10, SIM_CMD_PR, SimIsVendorPrForm, SimVendorPrOutRow<Of>}, \
    {                                                                                                   \
        SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_REGISTER_IGNORE, 10, SIM_CMD_PR, SimIsVendorPrReplay,      \
            SimVendorPrReplayRow<Of>                                                                    \
    }
