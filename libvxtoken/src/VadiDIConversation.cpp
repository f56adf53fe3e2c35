// The conversation with the front end: the SessionMessage loop, the routing
// of each payload (to the key, to the access-code factor, or handled here:
// session key, key replacement, recovery key, user data) and the replies.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "AsnEncoderWrapper.h"
#include "SRPPassword.h"
#include "TokenDevice.h"
#include "VadiDISession.h"
#include "asn1_codec.h"
#include "log.h"
#include "platform/secret_bytes.h"
#include "vexlorns.h"
#include "vexlorns_stream.h"
#include "wire/frontend.h"

extern "C" {
#include "JavaCardMessage.h"
#include "RecoveryData.h"
#include "SessionKeyMessage.h"
#include "SessionMessage.h"
}

namespace vxtoken {

namespace fe = halvane::wire::frontend;

namespace {

namespace asn1 = halvane::asn1;

// These are the result texts for a failed recovery; the second is used when the key is missing or
// fails to answer.
const char recoveryFailedText[] = "Internal error occurred while performing recovery operation";
const char recoveryKeyFailedText[] =
    "Internal error, failed to communicate with the Key occurred while performing recovery operation";

// The longest key a recovery request may ask for, and the longest APDU the
// derived key may make.
constexpr int64_t kRecoveryKeyLimit = 265;
// The front end's prefix plus the derived key must fit in 264 bytes, and the card's answer buffer
// has the same size.
constexpr size_t kRecoveryApduLimit = 264;

// Frees a received SessionMessage's members (the structure is on the stack).
class ReceivedMessage {
public:
    // The structure is zeroed before decoding, so the destructor frees only the members the
    // decoder filled in.
    ReceivedMessage() { memset(&value, 0, sizeof value); }
    ~ReceivedMessage() { asn1::freeContents(asn_DEF_SessionMessage, &value); }
    ReceivedMessage(const ReceivedMessage &) = delete;
    ReceivedMessage &operator=(const ReceivedMessage &) = delete;
    SessionMessage_t value;
};

bool readNumber(const INTEGER_t &number, int64_t &out)
{
    // An absent or empty INTEGER fails, and so does one that does not fit in an int64.
    return number.buf && number.size > 0 && asn1::toInt64(number, out);
}

size_t octetCount(const OCTET_STRING_t &octets)
{
    // A null buffer or a non-positive size counts as zero length.
    return octets.buf && octets.size > 0 ? static_cast<size_t>(octets.size) : 0;
}

// A DER JavaCardMessage messageFromCard carrying the bytes, or false.
bool encodeMessageFromCard(const unsigned char *data, size_t length, AsnEncoderWrapper &encoder)
{
    // The encoded bytes stay in the encoder, and the message's own copy of the data is wiped
    // before the message is freed.
    auto message = asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    if (!message)
        return false;
    message->present = JavaCardMessage_PR_messageFromCard;
    bool encoded = asn1::setOctets(message->choice.messageFromCard, data, length) &&
        encoder.encode(&asn_DEF_JavaCardMessage, message.get()) == 0;
    OCTET_STRING_t &copy = message->choice.messageFromCard;
    if (copy.buf && copy.size > 0)
        explicit_bzero(copy.buf, static_cast<size_t>(copy.size));
    return encoded;
}

}  // namespace

// --- Sending --------------------------------------------------------------------

int VadiDISession::sendMessage(long ssid, long type, const void *data, size_t length, const long *status,
                               bool reportFailure)
{
    // Without a connection nothing is sent, and the result is the not-connected code.
    int rc = VEXLORNS_ENOTCONN;
    if (connection_) {
        auto message = asn1::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
        bool built = static_cast<bool>(message);
        if (built) {
            message->present = SessionMessage_PR_v1;
            SessionMessageVersion1_t &v1 = message->choice.v1;
            v1.payload = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
            built = asn1::setInt64(v1.ssid, ssid) &&
                asn1::setInt64(v1.handlerType, type == AUTH_FACTOR_TOKEN ? handler_.load() : type) && v1.payload &&
                asn1::setOctets(*v1.payload, data, length);
            if (built && status) {
                // The closing report: the status, and error number 0.
                v1.status = static_cast<Status_t *>(calloc(1, sizeof(Status_t)));
                v1.errorNumber = static_cast<INTEGER_t *>(calloc(1, sizeof(INTEGER_t)));
                built = v1.status && v1.errorNumber && asn1::setInt64(*v1.status, *status) &&
                    asn1::setInt64(*v1.errorNumber, 0);
            }
        }
        // A message that could not be built becomes a protocol error; both that and a failed send
        // are negative.
        rc = built
            ? vexlorns_sendStruct(connection_, &asn_DEF_SessionMessage, message.get(), sessionId_, transparentId_)
            : VEXLORNS_EPROTOCOL;
        // The payload copy is wiped whether or not the send succeeded.
        if (message && message->choice.v1.payload) {
            OCTET_STRING_t &copy = *message->choice.v1.payload;
            if (copy.buf && copy.size > 0)
                explicit_bzero(copy.buf, static_cast<size_t>(copy.size));
        }
    }
    // Only negative results are failures, and any non-negative result from the send is reported as
    // 0.
    if (rc < 0 && reportFailure)
        setResult(fe::status::kConnectionLost, "Connection with Vexlor network has been lost");
    return rc < 0 ? rc : 0;
}

int VadiDISession::send(long ssid, long type, const void *data, size_t length)
{
    return sendMessage(ssid, type, data, length, nullptr, true);
}

// --- The conversation -------------------------------------------------------------

int VadiDISession::vadidiConversation()
{
    // The loop ends on cancel, on a failed receive or failed handling (result -1), or when a
    // handler clears conversationRunning_ while returning 0.
    conversationRunning_.store(true);
    int result = 0;
    for (;;) {
        if (cancelled_.load()) {
            result = -1;
            break;
        }
        // A fresh message each turn; its destructor frees the previous decode before the next
        // receive.
        ReceivedMessage message;
        long ssid = 0;
        long tid = 0;
        if (!connection_ ||
            vexlorns_receiveStruct(connection_, &asn_DEF_SessionMessage, &message.value, &ssid, &tid) != 0) {
            setResult(fe::status::kConnectionLost, "Connection to Vexlor network has been lost");
            result = -1;
            break;
        }
        int handled;
        try {
            handled = receiveSessionMessage(&message.value);
        } catch (...) {
            setResult(fe::status::kInternalError, "Unknown error");
            handled = -1;
        }
        if (handled != 0) {
            result = -1;
            break;
        }
        // A handler that cleared the flag and returned 0 ends the conversation normally, with
        // result 0.
        if (!conversationRunning_.load())
            break;
    }
    // Whatever ended the loop, failedWhileCancelled and then doCleanups run, in that order.
    conversationRunning_.store(false);
    failedWhileCancelled();
    doCleanups();
    return result;
}

int VadiDISession::receiveSessionMessage(const void *received)
{
    const auto &message = *static_cast<const SessionMessage_t *>(received);
    // Only version 1 messages are understood; anything else ends the conversation with a protocol
    // error.
    if (message.present != SessionMessage_PR_v1) {
        setResult(fe::status::kProtocolError, "Error communicating with Vexlor network");
        return -1;
    }
    const SessionMessageVersion1_t &v1 = message.choice.v1;
    int64_t ssid = 0;
    int64_t handlerType = 0;
    int64_t status = 0;
    // ssid and handler type are required; status is optional but must parse when it is present.
    if (!readNumber(v1.ssid, ssid) || !readNumber(v1.handlerType, handlerType) ||
        (v1.status && !readNumber(*v1.status, status))) {
        setResult(fe::status::kProtocolError, "Error communicating with Vexlor network");
        return -1;
    }

    // A message without a status is mid-conversation, and its payload is routed. With neither
    // status nor payload, an error text is set but 0 is returned, so the loop stops normally.
    if (!v1.status) {
        if (v1.payload)
            return dispatchMessage(static_cast<long>(ssid), static_cast<long>(handlerType), v1.payload->buf,
                                   octetCount(*v1.payload));
        conversationRunning_.store(false);
        setError("Neither status, nor payload received");
        return 0;
    }

    // The front end's final message.
    if (status == Status_ok && ssid == fe::ssid::kFinal) {
        // For the authentication handler, the ticket is taken from the session's key unless the
        // current ticket already isCcw.
        if (handler_.load() == fe::handler::kAuth && !ticket_.isCcw()) {
            if (auto *key = dynamic_cast<TokenDevice *>(findFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN)))
                ticket_ = key->getTicket();
        }
        setResult(fe::status::kOk, "OK");
    }
    // Any payload in the closing message is handed to setResultText after the OK result is set.
    if (v1.payload)
        setResultText(v1.payload->buf, octetCount(*v1.payload));
    if (v1.statusCode) {
        int64_t code = 0;
        // A status code outside int's range is reported as an internal error instead of being cut
        // down.
        if (readNumber(*v1.statusCode, code))
            resultStatus_ = code >= INT_MIN && code <= INT_MAX ? static_cast<long>(code) : fe::status::kInternalError;
    }
    conversationRunning_.store(false);
    return 0;
}

