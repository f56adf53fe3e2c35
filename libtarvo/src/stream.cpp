// The request and reply stream: each request is DER-encoded into a
// `Message` envelope with a session and a transparent ID; replies are read
// through the small receive buffer into the incremental envelope decoder
// and matched to the last request by their session ID. The bulk of an
// envelope, its message data, is received straight into the decoded value,
// and requests are encoded once into a buffer kept between requests (a
// store's ciphertext is encrypted straight into it).
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "asn1_codec.h"
#include "der_frame.h"
#include "protocol.h"
#include "state.h"
#include "vxlogger.h"

extern "C" {
#include "Message.h"
}

namespace tarvo {
namespace {

namespace asn1 = halvane::asn1;

// The counter's current value (drawn from rand() when it is still 0), then
// the counter moves on by one, wrapping at 32 bits.
std::uint32_t nextId(std::uint32_t &counter)
{
    if (counter == 0)
        counter = static_cast<std::uint32_t>(rand());
    return counter++;
}

int discardBytes(const void *, size_t, void *) { return 0; }

// Room kept in front of the request bytes for the envelope's own tags,
// lengths and IDs (at most 4 + 2 + 2 x 10 + 10 bytes in DER).
constexpr size_t kEnvelopeRoom = der::kMaxFront;
// A wire buffer grown past this by one large request is given back after
// it, so a single burst does not pin its memory for the process's life.
constexpr size_t kKeptWireCapacity = (4u << 20) + kEnvelopeRoom;

// The buffer every request is encoded into, kept from one request to the
// next so a run of large writes reuses the same pages.
std::vector<std::uint8_t> &wireBuffer()
{
    static std::vector<std::uint8_t> buffer;
    return buffer;
}

struct Cursor {
    std::uint8_t *at;
    size_t left;
    const tarvo_DeferredOctets *deferred;
};

int writeBytes(const void *bytes, size_t count, void *key)
{
    auto *c = static_cast<Cursor *>(key);
    if (count > c->left)
        return -1;
    const tarvo_DeferredOctets *d = c->deferred;
    if (d && bytes == d->placeholder) {
        // The placeholder holds no bytes: only the member it stands for,
        // whole, may be written from it.
        if (count != d->size)
            return -1;
        d->write(c->at, d->context);
    } else if (count > 0) {
        memcpy(c->at, bytes, count);
    }
    c->at += count;
    c->left -= count;
    return 0;
}

const char *const kErrorCodeNames[] = {
    "unknownError",      "wrongVersion",        "sessionBusy",
    "alreadyAuthorized", "unauthorizedCommand", "vexlorTimeout",
    "vexlorError",       "badParameters",       "badTicket",
    "fileNotFound",      "fileExists",          "wrongFileType",
    "cannotRemoveDir",   "brokenData",          "objectLocked",
    "fileRangeError",    "limitsError",         "evaultFrozen",
    "fileSizeError",     "permissionDenied",    "adminAuthorizationReqired",
    "badTarvoTicket",    "dataSizeError",
};

const int kErrorCodeResults[] = {
    TARVO_EGENERAL,      TARVO_EVERSION,        TARVO_EBUSY,        TARVO_EALREADYAUTH, TARVO_EUNAUTHORIZED,
    TARVO_ETIMEOUT,      TARVO_EVEXLOR,         TARVO_EBADARG,      TARVO_EBADTICKET,   TARVO_ENOTFOUND,
    TARVO_EEXISTS,       TARVO_EFILETYPE,       TARVO_ENOTEMPTYDIR, TARVO_EBROKENDATA,  TARVO_ELOCKED,
    TARVO_ERANGE,        TARVO_ELIMITS,         TARVO_EFROZEN,      TARVO_EGENERAL,     TARVO_EPERMISSION,
    TARVO_EUNAUTHORIZED, TARVO_EBADTARVOTICKET, TARVO_EBLOCKSIZE,
};

static_assert(sizeof kErrorCodeNames / sizeof kErrorCodeNames[0] == 23);
static_assert(sizeof kErrorCodeResults / sizeof kErrorCodeResults[0] == 23);

// Waits for the envelope of the last request sent: envelopes of other
// sessions are dropped. The envelope's reader keeps what it has across a
// time-out, so a later call completes a late reply.
int receiveEnvelope(asn1::Value<Message_t> &out)
{
    ConnectionState &s = state();
    // A whole envelope decoded: the answer to the last request sent, or a
    // stray one (a late reply to an earlier request), dropped.
    auto takeIfAnswer = [&]() {
        asn1::Value<Message_t> envelope = s.intermReply.take();
        if (envelope->sessionID != s.last_sent_sid) {
            tarvo_debug("TARVO: discarding stray sid: %08lx", envelope->sessionID);
            return false;
        }
        out = std::move(envelope);
        return true;
    };
    for (;;) {
        if (s.rcvFill > 0) {
            size_t consumed = 0;
            const EnvelopeReader::Status status = s.intermReply.feed(s.rcvBuffer, s.rcvFill, consumed);
            if (consumed > 0) {
                memmove(s.rcvBuffer, s.rcvBuffer + consumed, s.rcvFill - consumed);
                s.rcvFill -= consumed;
            }
            switch (status) {
            case EnvelopeReader::Status::Complete:
                if (takeIfAnswer())
                    return TARVO_OK;
                continue;
            case EnvelopeReader::Status::TooLarge:
                // The rest of it could not be told apart from the next
                // envelope: the connection is of no further use.
                dropConnection(true);
                tarvo_set_error("Reply is too large.");
                tarvo_error("TARVO: reply larger than %u bytes refused", TARVO_MAX_REPLY_SIZE);
                return TARVO_EPROTOCOL;
            case EnvelopeReader::Status::Failed:
                resetStream();
                tarvo_set_error("Message decoding failed.");
                return TARVO_EPROTOCOL;
            case EnvelopeReader::Status::More:
                if (consumed == 0 && s.rcvFill == sizeof s.rcvBuffer) {
                    // The decoder needs more contiguous bytes than the
                    // buffer holds: no sound envelope does.
                    resetStream();
                    tarvo_set_error("Message decoding failed.");
                    return TARVO_EPROTOCOL;
                }
                break;
            }
        }
        // With everything buffered decoded and only message data left of
        // the envelope, it is received straight into place, never past the
        // envelope's end.
        size_t window = 0;
        std::uint8_t *into = s.rcvFill == 0 ? s.intermReply.payloadWindow(window) : nullptr;
        const bool direct = into && window > 0;
        const long n = direct ? tarvo_receive(into, window)
                              : tarvo_receive(s.rcvBuffer + s.rcvFill, sizeof s.rcvBuffer - s.rcvFill);
        if (n < 1) {
            if (s.sockfd < 0) {
                resetStream();
                if (n == 0)
                    tarvo_set_error("Disconnected.");
            }
            return TARVO_EIO;
        }
        if (direct) {
            if (s.intermReply.payloadFilled(static_cast<size_t>(n)) == EnvelopeReader::Status::Complete &&
                takeIfAnswer())
                return TARVO_OK;
            continue;
        }
        s.rcvFill += static_cast<size_t>(n);
    }
}

// A tag octet equal to tag with a definite length that ends exactly at
// end; pos moves past the length octets.
bool enclosing(const std::uint8_t *data, size_t end, size_t &pos, std::uint8_t tag)
{
    size_t at = pos;
    size_t length = 0;
    if (!der::readHeader(data, end, at, tag, length) || length != end - at)
        return false;
    pos = at;
    return true;
}

// A file reply in its usual DER form takes over the envelope's buffer for
// its data instead of a copy of it: the bulk of a download is then never
// copied after it arrived. False for every other reply, which the codec
// decodes.
bool takeFileReply(OCTET_STRING_t &message, Reply_t &out)
{
    const std::uint8_t *p = message.buf;
    const size_t end = static_cast<size_t>(message.size);
    size_t pos = 0;
    if (!p || !enclosing(p, end, pos, 0xB6) || !enclosing(p, end, pos, 0xA0) || !enclosing(p, end, pos, 0xA6) ||
        !enclosing(p, end, pos, 0x30) || !enclosing(p, end, pos, 0x80))
        return false;
    const size_t size = end - pos;
    memmove(message.buf, message.buf + pos, size);
    message.buf[size] = 0;  // terminated as the codec leaves its strings
    memset(&out, 0, sizeof out);
    out.present = Reply_PR_tarvov1;
    out.choice.tarvov1.present = ReplyTarvoV1_PR_file;
    OCTET_STRING_t &data = out.choice.tarvov1.choice.file.data;
    data.buf = message.buf;
    data.size = static_cast<int>(size);
    message.buf = nullptr;
    message.size = 0;
    return true;
}

}  // namespace
}  // namespace tarvo

