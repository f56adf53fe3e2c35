/*
 * Translates between the engine's plain message structs and their DER/BER forms by building and
 * reading the ASN.1 structures declared in the C headers. The outer envelope carries a session id,
 * an optional transparent id and opaque message data, and decodeEnvelope frames it out of a byte
 * stream. The data inside an envelope is then a session, key (card), access-code or session-key
 * message, each a CHOICE that has an encode and a parse function. Encoders fill a freshly made
 * structure and DER-encode it, throwing on allocation or encoding failure. Parsers BER-decode,
 * reject input with trailing bytes, and copy the chosen alternative out.
 */
#include "vadidi/messages.h"

#include <cstring>
#include <stdexcept>

#include "asn1_codec.h"

extern "C" {
#include "JavaCardMessage.h"
#include "Message.h"
#include "SRPMessage.h"
#include "SessionKeyMessage.h"
#include "SessionMessage.h"
}

namespace vadidi {

namespace asn = halvane::asn1;

namespace {

// Envelopes larger than this are refused before decoding.
constexpr std::size_t kDecodeLimit = 16 * 1024 * 1024;

// Uses calloc rather than new because these C structures are filled in by the C codec, and the
// zeroed memory leaves every optional member pointer and buffer null. Running out of memory is
// reported by throwing std::bad_alloc, which is how every helper below turns a codec failure into
// an exception.
template <class T> T *alloc()
{
    void *p = std::calloc(1, sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<T *>(p);
}

void setOctets(OCTET_STRING_t &s, ByteView b)
{
    if (!asn::setOctets(s, b.data(), b.size()))
        throw std::bad_alloc();
}

// Makes an OPTIONAL octet-string member: it is allocated on the heap and then attached to the
// message tree.
OCTET_STRING_t *newOctets(ByteView b)
{
    auto *s = alloc<OCTET_STRING_t>();
    setOctets(*s, b);
    return s;
}

void setInt(INTEGER_t &i, std::int64_t v)
{
    if (!asn::setInt64(i, v))
        throw std::bad_alloc();
}

// Makes an OPTIONAL INTEGER member in the same way as newOctets.
INTEGER_t *newInt(std::int64_t v)
{
    auto *i = alloc<INTEGER_t>();
    setInt(*i, v);
    return i;
}

// INTEGER contents as given (two's complement octets), or 0 for none.
void setIntegerContents(INTEGER_t &i, ByteView contents)
{
    // An empty input is encoded as the value 0, so an INTEGER is never left without contents.
    if (contents.empty()) {
        setInt(i, 0);
        return;
    }
    // The new buffer is fully built before the old one is freed, so if the allocation fails and
    // throws, i is left untouched.
    void *buf = std::malloc(contents.size());
    if (buf == nullptr)
        throw std::bad_alloc();
    std::memcpy(buf, contents.data(), contents.size());
    std::free(i.buf);
    i.buf = static_cast<std::uint8_t *>(buf);
    i.size = static_cast<int>(contents.size());
}

// Returns the raw two's-complement content octets, the reverse of setIntegerContents, without any
// range check. A missing or empty buffer gives an empty result.
Bytes integerContents(const INTEGER_t &i)
{
    if (i.buf == nullptr || i.size <= 0)
        return {};
    return Bytes(i.buf, i.buf + i.size);
}

// Gives nullopt when the codec cannot fit the value into 64 bits. Callers treat that as a
// malformed message.
std::optional<std::int64_t> toInt(const INTEGER_t &i)
{
    std::int64_t v = 0;
    if (!asn::toInt64(i, v))
        return std::nullopt;
    return v;
}

// Throws with the ASN.1 type's name when encoding fails, so a caller never receives an empty
// result in place of an error.
Bytes der(asn_TYPE_descriptor_t &type, const void *value)
{
    auto out = asn::derEncode(type, value);
    if (!out)
        throw std::runtime_error(std::string("cannot encode ") + type.name);
    return *out;
}

// Used by both session-message versions, whose remaining members share these types. Each optional
// member is allocated only when the Session has a value for it, so an absent field is left out of
// the encoding instead of being sent as zero.
void fillV1Members(const Session &s, INTEGER_t &ssid, OCTET_STRING_t *&payload, Status_t *&status,
                   INTEGER_t *&statusCode, INTEGER_t *&errorNumber)
{
    setInt(ssid, s.ssid);
    if (s.payload)
        payload = newOctets(*s.payload);
    if (s.status)
        status = newInt(*s.status);
    if (s.statusCode)
        statusCode = newInt(*s.statusCode);
    if (s.errorNumber)
        errorNumber = newInt(*s.errorNumber);
}

}  // namespace

// ---------------------------------------------------------------- envelope

Bytes encodeEnvelope(const Envelope &e)
{
    auto m = asn::Value<Message_t>::make(asn_DEF_Message);
    m->sessionID = static_cast<long>(e.sessionId);
    // transparentID is OPTIONAL and is allocated only when it is set.
    if (e.transparentId) {
        m->transparentID = alloc<long>();
        *m->transparentID = static_cast<long>(*e.transparentId);
    }
    setOctets(m->messageData, e.data);
    return der(asn_DEF_Message, m.get());
}

// Works out the full size of an envelope from the length octets that follow its single first
// octet, without decoding the body. Short form: A5 10 gives 2 + 16 = 18. Long form: A5 81 C8 gives
// count 1, length 200, pos 3, so 203. nullopt means the size cannot be known yet or the length
// form is refused.
std::optional<std::size_t> envelopeLength(ByteView data)
{
    if (data.size() < 2)
        return std::nullopt;
    std::size_t pos = 1;
    std::uint8_t first = data[pos++];
    if ((first & 0x80) == 0)
        return pos + first;
    // The low seven bits give how many length octets follow. Allowing at most four keeps the
    // shifted sum inside 32 bits.
    std::size_t count = first & 0x7F;
    if (count == 0 || count > 4)
        return std::nullopt;  // indefinite, or absurdly long
    if (data.size() < pos + count)
        return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i)
        length = length << 8 | data[pos++];
    return pos + length;
}

// Returns More when data holds only part of an envelope, so the caller can read more and call
// again with the same buffer. Returns Bad for input that can never become valid. On Ok, consumed
// is how many leading bytes made up the envelope; out and consumed are written only then, apart
// from out.transparentId being cleared.
DecodeResult decodeEnvelope(ByteView data, Envelope &out, std::size_t &consumed)
{
    if (data.empty())
        return DecodeResult::More;
    // The first octet is checked before anything else, so a stream that does not start with 0xA5
    // is refused at once and is never buffered.
    if (data[0] != 0xA5)
        return DecodeResult::Bad;
    auto total = envelopeLength(data);
    // The size limit is enforced from the length octets alone, so an oversized envelope is refused
    // before its body is read.
    if (total && *total > kDecodeLimit)
        return DecodeResult::Bad;
    // If the size is unknown (nullopt), no conclusion is drawn here and the codec decides below,
    // answering RC_WMORE when it needs more input.
    if (total && data.size() < *total)
        return DecodeResult::More;
    auto d = asn::berDecode<Message_t>(asn_DEF_Message, data.data(), data.size());
    if (d.code == RC_WMORE)
        return DecodeResult::More;
    if (!d.ok())
        return DecodeResult::Bad;
    out.sessionId = d.value->sessionID;
    out.transparentId.reset();
    if (d.value->transparentID)
        out.transparentId = *d.value->transparentID;
    out.data = asn::octets(d.value->messageData);
    // Any bytes after the envelope belong to the next message and are left in the buffer for the
    // caller.
    consumed = d.consumed;
    return DecodeResult::Ok;
}

// ---------------------------------------------------------- session message

Bytes encodeSession(const Session &s)
{
    // Always encodes the v1 alternative, where handlerType is an INTEGER.
    auto m = asn::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v1;
    SessionMessageVersion1_t &v1 = m->choice.v1;
    setInt(v1.handlerType, s.handlerType);
    fillV1Members(s, v1.ssid, v1.payload, v1.status, v1.statusCode, v1.errorNumber);
    return der(asn_DEF_SessionMessage, m.get());
}

// Sends the handler type as its decimal digits in an octet string: for example, handlerType 12
// becomes the two octets "1" and "2". The remaining members are filled the same way as v1.
Bytes encodeSessionV2(const Session &s)
{
    auto m = asn::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v2;
    SessionMessageVersion2_t &v2 = m->choice.v2;
    v2.handlerType = newOctets(view(std::to_string(s.handlerType)));
    fillV1Members(s, v2.ssid, v2.payload, v2.status, v2.statusCode, v2.errorNumber);
    return der(asn_DEF_SessionMessage, m.get());
}

// The result's kind is set only after every field has decoded, so a decode failure, trailing
// bytes, or an out-of-range integer all return out with the kind it was constructed with. In that
// case some v1 fields may already be filled. For a v2 message only the kind is reported and no
// fields are copied.
ParsedSession parseSession(ByteView bytes)
{
    ParsedSession out;
    auto d = asn::berDecode<SessionMessage_t>(asn_DEF_SessionMessage, bytes.data(), bytes.size());
    if (!d.ok() || d.consumed != bytes.size())
        return out;
    switch (d.value->present) {
    case SessionMessage_PR_v1: {
        const SessionMessageVersion1_t &v1 = d.value->choice.v1;
        auto ssid = toInt(v1.ssid);
        auto type = toInt(v1.handlerType);
        if (!ssid || !type)
            return out;
        out.v1.ssid = *ssid;
        out.v1.handlerType = *type;
        if (v1.payload)
            out.v1.payload = asn::octets(*v1.payload);
        // Each optional integer present in the message must fit in 64 bits; otherwise the whole
        // message is treated as not parsed.
        if (v1.status) {
            out.v1.status = toInt(*v1.status);
            if (!out.v1.status)
                return out;
        }
        if (v1.statusCode) {
            out.v1.statusCode = toInt(*v1.statusCode);
            if (!out.v1.statusCode)
                return out;
        }
        if (v1.errorNumber) {
            out.v1.errorNumber = toInt(*v1.errorNumber);
            if (!out.v1.errorNumber)
                return out;
        }
        out.kind = SessionKind::V1;
        return out;
    }
    case SessionMessage_PR_v2:
        out.kind = SessionKind::V2;
        return out;
    default:
        out.kind = SessionKind::NoAlternative;
        return out;
    }
}

// ------------------------------------------------------------- key messages

Bytes encodeCard(const CardMessage &c)
{
    using K = CardMessage::Kind;
    // Every kind except None selects one alternative. The Ok alternative carries no data, and Init
    // fills its optional data and param members only when they are set.
    auto m = asn::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    auto &ch = m->choice;
    switch (c.kind) {
    case K::Init:
        m->present = JavaCardMessage_PR_init;
        setInt(ch.init.type, c.initType);
        setOctets(ch.init.atr, c.atr);
        if (c.selectReply)
            ch.init.data = newOctets(*c.selectReply);
        if (c.param)
            ch.init.param = newOctets(*c.param);
        break;
    case K::MessageToCard:
        m->present = JavaCardMessage_PR_messageToCard;
        setOctets(ch.messageToCard, c.octets);
        break;
    case K::MessageFromCard:
        m->present = JavaCardMessage_PR_messageFromCard;
        setOctets(ch.messageFromCard, c.octets);
        break;
    case K::SaveCardReply:
        m->present = JavaCardMessage_PR_saveCardReply;
        setOctets(ch.saveCardReply, c.octets);
        break;
    case K::SendSavedData:
        m->present = JavaCardMessage_PR_sendSavedData;
        setOctets(ch.sendSavedData, c.octets);
        break;
    case K::ReplaceToken:
        m->present = JavaCardMessage_PR_replaceToken;
        setOctets(ch.replaceToken, c.octets);
        break;
    case K::GetUserData:
        m->present = JavaCardMessage_PR_getUserData;
        setOctets(ch.getUserData, c.octets);
        break;
    case K::UserData:
        m->present = JavaCardMessage_PR_userData;
        setOctets(ch.userData, c.octets);
        break;
    case K::SetUserData:
        m->present = JavaCardMessage_PR_setUserData;
        setOctets(ch.setUserData.key, c.key);
        setOctets(ch.setUserData.data, c.data);
        break;
    case K::Ok:
        m->present = JavaCardMessage_PR_ok;
        break;
    case K::GetRecoveryKey: {
        m->present = JavaCardMessage_PR_getRecoveryKey;
        // Recovery data is always encoded as version 1.
        ch.getRecoveryKey.present = RecoveryData_PR_v1;
        RecoveryDataVersion1_t &v1 = ch.getRecoveryKey.choice.v1;
        setOctets(v1.data, c.recovery.data);
        setInt(v1.keyLength, c.recovery.keyLength);
        setOctets(v1.salt, c.recovery.salt);
        setInt(v1.numIterations, c.recovery.numIterations);
        break;
    }
    // None cannot be encoded and throws rather than producing a CHOICE with no alternative chosen.
    case K::None:
        throw std::runtime_error("a key message needs an alternative");
    }
    return der(asn_DEF_JavaCardMessage, m.get());
}

// Returns nullopt when decoding fails, when bytes remain after the message, or when an integer
// does not fit in 64 bits. An alternative this code does not handle gives kind None rather than
// nullopt.
std::optional<CardMessage> parseCard(ByteView bytes)
{
    using K = CardMessage::Kind;
    auto d = asn::berDecode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, bytes.data(), bytes.size());
    if (!d.ok() || d.consumed != bytes.size())
        return std::nullopt;
    CardMessage c;
    const auto &ch = d.value->choice;
    switch (d.value->present) {
    case JavaCardMessage_PR_init: {
        c.kind = K::Init;
        auto type = toInt(ch.init.type);
        if (!type)
            return std::nullopt;
        c.initType = *type;
        c.atr = asn::octets(ch.init.atr);
        if (ch.init.data)
            c.selectReply = asn::octets(*ch.init.data);
        if (ch.init.param)
            c.param = asn::octets(*ch.init.param);
        break;
    }
    case JavaCardMessage_PR_messageToCard:
        c.kind = K::MessageToCard;
        c.octets = asn::octets(ch.messageToCard);
        break;
    case JavaCardMessage_PR_messageFromCard:
        c.kind = K::MessageFromCard;
        c.octets = asn::octets(ch.messageFromCard);
        break;
    case JavaCardMessage_PR_saveCardReply:
        c.kind = K::SaveCardReply;
        c.octets = asn::octets(ch.saveCardReply);
        break;
    case JavaCardMessage_PR_sendSavedData:
        c.kind = K::SendSavedData;
        c.octets = asn::octets(ch.sendSavedData);
        break;
    case JavaCardMessage_PR_replaceToken:
        c.kind = K::ReplaceToken;
        c.octets = asn::octets(ch.replaceToken);
        break;
    case JavaCardMessage_PR_getUserData:
        c.kind = K::GetUserData;
        c.octets = asn::octets(ch.getUserData);
        break;
    case JavaCardMessage_PR_userData:
        c.kind = K::UserData;
        c.octets = asn::octets(ch.userData);
        break;
    case JavaCardMessage_PR_setUserData:
        c.kind = K::SetUserData;
        c.key = asn::octets(ch.setUserData.key);
        c.data = asn::octets(ch.setUserData.data);
        break;
    case JavaCardMessage_PR_ok:
        c.kind = K::Ok;
        break;
    case JavaCardMessage_PR_getRecoveryKey: {
        c.kind = K::GetRecoveryKey;
        // A recovery alternative other than v1 is still accepted: recoveryVersion is set to 0 and
        // the recovery fields are left at their defaults.
        if (ch.getRecoveryKey.present != RecoveryData_PR_v1) {
            c.recoveryVersion = 0;
            break;
        }
        const RecoveryDataVersion1_t &v1 = ch.getRecoveryKey.choice.v1;
        auto keyLength = toInt(v1.keyLength);
        auto iterations = toInt(v1.numIterations);
        if (!keyLength || !iterations)
            return std::nullopt;
        c.recovery.data = asn::octets(v1.data);
        c.recovery.keyLength = *keyLength;
        c.recovery.salt = asn::octets(v1.salt);
        c.recovery.numIterations = *iterations;
        break;
    }
    default:
        c.kind = K::None;
        break;
    }
    return c;
}

