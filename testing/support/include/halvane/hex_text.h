// Hexadecimal text in tests: golden encodings written the way a reader
// compares them by eye ("A5 0C 30"), and the digits of bytes in failure
// messages and expected log lines. The digit rules are the shared ones of
// platform/hex; this adds only the blanks between byte pairs.
#ifndef HALVANE_TEST_HEX_TEXT_H
#define HALVANE_TEST_HEX_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <platform/hex.h>

namespace halvane::test {

// The digits of text's bytes, no separator.
inline std::string hexOf(std::string_view text, hex::Case letters = hex::Case::Lower)
{
    return hex::encode(reinterpret_cast<const unsigned char *>(text.data()), text.size(), letters);
}

inline std::string hexOf(std::span<const uint8_t> bytes, hex::Case letters = hex::Case::Lower)
{
    return hex::encode(bytes.data(), bytes.size(), letters);
}

// The digits of bytes with one blank between byte pairs ("A5 0C 30"), the
// form golden encodings are written in.
inline std::string spacedHex(std::span<const uint8_t> bytes, hex::Case letters = hex::Case::Upper)
{
    std::string text = hex::encode(bytes.data(), bytes.size(), letters, ' ');
    if (!text.empty())
        text.pop_back();
    return text;
}

// The bytes of golden hex text; blanks anywhere are skipped. A character
// that is no digit, or an odd number of digits, is a fault of the test and
// throws std::invalid_argument.
inline std::vector<uint8_t> hexBytes(std::string_view text)
{
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n')
            digits.push_back(c);
    }
    std::vector<uint8_t> bytes;
    switch (hex::decodeTo(digits, bytes)) {
    case hex::Error::None:
        return bytes;
    case hex::Error::OddLength:
        throw std::invalid_argument("odd number of hex digits: " + std::string(text));
    case hex::Error::BadDigit:
        break;
    }
    throw std::invalid_argument("not a hex digit in: " + std::string(text));
}

}  // namespace halvane::test

#endif
