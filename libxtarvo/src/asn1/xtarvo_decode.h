// Decoding one whole value the server sent (the reply inside a frame). The
// server writes DER, and the data is exactly one value, so a reply is
// decoded only when every length in it is definite and its value ends
// exactly at the end of the data. Anything else is refused before the
// generated decoder sees it: the asn1c runtime can loop for ever while it
// looks for the end-of-contents of an indefinite-length CHOICE, and a
// stream decoder's "wait for more" answer means nothing for a value that
// will never grow.
#ifndef XTARVO_DECODE_H
#define XTARVO_DECODE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "asn1_codec.h"

namespace xtarvo::asn1 {

// True when data is a run of complete TLVs, down through every constructed
// one, each with a definite length (no 0x80 length octet anywhere).
inline bool allLengthsDefinite(const void *data, std::size_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    std::vector<std::pair<std::size_t, std::size_t>> pending{{0, size}};
    while (!pending.empty()) {
        auto [pos, end] = pending.back();
        pending.pop_back();
        while (pos < end) {
            const std::uint8_t id = p[pos++];
            if ((id & 0x1F) == 0x1F) {
                for (int n = 0;; ++n) {
                    if (pos >= end || n == 8)
                        return false;
                    if ((p[pos++] & 0x80) == 0)
                        break;
                }
            }
            if (pos >= end)
                return false;
            const std::uint8_t first = p[pos++];
            std::size_t length = first;
            if (first & 0x80) {
                std::size_t count = first & 0x7F;
                if (count == 0 || count > 8 || end - pos < count)
                    return false;
                length = 0;
                for (; count > 0; --count)
                    length = length << 8 | p[pos++];
            }
            if (length > end - pos)
                return false;
            if (id & 0x20)
                pending.emplace_back(pos, pos + length);
            pos += length;
        }
    }
    return true;
}

template <class T>
halvane::asn1::Decoded<T> decodeWhole(asn_TYPE_descriptor_t &type, const void *data, std::size_t size)
{
    using halvane::asn1::BerShape;
    using halvane::asn1::berShape;
    // Sound on all the data, and not yet on all but its last byte: the first
    // value ends exactly at the end.
    if (size == 0 || !allLengthsDefinite(data, size) || berShape(data, size) != BerShape::Sound || berShape(data, size - 1) == BerShape::Sound)
        return halvane::asn1::Decoded<T>{halvane::asn1::Value<T>(type), RC_FAIL, 0};
    return halvane::asn1::berDecode<T>(type, data, size);
}

} // namespace xtarvo::asn1

#endif
