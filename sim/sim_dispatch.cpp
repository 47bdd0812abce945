// The target core's opcode table and the order in which a command is judged: the row and the
// CDB length first (no handler sees a malformed CDB), then unit attentions, reservations,
// the family's access rule and readiness.
#include <cstring>

#include "sim_internal.h"

namespace {

constexpr u32 kMediaRead = SIM_CMD_MEDIA | SIM_CMD_PR_READ;
constexpr u32 kMediaWrite = SIM_CMD_MEDIA | SIM_CMD_PR_WRITE;
// The core's READ and WRITE only check the LUN's state and plan their transfer.
constexpr u32 kPlainRead = kMediaRead | SIM_CMD_SHARED;
constexpr u32 kPlainWrite = kMediaWrite | SIM_CMD_SHARED;

// READ(10) and WRITE(10) first: they are most of what a LUN is sent, and each opcode has one row.
const SimCommand kCoreCommands[] = {
    {SCSI_READ10, SIM_SA_NONE, 10, kPlainRead, nullptr, SimRead},
    {SCSI_WRITE10, SIM_SA_NONE, 10, kPlainWrite, nullptr, SimWrite},
    {SCSI_TEST_UNIT_READY, SIM_SA_NONE, 6, SIM_CMD_MEDIA, nullptr, SimTestUnitReady},
    {SCSI_REQUEST_SENSE, SIM_SA_NONE, 6, SIM_CMD_NO_UA | SIM_CMD_SPC2_FREE, nullptr, SimRequestSense},
    {SCSI_READ6, SIM_SA_NONE, 6, kPlainRead, nullptr, SimRead},
    {SCSI_WRITE6, SIM_SA_NONE, 6, kPlainWrite, nullptr, SimWrite},
    {SCSI_INQUIRY, SIM_SA_NONE, 6, SIM_CMD_NO_UA | SIM_CMD_SPC2_FREE, nullptr, SimInquiry},
    {SCSI_MODE_SELECT6, SIM_SA_NONE, 6, SIM_CMD_PR_WRITE, nullptr, SimModeSelect},
    {SCSI_RESERVE6, SIM_SA_NONE, 6, 0, nullptr, SimReserve},
    {SCSI_RELEASE6, SIM_SA_NONE, 6, SIM_CMD_SPC2_FREE, nullptr, SimRelease},
    {SCSI_MODE_SENSE6, SIM_SA_NONE, 6, SIM_CMD_PR_READ, nullptr, SimModeSense},
    {SCSI_START_STOP_UNIT, SIM_SA_NONE, 6, SIM_CMD_PR_WRITE, nullptr, SimStartStopUnit},
    {SCSI_READ_CAPACITY10, SIM_SA_NONE, 10, SIM_CMD_SPC2_FREE, nullptr, SimReadCapacity10},
    {SCSI_MODE_SELECT10, SIM_SA_NONE, 10, SIM_CMD_PR_WRITE, nullptr, SimModeSelect},
    {SCSI_RESERVE10, SIM_SA_NONE, 10, 0, nullptr, SimReserve},
    {SCSI_RELEASE10, SIM_SA_NONE, 10, SIM_CMD_SPC2_FREE, nullptr, SimRelease},
    {SCSI_MODE_SENSE10, SIM_SA_NONE, 10, SIM_CMD_PR_READ, nullptr, SimModeSense},
    {SCSI_PERSISTENT_RESERVE_IN, SCSI_PR_READ_KEYS, 10, SIM_CMD_PR, nullptr, SimPrInReadKeys},
    {SCSI_PERSISTENT_RESERVE_IN, SCSI_PR_READ_RESERVATION, 10, SIM_CMD_PR, nullptr, SimPrInReadReservation},
    {SCSI_PERSISTENT_RESERVE_IN, SCSI_PR_REPORT_CAPABILITIES, 10, SIM_CMD_PR, nullptr, SimPrInReportCapabilities},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_REGISTER, 10, SIM_CMD_PR, nullptr, SimPrOutRegister},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_RESERVE, 10, SIM_CMD_PR, nullptr, SimPrOutReserve},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_RELEASE, 10, SIM_CMD_PR, nullptr, SimPrOutRelease},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_CLEAR, 10, SIM_CMD_PR, nullptr, SimPrOutClear},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_PREEMPT, 10, SIM_CMD_PR, nullptr, SimPrOutPreempt},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_REGISTER_IGNORE, 10, SIM_CMD_PR, nullptr, SimPrOutRegisterIgnore},
    {SCSI_READ16, SIM_SA_NONE, 16, kPlainRead, nullptr, SimRead},
    {SCSI_WRITE16, SIM_SA_NONE, 16, kPlainWrite, nullptr, SimWrite},
    {SCSI_SERVICE_ACTION_IN16, SCSI_SA_READ_CAPACITY16, 16, SIM_CMD_SPC2_FREE, nullptr, SimReadCapacity16},
    {SCSI_REPORT_LUNS, SIM_SA_NONE, 12, SIM_CMD_NO_UA | SIM_CMD_SPC2_FREE, nullptr, SimReportLuns},
    {SCSI_READ12, SIM_SA_NONE, 12, kPlainRead, nullptr, SimRead},
    {SCSI_WRITE12, SIM_SA_NONE, 12, kPlainWrite, nullptr, SimWrite},
};

