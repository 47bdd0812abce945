// Identity of the high-end array family, from its standard INQUIRY data; defined once so that
// every driver and the library agree.
//
// The array's INQUIRY data carries:
//   bytes 8-15     vendor "QEL     "
//   bytes 16-24    product beginning "CORVANITE"
//   byte 4         additional length (0xFA: 255 bytes in all)
//   byte 76, bytes 124-128
//                  the 12-digit decimal array serial as BCD, high nibble first, byte 76's high
//                  nibble the first digit
//   bytes 132-135  the volume's device number as four hexadecimal digits
//
// The volume id packs them so that "Corv %07x%05x vol %01x%03x" of bits 32-59, 12-31, 60-63 and
// 0-11 prints the serial and then the device number:
//   volId = (devnum >> 12) << 60 | serial48 << 12 | (devnum & 0xFFF)
// where serial48 is the 12 serial nibbles, the first digit most significant.
//
// The configuration-database LUN of an array answers with the product id (bytes 16-31)
// "CORVANITE-VCMDB ".
#include <cstdio>
#include <cstring>

#include "io_internal.h"

namespace {

constexpr u8 kVendor[] = "QEL     ";
constexpr u8 kProductPrefix[] = "CORVANITE";
constexpr u8 kVcmDbProduct[] = "CORVANITE-VCMDB ";
// Enough data to reach the last byte of the device number (byte 135).
constexpr u8 kMinAdditionalLength = 135 - 4;
constexpr u32 kSerialBytes[] = {76, 124, 125, 126, 127, 128};
constexpr u32 kSerialDigits = 2 * ULK_ARRAY_SIZE(kSerialBytes);
constexpr u32 kDeviceNumberAt = 132;

bool IsCorvanite(const u8* inquiry) {
    return inquiry != nullptr && inquiry[4] >= kMinAdditionalLength && std::memcmp(inquiry + 8, kVendor, 8) == 0 &&
           std::memcmp(inquiry + 16, kProductPrefix, sizeof kProductPrefix - 1) == 0;
}

// The serial's digits, first digit first; false when a nibble is not a decimal digit.
bool SerialDigits(const u8* inquiry, u8 digits[kSerialDigits]) {
    for (u32 i = 0; i < ULK_ARRAY_SIZE(kSerialBytes); i++) {
        u8 byte = inquiry[kSerialBytes[i]];
        digits[2 * i] = byte >> 4;
        digits[2 * i + 1] = byte & 0xF;
        if (digits[2 * i] > 9 || digits[2 * i + 1] > 9) {
            return false;
        }
    }
    return true;
}

int HexDigit(u8 c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool DecodeVolId(const u8* inquiry, u64* volId) {
    u8 digits[kSerialDigits];
    if (!IsCorvanite(inquiry) || !SerialDigits(inquiry, digits)) {
        return false;
    }
    u64 serial = 0;
    for (u8 digit : digits) {
        serial = serial << 4 | digit;
    }
    u64 devnum = 0;
    for (u32 i = 0; i < 4; i++) {
        int value = HexDigit(inquiry[kDeviceNumberAt + i]);
        if (value < 0) {
            return false;
        }
        devnum = devnum << 4 | static_cast<u64>(value);
    }
    *volId = (devnum >> 12) << 60 | serial << 12 | (devnum & 0xFFF);
    return true;
}

}  // namespace

int VyreGetCorvVolId(const u8* inquiry, u64* volId) {
    u64 id;
    if (!DecodeVolId(inquiry, &id)) {
        return 1;
    }
    if (volId != nullptr) {
        *volId = id;
    }
    return 0;
}

int TorvGetCorvVolId(const u8* inquiry, u64* volId) { return VyreGetCorvVolId(inquiry, volId) == 0 ? 1 : 0; }

// The 12 serial digits as characters, then four NUL bytes; all 16 bytes NUL when the data is not
// the array's or its serial is not decimal.
void TorvRetrieveCorvQXRN(const u8* inquiry, u8 serial[16]) {
    std::memset(serial, 0, 16);
    u8 digits[kSerialDigits];
    if (!IsCorvanite(inquiry) || !SerialDigits(inquiry, digits)) {
        return;
    }
    for (u32 i = 0; i < kSerialDigits; i++) {
        serial[i] = static_cast<u8>('0' + digits[i]);
    }
}

int UlkIsVcmDbDevice(const u8* inquiry) {
    return inquiry != nullptr && std::memcmp(inquiry + 8, kVendor, 8) == 0 &&
                   std::memcmp(inquiry + 16, kVcmDbProduct, 16) == 0
               ? 1
               : 0;
}

const char* VyreGetTgtIdStr(u64 target, char* out) {
    std::snprintf(out, 24, "%llx", static_cast<unsigned long long>(target));
    return out;
}

const char* VyreGetLunIdStr(u64 lun, char* out) {
    std::snprintf(out, 24, "%llx", static_cast<unsigned long long>(lun));
    return out;
}
