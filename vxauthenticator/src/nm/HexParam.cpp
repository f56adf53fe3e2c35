/*
 * Converts hexadecimal text to bytes, failing on an odd length or any character that is not a hex
 * digit; out is left empty on failure.
 */
#include "HexParam.h"

namespace {

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool decodeHexParam(const std::string &text, std::vector<std::uint8_t> &out, std::string &error)
{
    out.clear();
    if (text.size() % 2 != 0) {
        error = "Invalid length of hex string";
        return false;
    }
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            error = "Invalid format of hex string";
            return false;
        }
        // The first digit of each pair is the high nibble: "41" gives 4 << 4 | 1 = 0x41.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}
