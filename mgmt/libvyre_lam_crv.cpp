// The high-end family's module. Its volumes are Mp's, which names them itself, so the module
// builds no extension id; it decodes the array serial, device number, director and the 64-bit
// volume id from the standard INQUIRY data.
#include <cstdio>
#include <cstring>

#include "mpaa_lam.h"

namespace {

#define CORV_MIN_ADDITIONAL_LENGTH 143
#define CORV_MODEL_WITH_EXTENDED_ID 71
#define CORV_FALLBACK_SERIAL_MAX 16u
#define CORV_FALLBACK_VOLUME_MAX 28u

u64 HexValue(u8 c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

int IsCorvanite(const u8* inquiry) {
    return inquiry[4] >= CORV_MIN_ADDITIONAL_LENGTH && LamAt(inquiry, 8, "QEL     ") && LamAt(inquiry, 16, "CORVANITE");
}

int Claims(void*, const u8* inquiry, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (inquiry == nullptr)
        return LamBadArgument(status);
    return IsCorvanite(inquiry);
}

int GetInfo(void*, LamModuleInfo* info, u32* status) {
    return LamModuleFillInfo(info, "QEL", "CORVANITE", "Corvanite", status);
}

// The volume id: five raw bytes of the array in their fixed places, the device number's hex digits
// below them, and for newer models more digits from the vendor area.
u64 VolumeId(const u8* q) {
    u32 model = 10 * static_cast<u32>(q[34] - '0') + static_cast<u32>(q[35] - '0');
    u64 raw = u64{q[127]} << 20 | u64{q[126]} << 28 | u64{q[125]} << 36 | u64{q[124]} << 44 | u64{q[76]} << 52;
    if (model < CORV_MODEL_WITH_EXTENDED_ID) {
        u64 number = 0;
        for (u32 i = 36; i <= 40; ++i)
            number = number << 4 | HexValue(q[i]);
        return number + raw + (q[43] >= '8' ? HexValue(q[132]) << 60 : 0);
    }
    if (q[137] != '0')
        return 0;
    return ((HexValue(q[36]) * 16 + HexValue(q[37])) << 12) + raw + (HexValue(q[132]) << 60) +
           (HexValue(q[133]) << 8) + (HexValue(q[134]) << 4) + HexValue(q[135]);
}

void FormatText(const u8* q, const u8* id, char* text) {
    u64 volume = 0;
    for (int i = 7; i >= 0; --i)
        volume = volume << 8 | id[LAM_ID_VOLUME_AT + i];
    std::snprintf(text + LAM_TEXT_SERIAL_AT, 32, "%02X%02X%02X%02X%02X%02X", id[5], id[4], id[3], id[2], id[1], id[0]);
    std::snprintf(text + LAM_TEXT_VOLUME_AT, 36, "%02X%02X", id[21], id[20]);
    const char* director = (q[136] & 0x20) != 0 ? "SE" : (q[108] & 0x10) != 0 ? "FA" : "SA";
    std::snprintf(text + LAM_TEXT_PORT_AT, 16, "%2s %2d%c%c", director, id[38] + 1, 'a' + id[37], 'A' + id[36]);
    std::snprintf(text + LAM_TEXT_LONG_AT, 44, "%016llX", static_cast<unsigned long long>(volume));
}

void DecodeStandard(const u8* q, u8* id) {
    u64 volume = VolumeId(q);
    id[0] = static_cast<u8>(HexValue(q[36]) << 4 | HexValue(q[37]));
    id[1] = q[127];
    id[2] = q[126];
    id[3] = q[125];
    id[4] = q[124];
    id[5] = q[76];
    id[20] = static_cast<u8>(volume);
    id[21] = static_cast<u8>(((volume >> 56) & 0xF0) | ((volume >> 8) & 0x0F));
    id[36] = q[123];
    id[37] = q[122] >> 4;
    id[38] = q[122] & 0xF;
    for (u32 i = 0; i < 8; ++i)
        id[LAM_ID_VOLUME_AT + i] = static_cast<u8>(volume >> (8 * i));
}

// A record whose byte 0 is not zero carries its identity as counted fields from byte 131; each
// must lie inside the record.
bool DecodeFallback(const u8* q, u8* id) {
    u32 a = q[131];
    if (135 + a >= LAM_INQUIRY_SIZE)
        return false;
    u32 serial = q[135 + a], volume = q[135];
    if (serial > CORV_FALLBACK_SERIAL_MAX || 136 + a + serial > LAM_INQUIRY_SIZE || volume > CORV_FALLBACK_VOLUME_MAX)
        return false;
    std::memcpy(id, q + 136 + a, serial);
    std::memcpy(id + LAM_ID_VOLUME_AT, q + 136, volume);
    return true;
}

int DecodeIds(void*, const u8* q, u8* id, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (q == nullptr || id == nullptr || text == nullptr || !IsCorvanite(q))
        return LamBadArgument(status);
    std::memset(id, 0, LAM_ID_RECORD_SIZE);
    std::memset(text, 0, LAM_ID_TEXT_SIZE);
    if (q[0] == 0)
        DecodeStandard(q, id);
    else if (!DecodeFallback(q, id))
        return LamBadArgument(status);
    FormatText(q, id, text);
    return 0;
}

}  // namespace

LamModule LamCorvModule = {LAM_MODULE_KIND, nullptr,  LamModuleInit, LamModuleTerm, GetInfo,        Claims,
                           LamNoPages,     LamModuleReserved, LamNoExtId, DecodeIds,     LamNoDescription,   LamNoArrayText};
