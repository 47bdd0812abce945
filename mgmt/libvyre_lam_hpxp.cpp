// The module of HP's OPEN-* LUNs: three designators of page 0x83 (the LUN's text, the port number
// and the port's binary or NAA name), the first of which names the volume.
#include <cstring>

#include "mpaa_lam.h"

namespace {

enum : u32 {
    HPXP_ID_PAGE_LENGTH = 58,  // page 0x83 bytes 0-57 at 128
    HPXP_SERIAL_AT = 186,      // page 0x80 bytes 0-9
    HPXP_SERIAL_LENGTH = 10,
    HPXP_FIRST_AT = 132,       // LUN text, 20 bytes
    HPXP_SECOND_AT = 156,      // port number, 2 bytes
    HPXP_THIRD_AT = 162,       // port name
};

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    return LamOpenLunClaims(q, "HP      ", 1);
}

int GetInfo(void*, LamModuleInfo* info, u32* status) { return LamModuleFillInfo(info, "HP", "OPEN-*", "hpxp", status); }

int GatherPages(void*, const char* device, u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || q == nullptr)
        return LamBadArgument(status);
    return LamGatherIdAndSerial(device, q, HPXP_ID_PAGE_LENGTH, HPXP_SERIAL_AT, HPXP_SERIAL_LENGTH, status);
}

// Models 50 and 51 name the port by a 16-byte NAA designator, the others by 20 binary bytes.
int LayoutFits(const u8* q) {
    int naa = LamAt(q, 36, "50 ") || LamAt(q, 36, "51 ");
    return LamDesignatorIs(q, HPXP_FIRST_AT, 2, 0, 20) && LamDesignatorIs(q, HPXP_SECOND_AT, 2, 0, 2) &&
           LamDesignatorIs(q, HPXP_THIRD_AT, 1, naa ? 3 : 0, naa ? 16 : 20);
}

int GetExtId(void*, const u8* q, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr)
        return LamBadArgument(status);
    if (!LayoutFits(q)) {
        *status = LAM_ERR_LIST;
        return -2;
    }
    u8 bytes[24] = {0, 0, '0', 'n'};
    std::memcpy(bytes + 4, q + HPXP_FIRST_AT + 4, 20);
    LamMakeExtId("Mpaa", 6, bytes, sizeof bytes, id);
    return 0;
}

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr || text == nullptr)
        return LamBadArgument(status);
    const u8* port = nullptr;
    u32 portLength = 0;
    int result = LamDecodeOpenLun(q, id, text, &port, &portLength, status);
    if (result == 0) {
        std::memcpy(id + LAM_ID_PORT_AT, port, portLength);
        std::memcpy(text + LAM_TEXT_PORT_AT, port, portLength);
    }
    return result;
}

}  // namespace

LamModule LamHpxpModule = {LAM_MODULE_KIND, nullptr,           LamModuleInit, LamModuleTerm, GetInfo,
                           Claims,          GatherPages,       LamModuleReserved, GetExtId,  DecodeIds,
                           LamDescribeVendorProduct, LamNoArrayText};
