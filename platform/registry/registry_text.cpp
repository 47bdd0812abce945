/*
 * Converts registry text between UTF-8 and UTF-16 and lays out string data in its stored form.
 * Both directions go through a code point: the decoder reads one from UTF-8 to be written as one
 * or two UTF-16 units, and the encoder turns one back into one to four bytes. The byte builders
 * add the terminators. No state is kept between calls and no error is reported, since malformed
 * input turns into a replacement character.
 */
#include "registry/registry_text.h"

#include <bit>
#include <cstring>

// The stored bytes are the host's char16_t units copied as they are.
static_assert(std::endian::native == std::endian::little, "registry strings are kept as UTF-16LE");

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[*at]; advances *at past what it consumed.
char32_t DecodeUtf8(const unsigned char* text, size_t bytes, size_t* at)
{
    unsigned char lead = text[*at];
    size_t length;
    char32_t code;
    if (lead < 0x80) {
        *at += 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        *at += 1;
        return kReplacement;
    }
    // A sequence cut off by the end of the range gives up only its lead byte, so a trailing E2 82
    // yields two replacement characters, one for each byte.
    if (bytes - *at < length) {
        *at += 1;
        return kReplacement;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = text[*at + i];
        if ((next & 0xC0) != 0x80) {
            *at += 1;
            return kReplacement;
        }
        code = (code << 6) | (next & 0x3F);
    }
    static const char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    *at += length;
    // Refuses overlong forms, surrogates and values past U+10FFFF. *at has already passed the
    // whole sequence, so C0 80 gives one replacement character, not two.
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return kReplacement;
    return code;
}

void EncodeUtf8(char32_t code, std::string* out)
{
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::u16string TorvRegUtf16FromUtf8(const char* text, size_t bytes)
{
    std::u16string out;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    while (at < bytes) {
        char32_t code = DecodeUtf8(raw, bytes, &at);
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600 here, whose upper ten bits give D83D and lower ten DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string TorvRegUtf8FromUtf16(const char16_t* text, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        char32_t code = text[i];
        // A high surrogate pairs only with a low one inside the range, so the bound is tested
        // before text[i + 1] is read; a surrogate left alone becomes U+FFFD.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = kReplacement;
        }
        EncodeUtf8(code, &out);
    }
    return out;
}

size_t TorvRegWideLength(const char16_t* text)
{
    size_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0)
            ++length;
    }
    return length;
}

std::string TorvRegUtf8FromWide(const char16_t* text)
{
    return TorvRegUtf8FromUtf16(text, TorvRegWideLength(text));
}

std::string TorvRegStringBytes(const std::u16string& text)
{
    // The extra unit is the terminator, already zero from the fill: two units take 6 bytes.
    std::string bytes((text.size() + 1) * sizeof(char16_t), '\0');
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

std::string TorvRegMultiStringBytes(const char* const* items, u32 count)
{
    std::string bytes;
    for (u32 i = 0; i < count; ++i)
        bytes += TorvRegStringBytes(TorvRegUtf16FromUtf8(items[i], std::strlen(items[i])));
    // "A" and "BC" take 4 + 6 + 2 = 12 bytes; with no items only this 2-byte end mark is stored.
    bytes.append(sizeof(char16_t), '\0');
    return bytes;
}

std::string TorvRegFold(const std::string& name)
{
    std::string folded = name;
    // Only ASCII letters fold; the bytes of other UTF-8 characters lie outside A to Z and stay as
    // they are.
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}
