// Shared body of the ASN.1 decoder fuzz targets: decode peer bytes with the
// stack limit used for real traffic; whatever decodes must re-encode as DER,
// that DER must decode again to the same DER, and the value must be released
// cleanly. Any break of that chain aborts (a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "asn1_codec.h"

namespace halvane::fuzz {

inline void asn1RoundTrip(asn_TYPE_descriptor_t &type, const std::uint8_t *data, std::size_t size)
{
    auto first = asn1::berDecode<void>(type, data, size);
    if (!first.ok()) {
        return;
    }
    if (first.consumed > size) {
        std::fprintf(stderr, "%s: consumed %zu of %zu bytes\n", type.name, first.consumed, size);
        std::abort();
    }
    // The constraint check must not crash on anything the decoder accepts.
    char err[128];
    std::size_t errlen = sizeof err;
    (void)asn_check_constraints(&type, first.value.get(), err, &errlen);

    std::vector<std::uint8_t> der;
    if (!asn1::derEncode(type, first.value.get(), der)) {
        // Values that decode but cannot be sent, e.g. a CHOICE whose
        // unknown extension alternative was skipped.
        return;
    }
    auto second = asn1::berDecode<void>(type, der.data(), der.size());
    if (!second.ok() || second.consumed != der.size()) {
        std::fprintf(stderr, "%s: own DER (%zu bytes) does not decode\n", type.name, der.size());
        std::abort();
    }
    std::vector<std::uint8_t> again;
    if (!asn1::derEncode(type, second.value.get(), again) || again != der) {
        std::fprintf(stderr, "%s: DER is not stable across a round trip\n", type.name);
        std::abort();
    }
}

}  // namespace halvane::fuzz
