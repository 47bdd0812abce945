// The module of the active-passive HSG80 and HSV100/110 controllers (registered as "hphsx"): page
// 0x83 bytes 8-23 name the volume for Mpap, and INQUIRY byte 145 tells the controller and port.
#include <cstdio>
#include <cstring>

#include "mpaa_lam.h"

namespace {

// Both page pieces are stored without their headers, so these offsets point straight at the data.
enum : u32 {
    HSX_SERIAL_AT = 150,   // page 0x80 bytes 4-13
    HSX_VOLUME_AT = 180,   // page 0x83 bytes 8-23
    HSX_VOLUME_LENGTH = 16,
    HSX_CONTROLLER_AT = 145,
};

// "HSG80   " must fill the whole 8 bytes, while the HSV names are prefixes and accept whatever
// follows them.
int IsStorageworks(const u8* q) {
    int vendor = LamAt(q, 8, "DEC     ") || LamAt(q, 8, "COMPAQ  ") || LamAt(q, 8, "HP      ") || LamAt(q, 8, "HPQ     ");
    int product = LamAt(q, 16, "HSG80   ") || LamAt(q, 16, "HSV110") || LamAt(q, 16, "HSV100");
    return q[0] == 0 && q[1] == 0 && vendor && product;
}

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    return IsStorageworks(q);
}

int GetInfo(void*, LamModuleInfo* info, u32* status) { return LamModuleFillInfo(info, "HP      ", " HSx", "hphsx", status); }

int GatherPages(void*, const char* device, u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || q == nullptr)
        return LamBadArgument(status);
    // A record that is already recognised keeps its INQUIRY bytes; any other is read again first,
    // because DecodeIds takes the controller from them.
    int result = IsStorageworks(q) ? 0 : LamRereadInquiry(device, q, status);
    // Byte 4 skips the header of page 0x80. Byte 8 of page 0x83 skips the page header and the
    // first designator's header, four bytes each, leaving the bare identifier.
    if (result == 0)
        result = LamCopyPage(device, 0x80, 4, 10, q, HSX_SERIAL_AT, status);
    if (result == 0)
        result = LamCopyPage(device, 0x83, 8, HSX_VOLUME_LENGTH, q, HSX_VOLUME_AT, status);
    return result;
}

int GetExtId(void*, const u8* q, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr)
        return LamBadArgument(status);
    // The owner is Mpap, so these volumes get ids distinct from those the other modules make for
    // Mpaa.
    LamMakeExtId("Mpap", 9, q + HSX_VOLUME_AT, HSX_VOLUME_LENGTH, id);
    return 0;
}

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr || text == nullptr)
        return LamBadArgument(status);
    std::memset(id, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    std::memcpy(id + LAM_ID_SERIAL_AT, q + 130, 8);
    u32 eight = 8;
    // memcpy stores the 32-bit value in the machine's byte order without needing id to be aligned.
    std::memcpy(id + 16, &eight, sizeof eight);
    id[LAM_ID_PORT_AT] = q[HSX_CONTROLLER_AT] & 0xF;
    std::memcpy(id + LAM_ID_VOLUME_AT, q + HSX_VOLUME_AT, HSX_VOLUME_LENGTH);
    // The texts are made from id, not from q, so the copies into id must come first. The 8 serial
    // bytes give 16 hex digits and the 16 volume bytes give 32.
    LamHexBytes(id + LAM_ID_SERIAL_AT, 8, text + LAM_TEXT_SERIAL_AT);
    LamStorageworksControllerText(q, text + LAM_TEXT_PORT_AT);
    LamHexBytes(id + LAM_ID_VOLUME_AT, HSX_VOLUME_LENGTH, text + LAM_TEXT_LONG_AT);
    LamHexBytes(id + LAM_ID_VOLUME_AT, HSX_VOLUME_LENGTH, text + LAM_TEXT_VOLUME_AT);
    return 0;
}

// Mode 0 gives the common vendor:product text; any other mode gives the controller line.
int Describe(void*, const u8* q, u32 mode, char* text, u32* status) {
    if (mode == 0)
        return LamDescribeVendorProduct(nullptr, q, mode, text, status);
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || text == nullptr)
        return LamBadArgument(status);
    // The fields are not terminated, so each precision bounds its read: bytes 16-22, 36-45 and
    // 46-55.
    std::snprintf(text, LAM_DESCRIBE_TEXT_SIZE, "Controller: %.7s      Controller A: %.10s     Controller B: %.10s\n",
                  reinterpret_cast<const char*>(q + 16), reinterpret_cast<const char*>(q + 36),
                  reinterpret_cast<const char*>(q + 46));
    return 0;
}

}  // namespace

// The low nibble of the byte encodes controller and port together. On an HSG, 1 and 2 are "A 0"
// and "A 1", and 3 and 4 are "B 0" and "B 1". On the others, 8 and 9 are "A 0" and "A 1", and 12
// and 13 are "B 0" and "B 1". text needs room for 16 bytes.
void LamStorageworksControllerText(const u8* q, char* text) {
    int c = q[HSX_CONTROLLER_AT] & 0xF;
    bool hsg = LamAt(q, 16, "HSG");
    bool second = hsg ? c > 2 : c > 9;
    int port = hsg ? (second ? c - 3 : c - 1) : (second ? c - 12 : c - 8);
    std::snprintf(text, 16, "%s %X", second ? "B" : "A", static_cast<unsigned>(port));
}

LamModule LamStorageworksModule = {LAM_MODULE_KIND, nullptr,     LamModuleInit,     LamModuleTerm, GetInfo,
                                   Claims,          GatherPages, LamModuleReserved, GetExtId,      DecodeIds,
                                   Describe,        nullptr};
