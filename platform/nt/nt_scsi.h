// The SCSI request block and the SCSI pass-through records, in the layouts and at the values
// Windows uses. The request block is the 64-bit kernel's; the pass-through records come in the
// 64-bit layout (what a 64-bit caller sends, CDB at offset 36) and the 32-bit layout (what a
// 32-bit program builds, CDB at offset 28).
#pragma once

#include "nt/nt_types.h"

// ---- SCSI request block ----------------------------------------------------------------------
struct SCSI_REQUEST_BLOCK {
    USHORT Length;               // 0
    UCHAR Function;              // 2: SRB_FUNCTION_*
    // Holds a code and flag bits together, so take the code out with SRB_STATUS() before comparing
    // it.
    UCHAR SrbStatus;             // 3: SRB_STATUS_*
    // The device's own status byte, separate from SrbStatus, which tells how the request as a
    // whole ended.
    UCHAR ScsiStatus;            // 4: SCSISTAT_*
    UCHAR PathId;                // 5
    UCHAR TargetId;              // 6
    UCHAR Lun;                   // 7
    UCHAR QueueTag;              // 8
    // Has meaning only when SRB_FLAGS_QUEUE_ACTION_ENABLE is set in SrbFlags.
    UCHAR QueueAction;           // 9
    // How many of the 16 bytes of Cdb belong to the command, such as 6, 10, 12 or 16.
    UCHAR CdbLength;             // 10
    UCHAR SenseInfoBufferLength; // 11
    ULONG SrbFlags;              // 12: SRB_FLAGS_*, SRB_CLASS_FLAGS_*
    // Bytes asked for on the way in; on completion it can be lowered to the bytes really moved, so
    // reset it before sending the block again.
    ULONG DataTransferLength;    // 16
    ULONG TimeOutValue;          // 20: seconds
    PVOID DataBuffer;            // 24
    PVOID SenseInfoBuffer;       // 32
    SCSI_REQUEST_BLOCK* NextSrb; // 40
    PVOID OriginalRequest;       // 48
    PVOID SrbExtension;          // 56
    ULONG InternalStatus;        // 64
    // Fills bytes 68 to 71. Cdb is a byte array with no alignment of its own and would slide down
    // to 68 without this member.
    ULONG Reserved;              // 68
    // Ends at 72 + 16 = 88, a multiple of the pointer alignment, so no padding follows. A command
    // longer than 16 bytes does not fit.
    UCHAR Cdb[16];               // 72
};
// Also holds the build to 64-bit pointers: with narrower ones the five pointer members shrink and
// this fails to compile.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Function) == 2);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3);
static_assert(offsetof(SCSI_REQUEST_BLOCK, ScsiStatus) == 4);
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBufferLength) == 11);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16);
static_assert(offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 20);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32);
// NextSrb has no check of its own, but the members at 32 and 48 leave only 40 for it.
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);

// SRB functions (byte 2).
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
// The request travels in DataBuffer, behind a control header, rather than in Cdb.
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
// Restarts a queue that was left stopped by a request completed with SRB_STATUS_QUEUE_FROZEN.
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
// Pairs with the unlock function below; a lock left without its unlock keeps ordinary requests
// waiting.
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19

// SRB statuses (byte 3): the status in the low six bits, two flag bits above.
#define SRB_STATUS_PENDING 0x00
// Success is one, not zero. A zeroed block reads as pending, so a test for zero would take an
// unfinished request for a good one.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
// The general failure code; ScsiStatus and any valid sense data tell what the device objected to.
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
// Covers a transfer shorter than asked as well as one too long, so compare DataTransferLength with
// the requested size before treating it as a failure.
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_INTERNAL_ERROR 0x30
// A flag added to a code, not a code itself: 0x44 is an error that also stopped the queue.
#define SRB_STATUS_QUEUE_FROZEN 0x40
// Sense bytes may be read from SenseInfoBuffer only when this flag is set; otherwise the buffer
// can hold stale contents.
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Clears both flag bits: 0xC4 gives 0x04, SRB_STATUS_ERROR. The cast brings the result back to a
// byte after the int arithmetic of the complement.
#define SRB_STATUS(status) ((UCHAR)((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// SRB flags.
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
// With this set a failed command brings back no sense data by itself, and the issuer has to send
// its own REQUEST SENSE.
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
// Directions are seen from the host: in means from the device to memory.
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero has no bit to test, so mask with SRB_FLAGS_UNSPECIFIED_DIRECTION and compare the result
// with zero.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both bits together, 0xC0, so a test for the data-in bit alone also matches a request of
// unspecified direction.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_CLASS_FLAGS_PAGING 0x40000000  // the class driver's mark of paging I/O

// SCSI status bytes.
#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02
// Not an error: the command completed and its condition was satisfied, so a check for GOOD alone
// would misjudge it.
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28  // TASK SET FULL

