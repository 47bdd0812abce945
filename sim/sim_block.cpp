// The per-LUN block store: sparse 512-byte blocks (unwritten blocks read as zero) striped by
// LBA, READ and WRITE in their four CDB sizes, READ CAPACITY (10) and (16).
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

SimBlockStripe& StripeOf(SimLun* lun, u64 lba) {
    return lun->Store.Stripes[(lba / SIM_STRIPE_BLOCKS) % SIM_STRIPES];
}

// The blocks from lba on that share its stripe, at most count.
u64 RunInStripe(u64 lba, u64 count) {
    u64 left = SIM_STRIPE_BLOCKS - lba % SIM_STRIPE_BLOCKS;
    return count < left ? count : left;
}

bool IsZero(const u8* block) {
    return std::all_of(block, block + SIM_BLOCK_SIZE, [](u8 b) { return b == 0; });
}

// Copies the written blocks of one run out of its stripe; the unwritten ones are zero-filled
// after the stripe's lock is let go.
void ReadRun(SimLun* lun, u64 lba, u64 count, u8* out) {
    bool written[SIM_STRIPE_BLOCKS] = {};
    SimBlockStripe& stripe = StripeOf(lun, lba);
    // A write that ended before this read began is seen: its count was stored before its end.
    if (stripe.Written.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> hold(stripe.Lock);
        auto it = stripe.Blocks.lower_bound(lba);
        for (; it != stripe.Blocks.end() && it->first < lba + count; ++it) {
            std::memcpy(out + (it->first - lba) * SIM_BLOCK_SIZE, it->second.data(), SIM_BLOCK_SIZE);
            written[it->first - lba] = true;
        }
    }
    for (u64 i = 0; i < count;) {
        u64 end = i;
        while (end < count && !written[end]) end++;
        if (end > i) std::memset(out + i * SIM_BLOCK_SIZE, 0, (end - i) * SIM_BLOCK_SIZE);  // one gap at once
        i = end + 1;
    }
}

void WriteRun(SimLun* lun, u64 lba, u64 count, const u8* in) {
    bool zero[SIM_STRIPE_BLOCKS];
    for (u64 i = 0; i < count; i++) zero[i] = IsZero(in + i * SIM_BLOCK_SIZE);
    SimBlockStripe& stripe = StripeOf(lun, lba);
    std::lock_guard<std::mutex> hold(stripe.Lock);
    for (u64 i = 0; i < count; i++) {
        // A zero block is the same as an unwritten one: keep the store sparse.
        if (zero[i])
            stripe.Blocks.erase(lba + i);
        else
            std::memcpy(stripe.Blocks[lba + i].data(), in + i * SIM_BLOCK_SIZE, SIM_BLOCK_SIZE);
    }
    stripe.Written.store(stripe.Blocks.size(), std::memory_order_release);
}

// The checks of a READ or WRITE under the LUN's lock; the blocks move later (SimRunTransfer).
void PlanTransfer(SimCmd* cmd, u32 direction) {
    SimTransfer t = DecodeTransfer(cmd->Cdb);
    if (!CheckTransfer(cmd, t, direction)) return;
    cmd->TransferLba = t.Lba;
    cmd->TransferBlocks = t.Blocks;
    cmd->TransferDirection = t.Blocks > 0 ? direction : TORV_TARGET_NO_DATA;
    SimGood(cmd, (u32)(t.Blocks * SIM_BLOCK_SIZE));
}

}  // namespace

void SimRead(SimCmd* cmd) { PlanTransfer(cmd, TORV_TARGET_DATA_IN); }

void SimWrite(SimCmd* cmd) { PlanTransfer(cmd, TORV_TARGET_DATA_OUT); }

void SimRunTransfer(SimCmd* cmd) {
    u64 lba = cmd->TransferLba;
    u64 left = cmd->TransferBlocks;
    u8* data = cmd->Data;
    bool read = cmd->TransferDirection == TORV_TARGET_DATA_IN;
    while (cmd->TransferDirection != TORV_TARGET_NO_DATA && left > 0) {
        u64 count = RunInStripe(lba, left);
        if (read)
            ReadRun(cmd->Lun, lba, count, data);
        else
            WriteRun(cmd->Lun, lba, count, data);
        lba += count;
        left -= count;
        data += count * SIM_BLOCK_SIZE;
    }
    cmd->TransferDirection = TORV_TARGET_NO_DATA;
}

void SimStoreBlock(SimLun* lun, u64 lba, const u8* data) { WriteRun(lun, lba, 1, data); }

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
