// One VadiDI message type as read from the front end. The type is chosen at
// build time (HALVANE_FUZZ_TYPE, the generated type's name), so each type
// has its own binary and corpus.
#include "asn1_roundtrip.h"

extern "C" {
#include "JavaCardMessage.h"
#include "SRPMessage.h"
#include "SessionKeyMessage.h"
#include "SessionMessage.h"
}

#define HALVANE_DESCRIPTOR2(type) asn_DEF_##type
#define HALVANE_DESCRIPTOR(type) HALVANE_DESCRIPTOR2(type)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    halvane::fuzz::asn1RoundTrip(HALVANE_DESCRIPTOR(HALVANE_FUZZ_TYPE), data, size);
    return 0;
}
