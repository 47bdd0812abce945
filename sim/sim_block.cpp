// The per-LUN block store: sparse 512-byte blocks (unwritten blocks read as zero), READ and
// WRITE in their four CDB sizes, READ CAPACITY (10) and (16).
#include <algorithm>
#include <cstring>

#include "sim_internal.h"

namespace {

struct SimTransfer {
    u64 Lba;
    u64 Blocks;
    u8 Protect;  // RDPROTECT / WRPROTECT: this target keeps no protection information
};

SimTransfer DecodeTransfer(const u8* cdb) {
    SimTransfer t{};
    switch (cdb[0]) {
    case SCSI_READ6:
    case SCSI_WRITE6:
        t.Lba = ScsiGet24(cdb + 1) & 0x1FFFFF;
        t.Blocks = cdb[4] ? cdb[4] : 256;  // a zero length means 256 blocks in the 6-byte form
        break;
    case SCSI_READ10:
    case SCSI_WRITE10:
        t.Lba = ScsiGet32(cdb + 2);
        t.Blocks = ScsiGet16(cdb + 7);
        t.Protect = cdb[1] >> 5;
        break;
    case SCSI_READ12:
    case SCSI_WRITE12:
        t.Lba = ScsiGet32(cdb + 2);
        t.Blocks = ScsiGet32(cdb + 6);
        t.Protect = cdb[1] >> 5;
        break;
    default:  // the 16-byte forms
        t.Lba = ScsiGet64(cdb + 2);
        t.Blocks = ScsiGet32(cdb + 10);
        t.Protect = cdb[1] >> 5;
        break;
    }
    return t;
}

// 1 when the transfer may run; 0 with the answer set. The buffer must hold the whole transfer
// in the command's direction: a short buffer would read past it or write unknown bytes.
int CheckTransfer(SimCmd* cmd, const SimTransfer& t, u32 direction) {
    if (t.Protect) {
        SimInvalidFieldInCdb(cmd);
        return 0;
    }
    if (t.Lba > cmd->Lun->Capacity || t.Blocks > cmd->Lun->Capacity - t.Lba) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE, 0);
        return 0;
    }
    if (t.Blocks == 0) return 1;
    if (cmd->Direction != direction || cmd->Data == nullptr || cmd->DataLength / SIM_BLOCK_SIZE < t.Blocks) {
        SimInvalidFieldInCdb(cmd);
        return 0;
    }
    return 1;
}

}  // namespace

void SimRead(SimCmd* cmd) {
    SimTransfer t = DecodeTransfer(cmd->Cdb);
    if (!CheckTransfer(cmd, t, TORV_TARGET_DATA_IN)) return;
    const auto& blocks = cmd->Lun->Blocks;
    for (u64 i = 0; i < t.Blocks; i++) {
        u8* out = cmd->Data + i * SIM_BLOCK_SIZE;
        auto it = blocks.find(t.Lba + i);
        if (it == blocks.end())
            std::memset(out, 0, SIM_BLOCK_SIZE);
        else
            std::memcpy(out, it->second.data(), SIM_BLOCK_SIZE);
    }
    SimGood(cmd, (u32)(t.Blocks * SIM_BLOCK_SIZE));
}

void SimWrite(SimCmd* cmd) {
    SimTransfer t = DecodeTransfer(cmd->Cdb);
    if (!CheckTransfer(cmd, t, TORV_TARGET_DATA_OUT)) return;
    auto& blocks = cmd->Lun->Blocks;
    for (u64 i = 0; i < t.Blocks; i++) {
        const u8* in = cmd->Data + i * SIM_BLOCK_SIZE;
        // A zero block is the same as an unwritten one: keep the store sparse.
        if (std::all_of(in, in + SIM_BLOCK_SIZE, [](u8 b) { return b == 0; })) {
            blocks.erase(t.Lba + i);
            continue;
        }
        std::memcpy(blocks[t.Lba + i].data(), in, SIM_BLOCK_SIZE);
    }
    SimGood(cmd, (u32)(t.Blocks * SIM_BLOCK_SIZE));
}

void SimReadCapacity10(SimCmd* cmd) {
    // Without PMI the LBA field must be zero.
    if (!(cmd->Cdb[8] & 0x01) && ScsiGet32(cmd->Cdb + 2) != 0) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    u64 last = cmd->Lun->Capacity - 1;
    u8 data[8];
    ScsiPut32(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)last);  // all ones: ask READ CAPACITY(16)
    ScsiPut32(data + 4, SIM_BLOCK_SIZE);
    SimReturnData(cmd, data, sizeof data, sizeof data);
}

void SimReadCapacity16(SimCmd* cmd) {
    u8 data[32] = {};
    ScsiPut64(data, cmd->Lun->Capacity - 1);
    ScsiPut32(data + 8, SIM_BLOCK_SIZE);
    SimReturnData(cmd, data, sizeof data, ScsiGet32(cmd->Cdb + 10));
}
