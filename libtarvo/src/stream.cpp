// The request and reply stream: each request is DER-encoded into a
// `Message` envelope with a session and a transparent ID; replies are read
// through the small receive buffer into the incremental envelope decoder
// and matched to the last request by their session ID.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "asn1_codec.h"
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

int discardBytes(const void *, size_t, void *)
{
    return 0;
}

struct Sink {
    std::vector<std::uint8_t> *out;
    size_t limit;
};

int appendBytes(const void *bytes, size_t count, void *key)
{
    auto *sink = static_cast<Sink *>(key);
    if (count > sink->limit - sink->out->size())
        return -1;
    const auto *b = static_cast<const std::uint8_t *>(bytes);
    sink->out->insert(sink->out->end(), b, b + count);
    return 0;
}

// Two passes: the first learns the exact size, the second writes into a
// buffer of that size. 0 when sizing fails, -1 when writing fails, 1 done.
int encodeTwoPass(asn_TYPE_descriptor_t &type, void *value, std::vector<std::uint8_t> &out)
{
    out.clear();
    const asn_enc_rval_t size = der_encode(&type, value, discardBytes, nullptr);
    if (size.encoded < 0)
        return 0;
    out.reserve(static_cast<size_t>(size.encoded));
    Sink sink{&out, static_cast<size_t>(size.encoded)};
    const asn_enc_rval_t done = der_encode(&type, value, appendBytes, &sink);
    if (done.encoded != size.encoded || out.size() != static_cast<size_t>(size.encoded))
        return -1;
    return 1;
}

const char *const kErrorCodeNames[] = {
    "unknownError", "wrongVersion", "sessionBusy", "alreadyAuthorized", "unauthorizedCommand",
    "vexlorTimeout", "vexlorError", "badParameters", "badTicket", "fileNotFound", "fileExists",
    "wrongFileType", "cannotRemoveDir", "brokenData", "objectLocked", "fileRangeError", "limitsError",
    "evaultFrozen", "fileSizeError", "permissionDenied", "adminAuthorizationReqired", "badTarvoTicket",
    "dataSizeError",
};

const int kErrorCodeResults[] = {
    TARVO_EGENERAL, TARVO_EVERSION,  TARVO_EBUSY,         TARVO_EALREADYAUTH, TARVO_EUNAUTHORIZED,
    TARVO_ETIMEOUT, TARVO_EVEXLOR,   TARVO_EBADARG,       TARVO_EBADTICKET,   TARVO_ENOTFOUND,
    TARVO_EEXISTS,  TARVO_EFILETYPE, TARVO_ENOTEMPTYDIR,  TARVO_EBROKENDATA,  TARVO_ELOCKED,
    TARVO_ERANGE,   TARVO_ELIMITS,   TARVO_EFROZEN,       TARVO_EGENERAL,     TARVO_EPERMISSION,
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
    for (;;) {
        if (s.rcvFill > 0) {
            size_t consumed = 0;
            const EnvelopeReader::Status status = s.intermReply.feed(s.rcvBuffer, s.rcvFill, consumed);
            if (consumed > 0) {
                memmove(s.rcvBuffer, s.rcvBuffer + consumed, s.rcvFill - consumed);
                s.rcvFill -= consumed;
            }
            switch (status) {
            case EnvelopeReader::Status::Complete: {
                asn1::Value<Message_t> envelope = s.intermReply.take();
                if (envelope->sessionID != s.last_sent_sid) {
                    tarvo_debug("TARVO: discarding stray sid: %08lx", envelope->sessionID);
                    continue;
                }
                out = std::move(envelope);
                return TARVO_OK;
            }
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
        const long n = tarvo_receive(s.rcvBuffer + s.rcvFill, sizeof s.rcvBuffer - s.rcvFill);
        if (n < 1) {
            if (s.sockfd < 0) {
                resetStream();
                if (n == 0)
                    tarvo_set_error("Disconnected.");
            }
            return TARVO_EIO;
        }
        s.rcvFill += static_cast<size_t>(n);
    }
}

}  // namespace
}  // namespace tarvo

using namespace tarvo;

long tarvo_last_sent_sid()
{
    return static_cast<long>(state().last_sent_sid);
}

int tarvo_sendRequest(Request_t *request, long sid, long tid)
{
    ConnectionState &s = state();
    std::vector<std::uint8_t> body;
    switch (encodeTwoPass(asn_DEF_Request, request, body)) {
    case 0:
        tarvo_set_error("Error encoding request.");
        return TARVO_EPROTOCOL;
    case -1:
        tarvo_set_error("Error encoding message.");
        return TARVO_EPROTOCOL;
    default:
        break;
    }
    if (body.size() > static_cast<size_t>(INT_MAX)) {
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
    static std::uint8_t empty[1] = {0};
    envelope.sessionID = sid;
    envelope.transparentID = &transparent;
    envelope.messageData.buf = body.empty() ? empty : body.data();
    envelope.messageData.size = static_cast<int>(body.size());
    tarvo_debug("TARVO: Sending request SID = %08lx TID=%08lx Length: %ld", sid, tid,
                static_cast<long>(body.size()));

    std::vector<std::uint8_t> wire;
    if (encodeTwoPass(asn_DEF_Message, &envelope, wire) != 1) {
        tarvo_set_error("Error encoding message.");
        return TARVO_EPROTOCOL;
    }
    const int rc = tarvo_send(wire.data(), wire.size());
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

int tarvo_sendRequestV2(RequestTarvoV2_t *request, long sid, long tid)
{
    Request_t wrapper;
    memset(&wrapper, 0, sizeof wrapper);
    wrapper.present = Request_PR_tarvov2;
    wrapper.choice.tarvov2 = *request;
    return tarvo_sendRequest(&wrapper, sid, tid);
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

#define TARVO_LOG_AT(name, level)                         \
    void name(const char *format, ...)                    \
    {                                                     \
        va_list args;                                     \
        va_start(args, format);                           \
        vxlogger_vlog(level, kComponent, format, args);   \
        va_end(args);                                     \
    }

TARVO_LOG_AT(tarvo_debug, 5)
TARVO_LOG_AT(tarvo_info, 4)
TARVO_LOG_AT(tarvo_notice, 3)
TARVO_LOG_AT(tarvo_warning, 2)
TARVO_LOG_AT(tarvo_error, 1)
