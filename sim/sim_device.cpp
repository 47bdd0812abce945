// Commands about the logical unit itself: INQUIRY (the personality's standard data and VPD
// pages), TEST UNIT READY, REQUEST SENSE, REPORT LUNS and START STOP UNIT.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim_internal.h"

namespace {

// Page 0x00 is assembled here from the personality's page table. For another page the table
// entry's Build fills the zeroed buffer, and a page the table lacks is answered as an invalid
// field in the CDB.
void InquiryVpd(SimCmd* cmd, u8 page, u32 allocation) {
    const SimPersonality* personality = cmd->Lun->Personality;
    u8 out[SIM_INQUIRY_MAX] = {};
    if (page == 0x00) {
        // Supported pages, ascending; this page first.
        std::vector<u8> pages{0x00};
        for (u32 i = 0; i < personality->VpdPageCount; i++) pages.push_back(personality->VpdPages[i].Page);
        std::sort(pages.begin(), pages.end());
        out[1] = 0x00;
        // The count covers page 0x00 too: a table of 0x80 and 0x83 gives 00 00 00 03 00 80 83,
        // seven bytes in all.
        out[3] = (u8)pages.size();
        std::copy(pages.begin(), pages.end(), out + 4);
        SimReturnData(cmd, out, 4 + (u32)pages.size(), allocation);
        return;
    }
    for (u32 i = 0; i < personality->VpdPageCount; i++) {
        if (personality->VpdPages[i].Page != page) continue;
        u32 length = personality->VpdPages[i].Build(cmd, out);
        SimReturnData(cmd, out, length, allocation);
        return;
    }
    SimInvalidFieldInCdb(cmd);
}

// One designation descriptor; answers its length.
u32 PutDesignator(u8* out, u8 codeSet, u8 association, u8 type, const u8* id, u32 length) {
    out[0] = codeSet;  // protocol identifier 0, not claimed valid (PIV 0)
    out[1] = (u8)(association << 4 | type);
    out[2] = 0;
    // The length is a single byte, so an identifier must stay below 256 bytes.
    out[3] = (u8)length;
    std::memcpy(out + 4, id, length);
    return 4 + length;
}

// The sense travels as ordinary data with GOOD status, unlike SimCheckCondition, which puts it in
// the result's sense buffer. An allocation length of 0 returns no bytes and is still GOOD.
void ReturnSense(SimCmd* cmd, u8 key, u8 asc, u8 ascq) {
    u8 sense[SCSI_FIXED_SENSE_LENGTH];
    SimFixedSense(sense, key, asc, ascq);
    SimReturnData(cmd, sense, sizeof sense, cmd->Cdb[4]);
}

// Single-level LUN addressing: peripheral device addressing below 256, flat space above.
void PutLun(u8* out, u64 lunId) {
    std::memset(out, 0, 8);
    if (lunId < 256) {
        out[1] = (u8)lunId;
    } else {
        // The top two bits, 01, select flat space, which leaves 14 bits for the number: LUN 300
        // (0x12C) becomes 41 2C.
        out[0] = (u8)(0x40 | (lunId >> 8));
        out[1] = (u8)lunId;
    }
}

}  // namespace

// Writes the descriptors behind the 4-byte header and fills the header last, once the length is
// known. A 16-byte id gives 4 + 20 + 12 + 8 = 44 bytes and a page length of 40. Byte 0 is not
// written, so the buffer must come in zeroed.
u32 SimIdentificationPage(const SimCmd* cmd, u8* out, u8 codeSet, u8 type, const u8* id, u32 length) {
    u32 at = 4;
    at += PutDesignator(out + at, codeSet, SCSI_ASSOCIATION_LU, type, id, length);
    u8 name[8];
    ScsiPut64(name, cmd->Port->TargetId);
    at += PutDesignator(out + at, SCSI_CODE_SET_BINARY, SCSI_ASSOCIATION_TARGET_PORT, SCSI_DESIGNATOR_NAA, name,
                        sizeof name);
    u8 relative[4] = {};
    ScsiPut16(relative + 2, cmd->Port->Index + 1);  // numbered from 1
    at += PutDesignator(out + at, SCSI_CODE_SET_BINARY, SCSI_ASSOCIATION_TARGET_PORT, SCSI_DESIGNATOR_RELATIVE_PORT,
                        relative, sizeof relative);
    out[1] = 0x83;
    ScsiPut16(out + 2, at - 4);
    return at;
}

