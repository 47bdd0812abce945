// The record-only parts of the multipath commands (see mp_iocmd_record.h). The data address of a
// directed command is the caller's (a user program's, for a command from user mode): the command
// moves its data through a buffer of its own, filled and emptied only by the base's copies from
// and to the caller.
#include "mp_iocmd_record.h"

#include <cstring>

#include "mp_events.h"
#include "torv_event.h"
#include "torv_iocmd.h"

namespace MP_NS {

#define MP_TAG_DIRECTED_IO_DATA MP_PROFILE_MEM_TAG('D', 'd')
#define MP_SCSI_STATUS_CHECK_CONDITION 0x02u
// Inclusive: a priority of 1000 is accepted and 1001 is refused.
#define MP_MAX_PRIORITY 1000u

// Reserved fields are compared with this block.
static const u8 MpZeroBlock[64] = {};

// A field longer than the 64-byte block counts as not zero, so the comparison cannot run past the
// block. A size of 0 gives 1, which suits records that have no reserved bytes.
int MpIocmdIsZero(const void* field, u32 size) {
    return size <= sizeof MpZeroBlock && std::memcmp(field, MpZeroBlock, size) == 0;
}

// The values are the record's length, the offset of its device number, then the offset and size of
// its reserved bytes.
const MpDeviceRecordForm MpVolInfoFromPathForm = {sizeof(MpVolInfoFromPath), offsetof(MpVolInfoFromPath, userDev),
                                                   offsetof(MpVolInfoFromPath, reserved4), 8};
// No reserved bytes: a size of 0 makes MpIocmdIsZero succeed, so only the length and the device
// number are checked.
const MpDeviceRecordForm MpPathInfoForm = {sizeof(MpPathInfo), offsetof(MpPathInfo, userDev), 0, 0};
const MpDeviceRecordForm MpPathModeForm = {sizeof(MpPathMode), offsetof(MpPathMode, userDev),
                                           offsetof(MpPathMode, reserved12), 32};
const MpDeviceRecordForm MpVolInfoForm = {sizeof(MpVolInfo), offsetof(MpVolInfo, userDev), offsetof(MpVolInfo, zero228), 28};
const MpDeviceRecordForm MpRestorePathForm = {sizeof(MpRestorePath), offsetof(MpRestorePath, userDev),
                                              offsetof(MpRestorePath, reserved8), 4};

u32 MpIocmdDeviceArgument(const void* data, u32 length, const MpDeviceRecordForm& form, u64* dev) {
    // The offsets in the form hold only for a record of exactly this length, so nothing is read
    // before this check.
    if (length != form.size) {
        return VYRE_BAD_SIZE;
    }
    const u8* record = static_cast<const u8*>(data);
    u32 userDev;
    // Copied bytewise, because the field is found by its offset in an untyped record and need not
    // be aligned for a u32.
    std::memcpy(&userDev, record + form.userDevOffset, sizeof userDev);
    *dev = TorvUserDevToTorvDev(userDev);
    // A device of 0 means the number is not known. *dev is written even when the reserved bytes
    // cause a refusal, so callers must go by the status.
    return *dev != 0 && MpIocmdIsZero(record + form.reservedOffset, form.reservedSize) ? VYRE_OK : VYRE_BAD_ARGUMENT;
}

int MpPathConfigNamesNativePath(const MpPathConfig* buffer) {
    return buffer->pathId.Format == 1 && buffer->pathId.Kind == ULK_DEVID_NATIVE;
}

u32 MpIocmdForwardArgument(const void* data, u32 length) {
    if (length != sizeof(UlkDeviceId)) {
        return VYRE_BAD_SIZE;
    }
    const UlkDeviceId* id = static_cast<const UlkDeviceId*>(data);
    // sizeof counts the terminating zero, so an owner that merely begins with the extension's name
    // is refused: a longer name differs at the byte where the zero should be.
    return std::memcmp(id->Owner, MP_PROFILE_NAME, sizeof(MP_PROFILE_NAME)) == 0 ? VYRE_OK : VYRE_BAD_ARGUMENT;
}

extern u32 MpLogMask;

u32 MpIocmdVolInfoOfExported(void* data, u32 length) {
    u64 dev = 0;
    u32 status = MpIocmdDeviceArgument(data, length, MpVolInfoForm, &dev);
    if (status != VYRE_OK) {
        return status;
    }
    MpIocmdTakeLookups();
    // status is VYRE_OK from the checks above, and the lookup replaces it when it finds no volume.
    MpVol* vol = MpIocmdExportedVol(dev, &status);
    if (vol != nullptr) {
        // Filled before the lookups are released, as vol was found under them. They are released
        // on the failing way too.
        MpFillVolInfo(static_cast<MpVolInfo*>(data), vol);
    }
    MpIocmdReleaseLookups();
    return status;
}

// Neither the length nor the data is examined here, so a handler must compare length with its own
// record before it reads data. A new command needs a case here as well as its handler.
u32 MpIocmdMultipathSet(u32 cmd, void* data, u32 length) {
    switch (cmd) {
    case MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE:
        return MpIocmdGetVolInfoFromVolInstance(data, length);
    case MP_IOCMD_GET_VOL_INFO_FROM_PATH:
        return MpIocmdGetVolInfoFromPath(data, length);
    case MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID:
        return MpIocmdGetVolInfoFromVolId(data, length);
    case MP_IOCMD_GET_PATH_INFO:
        return MpIocmdGetPathInfo(data, length);
    case MP_IOCMD_SET_VOL_MODE:
        return MpIocmdSetVolMode(data, length);
    case MP_IOCMD_SET_PATH_MODE:
        return MpIocmdSetPathMode(data, length);
    case MP_IOCMD_GET_VOL_INFO:
        return MpIocmdGetVolInfo(data, length);
    case MP_IOCMD_RESTORE_PATH:
        return MpIocmdRestorePath(data, length);
    case MP_IOCMD_RESURRECT_VOL:
        return MpIocmdResurrectVol(data, length);
    case MP_IOCMD_GET_EXT_MODE:
        return MpIocmdGetExtMode(data, length);
    case MP_IOCMD_SET_EXT_MODE:
        return MpIocmdSetExtMode(data, length);
    case MP_IOCMD_DIRECTED_IO:
        return MpIocmdDirectedIo(data, length);
    case MP_IOCMD_ADD_PATH:
        return MpIocmdAddPath(data, length);
    case MP_IOCMD_REMOVE_PATH:
        return MpIocmdRemovePath(data, length);
    case MP_IOCMD_FORWARD:
        return MpIocmdForward(data, length);
    case MP_IOCMD_WAIT_CONFIG_CHANGE:
        return MpIocmdWaitConfigChange(data, length);
    case MP_IOCMD_SIGNAL_CONFIG_CHANGE:
        return MpIocmdSignalConfigChange(data, length);
    case MP_IOCMD_GET_PORT_LIMIT:
        return MpIocmdGetPortLimit(data, length);
    case MP_IOCMD_SET_PORT_LIMIT:
        return MpIocmdSetPortLimit(data, length);
    case MP_IOCMD_GET_LOG_MASK:
        return MpIocmdGetLogMask(data, length);
    case MP_IOCMD_SET_LOG_MASK:
        return MpIocmdSetLogMask(data, length);
    default:
        return VYRE_CMD_NOT_RECOGNIZED;
    }
}

u32 MpIocmdGetLogMask(void* data, u32 length) {
    if (length != sizeof(u32)) {
        return VYRE_BAD_SIZE;
    }
    // Copied as bytes, so data need not be aligned for a u32.
    std::memcpy(data, &MpLogMask, sizeof MpLogMask);
    return VYRE_OK;
}

u32 MpIocmdSetLogMask(void* data, u32 length) {
    if (length != sizeof(u32)) {
        return VYRE_BAD_SIZE;
    }
    // Replaces the whole mask without checking its bits. The event below does not depend on the
    // mask, so a change to 0 is logged as well.
    std::memcpy(&MpLogMask, data, sizeof MpLogMask);
    VyreLogEvent(VYRE_LOG_WARNING, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, MP_PROFILE_NAME "LogMask changed to 0x%x",
                 MpLogMask);
    return VYRE_OK;
}

// Covers the reserved fields, the policy, the priority and flag24. The other flags and logFlags
// are not looked at: MpIocmdSetVolMode reduces those flags to 0 or 1 and keeps logFlags as sent.
int MpVolModeValid(const MpSetVolMode* buffer) {
    const MpVolMode& mode = buffer->mode;
    return buffer->reserved128 == 0 && buffer->reserved136 == 0 && mode.policy < MP_POLICY_COUNT &&
           mode.reserved16 == 0 && mode.priority <= MP_MAX_PRIORITY && mode.flag24 <= 1 &&
           MpIocmdIsZero(mode.reserved32, sizeof mode.reserved32);
}

#define MP_MIN_PERIODIC_INTERVAL 1u
#define MP_MAX_PERIODIC_INTERVAL 2000u
#define MP_MAX_RETEST_INTERVAL 1000000u

int MpExtModeTailZero(const MpExtMode* mode) {
    return MpIocmdIsZero(mode->reserved136, sizeof mode->reserved136);
}

// There is no lower bound, so an interval of 0 is valid here, unlike the periodic interval, which
// must be at least 1.
static int MpRetestIntervalValid(u32 seconds) {
    return seconds <= MP_MAX_RETEST_INTERVAL;
}

// The cast makes a negative policy a large number: -1 becomes 4294967295 and fails the one
// comparison. stickyCoefficient has no range and is stored as sent.
int MpExtModeValid(const MpExtMode* mode) {
    return MpExtModeTailZero(mode) && mode->periodicInterval >= MP_MIN_PERIODIC_INTERVAL &&
           mode->periodicInterval <= MP_MAX_PERIODIC_INTERVAL && MpRetestIntervalValid(mode->deferredRetestInterval) &&
           MpRetestIntervalValid(mode->deadRetestInterval) && MpRetestIntervalValid(mode->liveRetestInterval) &&
           static_cast<u32>(mode->defaultPolicy) < MP_POLICY_COUNT &&
           MpIocmdIsZero(mode->reserved128, sizeof mode->reserved128);
}

// The bytes of the kept record that command 12 reports.
#define MP_EXT_MODE_KEPT_FIRST offsetof(MpExtMode, skipFirstTest)
// The end is exclusive: the copy runs from offset 72 up to 128, which is 56 bytes. A field added
// between the two is reported without further code.
#define MP_EXT_MODE_KEPT_END offsetof(MpExtMode, reserved128)

void MpExtModeReport(MpExtMode* reply, const MpExtMode* kept) {
    std::memcpy(reinterpret_cast<u8*>(reply) + MP_EXT_MODE_KEPT_FIRST,
                reinterpret_cast<const u8*>(kept) + MP_EXT_MODE_KEPT_FIRST, MP_EXT_MODE_KEPT_END - MP_EXT_MODE_KEPT_FIRST);
    // Must follow the copy, which covers offset 92 as well and would bring the kept value back.
    reply->unused92 = 0;
}

static u32 MpFlag(u32 value) {
    return value != 0 ? 1u : 0u;
}

// Checks nothing itself, so the request must have passed MpExtModeValid. The caller holds the lock
// that guards the kept record.
void MpExtModeStore(MpExtMode* kept, const MpExtMode* request) {
    kept->skipFirstTest = MpFlag(request->skipFirstTest);
    kept->newPathsNotDeferred = MpFlag(request->newPathsNotDeferred);
    kept->freeIdleVolumes = MpFlag(request->freeIdleVolumes);
    // The periodic callout re-arms its timer with this interval.
    kept->periodicInterval = request->periodicInterval;
    kept->deferredRetestInterval = request->deferredRetestInterval;
    kept->deadRetestInterval = request->deadRetestInterval;
    kept->noLivePathTests = MpFlag(request->noLivePathTests);
    kept->liveRetestInterval = request->liveRetestInterval;
    kept->stickyCoefficient = request->stickyCoefficient;
    kept->defaultPolicy = request->defaultPolicy;
}

// *dev is set before the checks and may be nonzero on a refusal. The upper limit on cdbLength is
// what keeps the copy in MpDirectedIoRequest inside the request's Cdb. An address of 0 is accepted
// only when there is no data.
u32 MpDirectedIoCheck(const MpDirectedIo* io, u64* dev, int checkReserved) {
    *dev = TorvUserDevToTorvDev(io->userDev);
    if (*dev == 0 || (checkReserved && !MpIocmdIsZero(io->reserved324, sizeof io->reserved324)) || io->cdbLength == 0 ||
        io->cdbLength > MP_IOCMD_CDB_SIZE || (io->dataLength != 0 && io->dataAddress == 0) ||
        io->dataLength > VYRE_CALLER_COPY_MAX) {
        return VYRE_BAD_ARGUMENT;
    }
    return VYRE_OK;
}

// Direction 0 sends data to the device and any other value reads from it. Without data the answer
// is false whatever the direction.
bool MpDirectedIoReadsData(const MpDirectedIo* io) { return io->dataLength != 0 && io->direction != 0; }

u32 MpDirectedIoStage(const MpDirectedIo* io, void** data) {
    *data = nullptr;
    // NULL with VYRE_OK is also the outcome of a failed allocation below. The caller tells the two
    // apart by dataLength, which is 0 only here.
    if (io->dataLength == 0) {
        return VYRE_OK;
    }
    *data = TorvPlatformMalloc(io->dataLength, TORV_MEM_CLASS_ZERO, MP_TAG_DIRECTED_IO_DATA);
    // A data-in buffer needs no caller data, as the device fills it.
    if (*data == nullptr || MpDirectedIoReadsData(io)) {
        return VYRE_OK;
    }
    // When this copy fails the buffer stays in *data, so MpDirectedIoFinish must still be called
    // with the failing status to free it.
    return VyreCopyFromCaller(*data, io->dataAddress, io->dataLength);
}

void MpDirectedIoRequest(const MpDirectedIo* io, void* data, TorvSCSIRequest* request) {
    // Clears the fields that are set only under a condition, such as Data, DataLength and the
    // sense of an earlier use.
    std::memset(request, 0, sizeof *request);
    request->Flags = TORV_SCSI_CALLER_CDB;
    request->CdbLength = io->cdbLength;
    std::memcpy(request->Cdb, io->cdb, io->cdbLength);
    if (io->dataLength != 0) {
        request->Flags |= io->direction == 0 ? TORV_SCSI_DATA_OUT : TORV_SCSI_DATA_IN;
        request->Data = data;
        request->DataLength = io->dataLength;
    }
    // Whole seconds, with the remainder dropped: 2500 ms gives 2. Anything below 1000 ms gives 0,
    // and the request then goes out without TORV_SCSI_TIMEOUT_VALID.
    request->Timeout = io->timeoutMs / 1000;
    if (request->Timeout != 0) {
        request->Flags |= TORV_SCSI_TIMEOUT_VALID;
    }
}

void MpDirectedIoResult(MpDirectedIo* io, const TorvSCSIStatus* status) {
    // Assigned, not added to, so bits the sender left in the mask do not mark fields as valid. The
    // bits below are added only as their fields are filled.
    io->validMask = MP_DIO_CMD_STATUS_VALID;
    io->cmdStatus = status->CmdStatus;
    // For a command that did not complete, the SCSI status and the byte count keep what the record
    // held, and their bits stay off.
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        return;
    }
    io->validMask |= MP_DIO_SCSI_STATUS_VALID | MP_DIO_BYTES_VALID;
    io->scsiStatus = static_cast<u8>(status->ScsiStatus);
    io->bytesTransferred = status->BytesTransferred;
    if (status->ScsiStatus != MP_SCSI_STATUS_CHECK_CONDITION) {
        return;
    }
    // The record has room for 256 sense bytes; what the base kept beyond that is not reported.
    u32 senseLength = ULK_MIN(status->SenseLength, (u32)MP_IOCMD_SENSE_SIZE);
    // The length is valid even when it is 0, while the sense bytes are marked valid only when
    // there are some. With 18 sense bytes both bits are set.
    io->validMask |= MP_DIO_SENSE_LENGTH_VALID;
    io->senseLength = senseLength;
    if (senseLength != 0) {
        io->validMask |= MP_DIO_SENSE_VALID;
        std::memcpy(io->sense, status->Sense, senseLength);
    }
}

