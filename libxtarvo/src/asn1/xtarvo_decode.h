// Decoding one whole value the server sent (a frame, or the reply inside
// it). The data is complete, so a value that does not end inside it is
// refused before the generated decoder sees it: the asn1c runtime can loop
// for ever on some such inputs (an indefinite-length CHOICE whose contents
// run past the data it was handed), and a stream decoder's "wait for more"
// answer means nothing for a value that will never grow.
#ifndef XTARVO_DECODE_H
#define XTARVO_DECODE_H

#include <cstddef>

#include "asn1_codec.h"

namespace xtarvo::asn1 {

template <class T>
halvane::asn1::Decoded<T> decodeWhole(asn_TYPE_descriptor_t &type, const void *data, std::size_t size)
{
    if (halvane::asn1::berShape(data, size) != halvane::asn1::BerShape::Sound)
        return halvane::asn1::Decoded<T>{halvane::asn1::Value<T>(type), RC_FAIL, 0};
    return halvane::asn1::berDecode<T>(type, data, size);
}

} // namespace xtarvo::asn1

#endif
