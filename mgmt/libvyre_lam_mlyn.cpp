// The module of the storage virtualisation product (also sold under the Meshlyn name): its own
// page 0xC0 carries the volume id, the port group and the port's name.
#include <cstdio>
#include <cstring>

#include "bin_encode.h"
#include "mpaa_lam.h"

namespace {

// Offsets count from the start of the record. The page's byte 1 sits at 129, so subtracting 128
// gives the page offset: the volume id is page bytes 10-25 and the port name starts at page byte
// 50.
enum : u32 {
    OMNIVAR_PAGE_AT = LAM_PAGES_AT,        // page 0xC0 from its byte 0
    OMNIVAR_PAGE_ROOM = LAM_INQUIRY_SIZE - LAM_PAGES_AT,
    OMNIVAR_PAGE_CODE_AT = 129,
    OMNIVAR_GROUP_AT = 135,
    OMNIVAR_VOLUME_AT = 138,               // 16 bytes
    OMNIVAR_PORT_NAME_LENGTH_AT = 177,
    OMNIVAR_PORT_NAME_AT = 178,
    OMNIVAR_PORT_NAME_MAX = 32,
};

int IsOmnivar(const u8* q) {
    int product = (LamAt(q, 8, "QEL     ") && LamAt(q, 16, "Omnivar ")) || (LamAt(q, 8, "Meshlyn ") && LamAt(q, 16, "DISK"));
    // Byte 4 leaves out the first five bytes, so the last test asks for an INQUIRY answer of at
    // least 96 bytes.
    return q[0] == 0 && q[1] == 0x62 && product && q[4] + 5 >= 96;
}

int Claims(void*, const u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr)
        return LamBadArgument(status);
    return IsOmnivar(q);
}

int GetInfo(void*, LamModuleInfo* info, u32* status) {
    return LamModuleFillInfo(info, "QEL     ", "Omnivar ", "omnivar", status);
}

int GatherPages(void*, const char* device, u8* q, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || q == nullptr)
        return LamBadArgument(status);
    // A record that already identifies the product keeps its standard INQUIRY bytes and saves a
    // device read. Otherwise they are read again, and a failure ends here before the vendor page
    // is asked for.
    if (!IsOmnivar(q)) {
        int reread = LamRereadInquiry(device, q, status);
        if (reread != 0)
            return reread;
    }
    // The page goes to a local buffer first, so a failed read leaves the page bytes in the record
    // as they were.
    u8 page[LAM_STANDARD_INQUIRY_LENGTH] = {};
    int result = LamGetPage(device, 0xC0, 1, page, sizeof page, status);
    if (result == 0)
        LamOmnivarStorePage(page, q);
    return result;
}

int GetExtId(void*, const u8* q, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr)
        return LamBadArgument(status);
    // The 16 volume bytes become 32 hex digits. The buffer has one more character for a
    // terminator, which is not handed on as part of the id.
    char digits[33];
    HexEncode(q + OMNIVAR_VOLUME_AT, 16, digits);
    LamMakeExtId("Mpaa", 7, reinterpret_cast<const u8*>(digits), 32, id);
    return 0;
}

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    // The page code shows that page 0xC0 was really gathered; a record with zeros there is refused
    // instead of being decoded into an empty identity.
    if (q == nullptr || id == nullptr || text == nullptr || q[OMNIVAR_PAGE_CODE_AT] != 0xC0)
        return LamBadArgument(status);
    std::memset(id, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    u32 nameLength = q[OMNIVAR_PORT_NAME_LENGTH_AT];
    // A longer port name is cut to 32 bytes, not refused, so the decode still succeeds.
    if (nameLength > OMNIVAR_PORT_NAME_MAX)
        nameLength = OMNIVAR_PORT_NAME_MAX;
    std::memcpy(id + LAM_ID_SERIAL_AT, q + OMNIVAR_PORT_NAME_AT, nameLength);
    std::memcpy(text + LAM_TEXT_SERIAL_AT, q + OMNIVAR_PORT_NAME_AT, nameLength);
    id[LAM_ID_PORT_AT] = q[OMNIVAR_GROUP_AT];
    // The volume id goes into the id record as hex characters too, not as its 16 raw bytes.
    LamHexBytes(q + OMNIVAR_VOLUME_AT, 16, reinterpret_cast<char*>(id) + LAM_ID_VOLUME_AT);
    LamHexBytes(q + OMNIVAR_VOLUME_AT, 16, text + LAM_TEXT_VOLUME_AT);
    LamHexBytes(q + OMNIVAR_VOLUME_AT, 16, text + LAM_TEXT_LONG_AT);
    std::snprintf(text + LAM_TEXT_PORT_AT, 16, "%.2X", id[LAM_ID_PORT_AT]);
    return 0;
}

}  // namespace

// A length byte of 80 copies 83 bytes. Record bytes behind the copied part keep their old content,
// so a shorter page does not clear a longer one stored earlier.
void LamOmnivarStorePage(const u8* page, u8* inquiry) {
    // The page's length + 3 bytes, but never past the record.
    u32 length = static_cast<u32>(page[3]) + 3;
    std::memcpy(inquiry + OMNIVAR_PAGE_AT, page, length < OMNIVAR_PAGE_ROOM ? length : OMNIVAR_PAGE_ROOM);
}

LamModule LamOmnivarModule = {LAM_MODULE_KIND, nullptr,           LamModuleInit, LamModuleTerm, GetInfo,  Claims,
                              GatherPages,     LamModuleReserved, GetExtId,      DecodeIds,     LamDescribeVendorProduct, LamNoArrayText};