// ------------------------------------------------------ access-code proof

Bytes encodeSrp(const SrpMessage &s)
{
    using K = SrpMessage::Kind;
    // Both challenge values travel as INTEGER contents, copied octet for octet, while every other
    // payload is an octet string.
    auto m = asn::Value<SRPMessage_t>::make(asn_DEF_SRPMessage);
    auto &ch = m->choice;
    switch (s.kind) {
    case K::Init:
        m->present = SRPMessage_PR_init;
        break;
    case K::ClientChallenge:
        m->present = SRPMessage_PR_clientChallenge;
        setIntegerContents(ch.clientChallenge, s.octets);
        break;
    case K::HostChallenge:
        m->present = SRPMessage_PR_hostChallenge;
        setOctets(ch.hostChallenge.salt, s.salt);
        setIntegerContents(ch.hostChallenge.challenge, s.challenge);
        break;
    case K::ClientCryptogram:
        m->present = SRPMessage_PR_clientCryptogram;
        setOctets(ch.clientCryptogram, s.octets);
        break;
    case K::HostCryptogram:
        m->present = SRPMessage_PR_hostCryptogram;
        setOctets(ch.hostCryptogram, s.octets);
        break;
    case K::Ok:
        m->present = SRPMessage_PR_ok;
        break;
    case K::NewVerifierRequest:
        m->present = SRPMessage_PR_newVerifierRequest;
        setOctets(ch.newVerifierRequest, s.octets);
        break;
    case K::NewVerifier:
        m->present = SRPMessage_PR_newVerifier;
        setOctets(ch.newVerifier, s.octets);
        break;
    // As with key messages, None has no alternative to encode and throws.
    case K::None:
        throw std::runtime_error("an access-code message needs an alternative");
    }
    return der(asn_DEF_SRPMessage, m.get());
}