int VadiDISession::dispatchMessage(long ssid, long handlerType, const unsigned char *payload, size_t length)
{
    // Session-key messages are recognized by handler type alone, whatever their ssid.
    if (handlerType == fe::handler::kSessionKey)
        return handleSessionKey(ssid, payload, length);

    // Only messages to the key's sub-session are checked for the kinds handled here; everything
    // else, and any kind not handled below, goes to the factor.
    if (ssid == fe::ssid::kKey) {
        auto decoded = asn1::berDecode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, payload, length);
        if (!decoded.ok()) {
            setResult(fe::status::kInternalError, "Failed to communicate with Vexlor network");
            return -1;
        }
        const JavaCardMessage_t &card = *decoded.value;
        switch (card.present) {
        case JavaCardMessage_PR_userData:
            // userData and ok end the conversation only under the user-commands handler; under any
            // other handler they break out and reach the key factor.
            if (handlerType != fe::handler::kUserCommands)
                break;
            conversationRunning_.store(false);
            setResult(fe::status::kOk, "User command: ok");
            deliverUserData(card.choice.userData.buf, octetCount(card.choice.userData));
            return 0;
        case JavaCardMessage_PR_ok:
            if (handlerType != fe::handler::kUserCommands)
                break;
            conversationRunning_.store(false);
            setResult(fe::status::kOk, "User command: ok");
            userCommandsOpen_.store(true);
            return 0;
        case JavaCardMessage_PR_replaceToken:
            return replaceToken();
        case JavaCardMessage_PR_getRecoveryKey:
            debug("%s: got recovery data request message(ssid=%lu, handlerType=%lu)", "dispatchMessage",
                  static_cast<unsigned long>(ssid), static_cast<unsigned long>(handlerType));
            return handleRecovery(handlerType, card.choice.getRecoveryKey);
        default:
            break;
        }
    }
    return handleFactorMessage(ssid, handlerType, payload, length);
}