u32 MpDirectedIoFinish(const MpDirectedIo* io, void* data, const TorvSCSIStatus* result, u32 status) {
    // The result is read only when status is VYRE_OK. The smaller count is copied: with 512 bytes
    // asked for and 100 transferred the caller gets 100, and a larger reported count cannot read
    // past the buffer. A failed copy becomes the command's status.
    if (status == VYRE_OK && data != nullptr && MpDirectedIoReadsData(io) && result->CmdStatus == TORV_CMD_COMPLETED) {
        status = VyreCopyToCaller(io->dataAddress, data, ULK_MIN(result->BytesTransferred, io->dataLength));
    }
    // Reached on every way through, after the copy that still needs the buffer. The caller must
    // not use data afterwards.
    TorvPlatformFree(data);
    return status;
}

// The data address and the fields after it that both forms of command 15 carry, from one form
// into the other. A 32-bit sender's pointer is an unsigned address below 4 GiB: widened by zero
// extension, as sign extension would turn an address above 2 GiB into one the sender does not
// have.
template <typename To, typename From>
static void MpDirectedIoCopyTail(To* to, const From* from) {
    // The copy below takes its size from the target, so this keeps it inside the source in both
    // directions.
    static_assert(sizeof to->sense == sizeof from->sense);
    // Going back to the 32-bit form the cast narrows the address. Nothing is lost as long as run
    // leaves the address alone, since it came from 32 bits.
    to->dataAddress = static_cast<decltype(to->dataAddress)>(from->dataAddress);
    to->direction = from->direction;
    to->timeoutMs = from->timeoutMs;
    to->validMask = from->validMask;
    to->cmdStatus = from->cmdStatus;
    to->scsiStatus = from->scsiStatus;
    to->bytesTransferred = from->bytesTransferred;
    to->senseLength = from->senseLength;
    std::memcpy(to->sense, from->sense, sizeof to->sense);
}

