/*
 * Reads the envelope and version-2 writes straight from the received bytes, and names decoded
 * commands for the request log. readDefinite and readPlainId walk DER headers through
 * tarvo::der::readHeader, checking each length against the end of the element around it.
 * readPlainEnvelope and readPlainWrite chain these steps and return false at the first unexpected
 * byte, so the caller can hand that input to the codec instead. A PlainWrite command borrows
 * pointers into the request bytes and into its own offset and realsize fields, so both must stay
 * alive and in place while it is used. The describe overloads map each command alternative to a
 * name and whichever path, target, offset and length it has.
 */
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
    // The header is read into a local copy so that pos moves only on success. The length is
    // compared with the bytes left after the header rather than added to a position, so an
    // oversized length cannot wrap the check.
    size_t at = pos;
    if (!tarvo::der::readHeader(data, size, at, tag, length) || length > size - at)
        return false;
    pos = at;
    return true;
}

// An integer element with 1 to sizeof(long) content bytes, read as two's complement by
// asn_INTEGER2long. For example, contents 01 00 give 256.
bool readPlainId(const std::uint8_t *data, size_t end, size_t &pos, std::uint8_t tag, long &value)
{
    size_t length = 0;
    // Zero content bytes are rejected, since a DER integer has at least one.
    if (!readDefinite(data, end, pos, tag, length) || length == 0 || length > sizeof(long))
        return false;
    INTEGER_t number;
    std::memset(&number, 0, sizeof number);
    // The INTEGER_t only borrows the request bytes for the conversion; it is on the stack and owns
    // nothing.
    number.buf = const_cast<std::uint8_t *>(data + pos);
    number.size = static_cast<int>(length);
    if (asn_INTEGER2long(&number, &value) != 0)
        return false;
    pos += length;
    return true;
}

}  // namespace

// Only the header is read, so a caller can learn how many bytes the whole envelope needs before
// all of them have arrived. For example, header A5 82 01 00 gives pos 4 and length 256, so the
// result is 260.
size_t declaredEnvelopeSize(const std::uint8_t *data, size_t size)
{
    size_t pos = 0;
    size_t length = 0;
    if (!tarvo::der::readHeader(data, size, pos, 0xA5, length))
        return 0;
    // A sum that would overflow size_t yields 0, as if no size were declared.
    return length > SIZE_MAX - pos ? 0 : pos + length;
}

bool readPlainEnvelope(const std::uint8_t *data, size_t size, PlainEnvelope &out)
{
    size_t pos = 0;
    size_t length = 0;
    if (!readDefinite(data, size, pos, 0xA5, length))
        return false;
    // readDefinite already confined the contents within size, so end is a bound every inner read
    // is given.
    const size_t end = pos + length;
    // The SEQUENCE must fill the envelope exactly, with no bytes left after it.
    if (!readDefinite(data, end, pos, 0x30, length) || pos + length != end)
        return false;
    // The session ID is required and must come first.
    if (!readPlainId(data, end, pos, 0x80, out.sid))
        return false;
    // The transparent ID is OPTIONAL and is recognised by peeking at its tag byte; pos < end keeps
    // the peek within the envelope.
    out.hasTid = pos < end && data[pos] == 0x81;
    if (out.hasTid && !readPlainId(data, end, pos, 0x81, out.tid))
        return false;
    // The message data must be the last element, end exactly at end, and have a length that fits
    // an OCTET_STRING's int size.
    if (!readDefinite(data, end, pos, 0x82, length) || pos + length != end || length > static_cast<size_t>(INT_MAX))
        return false;
    // dataAt is an offset from data, not a pointer, and total is the whole envelope's length for
    // the caller to consume.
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
    // The alternative's tag byte is peeked to choose between write and owrite; pos < size was
    // checked just above.
    const std::uint8_t alternative = data[pos];
    if ((alternative != 0xA3 && alternative != 0xA5) || !readDefinite(data, size, pos, alternative, length) ||
        pos + length != size || !readDefinite(data, size, pos, 0x30, length) || pos + length != size)
        return false;
    // Zeroing leaves the OPTIONAL offset and realsize pointers null unless their elements appear.
    std::memset(&out.command, 0, sizeof out.command);
    const bool opened = alternative == 0xA5;
    out.command.present = opened ? RequestTarvoV2_PR_owrite : RequestTarvoV2_PR_write;
    WriteFileCommandV2_t &c = opened ? out.command.choice.owrite : out.command.choice.write;
    // Path and then data are both required and in that order; each member points into the request
    // bytes without copying.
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
        // The command points at out's own field, which is why PlainWrite cannot be copied or
        // assigned.
        c.offset = &out.offset;
    }
    if (pos < size && data[pos] == 0x83) {
        if (!readPlainId(data, size, pos, 0x83, out.realsize))
            return false;
        c.realsize = &out.realsize;
    }
    // Any bytes left after the known members, such as an unexpected trailing element, make the
    // read fail.
    return pos == size;
}

namespace {

// Always holds a value: the number of bytes a command carries, in the optional form the record's
// length field takes.
std::optional<std::int64_t> sizeOf(const OCTET_STRING_t &s) { return static_cast<std::int64_t>(s.size); }

}  // namespace

