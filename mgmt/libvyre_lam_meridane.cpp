// The midrange family's module. Mpm names its LUNs itself, so no extension id is built here; the
// identity is decoded from the cache of the vendor page 0xC0 that the record carries (filled by the
// midrange extension and kept in the saved configuration).
#include <cstdio>
#include <cstring>

#include "bin_encode.h"
#include "mpaa_lam.h"

namespace {

// The offsets count from the start of the INQUIRY record, not from the start of a page, so they
// can index q directly.
enum : u32 {
    MERIDANE_SERIAL_AT = 104,     // 16 bytes
    MERIDANE_LUN_LOW_AT = 120,
    MERIDANE_LUN_HIGH_AT = 121,
    MERIDANE_SP_PORT_AT = 129,
    MERIDANE_SP_AT = 130,         // 0 for SP A
    MERIDANE_WWN_AT = 132,        // 16 bytes
    MERIDANE_NAME_LENGTH_AT = 174,
    MERIDANE_NAME_AT = 175,
    MERIDANE_NAME_MAX = 16,
};

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    // Byte 4 counts the bytes after byte 4, so a value above 90 means an answer of at least 91 + 5
    // = 96 bytes. Byte 0 must be 0, a connected disk. The VOKA product is turned away even when
    // the vendor matches.
    return q[4] > 90 && q[0] == 0 && (LamAt(q, 8, "NYX     ") || LamAt(q, 8, "RQT TM83")) && !LamAt(q, 16, "VOKA    ");
}

int GetInfo(void*, LamModuleInfo* info, u32* status) {
    return LamModuleFillInfo(info, "QEL", "MERIDANE", "Meridane", status);
}

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr || text == nullptr)
        return LamBadArgument(status);
    std::memset(id, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    std::memcpy(id + LAM_ID_SERIAL_AT, q + MERIDANE_SERIAL_AT, 16);
    // A high byte of 0 is left out of the digits: high 0x01 and low 0x2A give "012A", high 0 gives
    // "2A". Four digits and the terminator fill lun exactly.
    u8 high = q[MERIDANE_LUN_HIGH_AT], low = q[MERIDANE_LUN_LOW_AT];
    char lun[5];
    if (high != 0)
        std::snprintf(lun, sizeof lun, "%02X%02X", high, low);
    else
        std::snprintf(lun, sizeof lun, "%02X", low);
    // The terminator is not copied; the memset above already put zeros behind the digits.
    std::memcpy(id + LAM_ID_DEVICE_AT, lun, std::strlen(lun));
    id[LAM_ID_PORT_AT] = q[MERIDANE_SP_PORT_AT];
    id[LAM_ID_PORT_AT + 1] = q[MERIDANE_SP_AT];
    std::memcpy(id + LAM_ID_VOLUME_AT, q + MERIDANE_WWN_AT, 16);
    std::memcpy(text + LAM_TEXT_SERIAL_AT, q + MERIDANE_SERIAL_AT, 16);
    HexDigits(q + MERIDANE_WWN_AT, 16, text + LAM_TEXT_VOLUME_AT);
    HexDigits(q + MERIDANE_WWN_AT, 16, text + LAM_TEXT_LONG_AT);
    // The text is built from id, so both port bytes must be stored first. SP byte 0 and port byte
    // 3 print as "SP A3".
    std::snprintf(text + LAM_TEXT_PORT_AT, 16, "SP %c%d", 'A' + id[LAM_ID_PORT_AT + 1], id[LAM_ID_PORT_AT]);
    return 0;
}

int GetArrayText(void*, const u8* q, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    // The null tests come first because the length byte is read through q. A name length above 16
    // is refused rather than cut.
    if (q == nullptr || text == nullptr || q[MERIDANE_NAME_LENGTH_AT] > MERIDANE_NAME_MAX)
        return LamBadArgument(status);
    std::memset(text, 0, LAM_ARRAY_TEXT_SIZE);
    std::memcpy(text, q + MERIDANE_NAME_AT, q[MERIDANE_NAME_LENGTH_AT]);
    // The memset ends a shorter name; this keeps the last byte zero whatever was copied.
    text[LAM_ARRAY_TEXT_SIZE - 1] = 0;
    return 0;
}

}  // namespace

LamModule LamMeridaneModule = {LAM_MODULE_KIND, nullptr,           LamModuleInit, LamModuleTerm, GetInfo,  Claims,
                               LamNoPages,     LamModuleReserved, LamNoExtId,      DecodeIds,     LamNoDescription, GetArrayText};
