// Identity of the high-end array family, from its standard INQUIRY data; defined once so that
// every driver and the library agree.
//
// The array's INQUIRY data carries:
//   bytes 8-15     vendor "QEL     "
//   bytes 16-24    product beginning "CORVANITE"
//   byte 4         additional length (0xFA: 255 bytes in all)
//   bytes 32-35    the revision: four hexadecimal digits, read as a number the microcode level
//   byte 48        the system model
//   byte 76, bytes 124-128
//                  the 12-digit decimal array serial as BCD, high nibble first, byte 76's high
//                  nibble the first digit
//   bytes 108, 122, 123
//                  the model flags, the director and the port on the director that answered
//   the device number, as hexadecimal digits:
//     microcode below level 0x5568: three digits at bytes 38-40
//     microcode 0x5568 and later:   four digits at bytes 132-135
//
// The volume id packs serial and device number so that "Corv %07x%05x vol %01x%03x" of bits
// 32-59, 12-31, 60-63 and 0-11 prints the serial and then the device number:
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
constexpr u32 kRevisionAt = 32;
constexpr u32 kSystemModelAt = 48;
constexpr u32 kModelAt = 108;
constexpr u32 kDirectorAt = 122;
constexpr u32 kPortAt = 123;
constexpr u32 kSerialBytes[] = {76, 124, 125, 126, 127, 128};
constexpr u32 kSerialDigits = 2 * ULK_ARRAY_SIZE(kSerialBytes);
// From this microcode level on the device number has four digits at byte 132.
constexpr u32 kWideDeviceNumberLevel = 0x5568;

struct DeviceNumberForm {
    u32 At;
    u32 Digits;
};
constexpr DeviceNumberForm kNarrowDeviceNumber = {38, 3};
constexpr DeviceNumberForm kWideDeviceNumber = {132, 4};

// What the base decodes of the array's INQUIRY data.
struct CorvIdentity {
    u32 MicrocodeLevel;
    u8 Serial[kSerialDigits];  // digits, first digit first
    u32 DeviceNumber;
    u64 VolId;
};

// The additional length must cover the last byte read: data of 5 + length bytes.
bool Reaches(const u8* inquiry, u32 lastByte) { return inquiry[4] + 4u >= lastByte; }

bool IsCorvanite(const u8* inquiry) {
    return inquiry != nullptr && std::memcmp(inquiry + 8, kVendor, 8) == 0 &&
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

// The array's data with a decimal serial: its digits, first digit first.
bool DecodeSerial(const u8* inquiry, u8 digits[kSerialDigits]) {
    return IsCorvanite(inquiry) && Reaches(inquiry, kSerialBytes[ULK_ARRAY_SIZE(kSerialBytes) - 1]) &&
           SerialDigits(inquiry, digits);
}

// The serial's digits as characters, then NUL bytes.
void SerialText(const u8 digits[kSerialDigits], u8 text[16]) {
    std::memset(text, 0, 16);
    for (u32 i = 0; i < kSerialDigits; i++) {
        text[i] = static_cast<u8>('0' + digits[i]);
    }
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

bool HexNumber(const u8* text, u32 digits, u32* value) {
    u32 number = 0;
    for (u32 i = 0; i < digits; i++) {
        int digit = HexDigit(text[i]);
        if (digit < 0) {
            return false;
        }
        number = number << 4 | static_cast<u32>(digit);
    }
    *value = number;
    return true;
}

// A revision that is not four hexadecimal digits gives no level, and so no place to find the
// device number: the data is refused rather than read at a guessed place, since a wrong device
// number would join two volumes into one.
bool DecodeIdentity(const u8* inquiry, CorvIdentity* identity) {
    if (!DecodeSerial(inquiry, identity->Serial) || !HexNumber(inquiry + kRevisionAt, 4, &identity->MicrocodeLevel)) {
        return false;
    }
    DeviceNumberForm form =
        identity->MicrocodeLevel < kWideDeviceNumberLevel ? kNarrowDeviceNumber : kWideDeviceNumber;
    if (!Reaches(inquiry, form.At + form.Digits - 1) ||
        !HexNumber(inquiry + form.At, form.Digits, &identity->DeviceNumber)) {
        return false;
    }
    u64 serial = 0;
    for (u8 digit : identity->Serial) {
        serial = serial << 4 | digit;
    }
    u64 devnum = identity->DeviceNumber;
    identity->VolId = (devnum >> 12) << 60 | serial << 12 | (devnum & 0xFFF);
    return true;
}

}  // namespace

int VyreGetCorvVolId(const u8* inquiry, u64* volId) {
    CorvIdentity identity;
    if (!DecodeIdentity(inquiry, &identity)) {
        return 1;
    }
    if (volId != nullptr) {
        *volId = identity.VolId;
    }
    return 0;
}

int TorvGetCorvVolId(const u8* inquiry, u64* volId) { return VyreGetCorvVolId(inquiry, volId) == 0 ? 1 : 0; }

// The 12 serial digits as characters, then four NUL bytes; all 16 bytes NUL when the data is not
// the array's or its serial is not decimal.
void TorvRetrieveCorvQXRN(const u8* inquiry, u8 serial[16]) {
    u8 digits[kSerialDigits];
    if (!DecodeSerial(inquiry, digits)) {
        std::memset(serial, 0, 16);
        return;
    }
    SerialText(digits, serial);
}

int TorvRetrieveCorvDeviceIdInfo(const u8* inquiry, u32 reserved1, u32 reserved2, TorvCorvDeviceIdInfo* out) {
    (void)reserved1;
    (void)reserved2;
    std::memset(out, 0, sizeof *out);
    CorvIdentity identity;
    if (!DecodeIdentity(inquiry, &identity)) {
        return 1;
    }
    out->Valid = 1;
    out->MicrocodeLevel = identity.MicrocodeLevel;
    out->VolId = identity.VolId;
    SerialText(identity.Serial, out->Serial);
    out->DeviceNumber = identity.DeviceNumber;
    out->SystemModel = inquiry[kSystemModelAt];
    out->Model = inquiry[kModelAt];
    out->Director = inquiry[kDirectorAt];
    out->Port = inquiry[kPortAt];
    std::memcpy(out->ProductId, inquiry + 16, sizeof out->ProductId);
    std::memcpy(out->Revision, inquiry + kRevisionAt, sizeof out->Revision);
    return 0;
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