int OpcodeMatches(const SimCommand& row, const SimCmd* cmd) {
    const u8* cdb = cmd->Cdb;
    if (row.Opcode != cdb[0]) return 0;
    return row.ServiceAction == SIM_SA_NONE || row.ServiceAction == SIM_SA_ANY ||
           (cmd->CdbLength >= 2 && row.ServiceAction == (cdb[1] & 0x1F));
}

int RowMatches(const SimCommand& row, const SimCmd* cmd) {
    return OpcodeMatches(row, cmd) && (row.Claims == nullptr || row.Claims(cmd));
}

// The first row that matches by opcode and service action, unless it has a Claims; the
// tables are searched in SimDispatch's order.
const SimCommand* PlainRow(const SimCommand* rows, u32 count, const SimCmd* cmd, bool* undecided) {
    for (u32 i = 0; i < count; i++) {
        if (OpcodeMatches(rows[i], cmd)) {
            *undecided = rows[i].Claims != nullptr;
            return *undecided ? nullptr : &rows[i];
        }
    }
    return nullptr;
}

const SimCommand* FindRow(const SimCommand* rows, u32 count, const SimCmd* cmd, int* opcodeKnown) {
    for (u32 i = 0; i < count; i++) {
        if (rows[i].Opcode == cmd->Cdb[0]) *opcodeKnown = 1;
        if (RowMatches(rows[i], cmd)) return &rows[i];
    }
    return nullptr;
}

// 1 when the command may go on; 0 with the answer set.
int PassesUnitAttention(SimCmd* cmd, const SimCommand* row) {
    if (row->Flags & SIM_CMD_NO_UA) return 1;
    SimUnitAttention ua;
    if (!SimUaTake(cmd->NexusState, &ua)) return 1;
    SimCheckCondition(cmd, SCSI_SENSE_UNIT_ATTENTION, ua.Asc, ua.Ascq);
    return 0;
}

int PassesReservations(SimCmd* cmd, const SimCommand* row) {
    const SimSpc2State& spc2 = cmd->Lun->Spc2;
    // While a RESERVE holds the LUN, persistent reservations are refused to every nexus, the
    // holder's too: the two kinds never hold a LUN at once.
    bool refused = spc2.Holder != cmd->Nexus ? !(row->Flags & SIM_CMD_SPC2_FREE) : (row->Flags & SIM_CMD_PR) != 0;
    if (spc2.Reserved && refused) {
        SimStatusOnly(cmd, SCSI_STATUS_RESERVATION_CONFLICT);
        return 0;
    }
    if (!SimPrAdmits(cmd->Lun, cmd->Nexus, row->Flags)) {
        SimStatusOnly(cmd, SCSI_STATUS_RESERVATION_CONFLICT);
        return 0;
    }
    const SimPersonality* personality = cmd->Lun->Personality;
    return personality->Admit == nullptr || personality->Admit(cmd);
}

int PassesReadiness(SimCmd* cmd, const SimCommand* row) {
    if (!(row->Flags & SIM_CMD_MEDIA)) return 1;
    if (!cmd->Lun->Ready) {
        // The volume is configured not ready (byte 109 says so too): only the array's
        // operator can change that.
        SimCheckCondition(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, SCSI_ASCQ_MANUAL_INTERVENTION);
        return 0;
    }
    if (cmd->Lun->Stopped) {
        // Stopped by START STOP UNIT: a START brings it back.
        SimCheckCondition(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, SCSI_ASCQ_STOPPED);
        return 0;
    }
    return 1;
}

