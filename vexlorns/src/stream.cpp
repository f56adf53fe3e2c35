// The DER message stream: `Message` envelopes over a session, bare or framed
// as HTTP/1.1, gathered in the session's receive buffer across reads and
// time-outs, with the stream's control messages (ping and its answer)
// handled inside the receive.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "asn1_codec.h"
#include "internal.h"
#include "vexlorns.h"
#include "vexlorns_stream.h"

extern "C" {
#include "Message.h"
}

namespace {

namespace asn1 = halvane::asn1;

const char kEncodeMessage[] = "Error encoding message.";
const char kEncodeRequest[] = "Error encoding request.";
const char kDecodeMessage[] = "Message decoding failed.";
const char kDecodeReply[] = "Error decoding reply.";
const char kDoesNotFit[] = "Message does not fit in buffer.";
const char kTooLarge[] = "Message is larger than the receive buffer.";
const char kMismatch[] = "SessionID mismatch";
const char kNoMemory[] = "Cannot allocate memory.";
const char kPingAnswer[] = "Unexpected answer to ping.";
const char kDisconnected[] = "Disconnected.";

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Bytes = std::unique_ptr<unsigned char, FreeDeleter>;

// --- Identifiers -----------------------------------------------------------

// The counter's value, drawn from rand() at first use, and the counter moved
// on by one. 0 is never handed out: it would turn the message into a control
// message.
long nextId(uint64_t &counter)
{
    while (counter == 0)
        counter = static_cast<uint64_t>(rand());
    const long id = static_cast<long>(counter);
    counter = counter >= static_cast<uint64_t>(LONG_MAX) ? 1 : counter + 1;
    return id;
}

// --- Encoding --------------------------------------------------------------

struct Sink {
    unsigned char *at;
    size_t left;
};

int discardBytes(const void *, size_t, void *) { return 0; }

int copyBytes(const void *bytes, size_t count, void *key)
{
    auto *sink = static_cast<Sink *>(key);
    if (count > sink->left)
        return -1;
    memcpy(sink->at, bytes, count);
    sink->at += count;
    sink->left -= count;
    return 0;
}

enum class Encoded { Ok, Failed, NoMemory };

// DER in two passes: the first learns the length, the second writes into a
// buffer of exactly that length.
Encoded derEncodeTwoPass(asn_TYPE_descriptor_t *type, void *value, Bytes &out, size_t &length)
{
    const asn_enc_rval_t size = der_encode(type, value, discardBytes, nullptr);
    if (size.encoded < 0)
        return Encoded::Failed;
    const auto n = static_cast<size_t>(size.encoded);
    Bytes buffer(static_cast<unsigned char *>(malloc(n ? n : 1)));
    if (!buffer)
        return Encoded::NoMemory;
    Sink sink{buffer.get(), n};
    const asn_enc_rval_t done = der_encode(type, value, copyBytes, &sink);
    if (done.encoded < 0 || static_cast<size_t>(done.encoded) != n || sink.left != 0)
        return Encoded::Failed;
    out = std::move(buffer);
    length = n;
    return Encoded::Ok;
}

// Sends one envelope with exactly these IDs (0 stays 0: a control message).
int sendEnvelope(vexlorns_session *session, long sessionID, long transparentID, const void *data, size_t length)
{
    static const unsigned char kEmpty[1] = {0};
    if ((!data && length) || length > static_cast<size_t>(INT_MAX)) {
        session->lastError = kEncodeMessage;
        return VEXLORNS_EPROTOCOL;
    }
    // The envelope only borrows the IDs and the payload: nothing to free.
    Message_t envelope;
    memset(&envelope, 0, sizeof envelope);
    long tid = transparentID;
    envelope.sessionID = sessionID;
    envelope.transparentID = &tid;
    envelope.messageData.buf = const_cast<uint8_t *>(data ? static_cast<const uint8_t *>(data) : kEmpty);
    envelope.messageData.size = static_cast<int>(length);

    Bytes encoded;
    size_t encodedLength = 0;
    switch (derEncodeTwoPass(&asn_DEF_Message, &envelope, encoded, encodedLength)) {
    case Encoded::Ok:
        break;
    case Encoded::Failed:
        session->lastError = kEncodeMessage;
        return VEXLORNS_EPROTOCOL;
    case Encoded::NoMemory:
        session->lastError = kNoMemory;
        return VEXLORNS_ENOMEM;
    }
    if (session->httpMode)
        return vexlorns_http_send(session, encoded.get(), encodedLength);
    return vexlorns_send(session, encoded.get(), encodedLength);
}

// --- Receive buffer --------------------------------------------------------

using Envelope = asn1::Value<Message_t>;

size_t buffered(const vexlorns_session *session) { return static_cast<size_t>(session->fill - session->buffer); }

// Drops n bytes from the buffer's front; the rest, with its terminating
// zero, moves to the beginning.
void consume(vexlorns_session *session, size_t n)
{
    const size_t have = buffered(session);
    n = std::min(n, have);
    if (n == 0)
        return;
    memmove(session->buffer, session->buffer + n, have - n + 1);
    session->fill -= n;
}

// Forgets everything of the stream: buffered bytes, the pending structure
// if there is one, and the state of the HTTP response being read (its head
// is gone with the buffer).
void resetStream(vexlorns_session *session)
{
    if (session->pending && session->releasePending)
        session->releasePending(session->pending);
    session->pending = nullptr;
    session->fill = session->buffer;
    session->buffer[0] = 0;
    vexlorns_http_reset(session);
}

// One read into the free room behind the buffered bytes.
long receiveMore(vexlorns_session *session)
{
    const auto room = static_cast<size_t>(session->bufferEnd - session->fill);
    const long n = vexlorns_receive(session, session->fill, room);
    if (n > 0) {
        session->fill += std::min(static_cast<size_t>(n), room);
        *session->fill = 0;
    }
    return n;
}

// --- Decoding --------------------------------------------------------------
//
// An envelope is decoded once all of it is buffered, always from its first
// byte: every envelope is then checked whole for a sound BER form before the
// runtime sees it, and the result does not depend on how the bytes were
// split into reads. The bytes wait in the receive buffer meanwhile, so a
// time-out loses nothing, and the buffer's size bounds an envelope.

enum class Step { More, Complete, Failed, TooLarge };

constexpr unsigned char kEnvelopeTag = 0xA5;  // [5], constructed: in every BER form

// The whole size of an envelope from its header, when the header is
// buffered and gives a definite length.
bool envelopeSize(const unsigned char *data, size_t have, size_t &total)
{
    if (have < 2 || data[0] != kEnvelopeTag)
        return false;
    const unsigned first = data[1];
    if (first < 0x80) {
        total = 2 + first;
        return true;
    }
    const size_t count = first & 0x7F;
    if (count == 0 || count > sizeof(size_t) || have < 2 + count)
        return false;  // indefinite, or left to the form check
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        if (length > (SIZE_MAX >> 8)) {
            total = SIZE_MAX;
            return true;
        }
        length = length << 8 | data[2 + i];
    }
    total = length > SIZE_MAX - 2 - count ? SIZE_MAX : 2 + count + length;
    return true;
}

