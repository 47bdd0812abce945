/*
 * Decides whether a device is a LUN of a supported array and, if so, gathers its identity.
 * MpClaimDevice first checks the INQUIRY data, then reads vendor pages one after another through
 * the caller's reader into a single shared buffer. What it learns goes into the caller's inquiry
 * bytes and volId, so whatever is needed from a page must be copied before the next read. Zero
 * means claimed and 1 not claimed, and the inquiry bytes may have been changed in either case.
 */
#include "mpm_claim.h"

#include <cstring>

namespace MP_NS {

#define MP_TAG_VPD MP_PROFILE_MEM_TAG('V', 'p')
#define MP_OWNER_PAGE 0xC0
#define MP_OWNER_PAGE_SERIAL_LENGTH 46  // an owner page this long carries the array serial
#define MP_MODEL_OFFSET_LIMIT 77

static const u8 kVendorIds[][8] = {{'N', 'Y', 'X', ' ', ' ', ' ', ' ', ' '}, {'R', 'Q', 'T', ' ', 'T', 'M', '8', '3'}};
static const u8 kAccessLun[8] = {'V', 'O', 'K', 'A', ' ', ' ', ' ', ' '};

static int MpIsOwnVendor(const u8* inquiry) {
    for (const u8* vendor : kVendorIds) {
        if (std::memcmp(inquiry + 8, vendor, 8) == 0) {
            return 1;
        }
    }
    return 0;
}

// The array's model name (length at byte 99, text at 160 plus the offset at byte 159) into the
// claim's own bytes, or those bytes cleared when the array names no model.
static void MpTakeModelName(u8* inquiry) {
    u32 length = inquiry[99];
    if (length == 0) {
        std::memset(inquiry + MP_COPY_VALID, 0, MP_COPY_END - MP_COPY_VALID);
        return;
    }
    // Both length and offset come from the device, so they are bounded before use. At the limits,
    // offset 77 and length 16, the last byte read is 160 + 77 + 15 = 252; a larger offset is taken
    // as 0.
    length = ULK_MIN(length, 16u);
    u32 offset = inquiry[159] > MP_MODEL_OFFSET_LIMIT ? 0 : inquiry[159];
    // The text passes through a local copy because source and target lie in the same buffer.
    u8 model[16];
    std::memcpy(model, inquiry + 160 + offset, length);
    inquiry[MP_COPY_MODEL_LENGTH] = static_cast<u8>(length);
    std::memcpy(inquiry + MP_COPY_MODEL, model, length);
}

// Page 0x00 lists the owner page; the list is read only inside the buffer.
static int MpListsOwnerPage(const u8* page) {
    u32 count = ULK_MIN(static_cast<u32>(page[3]), MP_VPD_SIZE - 4u);
    for (u32 i = 0; i < count; i++) {
        if (page[4 + i] == MP_OWNER_PAGE) {
            return 1;
        }
    }
    return 0;
}

static u32 MpLunDigit(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

static int MpReadPage(MpVpdReader readVpd, void* context, u8 code, u8* page) {
    // The buffer still holds the previous page; clearing it keeps a short answer from being read
    // together with old bytes.
    std::memset(page, 0, MP_VPD_SIZE);
    return readVpd(context, code, page);
}

static int MpClaimPages(u8* inquiry, MpVpdReader readVpd, void* context, u8* page, u8 volId[MP_VOL_ID_SIZE]) {
    if (!MpReadPage(readVpd, context, 0x00, page) || !MpListsOwnerPage(page)) {
        return 1;
    }
    if (!MpReadPage(readVpd, context, MP_OWNER_PAGE, page)) {
        return 1;
    }
    std::memcpy(inquiry + MP_COPY_OWNER_PAGE, page, 48);
    inquiry[MP_COPY_OWNER_PAGE_48] = page[48];
    if (page[1] != MP_OWNER_PAGE || (page[28] & 0x0F) != 4) {
        return 1;
    }
    u8 serial[MP_SERIAL_SIZE] = {};
    // A long enough owner page carries the serial at byte 50 with its length at 49; otherwise page
    // 0x80 supplies it. Either way at most 16 bytes are taken and the rest stays zero.
    if (page[3] >= MP_OWNER_PAGE_SERIAL_LENGTH) {
        std::memcpy(serial, page + 50, ULK_MIN(static_cast<u32>(page[49]), 16u));
    } else {
        if (!MpReadPage(readVpd, context, 0x80, page)) {
            return 1;
        }
        std::memcpy(serial, page + 4, ULK_MIN(static_cast<u32>(page[3]), 16u));
    }
    std::memcpy(inquiry + MP_COPY_SERIAL, serial, MP_SERIAL_SIZE);
    // The offsets below assume a first identifier of 16 bytes, at 8 to 23, which puts the second
    // descriptor at 24 and its data at 28. The length check at byte 27 rejects a page where the
    // second one is not 16 bytes long.
    if (!MpReadPage(readVpd, context, 0x83, page) || page[27] != 16) {
        return 1;
    }
    // A set low bit at byte 24 means a binary number: bytes 1 and 2 give 258. Otherwise the bytes
    // are two characters, and "17" gives 17.
    u32 lun = (page[24] & 1) ? page[28] * 256u + page[29] : MpLunDigit(page[28]) * 10 + MpLunDigit(page[29]);
    inquiry[MP_COPY_LUN_LOW] = static_cast<u8>(lun);
    inquiry[MP_COPY_LUN_HIGH] = static_cast<u8>(lun >> 8);
    std::memset(volId, 0, MP_VOL_ID_SIZE);
    std::memcpy(volId, page + 8, ULK_MIN(static_cast<u32>(page[7]), 16u));
    // Written last, with its terminating zero, so the mark is set after serial, LUN and volume id
    // are all in place.
    std::memcpy(inquiry + MP_COPY_VALID, "VALID", 6);
    return 0;
}

int MpIsArrayLunInquiry(const u8 inquiry[MP_INQUIRY_SIZE]) {
    // Byte 4 counts the bytes that follow it, so the total is that plus 5: 91 just reaches the
    // required 96. Byte 0 must be zero, and a matching vendor is still turned away when the
    // product field equals kAccessLun.
    return inquiry[4] + 5 >= 96 && inquiry[0] == 0 && MpIsOwnVendor(inquiry) &&
           std::memcmp(inquiry + 16, kAccessLun, 8) != 0;
}

int MpClaimDevice(u8 inquiry[MP_INQUIRY_SIZE], MpVpdReader readVpd, void* context, u8 volId[MP_VOL_ID_SIZE]) {
    if (!MpIsArrayLunInquiry(inquiry)) {
        return 1;
    }
    MpTakeModelName(inquiry);
    u8* page = static_cast<u8*>(TorvPlatformMalloc(MP_VPD_SIZE, TORV_MEM_CLASS_ZERO, MP_TAG_VPD));
    if (page == nullptr) {
        return 1;
    }
    // MpClaimPages has many early returns, so the page buffer is owned and freed here, whatever
    // the outcome.
    int result = MpClaimPages(inquiry, readVpd, context, page, volId);
    TorvPlatformFree(page);
    return result;
}

}  // namespace MP_NS
