/*
 * Byte helpers: zeroing buffers, and uppercase hex encoding plus hex decoding that tolerates
 * separators.
 */
#include "keysim/bytes.h"

#include <cstring>

#include <platform/hex.h>

namespace keysim {

void wipe(void *data, std::size_t size) noexcept
{
    if (data == nullptr || size == 0)
        return;
    // Writing through a volatile pointer stops the compiler from dropping the stores as dead, even
    // when the buffer is freed right after.
    volatile std::uint8_t *p = static_cast<volatile std::uint8_t *>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

std::string toHex(ByteView data) { return halvane::hex::encode(data.data(), data.size(), halvane::hex::Case::Upper); }

std::optional<Bytes> fromHex(std::string_view text)
{
    // Spaces, colons and tabs are removed before decoding, so "0A:1B", "0A 1B" and "0A1B" all give
    // the bytes 0A 1B.
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != ':' && c != '\t')
            digits.push_back(c);
    Bytes out;
    if (halvane::hex::decodeTo(digits, out) != halvane::hex::Error::None)
        return std::nullopt;
    return out;
}

}  // namespace keysim
