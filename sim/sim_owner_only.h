// What the families whose LUNs are owned by one controller at a time share: the media command
// rows that go on only through the owner (the family's own check answers the rest), and the
// blank-padded text fields of their standard INQUIRY.
#pragma once

#include <cstring>
#include <string>

#include "sim_internal.h"

// OwnedHere: 1 when the command may reach the medium here; 0 when it has been answered already.
template <int (*OwnedHere)(SimCmd*)>
void SimOwnerOnlyRead(SimCmd* cmd) {
    if (OwnedHere(cmd)) SimRead(cmd);
}
template <int (*OwnedHere)(SimCmd*)>
void SimOwnerOnlyWrite(SimCmd* cmd) {
    if (OwnedHere(cmd)) SimWrite(cmd);
}
#define SIM_OWNER_ONLY_ROW(opcode, length, flags, handler) {opcode, SIM_SA_NONE, length, SIM_CMD_MEDIA | flags, nullptr, handler}
#define SIM_OWNER_ONLY_MEDIA_ROWS(OwnedHere)                                        \
    SIM_OWNER_ONLY_ROW(SCSI_READ6, 6, SIM_CMD_PR_READ, SimOwnerOnlyRead<OwnedHere>),     \
    SIM_OWNER_ONLY_ROW(SCSI_WRITE6, 6, SIM_CMD_PR_WRITE, SimOwnerOnlyWrite<OwnedHere>),  \
    SIM_OWNER_ONLY_ROW(SCSI_READ10, 10, SIM_CMD_PR_READ, SimOwnerOnlyRead<OwnedHere>),   \
    SIM_OWNER_ONLY_ROW(SCSI_WRITE10, 10, SIM_CMD_PR_WRITE, SimOwnerOnlyWrite<OwnedHere>), \
    SIM_OWNER_ONLY_ROW(SCSI_READ12, 12, SIM_CMD_PR_READ, SimOwnerOnlyRead<OwnedHere>),   \
    SIM_OWNER_ONLY_ROW(SCSI_WRITE12, 12, SIM_CMD_PR_WRITE, SimOwnerOnlyWrite<OwnedHere>), \
    SIM_OWNER_ONLY_ROW(SCSI_READ16, 16, SIM_CMD_PR_READ, SimOwnerOnlyRead<OwnedHere>),   \
    SIM_OWNER_ONLY_ROW(SCSI_WRITE16, 16, SIM_CMD_PR_WRITE, SimOwnerOnlyWrite<OwnedHere>)

// The text left-justified in a field of width bytes, blanks after it, cut at the width.
inline void SimPutPadded(u8* out, const std::string& text, size_t width) {
    std::memset(out, ' ', width);
    std::memcpy(out, text.data(), text.size() < width ? text.size() : width);
}