// Sense keys (the low four bits of byte 2 of fixed-format sense data).
#define SCSI_SENSE_NOT_READY 0x02
// Mask before comparing: a sense byte of 0x25 has 0x05 in its low four bits and matches this key.
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06

// ---- SCSI pass-through -----------------------------------------------------------------------
// DataIn values.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
// These are plain numbers, not the SRB direction bits, and need translating between the two. A
// zeroed DataIn means data out.
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// The 64-bit layout, with the data at DataBufferOffset of the same buffer.
struct SCSI_PASS_THROUGH {
    USHORT Length;             // 0: sizeof(SCSI_PASS_THROUGH)
    UCHAR ScsiStatus;          // 2
    UCHAR PathId;              // 3
    UCHAR TargetId;            // 4
    UCHAR Lun;                 // 5
    UCHAR CdbLength;           // 6
    UCHAR SenseInfoLength;     // 7
    UCHAR DataIn;              // 8
    // DataIn ends at byte 9, and three bytes of padding bring this member to its four-byte
    // boundary.
    ULONG DataTransferLength;  // 12
    ULONG TimeOutValue;        // 16: seconds
    // Counted from the start of this record. Its eight-byte alignment leaves bytes 20 to 23
    // unused, which is where this layout parts from the 32-bit one.
    ULONG_PTR DataBufferOffset; // 24
    ULONG SenseInfoOffset;     // 32
    // Ends at 52; the record is padded to 56 to keep its eight-byte alignment.
    UCHAR Cdb[16];             // 36
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36);

// The 64-bit layout with a pointer to the data.
struct SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;             // 0: sizeof(SCSI_PASS_THROUGH_DIRECT)
    UCHAR ScsiStatus;          // 2
    UCHAR PathId;              // 3
    UCHAR TargetId;            // 4
    UCHAR Lun;                 // 5
    UCHAR CdbLength;           // 6
    UCHAR SenseInfoLength;     // 7
    UCHAR DataIn;              // 8
    ULONG DataTransferLength;  // 12
    ULONG TimeOutValue;        // 16
    PVOID DataBuffer;          // 24
    // Still an offset from the start of the record, although the data is reached by pointer.
    ULONG SenseInfoOffset;     // 32
    UCHAR Cdb[16];             // 36
};
// The same size as the buffered record, so Length cannot tell the two apart; the control code has
// to.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);

// The 32-bit layouts: the pointer-sized members are 32 bits wide.
struct SCSI_PASS_THROUGH32 {
    USHORT Length;             // 0: 44
    UCHAR ScsiStatus;          // 2
    UCHAR PathId;              // 3
    UCHAR TargetId;            // 4
    UCHAR Lun;                 // 5
    UCHAR CdbLength;           // 6
    UCHAR SenseInfoLength;     // 7
    UCHAR DataIn;              // 8
    ULONG DataTransferLength;  // 12
    ULONG TimeOutValue;        // 16
    // Follows TimeOutValue without a gap. The members before byte 20 match the 64-bit layout and
    // the later ones do not, so convert member by member.
    ULONG DataBufferOffset;    // 20
    ULONG SenseInfoOffset;     // 24
    UCHAR Cdb[16];             // 28
};
static_assert(sizeof(SCSI_PASS_THROUGH32) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH32, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH32, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH32, DataBufferOffset) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH32, Cdb) == 28);

// The same size as the buffered 32-bit record. DataBuffer must be widened with zeros to make a
// 64-bit pointer; sign extension would spoil addresses from 0x80000000 up.
struct SCSI_PASS_THROUGH_DIRECT32 {
    USHORT Length;             // 0: 44
    UCHAR ScsiStatus;          // 2
    UCHAR PathId;              // 3
    UCHAR TargetId;            // 4
    UCHAR Lun;                 // 5
    UCHAR CdbLength;           // 6
    UCHAR SenseInfoLength;     // 7
    UCHAR DataIn;              // 8
    ULONG DataTransferLength;  // 12
    ULONG TimeOutValue;        // 16
    ULONG DataBuffer;          // 20: a 32-bit address
    ULONG SenseInfoOffset;     // 24
    UCHAR Cdb[16];             // 28
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT32) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT32, DataBuffer) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT32, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT32, Cdb) == 28);

// The answer of IOCTL_SCSI_GET_ADDRESS.
struct SCSI_ADDRESS {
    ULONG Length;       // 0: sizeof(SCSI_ADDRESS)
    // Picks the adapter; the three members after it locate the unit behind that adapter. The
    // pass-through records carry no port number.
    UCHAR PortNumber;   // 4
    UCHAR PathId;       // 5
    UCHAR TargetId;     // 6
    UCHAR Lun;          // 7
};
static_assert(sizeof(SCSI_ADDRESS) == 8);
static_assert(offsetof(SCSI_ADDRESS, PortNumber) == 4);
static_assert(offsetof(SCSI_ADDRESS, Lun) == 7);