// The checks after unit attentions, then the handler.
void Answer(SimCmd* cmd, const SimCommand* row) {
    if (PassesReservations(cmd, row) && PassesReadiness(cmd, row)) row->Handler(cmd);
}

}  // namespace

const SimCommand* SimRowWithoutLock(const SimCmd* cmd) {
    if (cmd->CdbLength == 0) return nullptr;
    const SimPersonality* personality = cmd->Lun->Personality;
    bool undecided = false;
    const SimCommand* row = PlainRow(personality->Commands, personality->CommandCount, cmd, &undecided);
    if (row == nullptr && !undecided)
        row = PlainRow(kCoreCommands, sizeof kCoreCommands / sizeof kCoreCommands[0], cmd, &undecided);
    return row;
}

void SimDispatch(SimCmd* cmd) {
    if (cmd->CdbLength == 0) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
        return;
    }
    int opcodeKnown = 0;
    const SimPersonality* personality = cmd->Lun->Personality;
    const SimCommand* row = cmd->Row;
    if (row == nullptr)
        row = FindRow(personality->Commands, personality->CommandCount, cmd, &opcodeKnown);
    if (row == nullptr)
        row = FindRow(kCoreCommands, sizeof kCoreCommands / sizeof kCoreCommands[0], cmd, &opcodeKnown);
    if (row == nullptr) {
        // A known opcode with a service action nobody serves is a bad field of the CDB.
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST,
                          opcodeKnown ? SCSI_ASC_INVALID_FIELD_IN_CDB : SCSI_ASC_INVALID_OPCODE, 0);
        return;
    }
    if (row->CdbLength != cmd->CdbLength) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    cmd->NexusState = SimNexusOf(cmd->Lun, cmd->Nexus);
    if (PassesUnitAttention(cmd, row)) Answer(cmd, row);
}

int SimDispatchShared(SimCmd* cmd) {
    const SimCommand* row = cmd->Row;
    // A malformed CDB is rare: SimDispatch answers it.
    if (row->CdbLength != cmd->CdbLength) return 0;
    auto it = cmd->Lun->Nexuses.find(cmd->Nexus);
    if (it == cmd->Lun->Nexuses.end() || !it->second.Pending.empty()) return 0;
    cmd->NexusState = &it->second;
    Answer(cmd, row);
    return 1;
}

void SimFixedSense(u8* sense, u8 key, u8 asc, u8 ascq) {
    std::memset(sense, 0, SCSI_FIXED_SENSE_LENGTH);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = SCSI_FIXED_SENSE_LENGTH - 8;
    sense[12] = asc;
    sense[13] = ascq;
}

void SimGood(SimCmd* cmd, u32 bytes) {
    cmd->Result->CmdStatus = TORV_CMD_COMPLETED;
    cmd->Result->ScsiStatus = SCSI_STATUS_GOOD;
    cmd->Result->BytesTransferred = bytes;
    cmd->Result->SenseLength = 0;
}

void SimCheckCondition(SimCmd* cmd, u8 key, u8 asc, u8 ascq) {
    SimStatusOnly(cmd, SCSI_STATUS_CHECK_CONDITION);
    SimFixedSense(cmd->Result->Sense, key, asc, ascq);
    cmd->Result->SenseLength = SCSI_FIXED_SENSE_LENGTH;
}

void SimStatusOnly(SimCmd* cmd, u8 status) {
    cmd->Result->CmdStatus = TORV_CMD_COMPLETED;
    cmd->Result->ScsiStatus = status;
    cmd->Result->BytesTransferred = 0;
    cmd->Result->SenseLength = 0;
}

void SimInvalidFieldInCdb(SimCmd* cmd) {
    SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_CDB, 0);
}

void SimReturnData(SimCmd* cmd, const u8* data, u32 length, u32 allocation) {
    u32 n = length < allocation ? length : allocation;
    if (cmd->Direction != TORV_TARGET_DATA_IN || cmd->Data == nullptr) n = 0;
    if (n > cmd->DataLength) n = cmd->DataLength;
    if (n) std::memcpy(cmd->Data, data, n);
    SimGood(cmd, n);
}

const u8* SimDataOut(const SimCmd* cmd, u32 length) {
    if (length == 0) return cmd->Data;
    if (cmd->Direction != TORV_TARGET_DATA_OUT || cmd->Data == nullptr || cmd->DataLength < length)
        return nullptr;
    return cmd->Data;
}
