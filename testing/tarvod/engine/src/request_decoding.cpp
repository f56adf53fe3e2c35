#include "request_decoding.h"

#include <climits>
#include <cstring>

#include "der_frame.h"

extern "C" {
#include "INTEGER.h"
}

namespace tarvod::engine {

namespace {

// A tag octet equal to tag with a definite length at data[pos] whose
// contents lie within size; pos moves past the length octets.
bool readDefinite(const std::uint8_t *data, size_t size, size_t &pos, std::uint8_t tag, size_t &length)
{
    size_t at = pos;
    if (!tarvo::der::readHeader(data, size, at, tag, length) || length > size - at)
        return false;
    pos = at;
    return true;
}

bool readPlainId(const std::uint8_t *data, size_t end, size_t &pos, std::uint8_t tag, long &value)
{
    size_t length = 0;
    if (!readDefinite(data, end, pos, tag, length) || length == 0 || length > sizeof(long))
        return false;
    INTEGER_t number;
    std::memset(&number, 0, sizeof number);
    number.buf = const_cast<std::uint8_t *>(data + pos);
    number.size = static_cast<int>(length);
    if (asn_INTEGER2long(&number, &value) != 0)
        return false;
    pos += length;
    return true;
}

}  // namespace

size_t declaredEnvelopeSize(const std::uint8_t *data, size_t size)
{
    size_t pos = 0;
    size_t length = 0;
    if (!tarvo::der::readHeader(data, size, pos, 0xA5, length))
        return 0;
    return length > SIZE_MAX - pos ? 0 : pos + length;
}

bool readPlainEnvelope(const std::uint8_t *data, size_t size, PlainEnvelope &out)
{
    size_t pos = 0;
    size_t length = 0;
    if (!readDefinite(data, size, pos, 0xA5, length))
        return false;
    const size_t end = pos + length;
    if (!readDefinite(data, end, pos, 0x30, length) || pos + length != end)
        return false;
    if (!readPlainId(data, end, pos, 0x80, out.sid))
        return false;
    out.hasTid = pos < end && data[pos] == 0x81;
    if (out.hasTid && !readPlainId(data, end, pos, 0x81, out.tid))
        return false;
    if (!readDefinite(data, end, pos, 0x82, length) || pos + length != end ||
        length > static_cast<size_t>(INT_MAX))
        return false;
    out.dataAt = pos;
    out.dataSize = length;
    out.total = end;
    return true;
}

bool readPlainWrite(const std::uint8_t *data, size_t size, PlainWrite &out)
{
    size_t pos = 0;
    size_t length = 0;
    // Request [20] { tarvov2 [1] { write [3] or owrite [5] { SEQUENCE {
    // path [0], data [1], offset [2] OPTIONAL, realsize [3] OPTIONAL } } } }
    if (!readDefinite(data, size, pos, 0xB4, length) || pos + length != size ||
        !readDefinite(data, size, pos, 0xA1, length) || pos + length != size || pos >= size)
        return false;
    const std::uint8_t alternative = data[pos];
    if ((alternative != 0xA3 && alternative != 0xA5) || !readDefinite(data, size, pos, alternative, length) ||
        pos + length != size || !readDefinite(data, size, pos, 0x30, length) || pos + length != size)
        return false;
    std::memset(&out.command, 0, sizeof out.command);
    const bool opened = alternative == 0xA5;
    out.command.present = opened ? RequestTarvoV2_PR_owrite : RequestTarvoV2_PR_write;
    WriteFileCommandV2_t &c = opened ? out.command.choice.owrite : out.command.choice.write;
    for (const auto &[tag, member] : {std::pair{std::uint8_t{0x80}, &c.path}, std::pair{std::uint8_t{0x81}, &c.data}}) {
        if (!readDefinite(data, size, pos, tag, length) || length > static_cast<size_t>(INT_MAX))
            return false;
        member->buf = const_cast<std::uint8_t *>(data + pos);
        member->size = static_cast<int>(length);
        pos += length;
    }
    if (pos < size && data[pos] == 0x82) {
        if (!readPlainId(data, size, pos, 0x82, out.offset))
            return false;
        c.offset = &out.offset;
    }
    if (pos < size && data[pos] == 0x83) {
        if (!readPlainId(data, size, pos, 0x83, out.realsize))
            return false;
        c.realsize = &out.realsize;
    }
    return pos == size;
}

}  // namespace tarvod::engine
