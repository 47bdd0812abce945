// The module of Hitachi's OPEN-* LUNs: a 20-byte vendor designator names the volume and a 2-byte
// one the port, which prints as a cluster digit and a port letter.
#include <cstring>

#include "mpaa_lam.h"

namespace {

enum : u32 {
    HDS_ID_PAGE_LENGTH = 34,  // page 0x83 bytes 0-33 at 128
    HDS_SERIAL_AT = 162,      // page 0x80 bytes 0-9
    HDS_SERIAL_LENGTH = 10,
    HDS_FIRST_AT = 132,       // LUN text, 20 bytes
    HDS_SECOND_AT = 156,      // port, 2 bytes
};

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    return LamOpenLunClaims(q, "HITACHI ", 0);
}

int GetInfo(void*, LamModuleInfo* info, u32* status) {
    return LamModuleFillInfo(info, "HITACHI", "OPEN-*", "hitachi", status);
}

int GatherPages(void*, const char* device, u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || q == nullptr)
        return LamBadArgument(status);
    return LamGatherIdAndSerial(device, q, HDS_ID_PAGE_LENGTH, HDS_SERIAL_AT, HDS_SERIAL_LENGTH, status);
}

int GetExtId(void*, const u8* q, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr)
        return LamBadArgument(status);
    if (!LamDesignatorIs(q, HDS_FIRST_AT, 2, 1, 20) || !LamDesignatorIs(q, HDS_SECOND_AT, 1, 0, 2)) {
        *status = LAM_ERR_LIST;
        return -2;
    }
    LamMakeExtId("Mpaa", 7, q + HDS_FIRST_AT + 4, 20, id);
    return 0;
}

}  // namespace

// The port of the two port bytes: a cluster digit and a letter that skips I and O.
void LamHitachiPortText(const u8* inquiry, u8 f, u8 g, char* text) {
    char cluster;
    u32 value;
    if (LamAt(inquiry, 36, "50 ")) {
        value = f & 0xF;
        if (value <= 3) {
            cluster = '1';
        } else if ((f & 0x08) == 0) {
            cluster = '2';
            value -= 4;
        } else if (value > 11) {
            cluster = '4';
            value -= 12;
        } else {
            cluster = '3';
            value -= 8;
        }
        if ((f & 0x10) != 0)
            cluster = static_cast<char>(cluster + 4);
    } else {
        if (f > 7 || g > 3) {
            std::memcpy(text, "N/A", 4);
            return;
        }
        value = f;
        cluster = '1';
        if (f > 3) {
            cluster = '2';
            value -= 4;
        }
    }
    u32 index = g + 4 * value;
    char letter = static_cast<char>('A' + index);
    if (index > 7)
        ++letter;  // no I
    if (letter > 'N')
        ++letter;  // no O
    text[0] = cluster;
    text[1] = letter;
    text[2] = 0;
}

namespace {

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr || text == nullptr)
        return LamBadArgument(status);
    const u8* port = nullptr;
    u32 portLength = 0;
    int result = LamDecodeOpenLun(q, id, text, &port, &portLength, status);
    if (result != 0)
        return result;
    if (portLength > 0) {
        id[LAM_ID_PORT_AT] = port[0];
        id[LAM_ID_PORT_AT + 1] = port[1];
    }
    LamHitachiPortText(q, id[LAM_ID_PORT_AT], id[LAM_ID_PORT_AT + 1], text + LAM_TEXT_PORT_AT);
    return 0;
}

}  // namespace

LamModule LamHitachiModule = {LAM_MODULE_KIND, nullptr,     LamModuleInit,     LamModuleTerm, GetInfo,
                              Claims,          GatherPages, LamModuleReserved, GetExtId,      DecodeIds,
                              LamDescribeVendorProduct,     LamNoArrayText};
