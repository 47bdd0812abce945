// The input of the host-request target: this fixed head, then the bytes of the request's data
// (an SRB's data buffer, or a device control's input). Lengths are reduced into their ranges
// by the target, so every input is some request.
#pragma once

#include "torv.h"

enum : u8 {
    FUZZ_SHAPE_CLASS_ABOVE = 0x1,   // a disk class driver's read or write location above
    FUZZ_SHAPE_ABOVE_WRITE = 0x2,   // that location (or the master's) is a write
    FUZZ_SHAPE_ASSOCIATED = 0x4,    // an SRB request that is one piece of a master IRP
};

struct FuzzHostRequestInput {
    u8 Disk;          // 0: index in the machine's disk list, modulo its length
    u8 Major;         // 1: IRP_MJ_* of the current location
    u8 Minor;         // 2
    u8 Shape;         // 3: FUZZ_SHAPE_*
    u32 IrpFlags;     // 4: paging and cache flags
    u16 SrbLength;    // 8
    u8 Function;      // 10
    u8 SrbStatus;     // 11
    u8 ScsiStatus;    // 12
    u8 CdbLength;     // 13
    u8 SenseLength;   // 14
    u8 InPath;        // 15: usage notification
    u32 SrbFlags;     // 16
    u32 TimeOut;      // 20
    u32 DataLength;   // 24: SRB data, or the device control's input length
    u32 OutputLength; // 28: device control
    u32 IoControlCode; // 32
    u32 UsageType;    // 36
    u32 RwLength;     // 40: the read or write location's length
    u32 Reserved;     // 44
    i64 ByteOffset;   // 48
    u8 Cdb[16];       // 56
};
static_assert(sizeof(FuzzHostRequestInput) == 72);
static_assert(offsetof(FuzzHostRequestInput, ByteOffset) == 48);
static_assert(offsetof(FuzzHostRequestInput, Cdb) == 56);
