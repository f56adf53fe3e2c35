// Golden encodings in the codec tests: bytes written as hex text ("A5 0C
// 30"), compared as that text so a failure shows where they part.
#pragma once

#include <cstdint>
#include <vector>

#include <halvane/hex_text.h>

namespace halvane::asn1::test {

using Bytes = std::vector<std::uint8_t>;

using halvane::test::hexBytes;
using halvane::test::spacedHex;

inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace halvane::asn1::test
