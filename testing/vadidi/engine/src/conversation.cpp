/*
 * Runs one operation of the simulated front end over a Channel. run reads the client's first
 * session message, picks the operation from its handler type, runs that operation's steps in order
 * (or a list taken from the knobs) and ends with a final status message. The steps share state
 * kept in the object: the key's serial and ticket after keyAuth, the SRP session key K_ after a
 * code proof, and record_, which run returns as the account of what happened. A Fail thrown
 * anywhere becomes the final status, while an Ended stops the conversation without one. Knobs for
 * each operation inject faults, pings and forced statuses into this flow.
 */
#include "vadidi/conversation.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include <cryptopp/misc.h>

#include "SRPError.h"
#include "SRPHost.h"
#include "keysim/applet.h"
#include "keysim/card_state.h"
#include "vadidi/codes.h"

namespace vadidi {

namespace {

namespace ap = keysim::applet;
namespace key = halvane::wire::key;
namespace sw = halvane::wire::key::sw;
// Result statuses (`status` names the session message's own member).
namespace result = halvane::wire::frontend::status;

constexpr std::size_t kSaltLength = 16;
constexpr std::int64_t kDefaultIterations = 100000;
constexpr std::int64_t kDefaultRecoveryKeyLength = 32;
// The default largest record a client may write: one mebibyte less 1024 octets, that is 1047552.
constexpr std::int64_t kDefaultRecordLimit = 1048576 - 1024;
// How long finishGracefully waits for the client before giving up on each message.
constexpr int kDrainMs = 5000;

// The status word is the last two octets, high octet first; a reply shorter than two octets gives
// 0.
std::uint16_t statusWord(const Bytes &reply)
{
    if (reply.size() < 2)
        return 0;
    return static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
}

Bytes dataOf(const Bytes &reply)
{
    if (reply.size() < 2)
        return {};
    return Bytes(reply.begin(), reply.end() - 2);
}

// Short APDU: the four header octets, followed by a one-octet Lc and the data only when data is
// present.
Bytes apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteView data = {})
{
    Bytes out{cla, ins, p1, p2};
    if (!data.empty()) {
        out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

std::string upperHex(ByteView b)
{
    std::string s = toHex(b);
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Whether a SELECT reply (TLVs and the status word) says the key has a
// display of its own.
bool hasDisplay(const std::optional<Bytes> &selectReply)
{
    // Walks the TLVs before the status word, each with a one-octet tag and a one-octet length; a
    // TLV that runs past the data ends the walk. Only tag 0x1A of length 1 with value 0 or 1
    // counts, and the last such entry wins.
    if (!selectReply || selectReply->size() < 2)
        return false;
    const Bytes &r = *selectReply;
    std::size_t end = r.size() - 2, i = 0;
    bool display = false;
    while (i + 2 <= end) {
        std::uint8_t tag = r[i], len = r[i + 1];
        if (i + 2 + len > end)
            break;
        if (tag == 0x1A && len == 1 && r[i + 2] <= 1)
            display = r[i + 2] == 1;
        i += 2 + len;
    }
    return display;
}

bool startsWith(const Bytes &b, std::string_view prefix)
{
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Non-printable octets become '?' so that record names can be put into log lines.
std::string printable(const Bytes &b)
{
    std::string s;
    for (std::uint8_t c : b)
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return s;
}

// The first 12 hex digits of the SHA-256, enough to tell tickets apart in logs.
std::string shortDigest(std::string_view text) { return sha256Hex(view(text)).substr(0, 12); }

}  // namespace

std::string statusText(std::int64_t code)
{
    switch (code) {
    case result::kOk:
        return "OK";
    case result::kDone:
        return "Done";
    case result::kWrongCode:
        return "Wrong access code";
    case result::kNotAllowed:
        return "Operation not allowed";
    case result::kNotRegistered:
        return "Key is not registered";
    case result::kTimedOut:
        return "Request timed out";
    case result::kKeyNotVerified:
        return "Key could not be verified";
    case result::kInternalError:
        return "Internal server error";
    case result::kUnknownOperation:
        return "Operation not supported";
    case result::kUnavailable:
        return "Service unavailable";
    case result::kCancelled:
        return "User has cancelled the operation";
    default:
        // Codes without a text of their own read as "Status <n>".
        return "Status " + std::to_string(code);
    }
}

Conversation::Conversation(FrontEnd &frontEnd, Channel &channel, Knobs knobs, long connection)
    : fe_(frontEnd), ch_(channel), knobs_(std::move(knobs)), connection_(connection)
{
    record_.connection = connection;
    // The empty operation name makes the read time-out a global knob, 600000 ms (ten minutes) by
    // default, used for every receive and ping.
    readTimeoutMs_ = static_cast<int>(knobs_.number("", "read-timeout-ms", 600000));
}

// K_ may still hold the SRP session key here if run did not reach its own wipe.
Conversation::~Conversation() { CryptoPP::SecureWipeBuffer(K_.data(), K_.size()); }

void Conversation::log(const std::string &line) const
{
    if (fe_.log)
        fe_.log("[conn " + std::to_string(connection_) + "] " + (opName_.empty() ? "" : opName_ + ": ") + line);
}

std::string Conversation::knobText(const char *name, const char *fallback) const
{
    return knobs_.text(opName_, name, fallback);
}

std::int64_t Conversation::knobNumber(const char *name, std::int64_t fallback) const
{
    return knobs_.number(opName_, name, fallback);
}

// ---------------------------------------------------------------- messages

bool Conversation::faultHere(std::int64_t index, const Session &s)
{
    // Replaces server message number index with a fault chosen by the knobs. Returns false when no
    // fault is set for this index, or for "stall", and the caller then sends the real message.
    // Every other fault ends the conversation by throwing Ended, with no final status, and an
    // unknown fault name sends nothing but still ends it. fault-at defaults to 1, the first server
    // message.
    std::string fault = knobText("fault", "none");
    if (fault == "none" || knobNumber("fault-at", 1) != index)
        return false;
    log("fault " + fault + " in place of message " + std::to_string(index));
    auto envelope = [&](Bytes data) { return Envelope{sessionId_, transparentId_, std::move(data)}; };
    // Before run sets op_, on the unknown-operation path, the handler is taken from the message
    // being replaced.
    const std::int64_t opHandler = op_ ? op_->handler : s.handlerType;
    if (fault == "stall") {
        // Waits, then goes on as if nothing happened; a client that gave up in
        // the meantime has closed the connection.
        ch_.waitPeer(static_cast<int>(knobNumber("stall-ms", 15000)));
        return false;
    }
    // abort skips the graceful drain, so the connection simply ends.
    if (fault == "drop")
        throw Ended{"fault drop", true};
    if (fault == "garbage") {
        const Bytes junk{0x30, 0x03, 0x02, 0x01, 0x00};
        ch_.sendRaw(junk);
    } else if (fault == "v2") {
        ch_.send(envelope(encodeSessionV2(s)));
    } else if (fault == "unknown-session-choice") {
        // SessionMessage with an alternative [2] that the protocol does not list.
        ch_.send(envelope(Bytes{0xBF, 0x32, 0x05, 0xA2, 0x03, 0x80, 0x01, 0x00}));
    } else if (fault == "bad-card-payload") {
        Session bad{ssid::kKey, opHandler, Bytes{0xFF, 0xFF}, {}, {}, {}};
        ch_.send(envelope(encodeSession(bad)));
    } else if (fault == "unknown-card-choice") {
        // JavaCardMessage with an alternative [11] that the protocol does not list.
        Session bad{ssid::kKey, opHandler, Bytes{0x8B, 0x00}, {}, {}, {}};
        ch_.send(envelope(encodeSession(bad)));
    } else if (fault == "bad-session-key") {
        Session bad{ssid::kSessionKey, handler::kSessionKey, Bytes{0xFF, 0xFF}, {}, {}, {}};
        ch_.send(envelope(encodeSession(bad)));
    } else if (fault == "empty") {
        Session empty{s.ssid, s.handlerType, {}, {}, {}, {}};
        ch_.send(envelope(encodeSession(empty)));
    }
    throw Ended{"fault " + fault};
}

void Conversation::sendSession(const Session &s)
{
    // Server messages are numbered from 1 across the whole conversation, the final message
    // included, so fault-at and the ping list count every message.
    const std::int64_t index = ++serverMessages_;
    std::string pings = knobText("ping", "none");
    bool ping = pings == "all";
    // The ping knob is "none", "all" or a comma-separated list of message numbers: with "2,5", a
    // ping goes out before the 2nd and the 5th message. Entries are compared as exact text, so "
    // 5" matches nothing.
    if (!ping && pings != "none") {
        std::string_view list = pings;
        while (!list.empty()) {
            auto comma = list.find(',');
            if (list.substr(0, comma) == std::to_string(index))
                ping = true;
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    }
    if (ping) {
        log("ping before message " + std::to_string(index));
        // A failed ping ends the conversation; a ping left unanswered because a conversation
        // message arrived first does not.
        if (!ch_.ping(readTimeoutMs_))
            throw Ended{"ping failed"};
    }
    if (faultHere(index, s))
        return;
    // Replies reuse the session and transparent IDs of the client's last envelope.
    if (!ch_.send(Envelope{sessionId_, transparentId_, encodeSession(s)})) {
        throw Ended{"send failed" + (ch_.lastError().empty() ? std::string() : ": " + ch_.lastError())};
    }
}

Session Conversation::receiveSession()
{
    Envelope e;
    switch (ch_.receive(e, readTimeoutMs_)) {
    case Channel::Recv::Message:
        break;
    case Channel::Recv::Closed:
        throw Ended{"closed"};
    case Channel::Recv::Timeout:
        throw Ended{"timeout"};
    case Channel::Recv::Bad:
        throw Ended{"bad message: " + ch_.lastError()};
    }
    // Stored so that the next sendSession echoes them.
    sessionId_ = e.sessionId;
    transparentId_ = e.transparentId;
    ParsedSession p = parseSession(e.data);
    // A session message that is not version 1 ends the operation with an internal-error final
    // status.
    if (p.kind != SessionKind::V1)
        throw Fail{result::kInternalError, "Unreadable message"};
    return p.v1;
}

// Sends one command to the key under the current operation's handler and returns the key's raw
// reply, status word included. op_ must be set, so this runs only after run has picked the
// operation. A reply of any other shape, including a status report from the client, is a Fail.
Bytes Conversation::cardExchange(CardMessage::Kind kind, const Bytes &command)
{
    CardMessage m;
    m.kind = kind;
    m.octets = command;
    sendSession(Session{ssid::kKey, op_->handler, encodeCard(m), {}, {}, {}});
    Session r = receiveSession();
    if (r.status || r.ssid != ssid::kKey || r.handlerType != op_->handler || !r.payload)
        throw Fail{result::kInternalError, "Unexpected message"};
    auto card = parseCard(*r.payload);
    if (!card || card->kind != CardMessage::Kind::MessageFromCard)
        throw Fail{result::kInternalError, "Unexpected message from the key"};
    return card->octets;
}

// One SRP round under the access-code handler: send out, then require a client reply of kind
// expect.
SrpMessage Conversation::srpExchange(const SrpMessage &out, SrpMessage::Kind expect)
{
    sendSession(Session{ssid::kAccessCode, handler::kAccessCode, encodeSrp(out), {}, {}, {}});
    Session r = receiveSession();
    if (r.status || r.ssid != ssid::kAccessCode || r.handlerType != handler::kAccessCode || !r.payload)
        throw Fail{result::kInternalError, "Unexpected message"};
    auto m = parseSrp(*r.payload);
    if (!m || m->kind != expect)
        throw Fail{result::kInternalError, "Unexpected access-code message"};
    return *m;
}

void Conversation::sendFinal(std::int64_t code, const std::string &text)
{
    Session s;
    s.ssid = ssid::kFinal;
    // Before an operation is known, the client's handler (or 0 if it is negative) is used, so the
    // final message still carries a handler.
    s.handlerType = op_ ? op_->handler : std::max<std::int64_t>(record_.handler, 0);
    // The final-payload knob can leave the status text out of the message.
    if (knobs_.flag(opName_, "final-payload", true))
        s.payload = Bytes(text.begin(), text.end());
    // Only 2xx codes count as success in the status field; the exact code travels in statusCode.
    s.status = code >= 200 && code < 300 ? status::kOk : status::kFail;
    s.statusCode = code;
    record_.status = code;
    record_.text = text;
    log("final status " + std::to_string(code) + " \"" + text + "\"");
    sendSession(s);
}

void Conversation::finishGracefully(bool abort)
{
    if (!abort) {
        // Let the client read everything and close first: closing with unread
        // data would reset the connection and could lose the last message.
        ch_.finish();
        Envelope ignored;
        while (ch_.waitPeer(kDrainMs)) {
            if (ch_.receive(ignored, kDrainMs) != Channel::Recv::Message)
                break;
        }
    }
}

// ------------------------------------------------------------------- steps

void Conversation::keyAuth()
{
    // Mutual authentication: read the key's identity and its ticket, exchange challenges, check
    // the key's cryptogram against one computed from the issuer secret, then send the host
    // cryptogram. The identity reply must be exactly the serial, three more octets and the status
    // word. Every failure reads as "Key could not be verified".
    Bytes id = cardExchange(CardMessage::Kind::MessageToCard, apdu(ap::kCla, ap::kIns, ap::kGetIdentity, 0));
    if (statusWord(id) != sw::kOk || id.size() != keysim::kSerialLength + 3 + 2)
        throw Fail{result::kKeyNotVerified, statusText(result::kKeyNotVerified)};
    Bytes serial(id.begin(), id.begin() + keysim::kSerialLength);
    serial_ = upperHex(serial);
    record_.serial = serial_;

    // The key's cryptogram covers the ticket it holds, so read it first.
    Bytes t = cardExchange(CardMessage::Kind::MessageToCard, Bytes{key::cla::kIso, key::ins::kGetTicket, 0x00, 0x00});
    if (statusWord(t) == sw::kOk) {
        Bytes d = dataOf(t);
        keyTicket_.assign(d.begin(), d.end());
    } else if (statusWord(t) == sw::kNotFound) {
        keyTicket_.clear();
    } else {
        throw Fail{result::kKeyNotVerified, statusText(result::kKeyNotVerified)};
    }

    // Random host challenge; the key replies with its own challenge followed by its cryptogram.
    Bytes hcBytes = randomBytes(ap::kChallengeLength);
    ap::Challenge hc{}, kc{};
    std::copy(hcBytes.begin(), hcBytes.end(), hc.begin());
    Bytes r =
        cardExchange(CardMessage::Kind::MessageToCard, apdu(ap::kCla, ap::kIns, ap::kInternalAuthenticate, 0, hcBytes));
    if (statusWord(r) != sw::kOk || r.size() != ap::kChallengeLength + ap::kCryptogramLength + 2)
        throw Fail{result::kKeyNotVerified, statusText(result::kKeyNotVerified)};
    std::copy(r.begin(), r.begin() + ap::kChallengeLength, kc.begin());
    keysim::SecureBytes authKey = keysim::deriveAuthKey(fe_.issuerSecret, serial);
    ap::Cryptogram expected = ap::keyCryptogram(authKey, hc, kc, serial, keyTicket_);
    // VerifyBufsEqual compares in constant time, so the time taken does not depend on where the
    // cryptograms differ.
    if (!CryptoPP::VerifyBufsEqual(expected.data(), r.data() + ap::kChallengeLength, expected.size())) {
        log("key " + serial_ + " failed its cryptogram");
        throw Fail{result::kKeyNotVerified, statusText(result::kKeyNotVerified)};
    }
    // The host proves itself with the same key and the two challenges in the opposite order.
    ap::Cryptogram host = ap::hostCryptogram(authKey, kc, hc);
    Bytes ext = cardExchange(CardMessage::Kind::MessageToCard,
                             apdu(ap::kCla, ap::kIns, ap::kExternalAuthenticate, 0, Bytes(host.begin(), host.end())));
    if (statusWord(ext) != sw::kOk)
        throw Fail{result::kKeyNotVerified, statusText(result::kKeyNotVerified)};
    keyAuthenticated_ = true;
    log("key " + serial_ + " authenticated" +
        (keyTicket_.empty() ? std::string(", no ticket")
                            : ", ticket of " + std::to_string(keyTicket_.size()) + " bytes (sha256 " +
                 shortDigest(keyTicket_) + "...)"));
}

void Conversation::ensureKeyAuth()
{
    // Steps that need the serial call this, so the key is authenticated once per identity;
    // replace() clears the flag to force another round.
    if (!keyAuthenticated_)
        keyAuth();
}

User Conversation::requireUser()
{
    ensureKeyAuth();
    std::string why;
    // No user and an empty why means not enrolled; any text in why is a storage failure, which
    // must not read as unregistered.
    auto u = fe_.store.loadUser(serial_, &why);
    if (!u) {
        if (!why.empty()) {
            log("cannot read the user: " + why);
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
        }
        throw Fail{result::kNotRegistered, statusText(result::kNotRegistered)};
    }
    return *u;
}

// SRP run as the host: the client sends A, we answer with the salt and B, check the client's proof
// M1 and then send ours. Returns false for a refused A or a wrong proof, while a message of the
// wrong kind throws Fail. On success K_ becomes the SRP session key, which newCode then uses to
// open a sealed verifier.
bool Conversation::srpProof(const Verifier &verifier)
{
    SrpMessage init;
    init.kind = SrpMessage::Kind::Init;
    SrpMessage a = srpExchange(init, SrpMessage::Kind::ClientChallenge);
    std::unique_ptr<vxtoken::SRPHost> host;
    try {
        host = std::make_unique<vxtoken::SRPHost>(
            vxtoken::SRPBytesView{}, a.octets, verifier.salt, verifier.value, vxtoken::defaultModulus(),
            CryptoPP::Integer(static_cast<long>(vxtoken::defG)), vxtoken::defExponentBits);
    } catch (const vxtoken::SRPError &e) {
        // A = 0 (mod N) would pass any proof.
        log(std::string("client challenge refused: ") + e.what());
        return false;
    }
    SrpMessage challenge;
    challenge.kind = SrpMessage::Kind::HostChallenge;
    challenge.salt = verifier.salt;
    auto B = host->getChallenge();
    challenge.challenge.assign(B.begin(), B.end());
    SrpMessage m1 = srpExchange(challenge, SrpMessage::Kind::ClientCryptogram);
    // On a wrong code our proof is never sent, and K_ keeps whatever it held before.
    if (!host->authenticate(m1.octets))
        return false;
    SrpMessage m2;
    m2.kind = SrpMessage::Kind::HostCryptogram;
    auto proof = host->getAuthCryptogram();
    m2.octets.assign(proof.begin(), proof.end());
    srpExchange(m2, SrpMessage::Kind::Ok);
    auto K = host->getKey();
    // The previous key is wiped before it is replaced.
    CryptoPP::SecureWipeBuffer(K_.data(), K_.size());
    K_.assign(K.begin(), K.end());
    return true;
}

// Checks the lock before the proof and counts the outcome after it, under the store lock, so
// parallel conversations for one key share the count. With max-failures 5, a user at 4 failures
// may try once more; a wrong code makes the count 5 and the answer "locked", and each later
// attempt is refused before the proof starts. A correct code resets the count to 0. The access
// code and the recovery code share this counter.
void Conversation::proveCode(bool recovery)
{
    User u = requireUser();
    const std::optional<Verifier> &v = recovery ? u.recoveryCode : u.code;
    if (!v)
        throw Fail{result::kNotAllowed,
                   recovery ? "No recovery code is set for this key" : "No access code is set for this key"};
    const std::int64_t maxFailures = knobNumber("max-failures", 5);
    if (u.failures >= maxFailures)
        throw Fail{result::kNotAllowed, "Access code is locked"};
    const bool ok = srpProof(*v);
    std::int64_t failures = 0;
    std::string why;
    fe_.store.updateUser(
        serial_,
        [&](std::optional<User> &stored) {
            if (!stored)
                return false;
            stored->failures = ok ? 0 : stored->failures + 1;
            failures = stored->failures;
            return true;
        },
        &why);
    // A failed store update is only logged; the answer still follows the outcome of the proof.
    if (!why.empty())
        log("cannot update the user: " + why);
    if (!ok) {
        log(std::string(recovery ? "recovery" : "access") + " code proof failed (" + std::to_string(failures) +
            " in a row)");
        if (failures >= maxFailures)
            throw Fail{result::kNotAllowed, "Access code is locked"};
        throw Fail{result::kWrongCode, recovery ? "Wrong recovery code" : statusText(result::kWrongCode)};
    }
    codeProven_ = true;
    record_.codeProven = true;
    log(std::string(recovery ? "recovery" : "access") + " code proven");
}

void Conversation::newCode(bool recovery)
{
    const User u = requireUser();
    // Without a proof in this conversation the verifier travels under the
    // shared new-verifier key. The service takes that only for a first code:
    // a code that is set may only be replaced after it was proven.
    const bool proven = K_.size() == 32;
    const bool firstCode = !u.code;
    // The knob lets a test watch the client send a verifier under the new-verifier key for a code
    // that is already set; that verifier is opened and then refused below.
    const bool askAnyway = knobs_.flag(opName_, "verifier-without-proof", false);
    if (!proven && !firstCode && !askAnyway)
        throw Fail{result::kNotAllowed, "A new code needs the current code proven first"};
    SrpMessage request;
    request.kind = SrpMessage::Kind::NewVerifierRequest;
    // The fresh salt goes to the client in the request and is stored with the verifier the client
    // computes from it.
    request.octets = randomBytes(kSaltLength);
    SrpMessage sealed = srpExchange(request, SrpMessage::Kind::NewVerifier);
    OpenedVerifier opened = openNewVerifier(sealed.octets, proven ? K_ : fe_.newVerifierKey);
    if (!opened.verifier) {
        log(std::string("new verifier refused (") + (proven ? "session key" : "new-verifier key") + "): " + opened.why);
        throw Fail{result::kInternalError, "New code could not be read"};
    }
    log(std::string("new verifier opened under the ") + (proven ? "session key" : "new-verifier key"));
    if (!proven && !firstCode) {
        // Wiped before throwing so that the refused verifier does not stay in memory.
        CryptoPP::SecureWipeBuffer(opened.verifier->data(), opened.verifier->size());
        throw Fail{result::kNotAllowed, "New code refused: the current code was not proven"};
    }
    Verifier v{request.octets, *opened.verifier};
    std::string why;
    bool saved = fe_.store.updateUser(
        serial_,
        [&](std::optional<User> &stored) {
            if (!stored)
                return false;
            if (recovery) {
                stored->recoveryCode = v;
            } else {
                stored->code = v;
                // A new access code starts with a clear failure count; a new recovery code leaves
                // the count as it is.
                stored->failures = 0;
            }
            return true;
        },
        &why);
    if (!saved) {
        log("cannot store the new code: " + why);
        throw Fail{result::kInternalError, statusText(result::kInternalError)};
    }
    log(std::string("new ") + (recovery ? "recovery" : "access") + " code stored");
}

// Has the key derive a recovery key. With set, a fresh salt is made and stored only after the key
// reports success; without it, the stored salt is reused and an empty one means no recovery key.
// The iteration count and key length come from knobs and travel with the request, and the low
// octet of the length also ends the APDU. Status words map to a wrong code, a missing recovery key
// or an internal error.
void Conversation::recovery(bool set)
{
    User u = requireUser();
    ensureKeyAuth();
    Bytes salt = set ? randomBytes(kSaltLength) : u.recoveryKeySalt;
    if (salt.empty())
        throw Fail{result::kNotAllowed, "No recovery key is set for this key"};
    const std::int64_t length = knobNumber("recovery-key-length", kDefaultRecoveryKeyLength);
    CardMessage m;
    m.kind = CardMessage::Kind::GetRecoveryKey;
    m.recovery.data = Bytes{ap::kCla, ap::kIns, ap::kRecovery, set ? ap::kRecoverySet : ap::kRecoveryVerify,
                            static_cast<std::uint8_t>(length & 0xFF)};
    m.recovery.keyLength = length;
    m.recovery.salt = salt;
    m.recovery.numIterations = knobNumber("recovery-iterations", kDefaultIterations);
    sendSession(Session{ssid::kKey, op_->handler, encodeCard(m), {}, {}, {}});
    Session r = receiveSession();
    if (r.status || r.ssid != ssid::kKey || !r.payload)
        throw Fail{result::kInternalError, "Unexpected message"};
    auto card = parseCard(*r.payload);
    if (!card || card->kind != CardMessage::Kind::MessageFromCard)
        throw Fail{result::kInternalError, "Unexpected message from the key"};
    switch (statusWord(card->octets)) {
    case sw::kOk:
        break;
    case sw::kSecurityNotSatisfied:
        throw Fail{result::kWrongCode, "Wrong recovery code"};
    case sw::kConditionsNotSatisfied:
        throw Fail{result::kNotAllowed, "No recovery key is set for this key"};
    default:
        throw Fail{result::kInternalError, "Recovery failed on the key"};
    }
    if (set) {
        std::string why;
        fe_.store.updateUser(
            serial_,
            [&](std::optional<User> &stored) {
                if (!stored)
                    return false;
                stored->recoveryKeySalt = salt;
                return true;
            },
            &why);
        // A failed salt update ends the operation with an internal error, although by this point
        // the key has already accepted the new recovery key.
        if (!why.empty())
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
    }
    log(set ? "recovery key set on the key" : "recovery key checked by the key");
}

// Moves the identity to a replacement key, count times (knob replace, default 1). Each round
// exports the identity from the current key, tells the client to swap keys, reads the new key's
// Init, authenticates the new key under its own serial and then imports the saved identity into
// it. Afterwards serial_ is the old identity again and the key must authenticate anew, which the
// next round or the next step that needs it does.
void Conversation::replace()
{
    const std::int64_t count = knobNumber("replace", 1);
    for (std::int64_t i = 0; i < count; ++i) {
        ensureKeyAuth();
        const std::string identity = serial_;
        Bytes saved = cardExchange(CardMessage::Kind::SaveCardReply, apdu(ap::kCla, ap::kIns, ap::kExportIdentity, 0));
        if (statusWord(saved) != sw::kOk)
            throw Fail{result::kInternalError, "The key did not hand over its identity"};
        CardMessage replace;
        replace.kind = CardMessage::Kind::ReplaceToken;
        sendSession(Session{ssid::kKey, op_->handler, encodeCard(replace), {}, {}, {}});
        Session r = receiveSession();
        if (r.status || r.ssid != ssid::kKey || !r.payload)
            throw Fail{result::kInternalError, "Unexpected message"};
        auto init = parseCard(*r.payload);
        if (!init || init->kind != CardMessage::Kind::Init)
            throw Fail{result::kInternalError, "The new key did not introduce itself"};
        // The new key's Init replaces the old one, so display_ follows the key that is now
        // present.
        init_ = *init;
        display_ = hasDisplay(init_.selectReply);
        keyAuthenticated_ = false;
        keyAuth();  // the new key, under its own identity
        log("replacement key " + serial_ + " takes over " + identity);
        Bytes imported = cardExchange(CardMessage::Kind::SendSavedData,
                                      Bytes{ap::kCla, ap::kIns, ap::kImportIdentity, 0x00,
                                            static_cast<std::uint8_t>(ap::kTransferBlobLength + 1)});
        if (statusWord(imported) != sw::kOk)
            throw Fail{result::kInternalError, "The new key did not take over the identity"};
        // The import ends the key's session with the front end.
        serial_ = identity;
        record_.serial = identity;
        keyAuthenticated_ = false;
    }
}

// Registers the ticket read during keyAuth. A ticket that is not ccw is first replaced on the key
// by a fresh plain one of the form "<name, at most 180 chars>:<transparent ID as 8 hex digits>:<32
// random hex digits>"; ID 42 gives "svc:0000002a:...". The registry entry records the old ticket's
// digest, the new ticket's digest if one was written, and whether a code was proven in this
// conversation.
void Conversation::ticket()
{
    ensureKeyAuth();
    if (keyTicket_.empty())
        throw Fail{result::kNotAllowed, "The key holds no ticket"};
    ParsedTicket parsed = parseTicket(keyTicket_);
    std::optional<std::string> issued;
    if (!parsed.ccw) {
        std::string name = parsed.encodedName.substr(0, 180);
        char tid[16];
        std::snprintf(tid, sizeof tid, "%08x", parsed.transparentId.value_or(0));
        std::string fresh = name + ":" + tid + ":" + toHex(randomBytes(16));
        Bytes w = cardExchange(CardMessage::Kind::MessageToCard,
                               apdu(ap::kCla, ap::kInsWriteTicket, key::ticket::kPlain, 0x00, view(fresh)));
        if (statusWord(w) != sw::kOk)
            throw Fail{result::kInternalError, "The new ticket could not be written to the key"};
        issued = TicketRegistry::digest(fresh);
    }
    TicketEntry e;
    e.ticketSha256 = TicketRegistry::digest(keyTicket_);
    e.transparentId = parsed.transparentId;
    e.service = parsed.encodedName;
    e.serial = serial_;
    e.issuedSha256 = issued;
    e.codeProven = codeProven_;
    e.time = static_cast<std::int64_t>(std::time(nullptr));
    std::string why;
    if (!fe_.store.tickets().record(e, &why)) {
        log("cannot register the ticket: " + why);
        throw Fail{result::kInternalError, statusText(result::kInternalError)};
    }
    log("ticket registered (sha256 " + e.ticketSha256.substr(0, 12) + "...)" +
        (issued ? ", new ticket written to the key" : ""));
}

void Conversation::sessionKey()
{
    // The length comes from a knob, 32 octets by default; the plain copies are wiped once encoded,
    // and the payload once sent.
    Bytes key = randomBytes(static_cast<std::size_t>(knobNumber("session-key-length", 32)));
    SessionKeyMessage m;
    m.kind = SessionKeyMessage::Kind::SessionKey;
    m.key = key;
    Bytes payload = encodeSessionKey(m);
    CryptoPP::SecureWipeBuffer(key.data(), key.size());
    CryptoPP::SecureWipeBuffer(m.key.data(), m.key.size());
    sendSession(Session{ssid::kSessionKey, handler::kSessionKey, payload, {}, {}, {}});
    CryptoPP::SecureWipeBuffer(payload.data(), payload.size());
    Session r = receiveSession();
    // The reply's ssid is not checked, only its handler and the Ok acknowledgement.
    if (r.status || r.handlerType != handler::kSessionKey || !r.payload)
        throw Fail{result::kInternalError, "Unexpected message"};
    auto ack = parseSessionKey(*r.payload);
    if (!ack || ack->kind != SessionKeyMessage::Kind::Ok)
        throw Fail{result::kInternalError, "Unexpected message"};
    log("session key delivered");
}

void Conversation::confirm()
{
    // Without a display on the key, confirmation is skipped and the step succeeds.
    if (!display_)
        return;
    ensureKeyAuth();
    std::string question = "Confirm " + opName_;
    Bytes r =
        cardExchange(CardMessage::Kind::MessageToCard, apdu(ap::kCla, ap::kIns, ap::kConfirmChange, 0, view(question)));
    if (statusWord(r) == sw::kUserCancelled)
        throw Fail{result::kCancelled, statusText(result::kCancelled)};
    if (statusWord(r) != sw::kOk)
        throw Fail{result::kInternalError, "Confirmation failed on the key"};
    log("confirmed on the key");
}

// Sends a command with no data; any reply other than success is an internal error naming what the
// key could not be.
void Conversation::simpleKeyCommand(std::uint8_t p1, const char *what)
{
    ensureKeyAuth();
    Bytes r = cardExchange(CardMessage::Kind::MessageToCard, apdu(ap::kCla, ap::kIns, p1, 0));
    if (statusWord(r) != sw::kOk)
        throw Fail{result::kInternalError, std::string("The key could not be ") + what};
    log(std::string("key ") + what);
}

// Answers one request in the user commands session. In mode "lazy", reads need the code unless the
// record name starts with UNSECURE_READ, and in any other mode reads need nothing. Writes need the
// code in every mode except "never". The proof, when it is needed, runs once and then holds for
// the rest of the conversation.
void Conversation::serveUserRequest(const CardMessage &request, const std::string &mode)
{
    using K = CardMessage::Kind;
    const bool lazy = mode == "lazy";
    if (request.kind == K::GetUserData) {
        const Bytes &name = request.octets;
        // Names are raw octets, and the bound keeps the hex file name within twice kMaxRecordName
        // characters.
        if (name.empty() || name.size() > kMaxRecordName)
            throw Fail{result::kInternalError, "Bad record name"};
        // Records named UNSECURE_READ... are public copies: readable without the
        // code. Everything else needs it.
        if (lazy && !codeProven_ && !startsWith(name, "UNSECURE_READ"))
            proveCode(false);
        std::string why;
        auto data = fe_.store.readRecord(serial_, name, &why);
        if (!data && !why.empty()) {
            log("cannot read record: " + why);
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
        }
        // A missing record reads as empty data by default; the knob turns it into a not-registered
        // failure instead.
        if (!data && knobText("missing-record", "empty") == "404")
            throw Fail{result::kNotRegistered, "No such record"};
        CardMessage reply;
        reply.kind = K::UserData;
        if (data)
            reply.octets = std::move(*data);
        log("record \"" + printable(name) + "\" read (" + std::to_string(reply.octets.size()) + " bytes)");
        record_.recordsRead.push_back(printable(name));
        sendSession(Session{ssid::kKey, handler::kUserCommands, encodeCard(reply), {}, {}, {}});
        return;
    }
    if (request.kind == K::SetUserData) {
        if (request.key.empty() || request.key.size() > kMaxRecordName)
            throw Fail{result::kInternalError, "Bad record name"};
        if (mode != "never" && !codeProven_)
            proveCode(false);
        // The default limit is 1047552 octets.
        if (static_cast<std::int64_t>(request.data.size()) > knobNumber("record-limit", kDefaultRecordLimit))
            throw Fail{result::kInternalError, "Record too large"};
        std::string why;
        if (!fe_.store.writeRecord(serial_, request.key, request.data, &why)) {
            log("cannot write record: " + why);
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
        }
        log("record \"" + printable(request.key) + "\" written (" + std::to_string(request.data.size()) + " bytes)");
        record_.recordsWritten.push_back(printable(request.key));
        CardMessage ok;
        ok.kind = K::Ok;
        sendSession(Session{ssid::kKey, handler::kUserCommands, encodeCard(ok), {}, {}, {}});
        return;
    }
    throw Fail{result::kInternalError, "Unexpected message"};
}

void Conversation::userCommands()
{
    // The mode comes from a knob, "lazy" by default; in mode "open" the code is proven before the
    // session opens.
    const std::string mode = knobText("usercommands-code", "lazy");
    requireUser();
    if (mode == "open")
        proveCode(false);
    CardMessage ok;
    ok.kind = CardMessage::Kind::Ok;
    sendSession(Session{ssid::kKey, handler::kUserCommands, encodeCard(ok), {}, {}, {}});
    record_.userCommandsOpened = true;
    log("user commands open");
    for (;;) {
        Session s = receiveSession();
        // A message with a status is the client's closing report; it ends the session without a
        // final status.
        if (s.status) {
            // The client's closing report.
            record_.end = "closed by the client's report";
            log("user commands closed by the client");
            return;
        }
        std::optional<CardMessage> request;
        if (s.ssid == ssid::kKey && s.handlerType == handler::kUserCommands && s.payload)
            request = parseCard(*s.payload);
        if (!request) {
            // A message that is not a user request cannot be answered inside the session, so the
            // conversation ends after a final status.
            sendFinal(result::kInternalError, "Unexpected message");
            throw Ended{"bad request"};
        }
        try {
            serveUserRequest(*request, mode);
        } catch (const Fail &f) {
            // The request failed; the session stays open for the next one.
            sendFinal(f.code, f.text);
        }
    }
}

// Runs one step. The step is added to record_.steps only when it finishes without throwing, so the
// record lists only completed steps.
void Conversation::runStep(Step step)
{
    switch (step) {
    case Step::KeyAuth:
        keyAuth();
        break;
    case Step::RequireUser:
        requireUser();
        break;
    case Step::Code:
        proveCode(false);
        break;
    case Step::CodeIfSet: {
        ensureKeyAuth();
        std::string why;
        // A store error here counts as no code being set, so the proof is skipped.
        auto u = fe_.store.loadUser(serial_, &why);
        if (u && u->code)
            proveCode(false);
        break;
    }
    case Step::CodeIfTicket:
        ensureKeyAuth();
        // Whether the code is required comes from parsing the ticket, and an empty ticket is
        // parsed as well.
        if (parseTicket(keyTicket_).requiresCode)
            proveCode(false);
        break;
    case Step::RecoveryCode:
        proveCode(true);
        break;
    case Step::NewCode:
        newCode(false);
        break;
    case Step::NewRecoveryCode:
        newCode(true);
        break;
    case Step::RecoverySet:
        recovery(true);
        break;
    case Step::RecoveryVerify:
        recovery(false);
        break;
    case Step::Replace:
        replace();
        break;
    case Step::Ticket:
        ticket();
        break;
    case Step::SessionKey:
        sessionKey();
        break;
    case Step::Confirm:
        confirm();
        break;
    case Step::Personalise:
        simpleKeyCommand(ap::kPersonalise, "personalised");
        break;
    case Step::Blank:
        simpleKeyCommand(ap::kBlank, "blanked");
        break;
    case Step::Register: {
        ensureKeyAuth();
        std::string why;
        bool created = false;
        if (!fe_.store.updateUser(
                serial_,
                [&](std::optional<User> &u) {
                    if (u)
                        return false;
                    // A user is created empty only when none exists; an enrolled user is left
                    // untouched.
                    u = User{};
                    created = true;
                    return true;
                },
                &why))
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
        log(created ? "user registered" : "user was registered already");
        break;
    }
    case Step::Unregister: {
        ensureKeyAuth();
        std::string why;
        if (!fe_.store.removeUser(serial_, &why))
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
        log("user removed");
        break;
    }
    case Step::DeleteCode: {
        // The user must exist; removing the code also clears the failure count.
        requireUser();
        std::string why;
        if (!fe_.store.updateUser(
                serial_,
                [](std::optional<User> &u) {
                    if (!u)
                        return false;
                    u->code.reset();
                    u->failures = 0;
                    return true;
                },
                &why))
            throw Fail{result::kInternalError, statusText(result::kInternalError)};
        log("access code removed");
        break;
    }
    case Step::UserCommands:
        userCommands();
        break;
    }
    record_.steps.emplace_back(stepName(step));
}

// Runs the whole conversation and returns its record. A Fail from the inner block becomes a final
// status, while an Ended (which sendFinal itself may throw) or a std::exception ends the
// conversation without one. K_ is wiped on each of these paths, then the connection is drained
// unless the end was an abort.
OperationRecord Conversation::run()
{
    bool abort = false;
    try {
        try {
            Session first = receiveSession();
            auto op = operationFor(first.handlerType);
            if (!op) {
                record_.operation = "handler " + std::to_string(first.handlerType);
                record_.handler = first.handlerType;
                throw Fail{result::kUnknownOperation, statusText(result::kUnknownOperation)};
            }
            op_ = op;
            opName_ = op->name;
            record_.operation = op->name;
            record_.handler = op->handler;
            std::optional<CardMessage> init;
            if (!first.status && first.ssid == ssid::kKey && first.payload)
                init = parseCard(*first.payload);
            if (!init || init->kind != CardMessage::Kind::Init)
                throw Fail{result::kInternalError, "The key's first message is missing"};
            init_ = *init;
            display_ = hasDisplay(init_.selectReply);
            log("operation starts (ATR " + std::to_string(init_.atr.size()) + " bytes" +
                (init_.selectReply ? ", application selected" : ", no application") + (display_ ? ", display" : "") +
                (init_.param ? ", parameter of " + std::to_string(init_.param->size()) + " bytes" : "") + ")");

            const auto forced = knobs_.get(opName_, "status");
            // A status knob forces the result: a non-2xx code fails at once with the knob's text,
            // before any step runs, and a 2xx code is used in the final message.
            const std::int64_t forcedCode = forced ? knobNumber("status", result::kOk) : result::kOk;
            const bool success = forcedCode >= 200 && forcedCode < 300;
            if (!success)
                throw Fail{forcedCode, knobText("text", statusText(forcedCode).c_str())};

            std::vector<Step> steps = op->steps;
            if (auto list = knobs_.get(opName_, "steps"))
                steps = parseSteps(*list).value_or(steps);
            for (Step s : steps)
                runStep(s);
            const bool userCommands = std::find(steps.begin(), steps.end(), Step::UserCommands) != steps.end();
            // User commands end with the client's report, which needs no final status.
            if (!userCommands)
                sendFinal(forcedCode, knobText("text", statusText(forcedCode).c_str()));
            // userCommands sets end itself; otherwise the operation ended with its final message.
            if (record_.end.empty())
                record_.end = "final";
        } catch (const Fail &f) {
            sendFinal(f.code, f.text);
            record_.end = "final";
        }
    } catch (const Ended &e) {
        record_.end = e.why;
        abort = e.abort;
        log("conversation ended: " + e.why);
    } catch (const std::exception &e) {
        // No final status is sent after an unexpected exception, so the client sees only the
        // connection end.
        record_.end = std::string("error: ") + e.what();
        log("conversation failed: " + std::string(e.what()));
    }
    CryptoPP::SecureWipeBuffer(K_.data(), K_.size());
    K_.clear();
    finishGracefully(abort);
    return record_;
}

}  // namespace vadidi
