// The module of the arrays listed by vendor and product in "mpaa.lams" (managed generic lines).
// Its extension id is the first usable designator of page 0x83, found by the same walk as the
// driver's, so both name a volume alike.
#include <cstring>
#include <string>

#include "mpaa_lam.h"
#include "vyre_lam.h"

namespace {

enum : u32 {
    GENERIC_PAGE_AT = LAM_PAGES_AT,  // page 0x83 from its byte 0
    GENERIC_PAGE_STORED = 118,       // bytes of page 0x83 kept (128-245), as many as the driver keeps
    GENERIC_SERIAL_AT = 246,         // page 0x80 bytes 0-9
    GENERIC_SERIAL_STORED = 10,
    GENERIC_LAST_DESIGNATOR_START = 117,
    GENERIC_ID_MAX = 32,
};

// A managed generic line's vendor and optional product, each a prefix of its INQUIRY field.
bool LineClaims(const std::string& line, const u8* q) {
    size_t colon = line.find(':');
    if (line.rfind("managed", 0) != 0 || colon == std::string::npos || line.compare(colon + 1, 7, "generic") != 0)
        return false;
    size_t vendorAt = line.find(':', colon + 1);
    if (vendorAt == std::string::npos)
        return false;
    size_t productAt = line.find(':', vendorAt + 1);
    std::string vendor = line.substr(vendorAt + 1, productAt == std::string::npos ? std::string::npos
                                                                                   : productAt - vendorAt - 1);
    if (vendor.size() > 8 || std::memcmp(q + 8, vendor.data(), vendor.size()) != 0)
        return false;
    if (productAt == std::string::npos)
        return true;
    std::string product = line.substr(productAt + 1);
    return product.size() <= 16 && std::memcmp(q + 16, product.data(), product.size()) == 0;
}

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    StrList lines{};
    if (LamReadListFile(&lines) != 0) {
        StrListFree(&lines);
        return 0;
    }
    int claims = 0;
    for (u32 i = 0; i < lines.Count && !claims; ++i)
        claims = LineClaims(lines.Items[i], q) ? 1 : 0;
    StrListFree(&lines);
    return claims;
}

int GetInfo(void*, LamModuleInfo* info, u32* status) { return LamModuleFillInfo(info, nullptr, nullptr, "generic", status); }

int GatherPages(void*, const char* device, u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || q == nullptr)
        return LamBadArgument(status);
    int result = LamCopyPage(device, 0x83, 0, GENERIC_PAGE_STORED, q, GENERIC_PAGE_AT, status);
    if (result == 0)
        result = LamCopyPage(device, 0x80, 0, GENERIC_SERIAL_STORED, q, GENERIC_SERIAL_AT, status);
    return result;
}

// The first designator of identifier type 1, 2 or 3 and at most 32 bytes that ends inside the
// stored page: its record offset, or 0 for none.
u32 FindDesignator(const u8* q) {
    const u8* page = q + GENERIC_PAGE_AT;
    u32 stored = static_cast<u32>(page[3]) + 4;
    if (stored > GENERIC_PAGE_STORED)
        stored = GENERIC_PAGE_STORED;
    for (u32 at = 4; at <= GENERIC_LAST_DESIGNATOR_START && at + 4 <= stored && at + 4 + page[at + 3] <= stored;
         at += 4 + page[at + 3]) {
        u8 type = page[at + 1] & 0x0F;
        if (type >= 1 && type <= 3 && page[at + 3] <= GENERIC_ID_MAX)
            return GENERIC_PAGE_AT + at;
    }
    return 0;
}

u32 KindOf(const u8* designator) { return (designator[0] & 0x0F) == 1 ? 9u : 7u; }

int GetExtId(void*, const u8* q, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr)
        return LamBadArgument(status);
    u32 at = FindDesignator(q);
    if (at == 0) {
        *status = LAM_ERR_LIST;
        return -2;
    }
    LamMakeExtId("Mpaa", KindOf(q + at), q + at + 4, q[at + 3], id);
    return 0;
}

// Copies at most room characters of the identifier text.
void Place(char* out, const std::string& text, size_t room) { std::memcpy(out, text.data(), text.size() < room ? text.size() : room); }

int DecodeIds(void*, const u8* q, u8* idRecord, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || idRecord == nullptr || text == nullptr)
        return LamBadArgument(status);
    std::memset(idRecord, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    if (q[GENERIC_PAGE_AT + 7] > GENERIC_ID_MAX) {
        *status = LAM_ERR_ID_TOO_LONG;
        return -2;
    }
    u32 at = FindDesignator(q);
    if (at == 0) {
        *status = LAM_ERR_LIST;
        return -2;
    }
    const u8* identifier = q + at + 4;
    u32 length = q[at + 3];
    std::string characters;
    if (KindOf(q + at) == 9 && (q[GENERIC_PAGE_AT + 5] & 0x0F) != 0) {
        characters.resize(2 * length);
        LamHexBytes(identifier, length, characters.data());
    } else {
        characters.assign(reinterpret_cast<const char*>(identifier), length);
    }
    // A long identifier in hex is cut to the room of each place.
    Place(reinterpret_cast<char*>(idRecord) + LAM_ID_VOLUME_AT, characters, LAM_ID_RECORD_SIZE - LAM_ID_VOLUME_AT);
    Place(text + LAM_TEXT_VOLUME_AT, characters, LAM_TEXT_PORT_AT - LAM_TEXT_VOLUME_AT);
    Place(text + LAM_TEXT_LONG_AT, characters, LAM_ID_TEXT_SIZE - LAM_TEXT_LONG_AT - 1);
    return 0;
}

int Describe(void*, const u8*, u32, char* text, u32* status) {
    u32 local;
    LamStatusOf(status, &local);
    if (text != nullptr)
        text[0] = 0;
    return 0;
}

}  // namespace

LamModule LamGenericModule = {LAM_MODULE_KIND, nullptr,           LamModuleInit, LamModuleTerm, GetInfo,  Claims,
                              GatherPages,     LamModuleReserved, GetExtId,      DecodeIds,     Describe, LamNoArrayText};
