// DER framing steps shared by the storage library and the simulated storage
// server: reading one tag with its definite length, and encoding a value
// whose encoding ends with the contents of a primitive string that already
// lies in place, so the bulk of a message is never copied to frame it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include "asn_application.h"
#include "der_encoder.h"
}

namespace tarvo::der {

// The tag octet at data[pos] equal to tag and its definite length, whose
// octets all lie before size. On success pos moves past the length octets
// and length holds the value; the contents may still run past size (the
// caller decides what they must fit). On failure nothing moves.
inline bool readHeader(const std::uint8_t *data, std::size_t size, std::size_t &pos, std::uint8_t tag,
                       std::size_t &length)
{
    if (size < 2 || pos > size - 2 || data[pos] != tag)
        return false;
    const std::uint8_t first = data[pos + 1];
    std::size_t at = pos + 2;
    std::size_t value = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        // 0x80 is the indefinite form; more than 8 octets cannot be a size.
        if (count == 0 || count > 8 || count > size - at)
            return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (value > (SIZE_MAX >> 8))
                return false;
            value = value << 8 | data[at + i];
        }
        at += count;
    }
    pos = at;
    length = value;
    return true;
}

// Most bytes of tags, lengths and small members that encodeBefore places in
// front of the string (ample for an envelope or a reply around one string).
inline constexpr std::size_t kMaxFront = 64;

// DER-encodes value, whose encoding must end with the contents of a
// primitive string it points at: bodySize bytes at body. Those are not
// copied; every byte before them is written into the room bytes in front
// of body. The encoding's first byte, or nullptr when the value cannot be
// encoded, does not end with the body, or needs more room.
inline std::uint8_t *encodeBefore(asn_TYPE_descriptor_t &type, const void *value, std::uint8_t *body,
                                  std::size_t bodySize, std::size_t room)
{
    struct Sink {
        std::uint8_t bytes[kMaxFront];
        std::size_t fill = 0;
        const std::uint8_t *body;
        std::size_t bodySize;
        bool bodySeen = false;
    } sink{{}, 0, body, bodySize, false};
    auto take = [](const void *bytes, std::size_t count, void *key) -> int {
        auto *s = static_cast<Sink *>(key);
        if (count == 0)
            return 0;
        if (s->bodySeen)
            return -1;  // nothing may follow the string's contents
        if (bytes == s->body && count == s->bodySize) {
            s->bodySeen = true;
            return 0;
        }
        if (count > sizeof s->bytes - s->fill)
            return -1;
        std::memcpy(s->bytes + s->fill, bytes, count);
        s->fill += count;
        return 0;
    };
    const asn_enc_rval_t done = der_encode(&type, const_cast<void *>(value), take, &sink);
    if (done.encoded < 0 || (bodySize > 0 && !sink.bodySeen) ||
        static_cast<std::size_t>(done.encoded) != sink.fill + bodySize || sink.fill > room)
        return nullptr;
    std::uint8_t *start = body - sink.fill;
    std::memcpy(start, sink.bytes, sink.fill);
    return start;
}

}  // namespace tarvo::der
