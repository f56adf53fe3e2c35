/*
 * Decodes BER Message envelopes from bytes that arrive in pieces, keeping all progress in the
 * reader between calls. feed checks a new envelope's tag and stated size against the bound. It
 * then lets startPlain parse the common layout by hand and allocate the message data at full size,
 * so the payload is copied straight into place by feed or through payloadWindow and payloadFilled.
 * Other layouts, and indefinite lengths, go to the library's incremental BER decoder. taken_,
 * complete_, plain_, dataFill_ and pending_ describe the current envelope, and take or reset
 * clears them before the next one starts.
 */
#include "envelope_reader.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarvo {

namespace {

constexpr std::uint8_t kEnvelopeTag = 0xA5;  // [5], constructed

enum class Header { Incomplete, Indefinite, Definite, Malformed };

// The whole size of the envelope from its tag and length octets.
Header envelopeSize(const std::uint8_t *data, std::size_t have, std::size_t &total)
{
    // Examples: A5 05 gives 7, and A5 82 01 00 reads two length octets, 256, and gives 2 + 2 + 256
    // = 260. A length byte of 0x80 is indefinite, more than 8 length octets is malformed, and a
    // size beyond size_t saturates to SIZE_MAX so that the caller's bound refuses it.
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

enum class Tlv { Ok, Incomplete, Other };

// A tag octet equal to tag with a definite length at data[pos]; pos moves
// past the length octets.
Tlv readTlv(const std::uint8_t *data, std::size_t size, std::size_t &pos, std::uint8_t tag, std::size_t &length)
{
    // Incomplete means more bytes could still give an answer, and Other means they cannot; pos
    // moves only on Ok. Unlike envelopeSize, this treats an indefinite length as Other.
    if (pos >= size)
        return Tlv::Incomplete;
    if (data[pos] != tag)
        return Tlv::Other;
    if (pos + 1 >= size)
        return Tlv::Incomplete;
    const std::uint8_t first = data[pos + 1];
    std::size_t at = pos + 2;
    if (first < 0x80) {
        length = first;
    } else {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 8)
            return Tlv::Other;
        // at is at most size here, since pos + 1 < size, so the subtraction cannot wrap.
        if (count > size - at)
            return Tlv::Incomplete;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (length > (SIZE_MAX >> 8))
                return Tlv::Other;
            length = length << 8 | data[at + i];
        }
        at += count;
    }
    pos = at;
    return Tlv::Ok;
}

enum class Id { Ok, Incomplete, Other };

// A primitive INTEGER member, read as the codec reads a native integer.
Id readId(const std::uint8_t *data, std::size_t size, std::size_t &pos, std::uint8_t tag, std::size_t end, long &value)
{
    // The value's octets are borrowed into a stack INTEGER_t, so nothing is allocated. Example: 80
    // 01 05 gives 5.
    std::size_t length = 0;
    switch (readTlv(data, size, pos, tag, length)) {
    case Tlv::Incomplete:
        return Id::Incomplete;
    case Tlv::Other:
        return Id::Other;
    case Tlv::Ok:
        break;
    }
    // Checks against the envelope's end come first: a member that overruns the envelope is Other,
    // since no further bytes would help.
    if (length == 0 || length > sizeof(long) || pos > end || length > end - pos)
        return Id::Other;
    if (length > size - pos)
        return Id::Incomplete;
    INTEGER_t number;
    std::memset(&number, 0, sizeof number);
    number.buf = const_cast<std::uint8_t *>(data + pos);
    number.size = static_cast<int>(length);
    if (asn_INTEGER2long(&number, &value) != 0)
        return Id::Other;
    pos += length;
    return Id::Ok;
}

}  // namespace

