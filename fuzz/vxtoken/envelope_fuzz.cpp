// The network envelope as read from a front-end stream.
#include "asn1_roundtrip.h"

extern "C" {
#include "Message.h"
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    halvane::fuzz::asn1RoundTrip(asn_DEF_Message, data, size);
    return 0;
}
