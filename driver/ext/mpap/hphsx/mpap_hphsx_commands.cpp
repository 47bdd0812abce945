// The hphsx module's commands: the vital product data read at claim, report and assignment
// time, the zero-length write that tests a path, the LUN path report, and the assignment of a
// volume to a path's controller by START STOP UNIT.
#include <cstring>

#include "mpap_hphsx.h"
#include "torv_ext_shared.h"
#include "torv_prim.h"

namespace MP_NS {

namespace {

MpapHphsxServices Services{};

constexpr u32 kVpdLength = 255;
constexpr u32 kStartRetries = 3;     // on UNIT ATTENTION: four sends in all
constexpr u32 kFirstTestReads = 2;
constexpr u32 kAssignPolls = 10;     // the first at once, then 1 s apart
constexpr u32 kTraceLevel = 4;
constexpr u32 kTraceBits = 0x800;
constexpr u32 kMemTag = TORV_TAG('M', 'p', 'T', 'r');

#define MPAP_TRACE(level, bits, ...)                                          \
    do {                                                                      \
        if (Services.trace != nullptr) Services.trace(level, bits, __VA_ARGS__); \
    } while (0)

TorvSCSIRequest Request(const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 flags) {
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.Cdb, cdb, cdbLength);
    request.CdbLength = cdbLength;
    request.Data = data;
    request.DataLength = dataLength;
    request.Flags = flags;
    return request;
}

int ReadPage(TorvDev* native, u8 page, u8 out[kVpdLength], TorvSCSIStatus* status) {
    const u8 cdb[6] = {0x12, 0x01, page, 0x00, 0xFF, 0x00};
    std::memset(out, 0, kVpdLength);
    TorvSCSIRequest request = Request(cdb, sizeof cdb, out, kVpdLength, TORV_SCSI_DATA_IN);
    return Services.send(native, &request, 0, status);
}

// The LUN number of the native path, from its device id.
u64 LunOf(TorvDev* native) {
    UlkNativeId id;
    std::memcpy(&id, native->DeviceInfo->Id.Id, sizeof id);
    return id.Lun;
}

// NOT READY and nothing else, LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED.
bool NeedsIntervention(const TorvSCSIStatus& status) {
    return status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == 0x02 && status.SenseLength > 13 &&
           status.Sense[2] == 0x02 && status.Sense[12] == 0x04 && status.Sense[13] == 0x03;
}

int TestReads(TorvDev* native, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (Services.testRead(native)) return 1;
    return 0;
}

// Reports through the path until one shows the LUN owned here.
int PollOwnership(TorvDev* native, MpTestResult* report) {
    for (u32 poll = 0; poll < kAssignPolls; poll++) {
        if (poll != 0) Services.delay(1);
        if (MpapHphsxLunPathReport(native, report) != 0) return MPAP_ASSIGN_CANNOT;
        if (report->lunPathReport.lun_state == MPAP_LUN_OWNED_HERE) return MPAP_ASSIGN_DONE;
    }
    return MPAP_ASSIGN_CANNOT;
}

}  // namespace

void MpapHphsxBind(const MpapHphsxServices* services) { Services = *services; }

int MpapHphsxReadVpd(TorvDev* native, u8* inquiry, TorvSCSIStatus* status) {
    u8 unitSerial[kVpdLength], identification[kVpdLength];
    if (!ReadPage(native, 0x80, unitSerial, status) || !ReadPage(native, 0x83, identification, status)) return 1;
    return MpapHphsxMerge(inquiry, unitSerial, identification, LunOf(native));
}

int MpapHphsxClaim(TorvDev* native, u8 inquiry[MPAP_INQUIRY_SIZE], u32 checkOnly) {
    if (!MpapHphsxMatches(inquiry)) return 0;
    if (checkOnly) return 1;
    TorvSCSIStatus status;
    return MpapHphsxReadVpd(native, inquiry, &status) == 0;
}

int MpapZeroLengthWrite(TorvDev* native, TorvSCSIStatus* status) {
    const u8 cdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    TorvSCSIRequest request = Request(cdb, sizeof cdb, nullptr, 0, TORV_SCSI_DATA_OUT);
    MPAP_TRACE(kTraceLevel, kTraceBits, "MpapZeroLengthWrite: about to dispatch to pDevice 0x%x\n",
               (unsigned)(uintptr_t)native);
    std::memset(status, 0, sizeof *status);
    if (!TorvSendSCSIAndWait(native, &request, status)) status->CmdStatus = TORV_CMD_NOT_SENT;
    MPAP_TRACE(kTraceLevel, kTraceBits, "MpapZeroLengthWrite: finished dispatch to pDevice 0x%x, scsi status = 0x%x\n",
               (unsigned)(uintptr_t)native, status->ScsiStatus);
    return status->CmdStatus == TORV_CMD_COMPLETED;
}

int MpapHphsxLunPathReport(TorvDev* native, MpTestResult* result) {
    result->reportSkipped = 0;
    std::memset(result->inquiry, 0, sizeof result->inquiry);
    if (UlkInquiry(native, result->inquiry, &result->status) != 0) return 1;
    if (MpapHphsxReadVpd(native, result->inquiry, &result->status) != 0) return 1;
    MpapHphsxFill(result->inquiry, &result->lunPathReport);
    result->volIdValid = 1;
    result->ready = 1;
    result->notReady = 0;
    return 0;
}

int MpapHphsxAssign(TorvDev* native, int* result) {
    // The caller reads the result whatever the return: it starts as "try again".
    *result = MPAP_ASSIGN_TRY_AGAIN;
    auto* report = static_cast<MpTestResult*>(TorvPlatformMalloc(sizeof(MpTestResult), TORV_MEM_CLASS_ZERO, kMemTag));
    if (report == nullptr) return 1;
    const u8 cdb[6] = {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00};
    TorvSCSIRequest request = Request(cdb, sizeof cdb, nullptr, 0, 0);
    TorvSCSIStatus status;
    int moved = Services.send(native, &request, kStartRetries, &status);
    int read = TestReads(native, kFirstTestReads);
    if (moved && !read) TestReads(native, kFirstTestReads);
    if (moved || read)
        *result = PollOwnership(native, report);
    else
        *result = NeedsIntervention(status) ? MPAP_ASSIGN_CANNOT : MPAP_ASSIGN_TRY_AGAIN;
    TorvPlatformFree(report);
    return 0;
}

}  // namespace MP_NS