using namespace tarvo;

long tarvo_last_sent_sid() { return static_cast<long>(state().last_sent_sid); }

int tarvo_sendRequest(Request_t *request, long sid, long tid, const tarvo_DeferredOctets *deferred)
{
    ConnectionState &s = state();
    // Size the request first, then encode it once into the reused buffer
    // behind room for the envelope's header.
    const asn_enc_rval_t sized = der_encode(&asn_DEF_Request, request, discardBytes, nullptr);
    if (sized.encoded < 0) {
        tarvo_set_error("Error encoding request.");
        return TARVO_EPROTOCOL;
    }
    const size_t bodySize = static_cast<size_t>(sized.encoded);
    if (bodySize > static_cast<size_t>(INT_MAX)) {
        tarvo_set_error("Error encoding message.");
        return TARVO_EPROTOCOL;
    }
    std::vector<std::uint8_t> &wire = wireBuffer();
    struct Trim {
        std::vector<std::uint8_t> &w;
        ~Trim()
        {
            if (w.capacity() > kKeptWireCapacity)
                std::vector<std::uint8_t>().swap(w);
        }
    } trim{wire};
    if (wire.size() < kEnvelopeRoom + bodySize)
        wire.resize(kEnvelopeRoom + bodySize);
    std::uint8_t *body = wire.data() + kEnvelopeRoom;
    Cursor cursor{body, bodySize, deferred};
    const asn_enc_rval_t done = der_encode(&asn_DEF_Request, request, writeBytes, &cursor);
    if (done.encoded != sized.encoded || cursor.left != 0) {
        tarvo_set_error("Error encoding message.");
        return TARVO_EPROTOCOL;
    }
    if (sid == 0)
        sid = static_cast<long>(nextId(s.nextSID));
    if (tid == 0)
        tid = static_cast<long>(nextId(s.nextTID));

    // The envelope borrows the IDs and the request bytes: nothing to free.
    Message_t envelope;
    memset(&envelope, 0, sizeof envelope);
    long transparent = tid;
    envelope.sessionID = sid;
    envelope.transparentID = &transparent;
    envelope.messageData.buf = body;
    envelope.messageData.size = static_cast<int>(bodySize);
    tarvo_debug("TARVO: Sending request SID = %08lx TID=%08lx Length: %ld", sid, tid, static_cast<long>(bodySize));

    // The envelope's own bytes go in front of the request already in place.
    std::uint8_t *start = der::encodeBefore(asn_DEF_Message, &envelope, body, bodySize, kEnvelopeRoom);
    if (!start) {
        tarvo_set_error("Error encoding message.");
        return TARVO_EPROTOCOL;
    }
    const int rc = tarvo_send(start, static_cast<size_t>(body + bodySize - start));
    if (rc != TARVO_OK)
        return rc;
    s.last_sent_sid = sid;
    return TARVO_OK;
}