// Commands without a logged path, such as ticket or auth, get only their name, and their path
// stays empty.
RequestRecord describe(const RequestTarvoV1_t &c)
{
    RequestRecord r;
    const auto &u = c.choice;
    switch (c.present) {
    case RequestTarvoV1_PR_ticket:
        r.command = "ticket";
        break;
    case RequestTarvoV1_PR_auth:
        r.command = "auth";
        break;
    case RequestTarvoV1_PR_options:
        r.command = "options";
        break;
    case RequestTarvoV1_PR_getdir:
        r.command = "getdir";
        r.path = text(u.getdir.path);
        break;
    case RequestTarvoV1_PR_getattr:
        r.command = "getattr";
        r.path = text(u.getattr.path);
        break;
    case RequestTarvoV1_PR_ogetattr:
        r.command = "ogetattr";
        r.path = text(u.ogetattr.path);
        break;
    case RequestTarvoV1_PR_read:
    case RequestTarvoV1_PR_oread: {
        // read and oread share one structure, and the record's length is the requested size.
        const ReadFileCommand_t &rd = c.present == RequestTarvoV1_PR_read ? u.read : u.oread;
        r.command = c.present == RequestTarvoV1_PR_read ? "read" : "oread";
        r.path = text(rd.path);
        r.offset = opt(rd.offset);
        r.length = opt(rd.size);
        break;
    }
    case RequestTarvoV1_PR_create:
        r.command = "create";
        r.path = text(u.create.path);
        // For create and the writes, the length is the number of bytes the command carries.
        r.length = sizeOf(u.create.data);
        break;
    case RequestTarvoV1_PR_write:
    case RequestTarvoV1_PR_owrite: {
        const WriteFileCommand_t &w = c.present == RequestTarvoV1_PR_write ? u.write : u.owrite;
        r.command = c.present == RequestTarvoV1_PR_write ? "write" : "owrite";
        r.path = text(w.path);
        r.offset = opt(w.offset);
        r.length = sizeOf(w.data);
        break;
    }
    case RequestTarvoV1_PR_append:
        r.command = "append";
        r.path = text(u.append.path);
        r.length = sizeOf(u.append.data);
        break;
    case RequestTarvoV1_PR_mkdir:
        r.command = "mkdir";
        r.path = text(u.mkdir.path);
        break;
    case RequestTarvoV1_PR_rm:
        r.command = "rm";
        r.path = text(u.rm.path);
        break;
    case RequestTarvoV1_PR_rename:
        r.command = "rename";
        // A rename logs the old path as its path and the new path as its target.
        r.path = text(u.rename.oldpath);
        r.target = text(u.rename.newpath);
        break;
    case RequestTarvoV1_PR_open:
        r.command = "open";
        r.path = text(u.open.path);
        break;
    case RequestTarvoV1_PR_close:
        r.command = "close";
        r.path = text(u.close.path);
        break;
    case RequestTarvoV1_PR_evault:
        r.command = "evault";
        // The vault commands log the vault's name in the path field.
        r.path = text(u.evault.name);
        break;
    case RequestTarvoV1_PR_stat:
        r.command = "stat";
        r.path = text(u.stat.evault);
        break;
    case RequestTarvoV1_PR_history:
        r.command = "history";
        r.path = text(u.history.evault);
        break;
    case RequestTarvoV1_PR_cleanup:
        r.command = "cleanup";
        r.path = text(u.cleanup.evault);
        break;
    case RequestTarvoV1_PR_newevault:
        r.command = "newevault";
        r.path = text(u.newevault.name);
        break;
    case RequestTarvoV1_PR_vendor:
        r.command = "vendor";
        break;
    case RequestTarvoV1_PR_admin:
        r.command = "admin";
        break;
    case RequestTarvoV1_PR_createevault:
        r.command = "createevault";
        break;
    case RequestTarvoV1_PR_getevaults:
        r.command = "getevaults";
        break;
    case RequestTarvoV1_PR_setevault:
        r.command = "setevault";
        break;
    // Any other present value, including none, is logged as unknown.
    default:
        r.command = "unknown";
        break;
    }
    return r;
}

// Only the version-2 alternatives listed here are named; every other one is logged as unknown.
RequestRecord describe(const RequestTarvoV2_t &c)
{
    RequestRecord r;
    const auto &u = c.choice;
    switch (c.present) {
    case RequestTarvoV2_PR_getdir:
        r.command = "getdir";
        r.path = text(u.getdir.path);
        break;
    case RequestTarvoV2_PR_getattr:
        r.command = "getattr";
        r.path = text(u.getattr.path);
        break;
    case RequestTarvoV2_PR_ogetattr:
        r.command = "ogetattr";
        r.path = text(u.ogetattr.path);
        break;
    case RequestTarvoV2_PR_create:
        r.command = "create";
        r.path = text(u.create.path);
        r.length = sizeOf(u.create.data);
        break;
    case RequestTarvoV2_PR_write:
    case RequestTarvoV2_PR_owrite: {
        const WriteFileCommandV2_t &w = c.present == RequestTarvoV2_PR_write ? u.write : u.owrite;
        r.command = c.present == RequestTarvoV2_PR_write ? "write" : "owrite";
        r.path = text(w.path);
        r.offset = opt(w.offset);
        r.length = sizeOf(w.data);
        break;
    }
    case RequestTarvoV2_PR_append:
        r.command = "append";
        r.path = text(u.append.path);
        r.length = sizeOf(u.append.data);
        break;
    default:
        r.command = "unknown";
        break;
    }
    return r;
}

}  // namespace tarvod::engine
