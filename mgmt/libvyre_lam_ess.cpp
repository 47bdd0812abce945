// The module of the IBM 2105 arrays: a 32-byte vendor designator names the volume.
#include <cstdio>
#include <cstring>

#include "mpaa_lam.h"

namespace {

// Recognises IBM 2105 volumes by their INQUIRY data and takes a volume's identity from the 32
// identifier bytes of page 0x83. GatherPages must fill the record before GetExtId or DecodeIds
// reads it. The functions keep no state of their own and are reached through LamEssModule.
enum : u32 {
    ESS_DESIGNATOR_AT = 132,  // page 0x83 byte 4
    ESS_IDENTIFIER_AT = 136,
    ESS_IDENTIFIER_LENGTH = 32,
    // 4 bytes of page header, 4 of designator header and 32 of identifier; the serial follows
    // directly, at 128 + 40 = 168.
    ESS_ID_PAGE_LENGTH = 40,  // page 0x83 bytes 0-39 at 128
    ESS_SERIAL_AT = 168,      // page 0x80 bytes 0-11
    ESS_SERIAL_LENGTH = 12,
};

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    // Byte 0 is zero for a connected disk, so other device types are not claimed.
    return q[0] == 0 && LamAt(q, 8, "IBM     ") &&
           (LamAt(q, 16, "2105F10") || LamAt(q, 16, "2105F20") || LamAt(q, 16, "2105800"));
}

int GetInfo(void*, LamModuleInfo* info, u32* status) { return LamModuleFillInfo(info, "IBM     ", "2105", "ess", status); }

int GatherPages(void*, const char* device, u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || q == nullptr)
        return LamBadArgument(status);
    return LamGatherIdAndSerial(device, q, ESS_ID_PAGE_LENGTH, ESS_SERIAL_AT, ESS_SERIAL_LENGTH, status);
}

int HasIdentifier(const u8* q) { return LamDesignatorIs(q, ESS_DESIGNATOR_AT, 2, 1, ESS_IDENTIFIER_LENGTH); }

int GetExtId(void*, const u8* q, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr)
        return LamBadArgument(status);
    if (!HasIdentifier(q)) {
        *status = LAM_ERR_LIST;
        return -2;
    }
    // Kind 7 is also what the generic module gives a designator whose code set is not 1.
    LamMakeExtId("Mpaa", 7, q + ESS_IDENTIFIER_AT, ESS_IDENTIFIER_LENGTH, id);
    return 0;
}

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr || text == nullptr)
        return LamBadArgument(status);
    std::memset(id, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    // The serial comes from bytes 39-43 of the standard data, not from the page 0x80 bytes at 168.
    std::memcpy(id + LAM_ID_SERIAL_AT, q + 39, 5);
    id[LAM_ID_PORT_AT] = q[97];
    std::memcpy(id + LAM_ID_VOLUME_AT, q + ESS_IDENTIFIER_AT, ESS_IDENTIFIER_LENGTH);
    // These copies add no terminator; the text ends at the zeros set above.
    std::memcpy(text + LAM_TEXT_SERIAL_AT, id + LAM_ID_SERIAL_AT, 5);
    std::memcpy(text + LAM_TEXT_VOLUME_AT, q + ESS_IDENTIFIER_AT, ESS_IDENTIFIER_LENGTH);
    std::memcpy(text + LAM_TEXT_LONG_AT, q + ESS_IDENTIFIER_AT, ESS_IDENTIFIER_LENGTH);
    std::snprintf(text + LAM_TEXT_PORT_AT, 16, "%.2X", id[LAM_ID_PORT_AT]);
    return 0;
}

}  // namespace

LamModule LamEssModule = {LAM_MODULE_KIND, nullptr,           LamModuleInit, LamModuleTerm, GetInfo,  Claims,
                          GatherPages,     LamModuleReserved, GetExtId,      DecodeIds,     LamDescribeVendorProduct, LamNoArrayText};
