// What stands behind a native path device: a SCSI target reached over one I_T_L nexus. The
// simulated storage network implements it; the base turns its answers into request outcomes.
#pragma once

#include "ulk_types.h"

enum : u32 {
    TORV_TARGET_NO_DATA = 0,
    TORV_TARGET_DATA_IN = 1,
    TORV_TARGET_DATA_OUT = 2,
};

#define TORV_TARGET_SENSE_SIZE 252

struct TorvTargetResult {
    u32 CmdStatus;          // TORV_CMD_* of torv.h
    u32 ScsiStatus;         // valid with TORV_CMD_COMPLETED
    u32 BytesTransferred;
    u32 SenseLength;
    u8 Sense[TORV_TARGET_SENSE_SIZE];
    u64 DelayNs;            // answer this long after the command arrived (base clock)
    u32 Hang;               // 1: never answer; the base completes it at the command time-out
};

struct TorvTargetOps {
    // Runs one command to its end. Called on the sender's thread, never with a base lock held;
    // may be called from many threads at once.
    void (*Execute)(void* context, const u8* cdb, u32 cdbLength, void* data, u32 dataLength,
                    u32 direction, TorvTargetResult* result);
};