void SimInquiry(SimCmd* cmd) {
    const u8* cdb = cmd->Cdb;
    u32 allocation = ScsiGet16(cdb + 3);
    if (cdb[1] & 0x02) {  // CMDDT is obsolete
        SimInvalidFieldInCdb(cmd);
        return;
    }
    if (cdb[1] & 0x01) {
        InquiryVpd(cmd, cdb[2], allocation);
        return;
    }
    if (cdb[2] != 0) {  // a page code without EVPD
        SimInvalidFieldInCdb(cmd);
        return;
    }
    u8 out[SIM_INQUIRY_MAX] = {};
    u32 length = cmd->Lun->Personality->StandardInquiry(cmd, out);
    SimReturnData(cmd, out, length, allocation);
}

// Nothing is left to test: the command's row is flagged SIM_CMD_MEDIA, so SimDispatch has already
// refused a LUN that is not ready or is stopped.
void SimTestUnitReady(SimCmd* cmd) { SimGood(cmd, 0); }

// The row carries SIM_CMD_NO_UA and not SIM_CMD_MEDIA, so a pending attention or an unready LUN
// gets this far and is reported as data. One condition is told per call, an attention before the
// LUN's state.
void SimRequestSense(SimCmd* cmd) {
    if (cmd->Cdb[1] & 0x01) {  // descriptor-format sense is not offered
        SimInvalidFieldInCdb(cmd);
        return;
    }
    SimUnitAttention ua;
    if (SimUaTake(cmd->NexusState, &ua))
        ReturnSense(cmd, SCSI_SENSE_UNIT_ATTENTION, ua.Asc, ua.Ascq);
    else if (!cmd->Lun->Ready)
        ReturnSense(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, SCSI_ASCQ_MANUAL_INTERVENTION);
    else if (cmd->Lun->Stopped)
        ReturnSense(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, SCSI_ASCQ_STOPPED);
    else
        ReturnSense(cmd, SCSI_SENSE_NO_SENSE, 0, 0);
}

void SimReportLuns(SimCmd* cmd) {
    u32 allocation = ScsiGet32(cmd->Cdb + 6);
    // 16 bytes hold the header and one entry, the least a caller may ask for. Select report values
    // 0, 1 and 2 all get the same list.
    if (cmd->Cdb[2] > 2 || allocation < 16) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    std::vector<u64> ids;
    for (const auto& lun : cmd->Lun->Array->Luns) ids.push_back(lun->LunId);
    std::sort(ids.begin(), ids.end());
    std::vector<u8> out(8 + 8 * ids.size(), 0);
    // The list length leaves out its own 8-byte header: three LUNs give 24 here and 32 bytes of
    // data.
    ScsiPut32(out.data(), (u32)(8 * ids.size()));
    for (size_t i = 0; i < ids.size(); i++) PutLun(out.data() + 8 + 8 * i, ids[i]);
    SimReturnData(cmd, out.data(), (u32)out.size(), allocation);
}

void SimStartStopUnit(SimCmd* cmd) {
    u8 b4 = cmd->Cdb[4];
    // No power conditions and no removable medium to load or eject.
    if ((b4 & 0xF0) || (b4 & 0x02)) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    // The flag sits on the LUN, so a stop through one nexus makes PassesReadiness refuse media
    // commands from the others too.
    cmd->Lun->Stopped = !(b4 & 0x01);
    SimGood(cmd, 0);
}