int tarvo_sendRequestV1(RequestTarvoV1_t *request, long sid, long tid)
{
    // The wrapper holds a shallow copy of the command, which stays the
    // caller's to release.
    Request_t wrapper;
    memset(&wrapper, 0, sizeof wrapper);
    wrapper.present = Request_PR_tarvov1;
    wrapper.choice.tarvov1 = *request;
    return tarvo_sendRequest(&wrapper, sid, tid);
}

int tarvo_sendRequestV2(RequestTarvoV2_t *request, long sid, long tid, const tarvo_DeferredOctets *deferred)
{
    Request_t wrapper;
    memset(&wrapper, 0, sizeof wrapper);
    wrapper.present = Request_PR_tarvov2;
    wrapper.choice.tarvov2 = *request;
    return tarvo_sendRequest(&wrapper, sid, tid, deferred);
}

int tarvo_receiveReply(Reply_t *out, long *sid, long *tid)
{
    memset(out, 0, sizeof *out);
    halvane::asn1::Value<Message_t> envelope(asn_DEF_Message);
    const int rc = receiveEnvelope(envelope);
    if (rc != TARVO_OK)
        return rc;
    const long transparent = envelope->transparentID ? *envelope->transparentID : -1;
    if (sid)
        *sid = envelope->sessionID;
    if (tid)
        *tid = transparent;
    tarvo_debug("TARVO: Received reply SID = %08lx TID=%08lx Length: %d", envelope->sessionID, transparent,
                envelope->messageData.size);

    if (takeFileReply(envelope->messageData, *out))
        return TARVO_OK;
    auto decoded = halvane::asn1::berDecode<Reply_t>(asn_DEF_Reply, envelope->messageData.buf,
                                                     static_cast<size_t>(envelope->messageData.size));
    if (!decoded.ok()) {
        tarvo_set_error("Reply decoding failed.");
        return TARVO_EPROTOCOL;
    }
    Reply_t *reply = decoded.value.release();
    if (!reply)
        return TARVO_EGENERAL;
    // Move the decoded members into the caller's structure; the shell goes.
    *out = *reply;
    free(reply);
    return TARVO_OK;
}

