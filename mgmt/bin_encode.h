// The text forms in which the library stores raw bytes (INQUIRY records, device ids) inside its
// ':'-separated records and files: a 6-bit form (each value + 63, '?' fill) and upper-case hex.
#pragma once

#include "ulk_types.h"

// The decoder's answer for a text it cannot read.
#define BIN_DECODE_INVALID 22

// Characters (without the NUL) of the 6-bit form of count bytes.
#define BIN_ENCODED_LENGTH(count) (4u * (((count) + 2u) / 3u))

typedef u32 (*BinValueFunc)(char c);

// Writes BIN_ENCODED_LENGTH(count) characters and a NUL; 0.
int BinEncode6(const u8* bytes, u32 count, char* text);
// Decodes into at most *capacity bytes and sets *capacity to the bytes written: 0, or
// BIN_DECODE_INVALID (nothing written) when the length is not a multiple of 4.
int BinDecode6(const char* text, u8* out, u32* capacity, BinValueFunc value);
// The value of a character of the 6-bit form.
u32 BinValue6(char c);

// Two upper-case digits per byte, high nibble first, and a NUL.
void HexEncode(const u8* bytes, u32 count, char* text);
// The same without the NUL; answers count.
u32 HexDigits(const u8* bytes, u32 count, char* text);
// count bytes from 2 x count digits of either case: 0, or BIN_DECODE_INVALID (out unchanged) when
// a character is no hex digit or the text ends early.
int HexDecode(const char* text, u8* out, u32 count);
