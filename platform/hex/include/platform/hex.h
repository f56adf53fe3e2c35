// Hexadecimal text and bytes. Digits are the ASCII 0-9, a-f and A-F only (no
// locale may widen the set, no prefix or blank is skipped); the high nibble
// comes first. Header only, so that every library builds the same rules into
// itself without linking anything.
#ifndef HALVANE_PLATFORM_HEX_H
#define HALVANE_PLATFORM_HEX_H

#include <stddef.h>

#include <string>
#include <string_view>

namespace halvane::hex {

enum class Case { Lower, Upper };

enum class Error {
    None,
    OddLength,  // the text is not a whole number of digit pairs
    BadDigit,   // a character is not a hexadecimal digit
};

// The value of one digit, or -1.
constexpr int digitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The digit of the low four bits of nibble.
constexpr char digitChar(unsigned nibble, Case letters = Case::Lower) noexcept
{
    return (letters == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[nibble & 0x0F];
}

// The byte of two digits; false (out untouched) when either is no digit.
constexpr bool decodePair(char high, char low, unsigned char &out) noexcept
{
    const int h = digitValue(high), l = digitValue(low);
    if (h < 0 || l < 0)
        return false;
    out = static_cast<unsigned char>(h << 4 | l);
    return true;
}

// Appends the bytes of text to out (anything with push_back and clear of
// unsigned char or char). An odd length fails before any digit is looked at;
// on any failure out is cleared, so no partial value is left behind.
template <class Out> Error decodeTo(std::string_view text, Out &out)
{
    if (text.size() % 2 != 0) {
        out.clear();
        return Error::OddLength;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned char byte = 0;
        if (!decodePair(text[i], text[i + 1], byte)) {
            out.clear();
            return Error::BadDigit;
        }
        out.push_back(static_cast<typename Out::value_type>(byte));
    }
    return Error::None;
}

// Fills exactly size bytes at out from text of exactly 2 * size digits. On
// false out may hold part of the value: a caller decoding a secret wipes it.
inline bool decodeExact(std::string_view text, unsigned char *out, size_t size) noexcept
{
    if (text.size() / 2 != size || text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < size; ++i) {
        if (!decodePair(text[2 * i], text[2 * i + 1], out[i]))
            return false;
    }
    return true;
}

// Appends the two digits of byte to text.
inline void appendByte(std::string &text, unsigned char byte, Case letters = Case::Lower)
{
    text.push_back(digitChar(byte >> 4, letters));
    text.push_back(digitChar(byte, letters));
}

// The digits of size bytes, with separator (when not NUL) after each byte.
inline std::string encode(const unsigned char *data, size_t size, Case letters = Case::Lower, char separator = '\0')
{
    std::string text;
    if (!data)
        return text;
    text.reserve(size * (separator ? 3 : 2));
    for (size_t i = 0; i < size; ++i) {
        appendByte(text, data[i], letters);
        if (separator)
            text.push_back(separator);
    }
    return text;
}

}  // namespace halvane::hex

#endif
