// One reply of the Xtarvo server, as the request objects and the version
// negotiation decode it: accepted replies survive a DER round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "asn1_codec.h"
#include "xtarvo_decode.h"

extern "C" {
#include "Codec.h"
#include "Reply.h"
}

namespace {

template <class T> void roundTrip(asn_TYPE_descriptor_t &type, const uint8_t *data, size_t size)
{
    auto decoded = xtarvo::asn1::decodeWhole<T>(type, data, size);
    if (!decoded.ok())
        return;
    std::vector<uint8_t> der;
    if (!halvane::asn1::derEncode(type, decoded.value.get(), der))
        return;
    auto again = xtarvo::asn1::decodeWhole<T>(type, der.data(), der.size());
    std::vector<uint8_t> der2;
    if (!again.ok() || !halvane::asn1::derEncode(type, again.value.get(), der2) || der2 != der) {
        std::fprintf(stderr, "xtarvo_reply: DER round trip failed\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    roundTrip<Reply_t>(asn_DEF_Reply, data, size);
    // Codec descriptions come from the server inside revision records.
    roundTrip<Codec_t>(asn_DEF_Codec, data, size);
    return 0;
}
