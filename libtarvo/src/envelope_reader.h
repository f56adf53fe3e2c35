// Incremental reader of `Message` envelopes: bytes are fed in pieces as
// they arrive, and the envelope is decoded as they come, so a reply of many
// megabytes never needs a buffer of its size before decoding. The size of
// one envelope is bounded: a larger one is refused from its header when the
// header states its length, else as soon as that many bytes were taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1_codec.h"

extern "C" {
#include "Message.h"
}

namespace tarvo {

class EnvelopeReader {
public:
    enum class Status {
        More,      // every byte offered that could be used was taken; feed more
        Complete,  // an envelope is complete: take() it
        Failed,    // not a well-formed envelope; reset() before reuse
        TooLarge   // the envelope exceeds the bound; reset() before reuse
    };

    explicit EnvelopeReader(std::size_t maxEnvelope);

    // Offers size bytes. consumed receives how many of them were taken; the
    // rest must be offered again, followed by newer bytes. With More and
    // nothing consumed, the envelope needs more contiguous bytes than were
    // offered.
    Status feed(const std::uint8_t *data, std::size_t size, std::size_t &consumed);

    // The completed envelope; the reader is then ready for the next one.
    halvane::asn1::Value<Message_t> take();

    // Drops the envelope being decoded.
    void reset();

    // True while an envelope has been started but not completed.
    bool active() const { return taken_ > 0; }

    // Where the rest of the current envelope's message data goes, when its
    // bytes can be received straight into place (nothing else of the
    // envelope is left to decode): size is how many of them are still due.
    // Null when they cannot.
    std::uint8_t *payloadWindow(std::size_t &size);
    // Counts size bytes written into the window as taken. Status as feed.
    Status payloadFilled(std::size_t size);

private:
    enum class Start { Plain, Codec, Incomplete };
    // Starts the envelope from its leading bytes when it has the usual
    // form: definite lengths, the IDs, then the message data in one piece
    // that ends the envelope. consumed then covers everything before the
    // message data.
    Start startPlain(const std::uint8_t *data, std::size_t size, std::size_t &consumed);

    std::size_t max_;
    std::size_t taken_ = 0;  // bytes of the current envelope taken so far
    bool complete_ = false;
    bool plain_ = false;        // the message data is being copied in directly
    std::size_t dataFill_ = 0;  // bytes of the message data in place so far
    halvane::asn1::Value<Message_t> pending_;
};

}  // namespace tarvo