// One envelope from the first `span` buffered bytes; how many it took.
Step decodeEnvelope(const unsigned char *data, size_t span, Envelope &out, size_t &consumed)
{
    if (span > 0 && data[0] != kEnvelopeTag)
        return Step::Failed;
    size_t total = 0;
    if (envelopeSize(data, span, total)) {
        if (total > VEXLORNS_BUFFER_SIZE)
            return Step::TooLarge;
        if (span < total)
            return Step::More;  // no need to look inside before it is all here
    }
    switch (asn1::berShape(data, span)) {
    case asn1::BerShape::Incomplete:
        return Step::More;
    case asn1::BerShape::Malformed:
        return Step::Failed;
    case asn1::BerShape::Sound:
        break;
    }
    void *target = nullptr;
    const asn_dec_rval_t rv = asn1::berDecodeInto(asn_DEF_Message, &target, data, span);
    out.reset(static_cast<Message_t *>(target));
    if (rv.code != RC_OK) {
        out.reset();
        return Step::Failed;
    }
    consumed = rv.consumed;
    return Step::Complete;
}

Step decodePlain(vexlorns_session *session, Envelope &out)
{
    size_t consumed = 0;
    const Step step = decodeEnvelope(session->buffer, buffered(session), out, consumed);
    if (step == Step::Complete)
        consume(session, consumed);
    return step;
}

// HTTP mode: response heads first (their state lives in the session until
// the response is complete), then one envelope from the body once the
// announced length is buffered.
Step decodeHttp(vexlorns_session *session, Envelope &out)
{
    size_t consumed = 0;
    const int rc = vexlorns_http_decode(session, session->buffer, buffered(session), &consumed);
    consume(session, consumed);
    if (rc == VEXLORNS_HTTP_FAILED)
        return session->http.tooLarge ? Step::TooLarge : Step::Failed;
    if (rc == VEXLORNS_HTTP_MORE)
        return Step::More;

    // An announced body holds the envelope: bytes behind it belong to the
    // next response. Without an announcement all buffered bytes are tried.
    const size_t announced = session->http.contentLength;
    const size_t span = announced ? announced : buffered(session);
    const Step step = decodeEnvelope(session->buffer, span, out, consumed);
    if (step != Step::Complete)
        return step == Step::More ? Step::Failed : step;  // the body is all there is
    // Body bytes behind the envelope still belong to this response.
    consume(session, std::max(consumed, announced));
    vexlorns_http_reset(session);
    return Step::Complete;
}

