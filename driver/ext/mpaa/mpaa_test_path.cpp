// The path test of Mpaa: the volume's module pre-tests the path, then the default test reads
// the identity through the path again, compares the volume key and probes the path.
#include <cstring>

#include "mpaa_fork.h"
#include "nt/nt_scsi.h"

namespace MP_NS {

int MpPlatformTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag) {
    MpLamDescriptor* module = vol->fork.module;
    if (module != nullptr && module->ops.PreTest != nullptr) {
        u32 notReady = 0;
        int passed = module->ops.PreTest(path->native, &notReady);
        if (notReady != 0) {
            TorvGetLock(&vol->MpVolLock);
            MpSetVolReady(vol, 1);
            TorvPutLock(&vol->MpVolLock);
        }
        if (!passed) {
            return 0;
        }
        int answered = MpDefaultTestPath(path, vol, result, flag);
        result->ready = notReady == 0 ? 1 : 0;
        return answered;
    }
    return MpDefaultTestPath(path, vol, result, flag);
}

// The claiming module reads its test pages into the identity buffer: 0 with the module.
static int MpLamReadTestPages(TorvDev* native, u8* identity, MpLamDescriptor** claiming) {
    TorvGetSema(&MpLams.sema);
    MpLamDescriptor* module = MpLamClaiming(identity);
    int failed = 1;
    if (module != nullptr) {
        TorvGetSema(&module->sema);
        std::memset(identity + MP_LAM_INQUIRY_SIZE, 0, MP_LAM_IDENTITY_SIZE - MP_LAM_INQUIRY_SIZE);
        failed = module->ops.ReadIdPages != nullptr ? module->ops.ReadIdPages(native, 1, identity) : 1;
        TorvPutSema(&module->sema);
    }
    TorvPutSema(&MpLams.sema);
    *claiming = module;
    return failed;
}

// A probe worth sending again: it never completed, or the path had a unit attention to report.
static int MpProbeAgain(const TorvSCSIStatus* status) {
    return status->CmdStatus != TORV_CMD_COMPLETED ||
           (status->ScsiStatus == SCSISTAT_CHECK_CONDITION && MpSenseKey(status) == SCSI_SENSE_UNIT_ATTENTION);
}

static void MpLamProbe(MpDevice* path, MpVol* vol, const MpLamDescriptor* module) {
    if (module->ops.Probe == nullptr) {
        return;
    }
    TorvSCSIStatus status;
    module->ops.Probe(path->native, &status);
    if (MpProbeAgain(&status)) {
        module->ops.Probe(path->native, &status);
    }
    TorvGetLock(&vol->MpVolLock);
    path->fork.reservationConflict = status.ScsiStatus == SCSISTAT_RESERVATION_CONFLICT ? 1 : 0;
    TorvPutLock(&vol->MpVolLock);
}

// A replay worth running again: it never completed, or the path reported a reset first (unit
// attention, ASC 0x29: power on, reset or bus device reset).
#define MP_ASC_RESET_OCCURRED 0x29
static int MpReplayAgain(const TorvSCSIStatus* status) {
    return status->CmdStatus != TORV_CMD_COMPLETED ||
           (status->ScsiStatus == SCSISTAT_CHECK_CONDITION && MpSenseKey(status) == SCSI_SENSE_UNIT_ATTENTION &&
            status->SenseLength > 12 && status->Sense[12] == MP_ASC_RESET_OCCURRED);
}

// A module made usable only by command 60 has no probe after a good test: the path gets the
// volume's saved host registration instead.
static void MpLamReplayRegistration(MpDevice* path, MpVol* vol) {
    TorvSCSIStatus status;
    MpRegister(path, vol, &status);
    if (MpReplayAgain(&status)) {
        MpRegister(path, vol, &status);
    }
}

static int MpDefaultTestFailed(MpDevice* path, MpVol* vol, const TorvSCSIStatus* status, const u8* identity) {
    if ((MpLogMask & MP_LOG_TEST_DIAG) != 0) {
        VyreLogEvent(VYRE_LOG_WARNING, MP_TAG, MP_EVT_TRACE, nullptr,
                     MP_NAME("DefaultTestPath cmdStatus 0x%02x scsiStatus 0x%02x nBytesXfered %d."), status->CmdStatus,
                     status->ScsiStatus, static_cast<int>(status->BytesTransferred));
        TorvLogDump(VYRE_LOG_INFO, "inq", identity, MP_PROFILE_IDENTITY_SIZE);
    }
    TorvGetLock(&vol->MpVolLock);
    path->fork.reservationConflict = 0;
    TorvPutLock(&vol->MpVolLock);
    return 0;
}

int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag) {
    u8* identity = result->inquiry;
    std::memset(identity, 0, MP_PROFILE_IDENTITY_SIZE);
    TorvSCSIStatus status;
    if (UlkInquiry(path->native, identity, &status) != 0) {
        return MpDefaultTestFailed(path, vol, &status, identity);
    }
    MpLamDescriptor* module = nullptr;
    int failed = MpLamReadTestPages(path->native, identity, &module);
    if (failed && status.CmdStatus != TORV_CMD_NOT_SENT) {
        TorvGetSema(&MpLams.sema);
        failed = MpClaimDevice(path->native, 1, identity, &module, &status);
        TorvPutSema(&MpLams.sema);
    }
    MpLamVolId key;
    if (failed || module->ops.GetVolId(identity, &key) != 0) {
        return MpDefaultTestFailed(path, vol, &status, identity);
    }
    if (std::memcmp(&key, &vol->volId, sizeof key) != 0) {
        return 1;
    }
    TorvGetLock(&vol->MpVolLock);
    u32 notReady = vol->notReady;
    TorvPutLock(&vol->MpVolLock);
    if (notReady != 0 && flag == 0) {
        return 1;
    }
    if (module->enabledAtStart != 0) {
        MpLamProbe(path, vol, module);
    } else {
        MpLamReplayRegistration(path, vol);
    }
    return 1;
}

}  // namespace MP_NS