int VadiDISession::handleSessionKey(long ssid, const unsigned char *payload, size_t length)
{
    auto decoded = asn1::berDecode<SessionKeyMessage_t>(asn_DEF_SessionKeyMessage, payload, length);
    if (!decoded.ok()) {
        error("%s: decoding error", "handleSessionKey");
        setResult(fe::status::kProtocolError, "Internal error, failed to communicate with Vexlor network");
        return -1;
    }
    const SessionKeyMessage_t &message = *decoded.value;
    if (message.present != SessionKeyMessage_PR_sessionKey) {
        error("%s: unexpected SessionKey message", "handleSessionKey");
        setResult(fe::status::kProtocolError, "Internal error, unexpected message received");
        return -1;
    }
    const OCTET_STRING_t &key = message.choice.sessionKey;
    // The old session key is wiped before it is replaced, and the received bytes are wiped once
    // copied; the ok reply then goes back on the same ssid.
    if (!sessionKey_.empty())
        explicit_bzero(sessionKey_.data(), sessionKey_.size());
    sessionKey_.assign(key.buf, key.buf + octetCount(key));
    explicit_bzero(key.buf, octetCount(key));

    auto ack = asn1::Value<SessionKeyMessage_t>::make(asn_DEF_SessionKeyMessage);
    AsnEncoderWrapper encoder;
    if (!ack) {
        setResult(fe::status::kInternalError, "Unknown error");
        return -1;
    }
    ack->present = SessionKeyMessage_PR_ok;
    if (encoder.encode(&asn_DEF_SessionKeyMessage, ack.get()) != 0) {
        setResult(fe::status::kInternalError, "Unknown error");
        return -1;
    }
    return send(ssid, 20, encoder.getEncodedData(), encoder.getEncodedSize());
}

