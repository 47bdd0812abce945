// The internal commands of the core: one SCSI command on a path's native device, resent while
// the array is busy (every 2 s, for about a minute: an array that stays busy longer fails the
// command rather than holding its caller for ever) and retried after UNIT ATTENTION.
#include <cstring>

#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

// Builds internal SCSI commands, sends them and judges the result. MpInquiryOwnerPage, MpTestRead
// and MpSendScsiCmd all end in MpSendScsiCmdTimed, where two loops nest: the inner one, in
// MpResendWhileBusy, dispatches the same Tirp again, and the outer one builds a new Tirp for each
// retry. The outcome leaves by the return value, by statusOut and by the host request, the last
// two being optional. A call can sleep between resends, so a caller must not hold the volume lock;
// MpProbeNdu drops it around its inquiry.
#define MP_TAG_STATUS MP_PROFILE_MEM_TAG('S', 't')
#define MP_TAG_BOUNCE MP_PROFILE_MEM_TAG('B', 'b')
#define MP_BOUNCE_UNIT 32u
#define MP_BUSY_DELAY_SECONDS 2u
// 30 resends 2 s apart: about 60 s of a busy array.
#define MP_BUSY_RESENDS 30u
#define MP_TEST_READ_ATTEMPTS 2
#define MP_TEST_BLOCK_SIZE 512

static int MpIsBusy(const TorvSCSIStatus* status) {
    // ScsiStatus counts only once the command has completed, so a command that was not sent is
    // never taken for busy.
    return status->CmdStatus == TORV_CMD_COMPLETED &&
           (status->ScsiStatus == MP_SCSI_BUSY || status->ScsiStatus == MP_SCSI_TASK_SET_FULL);
}

// The key is the low four bits of sense byte 2, so 0x46 gives 6. Sense too short to hold that byte
// gives 0, which callers do not take for UNIT ATTENTION.
static u8 MpSenseKey(const TorvSCSIStatus* status) {
    return status->SenseLength > 2 ? static_cast<u8>(status->Sense[2] & 0x0F) : 0;
}

// The caller has already dispatched the request once and filled status, since the first test reads
// both. Each resend refreshes them, so on return status describes the last dispatch.
int MpResendWhileBusy(TorvDev* device, Tirp* request, TorvSCSIStatus* status, int succeeded) {
    u32 resends = 0;
    while (!succeeded && MpIsBusy(status) && resends < MP_BUSY_RESENDS) {
        MpDelay(MP_BUSY_DELAY_SECONDS);
        TorvDispatch(device, request);
        succeeded = TorvTirpSucceeded(request);
        TorvGetSCSIStatus(request, status);
        resends++;
    }
    if (resends != 0) {
        MP_TRACE(MP_LOG_SUSPEND, VYRE_LOG_INFO, nullptr, MP_NAME("RetryTorvDispatch: cmd stat %x  cnt %x"),
                 static_cast<unsigned>(succeeded), resends);
    }
    return succeeded;
}

// Reads cdb[0] and cdb[2] whatever the command, so a CDB needs at least three bytes. Sense bytes
// that did not arrive are logged as 0.
static void MpLogScsiError(TorvDev* device, const u8* cdb, const TorvSCSIStatus* status) {
    if ((MpLogMask & MP_LOG_SCSI_ERROR) == 0) {
        return;
    }
    u8 asc = status->SenseLength > 12 ? status->Sense[12] : 0;
    u8 ascq = status->SenseLength > 13 ? status->Sense[13] : 0;
    VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_TRACE, device, "ScsiEr %d %d %d %d %02x %02x %02x", cdb[0],
                 cdb[2], static_cast<int>(status->CmdStatus), static_cast<int>(status->ScsiStatus),
                 status->SenseLength > 2 ? status->Sense[2] : 0, asc, ascq);
}

// The outcome of the internal command becomes the host request's.
static void MpGiveOutcome(Tirp* host, Tirp* internal, int succeeded) {
    if (host == nullptr || host == internal) {
        return;
    }
    TorvPlatformTransferStatus(host, internal);
    // A failed command must not leave the host request reading as success, so it is failed
    // outright if the transferred status still says so.
    if (!succeeded && TorvTirpSucceeded(host)) {
        TorvFailTirp(host);
    }
}

int MpSendScsiCmd(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 length, u32 direction,
                  u32 retries, Tirp* host, TorvSCSIStatus* statusOut) {
    return MpSendScsiCmdTimed(device, cdb, cdbLength, data, length, direction, retries, 0, host, statusOut);
}

