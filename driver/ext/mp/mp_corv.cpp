// The high-end array family as the Mp fork sees it: the claim of its paths, the array-port id
// of its INQUIRY data, the texts of its volumes and ports, and the path test.
#include "mp_corv.h"

#include <cstdio>
#include <cstring>

#include "nt/nt_scsi.h"

namespace MP_NS {

#define MP_TAG_BLOCK_ZERO MP_PROFILE_MEM_TAG('B', 'z')

// INQUIRY data of the family.
#define MP_CORV_MIN_ADDITIONAL_LENGTH 0x7B  // up to the port fields (byte 127)
#define MP_CORV_READY_BYTE 109
#define MP_CORV_NOT_READY_BIT 0x20          // the array holds the volume not ready

static const char MpCorvVendor[] = "QEL     ";
static const char MpCorvProduct[] = "CORVANITE";

static int MpHexDigit(u8 c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

int MpGetArrayPortId(const u8* inquiry, u64* id) {
    if (inquiry[4] < MP_CORV_MIN_ADDITIONAL_LENGTH || inquiry[0] != 0 ||
        std::memcmp(inquiry + 8, MpCorvVendor, 8) != 0 || std::memcmp(inquiry + 16, MpCorvProduct, 9) != 0) {
        return 1;
    }
    // Most significant first: the array (bytes 76, 124-127 and the two digits at 36-37), the
    // director (byte 122), then the port on the director (byte 123) in the low four bits.
    u64 value = inquiry[76];
    for (u32 at = 124; at <= 127; at++) {
        value = value << 8 | inquiry[at];
    }
    value = value << 4 | static_cast<u64>(MpHexDigit(inquiry[36]));
    value = value << 4 | static_cast<u64>(MpHexDigit(inquiry[37]));
    value = value << 8 | inquiry[122];
    value = (value << 4) + inquiry[123];
    *id = value;
    return 0;
}

int MpCorvClaimPath(TorvDev* native, u8* inquiry, MpVolKey* key) {
    if (UlkInquiry(native, inquiry, nullptr) != 0 || VyreGetCorvVolId(inquiry, key) != 0) {
        return 1;
    }
    // The configuration-database LUN carries the array's own configuration, not host data.
    return UlkIsVcmDbDevice(inquiry) ? 1 : 0;
}

void MpCorvVolText(const MpVol* vol, char out[MP_VOL_TEXT_SIZE]) {
    u64 id = vol->volId;
    std::snprintf(out, MP_VOL_TEXT_SIZE, "Corv %07x%05x vol %01x%03x", static_cast<unsigned>((id >> 32) & 0xFFFFFFF),
                  static_cast<unsigned>((id >> 12) & 0xFFFFF), static_cast<unsigned>(id >> 60),
                  static_cast<unsigned>(id & 0xFFF));
}

int MpCorvBusPortText(const MpBus* bus, char array[MP_BUS_TEXT_SIZE], char port[MP_BUS_TEXT_SIZE]) {
    u64 id = bus->arrayPortId;
    std::snprintf(array, MP_BUS_TEXT_SIZE, "Corv %04lx%08lx", static_cast<unsigned long>(id >> 44),
                  static_cast<unsigned long>((id >> 12) & 0xFFFFFFFF));
    std::snprintf(port, MP_BUS_TEXT_SIZE, "%d%c%c", static_cast<int>((id >> 4) & 0xF) + 1,
                  static_cast<char>('a' + ((id >> 8) & 0xF)), static_cast<char>('A' + (id & 0xF)));
    return 0;
}

// ---- The path test ---------------------------------------------------------------------------
// A read through the path, as a disk driver above would make; only the INQUIRY and the
// registration decide the test.
static void MpReadBlockZero(TorvDev* native) {
    void* buffer = TorvPlatformMalloc(512, TORV_MEM_CLASS_2, MP_TAG_BLOCK_ZERO);
    if (buffer == nullptr) {
        return;
    }
    if (Tirp* read = TorvCreateRwTirp(native, 0, buffer, 512, 1, 1, 1)) {
        TorvDispatch(native, read);
        TorvDestroyRwTirp(read);
    }
    TorvPlatformFree(buffer);
}

int MpPlatformTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag) {
    std::memset(result->inquiry, 0, MP_PROFILE_IDENTITY_SIZE);
    TorvSCSIStatus status;
    UlkInquiry(path->native, result->inquiry, &status);
    if (status.CmdStatus != TORV_CMD_NOT_SENT && TorvGetCorvVolId(result->inquiry, nullptr)) {
        MpReadBlockZero(path->native);
    }
    return MpDefaultTestPath(path, vol, result, flag);
}

// The registration met a power-on or reset unit attention (06/29): the array forgot the key.
static int MpRegistrationReset(const TorvSCSIStatus* status) {
    return status->ScsiStatus == SCSISTAT_CHECK_CONDITION && status->SenseLength >= 18 &&
           MpSenseKey(status) == SCSI_SENSE_UNIT_ATTENTION && status->Sense[12] == 0x29;
}

int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag) {
    TorvSCSIStatus status;
    int failed = UlkInquiry(path->native, result->inquiry, &status);
    if (failed && status.CmdStatus != TORV_CMD_NOT_SENT) {
        failed = UlkInquiry(path->native, result->inquiry, &status);
    }
    if (failed) {
        if ((MpLogMask & MP_LOG_TEST_DIAG) != 0) {
            VyreLogEvent(VYRE_LOG_WARNING, MP_TAG, MP_EVT_TRACE, nullptr,
                         MP_NAME("DefaultTestPath cmdStatus 0x%02x scsiStatus 0x%02x nBytesXfered %d."),
                         status.CmdStatus, status.ScsiStatus, static_cast<int>(status.BytesTransferred));
            TorvLogDump(VYRE_LOG_INFO, "inq", result->inquiry, MP_PROFILE_IDENTITY_SIZE);
        }
        return 0;
    }
    u64 volId;
    if (VyreGetCorvVolId(result->inquiry, &volId) != 0) {
        return 1;
    }
    // The volume first: a path remapped to another LUN must not report that LUN's readiness
    // for this volume.
    if (volId != vol->volId) {
        return 1;
    }
    if ((result->inquiry[MP_CORV_READY_BYTE] & MP_CORV_NOT_READY_BIT) != 0) {
        result->notReady = 1;
        return 1;
    }
    TorvGetLock(&vol->MpVolLock);
    u32 notReady = vol->notReady;
    TorvPutLock(&vol->MpVolLock);
    if (notReady != 0 && flag == 0) {
        return 1;
    }
    MpPlatformHooks.pMpPlatformRegister(path, vol, &status);
    if (status.CmdStatus != TORV_CMD_COMPLETED || MpRegistrationReset(&status)) {
        MpPlatformHooks.pMpPlatformRegister(path, vol, &status);
    }
    if (status.CmdStatus != TORV_CMD_COMPLETED) {
        return 1;
    }
    if (status.ScsiStatus == SCSISTAT_GOOD) {
        result->ready = 1;
    } else if (status.ScsiStatus == SCSISTAT_CHECK_CONDITION && status.SenseLength >= 18 &&
               MpSenseKey(&status) == SCSI_SENSE_NOT_READY) {
        // 02/xx: the array holds the volume not ready.
        result->notReady = 1;
    }
    return 1;
}

}  // namespace MP_NS
