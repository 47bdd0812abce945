// The parts of the multipath commands that look only at the command records (and the log mask),
// shared by the active-active and the active-passive cores: the reserved-field check, the log
// mask, the volume mode's checks, the path commands' records and the directed SCSI command's argument checks, data staging,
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

// The handlers of the multipath command set that every core has, each core's own (compiled into
// its namespace), and the one switch over them: VYRE_CMD_NOT_RECOGNIZED for any other number.
u32 MpIocmdGetVolInfoFromVolInstance(void* data, u32 length);
u32 MpIocmdGetVolInfoFromPath(void* data, u32 length);
u32 MpIocmdGetVolInfoFromVolId(void* data, u32 length);
u32 MpIocmdGetPathInfo(void* data, u32 length);
u32 MpIocmdGetVolInfo(void* data, u32 length);
u32 MpIocmdSetVolMode(void* data, u32 length);
u32 MpIocmdSetPathMode(void* data, u32 length);
u32 MpIocmdRestorePath(void* data, u32 length);
u32 MpIocmdResurrectVol(void* data, u32 length);
u32 MpIocmdGetExtMode(void* data, u32 length);
u32 MpIocmdSetExtMode(void* data, u32 length);
u32 MpIocmdDirectedIo(void* data, u32 length);
u32 MpIocmdAddPath(void* data, u32 length);
u32 MpIocmdRemovePath(void* data, u32 length);
u32 MpIocmdForward(void* data, u32 length);
u32 MpIocmdWaitConfigChange(void* data, u32 length);
u32 MpIocmdSignalConfigChange(void* data, u32 length);
u32 MpIocmdGetPortLimit(void* data, u32 length);
u32 MpIocmdSetPortLimit(void* data, u32 length);
u32 MpIocmdMultipathSet(u32 cmd, void* data, u32 length);

// Command 7 after its trace: the record's checks, then, under the core's lock for lookups, the
// volume of the exported device with that user device number filled into the record (0x8170 no
// such device, 0x930 a device of no volume). Each core gives the three steps below.
u32 MpIocmdVolInfoOfExported(void* data, u32 length);
struct MpVol;
void MpIocmdTakeLookups(void);
void MpIocmdReleaseLookups(void);
// The volume of the exported volume device of dev, or NULL with the status; lookups held.
MpVol* MpIocmdExportedVol(u64 dev, u32* status);
void MpFillVolInfo(MpVolInfo* out, MpVol* vol);

// Commands 20 and 21: whether the record names a native path (format 1, kind 1).
int MpPathConfigNamesNativePath(const MpPathConfig* buffer);
// Command 22's record before it goes to the base: a device id (0x8140 otherwise) that this
// extension owns, its name with its terminating zero as the owner (0x8150 otherwise).
u32 MpIocmdForwardArgument(const void* data, u32 length);

// Commands 72 and 73: the extension's log mask read and set.
u32 MpIocmdGetLogMask(void* data, u32 length);
u32 MpIocmdSetLogMask(void* data, u32 length);

// The mode of command 5 as every multipath extension accepts it: the ranges and reserved
// fields.
int MpVolModeValid(const MpSetVolMode* buffer);

// Commands 12 and 13: the reserved bytes 136-147 zero (both commands), and the settings command
// 13 stores within their limits: the periodic interval 1-2000 s, the three retest intervals at
// most 1000000 s, a default policy below 9 (a negative one sent as signed is refused with them)
// and the bytes 128-135 zero.
int MpExtModeTailZero(const MpExtMode* mode);
int MpExtModeValid(const MpExtMode* mode);
// Command 12: the kept settings of offsets 72 to 127 into the reply, with 0 at offset 92.
void MpExtModeReport(MpExtMode* reply, const MpExtMode* kept);
// Command 13: the settings every core keeps as they are sent (flags as 0/1): offsets 72, 76 and
// 84 to 124, but for 92, 100 and 116, which each core treats in its own way.
void MpExtModeStore(MpExtMode* kept, const MpExtMode* request);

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