bool isPing(const Message_t &m) { return m.transparentID && m.messageData.size == 1 && m.messageData.buf[0] == 'I'; }

bool isAnswerTo(const Message_t &m, long transparentID)
{
    return m.transparentID && *m.transparentID == transparentID && m.messageData.size == 1 &&
        m.messageData.buf[0] == 'O';
}

int deliver(vexlorns_session *session, const Message_t &m, long *sessionID, long *transparentID, void **data,
            size_t *length)
{
    if (sessionID)
        *sessionID = m.sessionID;
    if (transparentID)
        *transparentID = m.transparentID ? *m.transparentID : -1;
    if (!data || !length)
        return VEXLORNS_OK;
    const size_t size = m.messageData.size > 0 ? static_cast<size_t>(m.messageData.size) : 0;
    if (*length == 0) {
        auto *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
        if (!copy) {
            session->lastError = kNoMemory;
            return VEXLORNS_ENOMEM;
        }
        if (size)
            memcpy(copy, m.messageData.buf, size);
        *data = copy;
        *length = size;
        return VEXLORNS_OK;
    }
    if (!*data || size > *length) {
        session->lastError = kDoesNotFit;
        return VEXLORNS_EBUFFER;
    }
    if (size)
        memcpy(*data, m.messageData.buf, size);
    *length = size;
    return VEXLORNS_OK;
}

// The rest of an envelope too large for the buffer is still on its way and
// would be read as the start of the next one: this connection is done.
int refuseTooLarge(vexlorns_session *session)
{
    resetStream(session);
    vexlorns::detail::dropSocket(session);
    session->lastError = kTooLarge;
    return VEXLORNS_EBUFFER;
}

// The receive loop. answerTo, when given, is the transparentID of a ping
// this session sent: its "O" answer is delivered even under sessionID 0.
int receiveEnvelope(vexlorns_session *session, long *sessionID, long *transparentID, void **data, size_t *length,
                    const long *answerTo)
{
    bool haveBytes = buffered(session) > 0;
    for (;;) {
        if (!haveBytes) {
            if (session->fill == session->bufferEnd)
                return refuseTooLarge(session);  // full, and still not complete
            const long n = receiveMore(session);
            if (n < 1) {
                // A peer that closed will send no more of this envelope; a
                // time-out on a live connection keeps what has arrived.
                if (n == 0 || !vexlorns_connected(session))
                    resetStream(session);
                if (n < 0)
                    return static_cast<int>(n);
                session->lastError = kDisconnected;
                return VEXLORNS_ETIMEOUT;
            }
        }
        haveBytes = false;

        Envelope envelope(asn_DEF_Message);
        const Step step = session->httpMode ? decodeHttp(session, envelope) : decodePlain(session, envelope);
        if (step == Step::More)
            continue;
        if (step == Step::Failed) {
            resetStream(session);
            session->lastError = kDecodeMessage;
            return VEXLORNS_EPROTOCOL;
        }
        if (step == Step::TooLarge)
            return refuseTooLarge(session);

        const Message_t &m = *envelope;
        if (m.sessionID == 0 && !(answerTo && isAnswerTo(m, *answerTo))) {
            if (isPing(m)) {
                // The answer carries the ping's transparentID as it is, even 0.
                const int rc = sendEnvelope(session, nextId(session->sessionIdCounter), *m.transparentID, "O", 1);
                if (rc != VEXLORNS_OK)
                    return rc;
            }
            haveBytes = buffered(session) > 0;
            continue;
        }
        return deliver(session, m, sessionID, transparentID, data, length);
    }
}

// The size of a generated constructed structure (SEQUENCE, SET, CHOICE and
// their OF forms keep it first in their specifics); 0 when not known.
size_t structSize(const asn_TYPE_descriptor_t *type)
{
    if (!type->elements || type->elements_count <= 0 || !type->specifics)
        return 0;
    int size = 0;
    memcpy(&size, type->specifics, sizeof size);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

}  // namespace