u32 MpDirectedIo32Run(void* data, u32 length, u32 (*run)(MpDirectedIo* io)) {
    if (length != sizeof(MpDirectedIo32)) {
        return VYRE_BAD_SIZE;
    }
    MpDirectedIo32* io32 = static_cast<MpDirectedIo32*>(data);
    // The 64-bit form on the stack: no allocation that could fail.
    MpDirectedIo wide;
    // Leaves zero in any byte of the wide form that the copies below do not fill.
    std::memset(&wide, 0, sizeof wide);
    MpDirectedIo* io = &wide;
    // The fields before dataAddress are copied as one block, which relies on both forms laying
    // them out alike. Those from dataAddress on are copied by name, as their offsets differ.
    std::memcpy(io, io32, offsetof(MpDirectedIo32, dataAddress));
    MpDirectedIoCopyTail(io, io32);
    // Carried over so that a check of the reserved bytes in run sees what the sender put there.
    // They are not copied back.
    std::memcpy(io->reserved324, io32->reserved316, sizeof io->reserved324);
    u32 status = run(io);
    // Copied back whatever the status, so the sender also gets the fields that run filled before
    // it failed.
    std::memcpy(io32, io, offsetof(MpDirectedIo32, dataAddress));
    MpDirectedIoCopyTail(io32, io);
    return status;
}

}  // namespace MP_NS