// Unlike parseCard, an alternative this code does not handle gives nullopt here. A challenge is
// returned as its raw INTEGER octets, so a leading zero octet in the encoding is kept.
std::optional<SrpMessage> parseSrp(ByteView bytes)
{
    using K = SrpMessage::Kind;
    auto d = asn::berDecode<SRPMessage_t>(asn_DEF_SRPMessage, bytes.data(), bytes.size());
    if (!d.ok() || d.consumed != bytes.size())
        return std::nullopt;
    SrpMessage s;
    const auto &ch = d.value->choice;
    switch (d.value->present) {
    case SRPMessage_PR_init:
        s.kind = K::Init;
        break;
    case SRPMessage_PR_clientChallenge:
        s.kind = K::ClientChallenge;
        s.octets = integerContents(ch.clientChallenge);
        break;
    case SRPMessage_PR_hostChallenge:
        s.kind = K::HostChallenge;
        s.salt = asn::octets(ch.hostChallenge.salt);
        s.challenge = integerContents(ch.hostChallenge.challenge);
        break;
    case SRPMessage_PR_clientCryptogram:
        s.kind = K::ClientCryptogram;
        s.octets = asn::octets(ch.clientCryptogram);
        break;
    case SRPMessage_PR_hostCryptogram:
        s.kind = K::HostCryptogram;
        s.octets = asn::octets(ch.hostCryptogram);
        break;
    case SRPMessage_PR_ok:
        s.kind = K::Ok;
        break;
    case SRPMessage_PR_newVerifierRequest:
        s.kind = K::NewVerifierRequest;
        s.octets = asn::octets(ch.newVerifierRequest);
        break;
    case SRPMessage_PR_newVerifier:
        s.kind = K::NewVerifier;
        s.octets = asn::octets(ch.newVerifier);
        break;
    default:
        return std::nullopt;
    }
    return s;
}

