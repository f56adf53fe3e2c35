// Decoding one whole value the server sent (the reply inside a frame). The
// data is exactly one value, so a reply is decoded only when its value ends
// exactly at the end of the data; anything else is refused before the
// generated decoder sees it, since a stream decoder's "wait for more" answer
// means nothing for a value that will never grow. Any valid BER is accepted,
// indefinite lengths included.
#ifndef XTARVO_DECODE_H
#define XTARVO_DECODE_H

#include <cstddef>
#include <cstdint>

#include "asn1_codec.h"

namespace xtarvo::asn1 {

template <class T>
halvane::asn1::Decoded<T> decodeWhole(asn_TYPE_descriptor_t &type, const void *data, std::size_t size)
{
    using halvane::asn1::BerShape;
    using halvane::asn1::berShape;
    // Sound on all the data, and not yet on all but its last byte: the first
    // value ends exactly at the end.
    if (size == 0 || berShape(data, size) != BerShape::Sound || berShape(data, size - 1) == BerShape::Sound)
        return halvane::asn1::Decoded<T>{halvane::asn1::Value<T>(type), RC_FAIL, 0};
    return halvane::asn1::berDecode<T>(type, data, size);
}

}  // namespace xtarvo::asn1

#endif