int MpSendScsiCmdTimed(TorvDev* device, const u8* cdb, u32 cdbLength, void* data, u32 length, u32 direction,
                       u32 retries, u32 timeoutSeconds, Tirp* host, TorvSCSIStatus* statusOut) {
    TorvSCSIStatus* status =
        static_cast<TorvSCSIStatus*>(TorvPlatformMalloc(sizeof(TorvSCSIStatus), TORV_MEM_CLASS_ZERO, MP_TAG_STATUS));
    // Transfers that are not a multiple of 32 bytes go through a buffer that is.
    u32 full = (length + MP_BOUNCE_UNIT - 1) / MP_BOUNCE_UNIT * MP_BOUNCE_UNIT;
    u8* bounce = nullptr;
    // A 36-byte transfer gets a 64-byte bounce buffer; 512 bytes, or none, use the caller's buffer
    // directly.
    if (length % MP_BOUNCE_UNIT != 0) {
        bounce = static_cast<u8*>(TorvPlatformMalloc(full, TORV_MEM_CLASS_ZERO, MP_TAG_BOUNCE));
    }
    if (status == nullptr || (length % MP_BOUNCE_UNIT != 0 && bounce == nullptr)) {
        TorvPlatformFree(status);
        TorvPlatformFree(bounce);
        if (host != nullptr) {
            TorvFailTirp(host);
        }
        // Zeroed sense with TORV_CMD_NOT_SENT keeps a caller that inspects the status from acting
        // on stale contents.
        if (statusOut != nullptr) {
            std::memset(statusOut, 0, sizeof *statusOut);
            statusOut->CmdStatus = TORV_CMD_NOT_SENT;
        }
        return 0;
    }
    u8* buffer = bounce != nullptr ? bounce : static_cast<u8*>(data);
    if (direction == TORV_SCSI_DATA_OUT && bounce != nullptr) {
        std::memcpy(bounce, data, length);
    } else if (direction == TORV_SCSI_DATA_IN && buffer != nullptr) {
        // Clearing first means a short or failed read leaves zeros rather than old memory for the
        // caller to parse.
        std::memset(buffer, 0, bounce != nullptr ? full : length);
    }
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    request.Flags = (length != 0 ? direction : 0) | (timeoutSeconds != 0 ? static_cast<u32>(TORV_SCSI_TIMEOUT_VALID) : 0u);
    request.CdbLength = cdbLength;
    std::memcpy(request.Cdb, cdb, ULK_MIN(cdbLength, static_cast<u32>(sizeof request.Cdb)));
    request.Data = buffer;
    // The device is asked for the true length, not the rounded one; only the buffer is larger.
    request.DataLength = length;
    request.Timeout = timeoutSeconds;

    int succeeded = 0;
    for (;;) {
        Tirp* command = device != nullptr ? TorvCreateSCSITirp(device, &request) : nullptr;
        if (command == nullptr) {
            // An earlier attempt may have left its UNIT ATTENTION here, so the status is reset.
            // succeeded is still 0, because only a failed attempt loops.
            std::memset(status, 0, sizeof *status);
            status->CmdStatus = TORV_CMD_NOT_SENT;
            if (host != nullptr) {
                TorvFailTirp(host);
            }
            break;
        }
        TorvDispatch(device, command);
        TorvGetSCSIStatus(command, status);
        succeeded = MpResendWhileBusy(device, command, status, TorvTirpSucceeded(command));
        // Status and outcome are taken from the command before it is destroyed.
        MpGiveOutcome(host, command, succeeded);
        TorvDestroySCSITirp(command);
        if (!succeeded) {
            MpLogScsiError(device, cdb, status);
        }
        int unitAttention = !succeeded && status->CmdStatus == TORV_CMD_COMPLETED &&
                            status->ScsiStatus == MP_SCSI_CHECK_CONDITION && MpSenseKey(status) == MP_SENSE_UNIT_ATTENTION;
        // Testing for 0 before the decrement keeps the unsigned count from wrapping. With retries
        // at 2, up to three commands go out, each with its own allowance of busy resends.
        if (!unitAttention || retries == 0) {
            break;
        }
        retries--;
    }
    if (statusOut != nullptr) {
        *statusOut = *status;
    }
    if (bounce != nullptr) {
        // The copy back also happens after a failure, so the caller's buffer is overwritten either
        // way; only length bytes are copied, not the padding.
        if (direction == TORV_SCSI_DATA_IN) {
            std::memcpy(data, bounce, length);
        }
        TorvPlatformFree(bounce);
    }
    TorvPlatformFree(status);
    return succeeded;
}

int MpInquiryOwnerPage(TorvDev* device, u8 page[MP_OWNER_PAGE_SIZE]) {
    const u8 cdb[6] = {0x12, 0x01, MP_OWNER_PAGE, 0x00, MP_OWNER_PAGE_SIZE, 0x00};
    return MpSendScsiCmd(device, cdb, sizeof cdb, page, MP_OWNER_PAGE_SIZE, TORV_SCSI_DATA_IN, 2, nullptr, nullptr);
}

// Test reads run on many paths at once; each reads into its own block.
int MpTestRead(TorvDev* device) {
    const u8 cdb[6] = {0x08, 0x00, 0x00, 0x00, 0x01, 0x00};
    u8 block[MP_TEST_BLOCK_SIZE];
    TorvSCSIStatus status;
    for (int attempt = 0; attempt < MP_TEST_READ_ATTEMPTS; attempt++) {
        // Passes 0 retries because this loop does the retrying: one UNIT ATTENTION earns a second
        // read, and any other failure ends the test at once.
        if (MpSendScsiCmd(device, cdb, sizeof cdb, block, sizeof block, TORV_SCSI_DATA_IN, 0, nullptr,
                          &status)) {
            return 1;
        }
        if (!(status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == MP_SCSI_CHECK_CONDITION &&
              MpSenseKey(&status) == MP_SENSE_UNIT_ATTENTION)) {
            return 0;
        }
    }
    return 0;
}

// Any value but 1 gives "A", including the -1 that path code treats as belonging to no SP.
const char* MpSpText(i32 sp) { return sp == 1 ? "B" : "A"; }

}  // namespace MP_NS
