// The claim test of the active-passive core: whether a path's INQUIRY data and vital product
// data pages are those of a midrange array LUN, and the identity the path keeps in its copy of
// the INQUIRY data.
#pragma once

#include "mpm_records.h"

namespace MP_NS {

// Offsets of the fields the claim writes into the 255-byte INQUIRY copy.
enum : u32 {
    MP_COPY_VALID = 96,          // "VALID" and a zero byte
    MP_COPY_SERIAL = 104,        // 16 bytes, zero-padded
    MP_COPY_LUN_LOW = 120,
    MP_COPY_LUN_HIGH = 121,
    MP_COPY_OWNER_PAGE = 122,    // bytes 0..47 of the owner page
    MP_COPY_OWNER_PAGE_48 = 170, // its byte 48
    MP_COPY_MODEL_LENGTH = 174,
    MP_COPY_MODEL = 175,         // up to 16 characters
    MP_COPY_END = 191,
};
// Fields of the owner page (VPD 0xC0) as offsets into the copy.
#define MP_COPY_LUN_STATE (MP_COPY_OWNER_PAGE + 4)
#define MP_COPY_DEFAULT_OWNER (MP_COPY_OWNER_PAGE + 5)
#define MP_COPY_PORT (MP_COPY_OWNER_PAGE + 7)
#define MP_COPY_SP (MP_COPY_OWNER_PAGE + 8)

#define MP_VPD_SIZE 255
// Reads one VPD page (255 bytes asked) into the zero-filled buffer; nonzero on success.
typedef int (*MpVpdReader)(void* context, u8 page, u8 buffer[MP_VPD_SIZE]);

// Whether the standard INQUIRY data are those of a LUN of the array (a disk, the vendor's, not
// the access LUN): the first step of the claim.
int MpIsArrayLunInquiry(const u8 inquiry[MP_INQUIRY_SIZE]);
// 0 claimed: the copy is completed and volId filled; 1 not this extension's.
int MpClaimDevice(u8 inquiry[MP_INQUIRY_SIZE], MpVpdReader readVpd, void* context, u8 volId[MP_VOL_ID_SIZE]);

}  // namespace MP_NS
