// SCSI numbers the simulated targets speak, and big-endian field access.
#pragma once

#include "ulk_types.h"

// Gives the simulated targets their SCSI constants and the helpers that move multi-byte fields in
// and out of byte buffers. The enums are unnamed and one byte wide, so handlers compare them
// directly with CDB bytes and store them in sense and response fields. The helpers go byte by
// byte, so neither alignment nor host byte order matters, but they check no bounds: the caller
// must supply the full field width.
enum : u8 {
    SCSI_TEST_UNIT_READY = 0x00,
    SCSI_REQUEST_SENSE = 0x03,
    SCSI_READ6 = 0x08,
    SCSI_WRITE6 = 0x0A,
    SCSI_INQUIRY = 0x12,
    SCSI_MODE_SELECT6 = 0x15,
    SCSI_RESERVE6 = 0x16,
    SCSI_RELEASE6 = 0x17,
    SCSI_MODE_SENSE6 = 0x1A,
    SCSI_START_STOP_UNIT = 0x1B,
    SCSI_READ_CAPACITY10 = 0x25,
    SCSI_READ10 = 0x28,
    SCSI_WRITE10 = 0x2A,
    SCSI_MODE_SELECT10 = 0x55,
    SCSI_RESERVE10 = 0x56,
    SCSI_RELEASE10 = 0x57,
    SCSI_MODE_SENSE10 = 0x5A,
    SCSI_PERSISTENT_RESERVE_IN = 0x5E,
    SCSI_PERSISTENT_RESERVE_OUT = 0x5F,
    SCSI_READ16 = 0x88,
    SCSI_WRITE16 = 0x8A,
    SCSI_SERVICE_ACTION_IN16 = 0x9E,
    SCSI_REPORT_LUNS = 0xA0,
    SCSI_READ12 = 0xA8,
    SCSI_WRITE12 = 0xAA,
};

// Values repeat because the opcode selects the list: 0x00 is READ KEYS under 0x5E but REGISTER
// under 0x5F. Check the opcode before the action.
enum : u8 {
    SCSI_SA_READ_CAPACITY16 = 0x10,
    // PERSISTENT RESERVE IN
    SCSI_PR_READ_KEYS = 0x00,
    SCSI_PR_READ_RESERVATION = 0x01,
    SCSI_PR_REPORT_CAPABILITIES = 0x02,
    // PERSISTENT RESERVE OUT
    SCSI_PR_REGISTER = 0x00,
    SCSI_PR_RESERVE = 0x01,
    SCSI_PR_RELEASE = 0x02,
    SCSI_PR_CLEAR = 0x03,
    SCSI_PR_PREEMPT = 0x04,
    SCSI_PR_REGISTER_IGNORE = 0x06,
};

// Persistent reservation types.
enum : u8 {
    // The type shares CDB byte 2 with the scope, which sits in the upper four bits: 0x05 is scope
    // 0, type 5.
    SCSI_PR_WRITE_EXCLUSIVE = 1,
    SCSI_PR_EXCLUSIVE_ACCESS = 3,
    SCSI_PR_WRITE_EXCLUSIVE_RO = 5,
    SCSI_PR_EXCLUSIVE_ACCESS_RO = 6,
    SCSI_PR_WRITE_EXCLUSIVE_AR = 7,
    SCSI_PR_EXCLUSIVE_ACCESS_AR = 8,
};

enum : u8 {
    SCSI_STATUS_GOOD = 0x00,
    SCSI_STATUS_CHECK_CONDITION = 0x02,
    SCSI_STATUS_BUSY = 0x08,
    SCSI_STATUS_RESERVATION_CONFLICT = 0x18,
    SCSI_STATUS_TASK_SET_FULL = 0x28,
};

enum : u8 {
    SCSI_SENSE_NO_SENSE = 0x0,
    SCSI_SENSE_NOT_READY = 0x2,
    SCSI_SENSE_ILLEGAL_REQUEST = 0x5,
    SCSI_SENSE_UNIT_ATTENTION = 0x6,
};

// Additional sense codes (ASC, ASCQ).
enum : u8 {
    SCSI_ASC_NOT_READY = 0x04,               // 02: initializing command required, 03: manual intervention
    SCSI_ASC_PARAMETER_LIST_LENGTH = 0x1A,
    SCSI_ASC_INVALID_OPCODE = 0x20,
    SCSI_ASC_LBA_OUT_OF_RANGE = 0x21,
    SCSI_ASC_INVALID_FIELD_IN_CDB = 0x24,
    SCSI_ASC_INVALID_FIELD_IN_LIST = 0x26,  // ASCQ 04: invalid release of persistent reservation
    SCSI_ASC_POWER_ON_RESET = 0x29,
    // 01 mode parameters, 03 reservations preempted, 04 released, 05 registrations preempted
    SCSI_ASC_PARAMETERS_CHANGED = 0x2A,
    SCSI_ASC_SAVING_NOT_SUPPORTED = 0x39,
};

// An ASCQ means something only beside its ASC: 0x04 is an invalid release under 0x26 but
// reservations released under 0x2A.
enum : u8 {
    SCSI_ASCQ_STOPPED = 0x02,
    SCSI_ASCQ_MANUAL_INTERVENTION = 0x03,
    SCSI_ASCQ_INVALID_RELEASE = 0x04,
    SCSI_ASCQ_MODE_CHANGED = 0x01,
    SCSI_ASCQ_RESERVATIONS_PREEMPTED = 0x03,
    SCSI_ASCQ_RESERVATIONS_RELEASED = 0x04,
    SCSI_ASCQ_REGISTRATIONS_PREEMPTED = 0x05,
};

// Device identification (VPD page 0x83): code sets, associations and designator types.
enum : u8 {
    SCSI_CODE_SET_BINARY = 1,
    SCSI_CODE_SET_ASCII = 2,
    SCSI_ASSOCIATION_LU = 0,
    SCSI_ASSOCIATION_TARGET_PORT = 1,
    SCSI_DESIGNATOR_T10_VENDOR = 1,
    SCSI_DESIGNATOR_NAA = 3,
    SCSI_DESIGNATOR_RELATIVE_PORT = 4,
};

#define SCSI_FIXED_SENSE_LENGTH 18u

static inline u32 ScsiGet16(const u8* p) { return (u32)p[0] << 8 | p[1]; }
static inline u32 ScsiGet24(const u8* p) { return (u32)p[0] << 16 | (u32)p[1] << 8 | p[2]; }
// The casts come before the shifts because a byte of 0x80 or more, promoted to signed int, would
// not fit when shifted by 24.
static inline u32 ScsiGet32(const u8* p) {
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
// The high word is widened first, since shifting a 32-bit value by 32 is undefined.
static inline u64 ScsiGet64(const u8* p) { return (u64)ScsiGet32(p) << 32 | ScsiGet32(p + 4); }
// Bits above the low 16 are dropped: 0x12345 is stored as 23 45.
static inline void ScsiPut16(u8* p, u32 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
static inline void ScsiPut32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
static inline void ScsiPut64(u8* p, u64 v) {
    ScsiPut32(p, (u32)(v >> 32));
    ScsiPut32(p + 4, (u32)v);
}
