// The parts of the multipath commands that look only at the command records (and the log mask),
// shared by the active-active and the active-passive cores: the reserved-field check, the log
// mask, the volume mode's checks and the directed SCSI command's argument checks, data staging,
// request, outcome and 32-bit form. Compiled into each fork's namespace.
#pragma once

#include "mp_fork_profile.h"
#include "mp_iocmd.h"
#include "torv.h"

namespace MP_NS {

// 1 when the field (at most 64 bytes) is all zero.
int MpIocmdIsZero(const void* field, u32 size);

// Where a command record names a device by its user device number, and the bytes of it that
// must be zero.
struct MpDeviceRecordForm {
    u32 size;
    u32 userDevOffset;
    u32 reservedOffset;
    u32 reservedSize;
};
extern const MpDeviceRecordForm MpVolInfoFromPathForm;  // command 2
extern const MpDeviceRecordForm MpPathInfoForm;         // command 4
extern const MpDeviceRecordForm MpPathModeForm;         // command 6
extern const MpDeviceRecordForm MpVolInfoForm;          // command 7
extern const MpDeviceRecordForm MpRestorePathForm;      // command 8
// The checks such a record passes before any lookup: its length (0x8140), a user device number
// the base knows and the reserved bytes zero (0x8150). 0 with the base's device in *dev.
u32 MpIocmdDeviceArgument(const void* data, u32 length, const MpDeviceRecordForm& form, u64* dev);

// Commands 72 and 73: the extension's log mask read and set.
u32 MpIocmdGetLogMask(void* data, u32 length);
u32 MpIocmdSetLogMask(void* data, u32 length);

// The mode of command 5 as every multipath extension accepts it: the ranges and reserved
// fields.
int MpVolModeValid(const MpSetVolMode* buffer);

// The arguments of command 15 that need no lookup (the reserved bytes too when checkReserved);
// the base's device of the path in *dev. 0x8150 when any is wrong: a data length the base could
// not copy is refused before anything is allocated for it.
u32 MpDirectedIoCheck(const MpDirectedIo* io, u64* dev, int checkReserved);
bool MpDirectedIoReadsData(const MpDirectedIo* io);
// The command's own data buffer, holding the caller's data for a data-out command. NULL without
// data, or when no memory was left (the command is then reported not sent).
u32 MpDirectedIoStage(const MpDirectedIo* io, void** data);
void MpDirectedIoRequest(const MpDirectedIo* io, void* data, TorvSCSIRequest* request);
// The outcome of the command into the record.
void MpDirectedIoResult(MpDirectedIo* io, const TorvSCSIStatus* status);
// The end of a run: a completed data-in command gives the caller the bytes it transferred; the
// staged buffer is freed. The command's status.
u32 MpDirectedIoFinish(const MpDirectedIo* io, void* data, const TorvSCSIStatus* result, u32 status);
// Command 15 from a 32-bit sender: the record widened, run, and narrowed back.
u32 MpDirectedIo32Run(void* data, u32 length, u32 (*run)(MpDirectedIo* io));

}  // namespace MP_NS
