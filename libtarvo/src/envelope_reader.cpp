#include "envelope_reader.h"

#include <utility>

namespace tarvo {

namespace {

constexpr std::uint8_t kEnvelopeTag = 0xA5;  // [5], constructed

enum class Header { Incomplete, Indefinite, Definite, Malformed };

// The whole size of the envelope from its tag and length octets.
Header envelopeSize(const std::uint8_t *data, std::size_t have, std::size_t &total)
{
    if (have < 2)
        return Header::Incomplete;
    const std::uint8_t first = data[1];
    if (first < 0x80) {
        total = 2 + first;
        return Header::Definite;
    }
    if (first == 0x80)
        return Header::Indefinite;
    const std::size_t count = first & 0x7F;
    if (count > 8)
        return Header::Malformed;
    if (have < 2 + count)
        return Header::Incomplete;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (length > (SIZE_MAX >> 8)) {
            total = SIZE_MAX;
            return Header::Definite;
        }
        length = length << 8 | data[2 + i];
    }
    total = length > SIZE_MAX - 2 - count ? SIZE_MAX : 2 + count + length;
    return Header::Definite;
}

}  // namespace

EnvelopeReader::EnvelopeReader(std::size_t maxEnvelope) : max_(maxEnvelope), pending_(asn_DEF_Message) {}

EnvelopeReader::Status EnvelopeReader::feed(const std::uint8_t *data, std::size_t size, std::size_t &consumed)
{
    consumed = 0;
    if (complete_)
        return Status::Complete;
    if (size == 0)
        return Status::More;
    if (taken_ == 0) {
        // A new envelope: judge its size from the header before the decoder
        // starts to collect its payload.
        if (data[0] != kEnvelopeTag)
            return Status::Failed;
        std::size_t total = 0;
        switch (envelopeSize(data, size, total)) {
        case Header::Incomplete:
            return Status::More;
        case Header::Malformed:
            return Status::Failed;
        case Header::Definite:
            if (total > max_)
                return Status::TooLarge;
            break;
        case Header::Indefinite:
            break;
        }
    }
    void *raw = pending_.release();
    const asn_dec_rval_t rv = halvane::asn1::berDecodeInto(asn_DEF_Message, &raw, data, size);
    pending_.reset(static_cast<Message_t *>(raw));
    switch (rv.code) {
    case RC_OK:
        consumed = rv.consumed;
        taken_ += rv.consumed;
        if (taken_ > max_)
            return Status::TooLarge;
        complete_ = true;
        return Status::Complete;
    case RC_WMORE:
        consumed = rv.consumed;
        taken_ += rv.consumed;
        if (taken_ > max_)
            return Status::TooLarge;
        // A decoder that took nothing has started no envelope yet: start
        // afresh next time, so the whole envelope is screened as one.
        if (taken_ == 0)
            pending_.reset();
        return Status::More;
    case RC_FAIL:
    default:
        return Status::Failed;
    }
}

halvane::asn1::Value<Message_t> EnvelopeReader::take()
{
    halvane::asn1::Value<Message_t> out(asn_DEF_Message);
    if (complete_)
        out = std::move(pending_);
    pending_ = halvane::asn1::Value<Message_t>(asn_DEF_Message);
    taken_ = 0;
    complete_ = false;
    return out;
}

void EnvelopeReader::reset()
{
    pending_.reset();
    taken_ = 0;
    complete_ = false;
}

}  // namespace tarvo