extern "C" {

int vexlorns_sendMessage(vexlorns_session *session, long sessionID, long transparentID, const void *data, size_t length)
{
    if (sessionID == 0)
        sessionID = nextId(session->sessionIdCounter);
    if (transparentID == 0)
        transparentID = nextId(session->transparentIdCounter);
    return sendEnvelope(session, sessionID, transparentID, data, length);
}

int vexlorns_receiveMessage(vexlorns_session *session, long *sessionID, long *transparentID, void **data,
                            size_t *length)
{
    return receiveEnvelope(session, sessionID, transparentID, data, length, nullptr);
}

int vexlorns_sendStruct(vexlorns_session *session, struct asn_TYPE_descriptor_s *type, void *value, long sessionID,
                        long transparentID)
{
    Bytes encoded;
    size_t length = 0;
    switch (type && value ? derEncodeTwoPass(type, value, encoded, length) : Encoded::Failed) {
    case Encoded::Ok:
        break;
    case Encoded::Failed:
        session->lastError = kEncodeRequest;
        return VEXLORNS_EPROTOCOL;
    case Encoded::NoMemory:
        session->lastError = kNoMemory;
        return VEXLORNS_ENOMEM;
    }
    return vexlorns_sendMessage(session, sessionID, transparentID, encoded.get(), length);
}

int vexlorns_receiveStruct(vexlorns_session *session, struct asn_TYPE_descriptor_s *type, void *value, long *sessionID,
                           long *transparentID)
{
    if (!type || !value) {
        session->lastError = kDecodeReply;
        return VEXLORNS_EPROTOCOL;
    }
    void *payload = nullptr;
    size_t length = 0;
    const int rc = vexlorns_receiveMessage(session, sessionID, transparentID, &payload, &length);
    if (rc != VEXLORNS_OK)
        return rc;
    Bytes owned(static_cast<unsigned char *>(payload));

    // The payload must be one whole, well-formed value; the screen also
    // keeps the runtime away from forms it mishandles.
    bool ok = asn1::berShape(owned.get(), length) == asn1::BerShape::Sound;
    if (ok) {
        void *target = value;
        ok = asn1::berDecodeInto(*type, &target, owned.get(), length).code == RC_OK;
    }
    if (!ok) {
        asn1::freeContents(*type, value);
        // Contents-only release leaves dangling member pointers behind.
        if (const size_t size = structSize(type))
            memset(value, 0, size);
        session->lastError = kDecodeReply;
        return VEXLORNS_EPROTOCOL;
    }
    return VEXLORNS_OK;
}

int vexlorns_makeRequest(vexlorns_session *session, long *sessionID, long *transparentID, const void *data,
                         size_t length, void **reply, size_t *replyLength)
{
    const long sid = sessionID && *sessionID ? *sessionID : nextId(session->sessionIdCounter);
    const long tid = transparentID && *transparentID ? *transparentID : nextId(session->transparentIdCounter);
    int rc = vexlorns_sendMessage(session, sid, tid, data, length);
    if (rc != VEXLORNS_OK)
        return rc;
    const bool allocates = reply && replyLength && *replyLength == 0;
    long replySid = 0;
    long replyTid = 0;
    rc = vexlorns_receiveMessage(session, &replySid, &replyTid, reply, replyLength);
    if (rc != VEXLORNS_OK)
        return rc;
    if (replySid != sid) {
        if (allocates) {
            free(*reply);
            *reply = nullptr;
            *replyLength = 0;
        }
        session->lastError = kMismatch;
        return VEXLORNS_EPROTOCOL;
    }
    if (sessionID)
        *sessionID = sid;
    if (transparentID)
        *transparentID = replyTid;
    return VEXLORNS_OK;
}

void vexlorns_cleanupRcv(vexlorns_session *session)
{
    if (session)
        resetStream(session);
}

int vexlorns_ping(vexlorns_session *session)
{
    // The ping goes out under sessionID 0, which makes it a control message
    // that the peer's stream answers rather than hands to its caller.
    const long tid = nextId(session->transparentIdCounter);
    int rc = sendEnvelope(session, 0, tid, "I", 1);
    if (rc != VEXLORNS_OK)
        return rc;
    long replyTid = 0;
    void *reply = nullptr;
    size_t length = 0;
    rc = receiveEnvelope(session, nullptr, &replyTid, &reply, &length, &tid);
    if (rc != VEXLORNS_OK)
        return rc;
    Bytes owned(static_cast<unsigned char *>(reply));
    if (length != 1 || owned.get()[0] != 'O' || replyTid != tid) {
        session->lastError = kPingAnswer;
        return VEXLORNS_EPROTOCOL;
    }
    return VEXLORNS_OK;
}

}  // extern "C"