// Accepts only this layout: the envelope tag with a length within max_, a sequence that fills it
// exactly, sessionID, an optional transparentID, and the message data ending the sequence exactly.
// Any other layout returns Codec with nothing taken, so feed hands the same bytes to the decoder.
EnvelopeReader::Start EnvelopeReader::startPlain(const std::uint8_t *data, std::size_t size, std::size_t &consumed)
{
    std::size_t pos = 0;
    std::size_t length = 0;
    Tlv t = readTlv(data, size, pos, kEnvelopeTag, length);
    if (t != Tlv::Ok)
        return t == Tlv::Incomplete ? Start::Incomplete : Start::Codec;
    if (length > max_)
        return Start::Codec;
    const std::size_t end = pos + length;
    t = readTlv(data, size, pos, 0x30, length);
    if (t != Tlv::Ok)
        return t == Tlv::Incomplete ? Start::Incomplete : Start::Codec;
    if (pos > end || length != end - pos)
        return Start::Codec;
    long sid = 0;
    switch (readId(data, size, pos, 0x80, end, sid)) {
    case Id::Incomplete:
        return Start::Incomplete;
    case Id::Other:
        return Start::Codec;
    case Id::Ok:
        break;
    }
    if (pos >= end)
        return Start::Codec;
    if (pos >= size)
        return Start::Incomplete;
    long tid = 0;
    bool hasTid = false;
    // transparentID is read only when its tag comes next; otherwise the next member must be the
    // message data.
    if (data[pos] == 0x81) {
        switch (readId(data, size, pos, 0x81, end, tid)) {
        case Id::Incomplete:
            return Start::Incomplete;
        case Id::Other:
            return Start::Codec;
        case Id::Ok:
            hasTid = true;
            break;
        }
    }
    if (pos >= end)
        return Start::Codec;
    t = readTlv(data, size, pos, 0x82, length);
    if (t != Tlv::Ok)
        return t == Tlv::Incomplete ? Start::Incomplete : Start::Codec;
    // INT_MAX bounds the length because the message data size is an int.
    if (pos > end || length != end - pos || length > static_cast<std::size_t>(INT_MAX))
        return Start::Codec;

    auto *m = static_cast<Message_t *>(std::calloc(1, sizeof(Message_t)));
    if (!m)
        return Start::Codec;
    // m is held by message from here and is moved into pending_ only after every allocation has
    // succeeded.
    halvane::asn1::Value<Message_t> message(asn_DEF_Message, m);
    m->sessionID = sid;
    if (hasTid) {
        m->transparentID = static_cast<long *>(std::malloc(sizeof(long)));
        if (!m->transparentID)
            return Start::Codec;
        *m->transparentID = tid;
    }
    // Terminated like the codec's own strings.
    m->messageData.buf = static_cast<std::uint8_t *>(std::malloc(length + 1));
    if (!m->messageData.buf)
        return Start::Codec;
    m->messageData.buf[length] = 0;
    m->messageData.size = static_cast<int>(length);
    pending_ = std::move(message);
    plain_ = true;
    dataFill_ = 0;
    // Only the header bytes are consumed; the payload is copied in later by feed or through the
    // window.
    consumed = pos;
    return Start::Plain;
}

EnvelopeReader::EnvelopeReader(std::size_t maxEnvelope) : max_(maxEnvelope), pending_(asn_DEF_Message) {}

// Example with the plain layout: a 10-byte header and 100 bytes of message data, offered 60 bytes,
// consume all 60, leave dataFill_ at 50 and return More. The next 50 bytes complete the envelope.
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
            // Nothing is consumed, so the caller offers these bytes again with more behind them.
            return Status::More;
        case Header::Malformed:
            return Status::Failed;
        case Header::Definite: {
            if (total > max_)
                return Status::TooLarge;
            std::size_t head = 0;
            switch (startPlain(data, size, head)) {
            case Start::Incomplete:
                return Status::More;
            case Start::Plain:
                taken_ = head;
                consumed = head;
                data += head;
                size -= head;
                break;
            // Falls through to the decoder with nothing consumed; the size has already been
            // checked.
            case Start::Codec:
                break;
            }
            break;
        }
        // An indefinite envelope is bounded only by taken_ after each decoder step.
        case Header::Indefinite:
            break;
        }
    }
    if (plain_) {
        std::size_t window = 0;
        std::uint8_t *into = payloadWindow(window);
        // Bytes beyond the message data belong to the next envelope and are left unconsumed.
        const std::size_t n = size < window ? size : window;
        if (n > 0)
            std::memcpy(into, data, n);
        consumed += n;
        return payloadFilled(n);
    }
    // The decoder may create or grow the structure behind raw, so ownership is lent to it and
    // taken back at once.
    void *raw = pending_.release();
    const asn_dec_rval_t rv = halvane::asn1::berDecodeInto(asn_DEF_Message, &raw, data, size);
    pending_.reset(static_cast<Message_t *>(raw));
    switch (rv.code) {
    case RC_OK:
        consumed = rv.consumed;
        taken_ += rv.consumed;
        // taken_ counts across calls, which bounds envelopes whose size the header did not give.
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

std::uint8_t *EnvelopeReader::payloadWindow(std::size_t &size)
{
    size = 0;
    if (!plain_ || complete_ || !pending_)
        return nullptr;
    // Example: message data of 100 bytes with 40 in place gives a window of 60 at buf + 40.
    size = static_cast<std::size_t>(pending_->messageData.size) - dataFill_;
    return pending_->messageData.buf + dataFill_;
}

EnvelopeReader::Status EnvelopeReader::payloadFilled(std::size_t size)
{
    dataFill_ += size;
    taken_ += size;
    // Message data of zero length completes here on the first call, with nothing written.
    if (dataFill_ < static_cast<std::size_t>(pending_->messageData.size))
        return Status::More;
    plain_ = false;
    complete_ = true;
    return Status::Complete;
}

halvane::asn1::Value<Message_t> EnvelopeReader::take()
{
    halvane::asn1::Value<Message_t> out(asn_DEF_Message);
    // Without a complete envelope, the partial one is dropped and an empty value is returned.
    if (complete_)
        out = std::move(pending_);
    pending_ = halvane::asn1::Value<Message_t>(asn_DEF_Message);
    taken_ = 0;
    complete_ = false;
    plain_ = false;
    dataFill_ = 0;
    return out;
}

void EnvelopeReader::reset()
{
    pending_.reset();
    taken_ = 0;
    complete_ = false;
    plain_ = false;
    dataFill_ = 0;
}

}  // namespace tarvo
