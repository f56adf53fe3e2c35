#include "vxsignin/hex_param.h"

namespace vxsignin {

namespace {

// The digit's value, or -1. Not isxdigit: the locale must not widen the set.
int hexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

HexParam decodeHexParam(std::string_view text)
{
    HexParam result;
    if (text.size() % 2 != 0) {
        result.error = kHexLengthError;
        return result;
    }
    result.bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            result.bytes.clear();
            result.error = kHexFormatError;
            return result;
        }
        result.bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return result;
}

} // namespace vxsignin