int tarvo_receiveReplyV1(ReplyTarvoV1_t *out, long *sid, long *tid)
{
    memset(out, 0, sizeof *out);
    Reply_t reply;
    const int rc = tarvo_receiveReply(&reply, sid, tid);
    if (rc != TARVO_OK)
        return rc;
    if (reply.present != Reply_PR_tarvov1) {
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_Reply, &reply);
        tarvo_set_error("Incorrect tarvo reply.");
        return TARVO_EPROTOCOL;
    }
    *out = reply.choice.tarvov1;
    return TARVO_OK;
}

void setErrorMessage(const Error_t *error)
{
    if (error->message) {
        const OCTET_STRING_t &m = *error->message;
        tarvo_set_error_copy(m.buf && m.size > 0
                                 ? std::string(reinterpret_cast<const char *>(m.buf), static_cast<size_t>(m.size))
                                 : std::string());
        return;
    }
    if (error->code >= 0 && error->code <= 22)
        tarvo_set_error_copy(kErrorCodeNames[error->code]);
    else
        tarvo_set_error_copy("Unknown");
}

int tarvo_get_error_code(long value)
{
    if (value < 0 || value > 22)
        return TARVO_EGENERAL;
    return kErrorCodeResults[value];
}

// --- Logging -------------------------------------------------------------

namespace {
const char kComponent[] = "libtarvo";
}

void tarvo_log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vxlogger_vlog(level, kComponent, format, args);
    va_end(args);
}

#define TARVO_LOG_AT(name, level)                                                                                      \
    void name(const char *format, ...)                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        vxlogger_vlog(level, kComponent, format, args);                                                                \
        va_end(args);                                                                                                  \
    }

TARVO_LOG_AT(tarvo_debug, VXLOGGER_DEBUG)
TARVO_LOG_AT(tarvo_info, VXLOGGER_INFO)
TARVO_LOG_AT(tarvo_notice, VXLOGGER_NOTICE)
TARVO_LOG_AT(tarvo_warning, VXLOGGER_WARNING)
TARVO_LOG_AT(tarvo_error, VXLOGGER_ERROR)