int VadiDISession::handleFactorMessage(long ssid, long handlerType, const unsigned char *payload, size_t length)
{
    // Any handler type other than the password one is looked up under the key's entry type.
    long entryType = handlerType == AUTH_FACTOR_PASSWORD ? AUTH_FACTOR_PASSWORD : AUTH_FACTOR_TOKEN;
    AuthFactor *factor = findFactor(ssid, entryType);
    if (!factor) {
        // A factor not yet in the session is requested, and its reply is then sent under the
        // handler type as received.
        factor = requestAuthFactor(ssid, handlerType, true);
        if (!factor)
            return -1;
        entryType = handlerType;
    }

    halvane::SecretBytes reply(kReplyCapacity);
    unsigned long replyLength = reply.size();
    int handled;
    try {
        // replyLength is in and out: the buffer's capacity going in, the reply's size coming out.
        handled = factor->handleMessage(payload, length, reply.data(), &replyLength);
    } catch (...) {
        factor->setError(-1, "Internal error, the authentication factor failed");
        handled = -1;
    }
    if (handled != 0) {
        int code = factor->getErrorCode();
        const char *text = factor->getError();
        // Codes -1 and 0 carry no usable status, so a generic internal error is reported instead.
        if (code == -1 || code == 0)
            setResult(fe::status::kInternalError, "Unknown error");
        else
            setResult(code, text && *text ? text : "Unknown error");
        return -1;
    }
    // A reported length beyond the buffer is treated as an empty reply, so nothing past the end is
    // read.
    if (replyLength > reply.size())
        replyLength = 0;
    // Sent even when the factor has nothing to say: the front end then gets
    // a message with an empty payload.
    return send(ssid, entryType, reply.data(), replyLength) == 0 ? 0 : -1;
}

int VadiDISession::replaceToken()
{
    // Without a current key there is nothing to replace, so the request is refused.
    AuthFactor *old = findFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN);
    if (!old) {
        setResult(fe::status::kNotAcceptable, "Internal error, unexpected message received");
        return -1;
    }
    // What the old key kept back for the new one (its identity, say).
    halvane::SecretBytes saved;
    // The saved reply is copied before the old key is cleaned up and forgotten, and is handed to
    // the new key once that key exists.
    if (auto *oldKey = dynamic_cast<TokenDevice *>(old))
        saved.assign(oldKey->getSavedCardReply().begin(), oldKey->getSavedCardReply().end());
    cleanupFactor(old);
    forgetFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN);
    addTokenReplace();

    AuthFactor *fresh = requestAuthFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN, true);
    if (!fresh)
        return -1;
    if (auto *key = dynamic_cast<TokenDevice *>(fresh))
        key->saveCardReply(saved.data(), static_cast<int>(saved.size()));
    return 0;
}

