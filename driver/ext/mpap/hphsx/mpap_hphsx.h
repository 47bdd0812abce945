// The hphsx array module: the dual-controller arrays whose INQUIRY data carry the vendor id
// "DEC     ", "COMPAQ  ", "HP      " or "HPQ     " and a product id beginning "HSG80   ",
// "HSV100" or "HSV110". Every operation takes the path's native device or INQUIRY data and a
// caller's buffer and keeps no state.
#pragma once

#include "mpap_lam.h"

namespace MP_NS {

#define MPAP_HPHSX_NAME "hphsx"
// The claim loop wants more additional length (INQUIRY byte 4) than this from hphsx devices.
#define MPAP_HPHSX_MIN_ADDITIONAL_LENGTH 140u

// INQUIRY bytes the module reads and the merge writes.
enum : u32 {
    MPAP_INQ_THIS_CTLR_ID = 36,   // 10 characters
    MPAP_INQ_OTHER_CTLR_ID = 46,  // 10 characters
    MPAP_INQ_OWNERSHIP = 96,      // bit 0 owned by the other controller, bit 6 default owner here
    MPAP_INQ_ARRAY_SERIAL = 130,  // 8 bytes
    MPAP_INQ_CTLR_PORT = 145,
    MPAP_INQ_UNIT_SERIAL = 150,   // merged: page 0x80 bytes 4-13
    MPAP_INQ_LUN = 168,           // merged: the LUN number, big-endian 16 bits
    MPAP_INQ_VOLUME_ID = 180,     // merged: page 0x83 bytes 8-23
};
#define MPAP_CTLR_ID_LENGTH 10u
#define MPAP_UNIT_SERIAL_LENGTH 10u
#define MPAP_VOLUME_ID_LENGTH 16u

// Array models.
enum : int {
    MPAP_MODEL_HSG80 = 0,
    MPAP_MODEL_HSV100 = 1,
    MPAP_MODEL_HSV110 = 2,
    MPAP_MODEL_OTHER = 3,
};

// What the module takes from the extension it is built into.
struct MpapHphsxServices {
    // The extension's command send: re-sent while BUSY or TASK SET FULL, repeated up to retries
    // times on UNIT ATTENTION; nonzero on success, the status of the last send in status.
    int (*send)(TorvDev* native, const TorvSCSIRequest* request, u32 retries, TorvSCSIStatus* status);
    // The test I/O (READ(6) of block 0) through the path: nonzero on success.
    int (*testRead)(TorvDev* native);
    void (*delay)(u32 seconds);
    // A trace line at level under the log bits; NULL traces nothing.
    void (*trace)(u32 level, u32 bits, const char* format, ...);
};
// Binds the services before any operation runs.
void MpapHphsxBind(const MpapHphsxServices* services);

// ---- Reading INQUIRY data (no I/O) ------------------------------------------------------------
// Bytes 0 and 1 zero, the vendor and the product one of the module's.
int MpapHphsxMatches(const u8* inquiry);
int MpapGetVolIdFromInq(const u8* inquiry, MpLamVolId* out);
int MpapHphsxControllerPort(const u8* inquiry, u8* ctlr, u8* port);
int MpapHphsxFill(const u8* inquiry, MpLunPathReport* report);
int MpapHphsxModel(const u8* inquiry);
// Merges the two pages into the INQUIRY data: 0, or 1 (nothing changed) for a page 0x83 that
// carries no usable volume identifier.
int MpapHphsxMerge(u8* inquiry, const u8* unitSerialPage, const u8* identificationPage, u64 lun);

// ---- Operations that send commands --------------------------------------------------------------
int MpapHphsxClaim(TorvDev* native, u8 inquiry[MPAP_INQUIRY_SIZE], u32 checkOnly);
// Pages 0x80 and 0x83 read and merged: 0, or 1 with the INQUIRY data unchanged.
int MpapHphsxReadVpd(TorvDev* native, u8* inquiry, TorvSCSIStatus* status);
int MpapZeroLengthWrite(TorvDev* native, TorvSCSIStatus* status);
int MpapHphsxLunPathReport(TorvDev* native, MpTestResult* result);
int MpapHphsxAssign(TorvDev* native, int* result);

// The module's values and slots into a descriptor.
void MpapHphsxFillDescriptor(MpLamDescriptor* module);

}  // namespace MP_NS
