// What the array modules share: their one-word state, the info record, the vendor:product
// description, designator headers and the page reads into the inquiry record.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpaa_lam.h"

// The state is one heap word that the caller holds and must give back to LamModuleTerm. *state is
// written only on success, so after a failure it still has its former value.
int LamModuleInit(void** state, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (state == nullptr)
        return LamBadArgument(status);
    auto* word = static_cast<u32*>(std::malloc(sizeof(u32)));
    if (word == nullptr) {
        *status = LAM_ERR_NO_MEMORY;
        return -1;
    }
    *word = 1;
    *state = word;
    return 0;
}

// Clearing the pointer after the free makes a second call harmless, since free accepts null.
int LamModuleTerm(void** state, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (state == nullptr)
        return LamBadArgument(status);
    std::free(*state);
    *state = nullptr;
    return 0;
}

int LamModuleReserved(void*, u32* out, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (out == nullptr)
        return LamBadArgument(status);
    *out = 0;
    return 0;
}

// Vendor and product are padded with blanks to 8 and 16 columns, the widths of the INQUIRY fields:
// "HP" and "OPEN-*" give 24 characters with the product at column 8. The widths are minimums, so a
// longer vendor would push the product along. With a null vendor VendorProduct is left untouched;
// product and className must not be null.
int LamModuleFillInfo(LamModuleInfo* info, const char* vendor, const char* product, const char* className,
                      u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (info == nullptr)
        return LamBadArgument(status);
    info->Version = 1;
    if (vendor != nullptr)
        std::snprintf(info->VendorProduct, sizeof info->VendorProduct, "%-*s%-*s", 8, vendor, 16, product);
    std::snprintf(info->ClassName, sizeof info->ClassName, "%s", className);
    return 0;
}

// Writes through status without testing it, so callers pass the pointer that LamStatusOf gave
// them. The fixed -2 lets them return this call directly.
int LamBadArgument(u32* status) {
    *status = LAM_ERR_BAD_ARGUMENT;
    return -2;
}

// Success without touching the record: a module with nothing to gather must not look like one
// whose page read failed.
int LamNoPages(void*, const char*, u8*, u32* status) {
    u32 local;
    LamStatusOf(status, &local);
    return 0;
}

// The result 1 sets "this module has no id" apart from 0 for success and -2 for a bad call. The id
// is not written.
int LamNoExtId(void*, const u8*, UlkDeviceId*, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    *status = LAM_ERR_NOT_APPLICABLE;
    return 1;
}

// The text is emptied before the refusal, so a caller that prints it anyway gets an empty string.
int LamNoDescription(void*, const u8*, u32, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (text != nullptr)
        text[0] = 0;
    *status = LAM_ERR_NO_OWNER;
    return 1;
}

int LamDescribeVendorProduct(void*, const u8* inquiry, u32 mode, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (inquiry == nullptr || text == nullptr)
        return LamBadArgument(status);
    text[0] = 0;
    // Only mode 0 has a description here. Other modes return 1 with the text already emptied.
    if (mode != 0) {
        *status = LAM_ERR_NO_OWNER;
        return 1;
    }
    // INQUIRY fields have no terminator, so the precisions stop the reads after 8 and 16 bytes.
    // Padding blanks inside the fields stay in the text.
    std::snprintf(text, LAM_DESCRIBE_TEXT_SIZE, "%.8s:%.16s", reinterpret_cast<const char*>(inquiry + 8),
                  reinterpret_cast<const char*>(inquiry + 16));
    return 0;
}

int LamNoArrayText(void*, const u8*, char*, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    *status = LAM_ERR_NOT_SUPPORTED;
    return -2;
}

// The literal's terminator is not compared, so this is a prefix test: "HSV110" also matches a
// longer product, while blanks written in a literal must be present in the record.
int LamAt(const u8* record, u32 offset, const char* literal) {
    return std::memcmp(record + offset, literal, std::strlen(literal)) == 0;
}

// The masks drop the protocol nibble of the first byte and the association bits of the second.
// Bytes 02 01 00 14 (hex) match code set 2, type 1 and length 20. The identifier itself starts at
// offset + 4.
int LamDesignatorIs(const u8* record, u32 offset, u8 codeSet, u8 type, u8 length) {
    return (record[offset] & 0x0F) == codeSet && (record[offset + 1] & 0x0F) == type && record[offset + 3] == length;
}

// A page is read from its start, so first + count bytes are asked for and the leading ones
// dropped: first 8 and count 16 read 24 bytes and copy bytes 8-23. The sum must not exceed
// LAM_STANDARD_INQUIRY_LENGTH, the size of data. On failure the record is unchanged.
int LamCopyPage(const char* device, u8 page, u32 first, u32 count, u8* record, u32 offset, u32* status) {
    u8 data[LAM_STANDARD_INQUIRY_LENGTH] = {};
    int result = LamGetPage(device, page, 1, data, first + count, status);
    if (result == 0)
        std::memcpy(record + offset, data + first, count);
    return result;
}

