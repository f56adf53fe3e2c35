// The key's part in a front-end conversation: its opening message, and the
// card messages of the front end, which reach the key only through the
// allow-list.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "TokenDevice.h"
#include "VadiDISession.h"
#include "asn1_codec.h"
#include "log.h"
#include "platform/secret_bytes.h"
#include "wire/frontend.h"

extern "C" {
#include "JavaCardMessage.h"
}

namespace vxtoken {

namespace fe = halvane::wire::frontend;

namespace {

const char unsafeApduText[] = "Potentially unsafe APDU from VadiDI. Not routing it to the token.";

// Card replies are read into a buffer of this size (a short APDU's reply
// with its status word fits).
constexpr size_t kCardReplyCapacity = 300;

void appendOctets(halvane::SecretBytes &to, const OCTET_STRING_t &from)
{
    if (from.buf && from.size > 0)
        to.insert(to.end(), from.buf, from.buf + from.size);
}

bool setOptionalOctets(OCTET_STRING_t **member, const void *data, size_t length)
{
    *member = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
    return *member && halvane::asn1::setOctets(**member, data, length);
}

// A DER JavaCardMessage messageFromCard carrying the bytes.
bool encodeMessageFromCard(const unsigned char *data, size_t length, halvane::SecretBytes &out)
{
    auto message = halvane::asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    if (!message)
        return false;
    message->present = JavaCardMessage_PR_messageFromCard;
    if (!halvane::asn1::setOctets(message->choice.messageFromCard, data, length))
        return false;
    std::vector<std::uint8_t> der;
    bool encoded = halvane::asn1::derEncode(asn_DEF_JavaCardMessage, message.get(), der);
    out.assign(der.begin(), der.end());
    if (!der.empty())
        explicit_bzero(der.data(), der.size());
    // The member's buffer may hold card data: clear it before it is freed.
    OCTET_STRING_t &member = message->choice.messageFromCard;
    if (member.buf && member.size > 0)
        explicit_bzero(member.buf, static_cast<size_t>(member.size));
    return encoded;
}

}  // namespace

void TokenDevice::cleanup(VadiDISession *)
{
    // The session may end before this key does (a key lent by a handle):
    // nothing may reach it through this pointer afterwards.
    session = nullptr;
}

int TokenDevice::init(VadiDISession *served, void *buffer, unsigned long *length)
{
    session = served;
    const char *ticket = served ? served->getTicket().getEncodedTicket() : nullptr;
    long handler = served ? served->getHandler() : 0;

    // Blank keys have no application yet; only operations that need one
    // insist on it.
    if (selectAID() != 0 &&
        (handler == fe::handler::kAuth || handler == fe::handler::kDeleteCode ||
         handler == fe::handler::kUserCommands)) {
        setError(fe::status::kNotAcceptable, "Key has no Vexlor application installed, probably not a Vexlor key");
        return -1;
    }

    // An empty ticket is no ticket: there is nothing to put on the key (and
    // an APDU with Lc 0 is not a short APDU).
    if (ticket && *ticket) {
        if (served)
            served->sendConfirmationNotification(true);
        int put = putTicket(ticket);
        if (served)
            served->sendConfirmationNotification(false);
        if (put != 0)
            return -1;
    }

    if (!buffer || !length) {
        setError("Unable to send initial message");
        return -1;
    }

    auto message = halvane::asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    bool built = static_cast<bool>(message);
    if (built) {
        message->present = JavaCardMessage_PR_init;
        JavaCardInitMessage_t &opening = message->choice.init;
        built = halvane::asn1::setInt64(opening.type, JavaCardType_default) &&
            halvane::asn1::setOctets(opening.atr, atr.data(), atr.size());
        if (built && !selectReply.empty())
            built = setOptionalOctets(&opening.data, selectReply.data(), selectReply.size());
        const void *param = served ? served->getParam() : nullptr;
        if (built && param)
            built = setOptionalOctets(&opening.param, param, served->getParamLength());
    }
    std::vector<unsigned char> encoded;
    if (!built || !halvane::asn1::derEncode(asn_DEF_JavaCardMessage, message.get(), encoded)) {
        setError("Unable to encode the initial message");
        return -1;
    }
    if (encoded.size() > *length) {
        setError("Insufficient buffer for the initial message supplied");
        return -1;
    }
    memcpy(buffer, encoded.data(), encoded.size());
    *length = encoded.size();
    return 0;
}

int TokenDevice::handleMessage(const void *message, unsigned long length, void *reply, unsigned long *replyLength)
{
    auto decoded = halvane::asn1::berDecode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, message, message ? length : 0);
    if (!message || !decoded.ok()) {
        setError("Failed to decode JavaCardMessage");
        return -1;
    }
    const JavaCardMessage_t &card = *decoded.value;

    int kind = 0;
    halvane::SecretBytes apdu;
    switch (card.present) {
    case JavaCardMessage_PR_messageToCard:
        kind = CARD_MESSAGE_TO_CARD;
        appendOctets(apdu, card.choice.messageToCard);
        break;
    case JavaCardMessage_PR_saveCardReply:
        kind = CARD_MESSAGE_SAVE_CARD_REPLY;
        appendOctets(apdu, card.choice.saveCardReply);
        break;
    case JavaCardMessage_PR_sendSavedData:
        kind = CARD_MESSAGE_SEND_SAVED_DATA;
        appendOctets(apdu, card.choice.sendSavedData);
        apdu.push_back(static_cast<unsigned char>(savedReply.size() & 0xFF));
        apdu.insert(apdu.end(), savedReply.begin(), savedReply.end());
        releaseSavedReply();
        break;
    default:
        setError("Message not implemented(message->present == %02X)", static_cast<unsigned>(card.present));
        return -1;
    }

    if (!isVadiDiAPDUSafe(kind, apdu.data(), apdu.size())) {
        setError(unsafeApduText);
        return -1;
    }

    halvane::SecretBytes answer(kCardReplyCapacity);
    size_t answerLength = 0;
    if (exchange(apdu.data(), apdu.size(), answer.data(), answer.size(), &answerLength) != 0) {
        setError("Failed to send APDU to token");
        return -1;
    }

    // For saveCardReply the data stays with the key object (it is meant for
    // the next key, not for the front end); only the status word goes back.
    const unsigned char *forward = answer.data();
    size_t forwardLength = answerLength;
    if (kind == CARD_MESSAGE_SAVE_CARD_REPLY) {
        size_t data = answerLength >= 2 ? answerLength - 2 : 0;
        saveCardReply(answer.data(), static_cast<int>(data));
        forward += data;
        forwardLength -= data;
    }

    halvane::SecretBytes encoded;
    if (!encodeMessageFromCard(forward, forwardLength, encoded)) {
        setError("Unable to encode the card's reply");
        return -1;
    }
    if (!reply || !replyLength || encoded.size() > *replyLength) {
        setError("Insufficient buffer for the card's reply");
        return -1;
    }
    memcpy(reply, encoded.data(), encoded.size());
    *replyLength = encoded.size();
    return 0;
}

int TokenDevice::sendRecoveryAPDU(const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    if (!apdu || !isVadiDiAPDUSafe(CARD_MESSAGE_RECOVERY_KEY, static_cast<const unsigned char *>(apdu), length)) {
        setError(unsafeApduText);
        return -1;
    }
    return send(apdu, length, reply, replyLength);
}

}  // namespace vxtoken
