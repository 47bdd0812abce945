// The 6-bit and hex text forms.
#include "bin_encode.h"

#include <cstring>

namespace {

constexpr char kSixBitBase = 63;  // the value 0 is '?'
const char kHexDigits[] = "0123456789ABCDEF";

// Results run from '?' (63) to '~' (126), all printable and above ':' (58), so the text never
// contains the separator of the records.
char SixBit(u32 value) { return static_cast<char>((value & 0x3F) + kSixBitBase); }

// The value of a hex digit, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

int BinEncode6(const u8* bytes, u32 count, char* text) {
    u32 i = 0;
    for (; i + 3 <= count; i += 3) {
        u8 b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        *text++ = SixBit(b0 >> 2);
        *text++ = SixBit(((b0 << 4) & 0x3F) | (b1 >> 4));
        *text++ = SixBit(((b1 << 2) & 0x3F) | (b2 >> 6));
        *text++ = SixBit(b2 & 0x3F);
    }
    u32 tail = count - i;
    if (tail == 1) {
        *text++ = SixBit(bytes[i] >> 2);
        *text++ = SixBit((bytes[i] & 3) << 4);
        *text++ = '?';
        *text++ = '?';
    } else if (tail == 2) {
        u8 b0 = bytes[i], b1 = bytes[i + 1];
        *text++ = SixBit(b0 >> 2);
        *text++ = SixBit(((b0 << 4) & 0x3F) | (b1 >> 4));
        *text++ = SixBit((b1 & 0xF) << 2);
        *text++ = '?';
    }
    *text = 0;
    return 0;
}

int BinDecode6(const char* text, u8* out, u32* capacity, BinValueFunc value) {
    size_t length = std::strlen(text);
    if (length % 4 != 0)
        return BIN_DECODE_INVALID;
    u32 room = *capacity, written = 0;
    for (size_t at = 0; at < length && written < room; at += 4) {
        u32 a = value(text[at]), b = value(text[at + 1]), c = value(text[at + 2]), d = value(text[at + 3]);
        u8 group[3] = {static_cast<u8>(a << 2 | b >> 4), static_cast<u8>(b << 4 | c >> 2),
                       static_cast<u8>(c << 6 | d)};
        for (u32 k = 0; k < 3 && written < room; ++k)
            out[written++] = group[k];
    }
    *capacity = written;
    return 0;
}

// Adding 1 equals subtracting 63 modulo 64: '?' gives 64 & 0x3F = 0 and '~' gives 127 & 0x3F = 63.
u32 BinValue6(char c) { return (static_cast<u32>(static_cast<u8>(c)) + 1) & 0x3F; }

u32 HexDigits(const u8* bytes, u32 count, char* text) {
    for (u32 i = 0; i < count; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    return count;
}

void HexEncode(const u8* bytes, u32 count, char* text) { text[2 * HexDigits(bytes, count, text)] = 0; }

int HexDecode(const char* text, u8* out, u32 count) {
    // The whole text is checked before the first write, which is what keeps out unchanged on
    // failure.
    for (u32 i = 0; i < 2 * count; ++i)
        if (HexValue(text[i]) < 0)  // the NUL of a short text is no digit either
            return BIN_DECODE_INVALID;
    for (u32 i = 0; i < count; ++i)
        out[i] = static_cast<u8>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    return 0;
}