// Zeroing the whole id first keeps the unused tail equal in ids made from the same bytes, and ends
// Owner, of which strncpy fills at most all but the last byte. Bytes beyond the size of Id are
// dropped without notice.
void LamMakeExtId(const char* owner, u32 kind, const u8* bytes, u32 length, UlkDeviceId* id) {
    std::memset(id, 0, sizeof *id);
    std::strncpy(id->Owner, owner, sizeof id->Owner - 1);
    id->Format = 1;
    id->Kind = kind;
    std::memcpy(id->Id, bytes, length < sizeof id->Id ? length : sizeof id->Id);
}

int LamRereadInquiry(const char* device, u8* inquiry, u32* status) {
    u8 data[LAM_STANDARD_INQUIRY_LENGTH] = {};
    int result = LamGetPage(device, 0, 0, data, LAM_STANDARD_INQUIRY_LENGTH, status);
    // Only the bytes before LAM_PAGES_AT are replaced, so pages already gathered behind them
    // survive.
    if (result == 0)
        std::memcpy(inquiry, data, LAM_PAGES_AT);
    return result;
}

// The record is wiped first, so nothing of an earlier device remains. The three reads stop at the
// first failure, which leaves the record partly filled. The caller must place serialAt behind the
// id page: with 34 id bytes at 128 the serial can start at 162.
int LamGatherIdAndSerial(const char* device, u8* inquiry, u32 idLength, u32 serialAt, u32 serialLength, u32* status) {
    std::memset(inquiry, 0, LAM_INQUIRY_SIZE);
    int result = LamRereadInquiry(device, inquiry, status);
    if (result == 0)
        result = LamCopyPage(device, 0x83, 0, idLength, inquiry, LAM_PAGES_AT, status);
    if (result == 0)
        result = LamCopyPage(device, 0x80, 0, serialLength, inquiry, serialAt, status);
    return result;
}

namespace {

// A command device's product ends in "-CM" once its trailing blanks are gone.
int IsCommandDevice(const u8* inquiry) {
    // The product field is bytes 16-31. Stopping at 21 keeps the three compared bytes inside it
    // even when it is blank. For "OPEN-3-CM" the scan stops at 24, and bytes 22-24 are "-CM".
    u32 end = 31;
    while (end > 21 && inquiry[end] == ' ')
        --end;
    return inquiry[end - 2] == '-' && inquiry[end - 1] == 'C' && inquiry[end] == 'M';
}

}  // namespace

// The model is matched at byte 37 for the three-digit numbers and at byte 36 for "50 " and "51 ".
// Model 51 counts only when the caller asks for it.
int LamOpenLunClaims(const u8* q, const char* vendor, int acceptsModel51) {
    if (q[0] != 0 || q[1] != 0 || !LamAt(q, 8, vendor) || !LamAt(q, 16, "OPEN-"))
        return 0;
    int model = LamAt(q, 37, "400") || LamAt(q, 37, "401") || LamAt(q, 37, "450") || LamAt(q, 37, "451") ||
                LamAt(q, 36, "50 ") || (acceptsModel51 && LamAt(q, 36, "51 "));
    return model && !IsCommandDevice(q);
}

// *port points into q and is valid only as long as q is. A port length above 4 is reported as 0,
// so callers copy nothing.
int LamDecodeOpenLun(const u8* q, u8* id, char* text, const u8** port, u32* portLength, u32* status) {
    enum : u32 { LUN_AT = 132, PORT_AT = 156, ID_MAX = 32, PORT_MAX = 4 };
    std::memset(id, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    u32 lun = q[LUN_AT + 3];
    // The LUN text's length comes from the device, so it is checked before the copies. A refusal
    // leaves id and text zeroed and the port outputs unset.
    if (lun > ID_MAX) {
        *status = LAM_ERR_ID_TOO_LONG;
        return -2;
    }
    std::memcpy(id + LAM_ID_SERIAL_AT, q + 40, 4);
    std::memcpy(text + LAM_TEXT_SERIAL_AT, q + 40, 4);
    std::memcpy(id + LAM_ID_VOLUME_AT, q + LUN_AT + 4, lun);
    std::memcpy(text + LAM_TEXT_VOLUME_AT, q + LUN_AT + 4, lun);
    std::memcpy(text + LAM_TEXT_LONG_AT, q + LUN_AT + 4, lun);
    *port = q + PORT_AT + 4;
    *portLength = q[PORT_AT + 3] <= PORT_MAX ? q[PORT_AT + 3] : 0;
    return 0;
}