int VadiDISession::handleRecovery(long handlerType, const RecoveryData &received)
{
    const RecoveryData_t &request = received;
    if (request.present != RecoveryData_PR_v1) {
        setResult(fe::status::kProtocolError, "Failed to communicate with Vexlor network");
        return -1;
    }
    const RecoveryDataVersion1_t &v1 = request.choice.v1;
    int64_t keyLength = -1;
    int64_t iterations = 0;
    // A missing or unreadable key length stays at -1 and is refused at step 2.
    if (!readNumber(v1.keyLength, keyLength))
        keyLength = -1;
    // A count beyond 64 bits is beyond any bound: the factor refuses it.
    if (!readNumber(v1.numIterations, iterations))
        iterations = v1.numIterations.buf && v1.numIterations.size > 0 && (v1.numIterations.buf[0] & 0x80) ? INT64_MIN
                                                                                                           : INT64_MAX;
    debug("%s: Key length requiested is %ld", "handleRecovery", static_cast<long>(keyLength));
    debug("%s: numIterations is %ld", "handleRecovery", static_cast<long>(iterations));

    // 1. The access-code factor.
    AuthFactor *factor = nullptr;
    {
        // The first password factor in the session's table is taken under factorsLock_, and the
        // lock is released before the factor is used.
        std::lock_guard<std::mutex> guard(factorsLock_);
        for (const auto &entry : factors_) {
            if (entry.first.second == AUTH_FACTOR_PASSWORD) {
                factor = entry.second;
                break;
            }
        }
    }
    if (!factor)  // made for this request only, in no sub-session
        factor = requestAuthFactor(0, AUTH_FACTOR_PASSWORD, false);
    // No factor, or one that is not an SRPPassword, ends the recovery with an internal error.
    auto *password = dynamic_cast<SRPPassword *>(factor);
    if (!password) {
        setResult(fe::status::kInternalError, recoveryFailedText);
        return -1;
    }

    // 2. Its length, before the user is asked anything.
    if (keyLength < 0 || keyLength >= kRecoveryKeyLimit) {
        // Lengths from 0 to 264 pass; 265 or more, or the -1 of a missing length, end here before
        // the user is prompted.
        error("%s: Too long key requested", "handleRecovery");
        setResult(fe::status::kInternalError, recoveryFailedText);
        return -1;
    }

    // 3. The key, from the recovery code (a new one while setting recovery up).
    halvane::SecretBytes derived(static_cast<size_t>(keyLength));
    bool made;
    try {
        // The first argument is true only under the set-up-recovery handler, and the derived bytes
        // fill a buffer of exactly keyLength.
        made = password->getRecoveryKey(handlerType == fe::handler::kSetupRecovery, static_cast<uint64_t>(keyLength),
                                        iterations, v1.salt.buf, octetCount(v1.salt), derived.data());
    } catch (...) {
        password->setError(-1, "Internal error, recovery key derivation failed");
        made = false;
    }
    if (!made) {
        int code = password->getErrorCode();
        // A cancel and a user timeout are both reported to the front end as a cancel.
        if (code == fe::status::kCancelled || code == fe::status::kUserTimeout) {
            setResult(fe::status::kCancelled, "User has cancelled recovery operation");
        } else {
            // A request the factor refuses (an iteration count outside the
            // bounds it accepts, for one) says why in its own words.
            const char *text = password->getError();
            setResult(code == -1 || code == 0 ? fe::status::kInternalError : code,
                      text && *text ? text : recoveryFailedText);
        }
        return -1;
    }

    // 4. The APDU: the front end's start, then the key.
    size_t prefix = octetCount(v1.data);
    // Example: a 4-byte prefix with a 260-byte key makes 264 and passes, while with a 261-byte key
    // it is refused.
    if (prefix + derived.size() > kRecoveryApduLimit) {
        error("%s: apdu overflow", "handleRecovery");
        setResult(fe::status::kInternalError, recoveryFailedText);
        return -1;
    }
    halvane::SecretBytes apdu;
    // The prefix is zero when the data is absent, so assign then copies nothing.
    apdu.assign(v1.data.buf, v1.data.buf + prefix);
    apdu.insert(apdu.end(), derived.begin(), derived.end());

    // 5. and 6. To the key, only when the allow-list lets it pass.
    auto *key = dynamic_cast<TokenDevice *>(findFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN));
    if (!key) {
        error("%s: Session has no token", "handleRecovery");
        setResult(fe::status::kInternalError, recoveryKeyFailedText);
        return -1;
    }
    halvane::SecretBytes answer(kRecoveryApduLimit);
    size_t answerLength = answer.size();
    // answerLength is in and out, and it is clamped afterwards in case the key reports more than
    // the buffer holds.
    if (key->sendRecoveryAPDU(apdu.data(), apdu.size(), answer.data(), &answerLength) != 0) {
        error("%s: Failed to send apdu to token", "handleRecovery");
        setResult(fe::status::kInternalError, recoveryKeyFailedText);
        return -1;
    }
    answerLength = std::min(answerLength, answer.size());

    // 7. The key's answer goes back (only its size reaches the log).
    debug("%s: Got token reply of %lu bytes", "handleRecovery", static_cast<unsigned long>(answerLength));
    AsnEncoderWrapper encoder;
    // The answer is wrapped as a messageFromCard and sent on the key's ssid under the request's
    // handler type.
    if (!encodeMessageFromCard(answer.data(), answerLength, encoder)) {
        setResult(fe::status::kInternalError, recoveryFailedText);
        return -1;
    }
    return send(fe::ssid::kKey, handlerType, encoder.getEncodedData(), encoder.getEncodedSize());
}

}  // namespace vxtoken
