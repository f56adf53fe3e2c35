// Reading requests: the envelope and the version-2 writes in their usual
// DER form are read where they lie in the connection's buffer (the bulk of
// an upload is never copied); any other form goes through the codec. Also
// the values of decoded structures as the handlers take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvod/server.h"
#include "tarvod/storage.h"

extern "C" {
#include "OCTET_STRING.h"
#include "RequestTarvoV1.h"
#include "RequestTarvoV2.h"
}

namespace tarvod::engine {

// The text of a decoded string.
inline std::string text(const OCTET_STRING_t &s)
{
    return s.buf ? std::string(reinterpret_cast<const char *>(s.buf), static_cast<size_t>(s.size)) : std::string();
}

// The decoded string's bytes where they lie.
inline ByteView view(const OCTET_STRING_t &s)
{
    return s.buf && s.size > 0 ? ByteView(s.buf, static_cast<size_t>(s.size)) : ByteView();
}

// A decoded OPTIONAL integer.
inline std::optional<std::int64_t> opt(const long *p) { return p ? std::optional<std::int64_t>(*p) : std::nullopt; }

// The whole size of the envelope starting the data when its header gives
// it, else 0.
size_t declaredEnvelopeSize(const std::uint8_t *data, size_t size);

// An envelope in its usual form, located in the bytes it came in.
struct PlainEnvelope {
    long sid = 0;
    long tid = 0;
    bool hasTid = false;
    size_t dataAt = 0;
    size_t dataSize = 0;
    size_t total = 0;
};

// A whole envelope with definite lengths whose message data is one
// primitive string closing it; false for any other form, which the codec
// then decodes.
bool readPlainEnvelope(const std::uint8_t *data, size_t size, PlainEnvelope &out);

// A version-2 write or open-file write in its usual DER form, read where it
// lies: the command borrows the request's bytes (path and data point into
// them, offset and realsize into out), so the bulk of an upload is stored
// from the bytes it arrived in. False for any other request or form, which
// the codec then decodes.
struct PlainWrite {
    RequestTarvoV2_t command;
    long offset = 0;
    long realsize = 0;

    PlainWrite() = default;
    // The command points at the members: the value stays where it is.
    PlainWrite(const PlainWrite &) = delete;
    PlainWrite &operator=(const PlainWrite &) = delete;
};

bool readPlainWrite(const std::uint8_t *data, size_t size, PlainWrite &out);

// What the request log keeps of a request: the command's name, its path,
// offset and length.
RequestRecord describe(const RequestTarvoV1_t &c);
RequestRecord describe(const RequestTarvoV2_t &c);

}  // namespace tarvod::engine
