// Helpers for the key's conversation tests: a session whose confirmation
// notices are recorded, a key object with scripted answers, and the DER
// form of card messages in both directions.
#ifndef VXTOKEN_TESTS_TOKEN_TEST_SUPPORT_H
#define VXTOKEN_TESTS_TOKEN_TEST_SUPPORT_H

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TokenDevice.h"
#include "VadiDISession.h"
#include "asn1_codec.h"
#include "vxtoken/context.h"

extern "C" {
#include "JavaCardMessage.h"
}

namespace tokentest {

using Bytes = std::vector<unsigned char>;

// The notices a session raised (true shown, false hidden), in order.
inline std::vector<bool> &notices()
{
    static std::vector<bool> recorded;
    return recorded;
}

inline void recordNotice(VXTokenContext, bool shown) { notices().push_back(shown); }

// A session for one operation, not tied to a context; the key is entered
// as the session's key factor, as the session does before the key's init.
inline std::unique_ptr<vxtoken::VadiDISession> sessionFor(vxtoken::TokenDevice *key, long handler,
                                                          const char *ticket = nullptr)
{
    notices().clear();
    auto session = std::make_unique<vxtoken::VadiDISession>(nullptr, nullptr, recordNotice, deadContext);
    session->setHandler(handler);
    session->setTicket(ticket);
    if (key)
        session->rememberFactor(1, vxtoken::AUTH_FACTOR_TOKEN, key);
    return session;
}

// A key object whose answers come from a function (default 90 00), and
// which records what it was sent.
class ScriptedToken : public vxtoken::TokenDevice {
public:
    int connect(const TokenInfo *) override { return 0; }
    int isValid() override { return 1; }
    int waitForRemoval(unsigned) override { return 0; }
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        auto *bytes = static_cast<const unsigned char *>(apdu);
        sent.emplace_back(bytes, bytes + length);
        if (sendResult != 0)
            return sendResult;
        Bytes answer = answerFor ? answerFor(sent.back()) : Bytes{0x90, 0x00};
        if (answer.size() > *replyLength)
            return static_cast<int>(0x80100008u);
        if (!answer.empty())
            memcpy(reply, answer.data(), answer.size());
        *replyLength = answer.size();
        return 0;
    }
    vxtoken::TokenRemoval *getTokenRemovalObj() override { return nullptr; }
    void setAtr(const Bytes &value) { atr = value; }

    std::vector<Bytes> sent;
    int sendResult = 0;
    std::function<Bytes(const Bytes &)> answerFor;
};

// DER of a JavaCardMessage whose chosen alternative is an OCTET STRING.
inline Bytes cardMessage(JavaCardMessage_PR which, const Bytes &octets)
{
    auto message = halvane::asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    message->present = which;
    OCTET_STRING_t *member = nullptr;
    switch (which) {
    case JavaCardMessage_PR_messageToCard:
        member = &message->choice.messageToCard;
        break;
    case JavaCardMessage_PR_messageFromCard:
        member = &message->choice.messageFromCard;
        break;
    case JavaCardMessage_PR_saveCardReply:
        member = &message->choice.saveCardReply;
        break;
    case JavaCardMessage_PR_sendSavedData:
        member = &message->choice.sendSavedData;
        break;
    case JavaCardMessage_PR_replaceToken:
        member = &message->choice.replaceToken;
        break;
    case JavaCardMessage_PR_getUserData:
        member = &message->choice.getUserData;
        break;
    case JavaCardMessage_PR_userData:
        member = &message->choice.userData;
        break;
    default:
        ADD_FAILURE() << "not an OCTET STRING alternative";
        return {};
    }
    EXPECT_TRUE(halvane::asn1::setOctets(*member, octets.data(), octets.size()));
    Bytes der;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_JavaCardMessage, message.get(), der));
    return der;
}

inline halvane::asn1::Decoded<JavaCardMessage_t> decodeCardMessage(const Bytes &der)
{
    return halvane::asn1::berDecode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, der.data(), der.size());
}

// The bytes of the messageFromCard in a reply payload (fails the test when
// the payload is anything else).
inline Bytes fromCard(const Bytes &payload)
{
    auto decoded = decodeCardMessage(payload);
    if (!decoded.ok()) {
        ADD_FAILURE() << "reply does not decode";
        return {};
    }
    if (decoded.value->present != JavaCardMessage_PR_messageFromCard) {
        ADD_FAILURE() << "reply is not messageFromCard";
        return {};
    }
    return halvane::asn1::octets(decoded.value->choice.messageFromCard);
}

// Runs one card message through the key; the reply payload, or nothing
// when the key refused (its error is then set).
inline bool relay(vxtoken::TokenDevice &key, const Bytes &message, Bytes *replyPayload)
{
    unsigned char reply[1024];
    unsigned long replyLength = sizeof reply;
    if (key.handleMessage(message.data(), message.size(), reply, &replyLength) != 0)
        return false;
    if (replyPayload)
        replyPayload->assign(reply, reply + replyLength);
    return true;
}

inline Bytes statusWord(unsigned sw)
{
    return {static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw & 0xFF)};
}

}  // namespace tokentest

#endif