// -------------------------------------------------------------- session key

Bytes encodeSessionKey(const SessionKeyMessage &k)
{
    auto m = asn::Value<SessionKeyMessage_t>::make(asn_DEF_SessionKeyMessage);
    switch (k.kind) {
    case SessionKeyMessage::Kind::SessionKey:
        m->present = SessionKeyMessage_PR_sessionKey;
        setOctets(m->choice.sessionKey, k.key);
        break;
    case SessionKeyMessage::Kind::Ok:
        m->present = SessionKeyMessage_PR_ok;
        break;
    case SessionKeyMessage::Kind::None:
        throw std::runtime_error("a session-key message needs an alternative");
    }
    return der(asn_DEF_SessionKeyMessage, m.get());
}

std::optional<SessionKeyMessage> parseSessionKey(ByteView bytes)
{
    // Succeeds only for the sessionKey and ok alternatives with no trailing bytes; anything else
    // gives nullopt.
    auto d = asn::berDecode<SessionKeyMessage_t>(asn_DEF_SessionKeyMessage, bytes.data(), bytes.size());
    if (!d.ok() || d.consumed != bytes.size())
        return std::nullopt;
    SessionKeyMessage k;
    if (d.value->present == SessionKeyMessage_PR_sessionKey) {
        k.kind = SessionKeyMessage::Kind::SessionKey;
        k.key = asn::octets(d.value->choice.sessionKey);
    } else if (d.value->present == SessionKeyMessage_PR_ok) {
        k.kind = SessionKeyMessage::Kind::Ok;
    } else {
        return std::nullopt;
    }
    return k;
}

}  // namespace vadidi
