// The key's part in a front-end conversation: the opening message, the card
// messages relayed under the allow-list, the saved reply handed from one key
// to the next, the recovery APDU, and the confirmation notices.
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContextData.h"
#include "TokenDevice.h"
#include "VadiDISession.h"
#include "keysim/applet.h"
#include "keysim_token.h"
#include "token_test_support.h"
#include "vxtoken/context.h"

namespace {

using tokentest::Bytes;
using tokentest::cardMessage;
using tokentest::fromCard;
using tokentest::KeysimToken;
using tokentest::makeKey;
using tokentest::notices;
using tokentest::relay;
using tokentest::ScriptedToken;
using tokentest::sessionFor;

// The error that every allow-list refusal leaves on the key, for relayed messages and recovery
// APDUs alike.
const char unsafeText[] = "Potentially unsafe APDU from VadiDI. Not routing it to the token.";

// Returns a with b appended; a is taken by value so that brace lists can be passed straight in.
Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Outcome of init: its return code, and the opening message, which is empty when init failed.
struct Opening {
    int result;
    Bytes message;
};

// Runs init with a buffer of capacity bytes. length goes in as the buffer size and comes back as
// the number of bytes written, so the message is cut to that length on success and cleared
// otherwise. The default of 1024 fits every opening message here, and the failure test passes 8 to
// force the too-small case.
Opening runInit(vxtoken::TokenDevice &key, vxtoken::VadiDISession *session, unsigned long capacity = 1024)
{
    Opening opening;
    opening.message.resize(capacity);
    unsigned long length = capacity;
    opening.result = key.init(session, opening.message.data(), &length);
    opening.message.resize(opening.result == 0 ? length : 0);
    return opening;
}

// Opens the key's front-end session the way the front end does: INTERNAL
// and EXTERNAL AUTHENTICATE, both relayed as messageToCard.
void authenticate(KeysimToken &key)
{
    // The host challenge is sent as the eight data bytes of the first command and feeds the host
    // cryptogram afterwards.
    const std::array<unsigned char, 8> hc = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes payload;
    ASSERT_TRUE(relay(key,
                      cardMessage(JavaCardMessage_PR_messageToCard,
                                  concat({0x80, 0xD8, 0x02, 0x00, 0x08}, Bytes(hc.begin(), hc.end()))),
                      &payload))
        << key.getError();
    Bytes answer = fromCard(payload);
    // The reply must be 30 bytes long and end in a status word; only its first eight bytes, the
    // key's challenge, are used.
    ASSERT_EQ(answer.size(), 8u + 20u + 2u);
    keysim::applet::Challenge kc{};
    std::copy(answer.begin(), answer.begin() + 8, kc.begin());
    keysim::applet::Challenge host{};
    std::copy(hc.begin(), hc.end(), host.begin());
    // Reads the simulated card's authentication key so the test can compute the cryptogram the key
    // expects.
    keysim::CardState card = key.key().engine().card();
    keysim::applet::Cryptogram m = keysim::applet::hostCryptogram(card.authKey, kc, host);
    // The second step sends that cryptogram with Lc 0x14, which is twenty bytes, and the key must
    // answer with 90 00 alone.
    ASSERT_TRUE(relay(key,
                      cardMessage(JavaCardMessage_PR_messageToCard,
                                  concat({0x80, 0xD8, 0x03, 0x00, 0x14}, Bytes(m.begin(), m.end()))),
                      &payload));
    ASSERT_EQ(fromCard(payload), (Bytes{0x90, 0x00}));
}

// ------------------------------------------------------------ opening message

TEST(TokenInit, OpeningMessageCarriesAtrSelectReplyAndParam)
{
    KeysimToken key(makeKey());
    ASSERT_EQ(key.connect(nullptr), 0);
    // Handler 1 with a ticket whose name needs decoding; init pushes the ticket to the key.
    auto session = sessionFor(&key, 1, "My%20Shop:p:2a");
    const unsigned char param[] = {0xCA, 0xFE, 0x00, 0x01};
    session->setParam(param, sizeof param);

    Opening opening = runInit(key, session.get());
    ASSERT_EQ(opening.result, 0) << key.getError();
    // init also binds the session to the key.
    EXPECT_EQ(key.getSession(), session.get());

    // [0] init { [0] type 0, [1] atr ... }
    const Bytes atr = key.getAtr();
    // Checks the BER layout by hand before decoding. Byte 0 is A0, the [0] init wrapper, and byte
    // 1 is its length. Then comes [0] with length 1 holding type 0, followed by [1], whose length
    // byte is the ATR size. The size check keeps the slice inside the message.
    ASSERT_GE(opening.message.size(), 7u + atr.size());
    EXPECT_EQ(opening.message[0], 0xA0);
    EXPECT_EQ(Bytes(opening.message.begin() + 2, opening.message.begin() + 7),
              (Bytes{0x80, 0x01, 0x00, 0x81, static_cast<unsigned char>(atr.size())}));

    // Decoding the same bytes then checks each member against the key's own values.
    auto decoded = tokentest::decodeCardMessage(opening.message);
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded.value->present, JavaCardMessage_PR_init);
    const JavaCardInitMessage_t &init = decoded.value->choice.init;
    int64_t type = -1;
    ASSERT_TRUE(halvane::asn1::toInt64(init.type, type));
    EXPECT_EQ(type, 0);
    EXPECT_EQ(halvane::asn1::octets(init.atr), atr);
    ASSERT_NE(init.data, nullptr);
    EXPECT_EQ(halvane::asn1::octets(*init.data), key.getSelectReply());
    EXPECT_EQ(key.getSelectReply().back(), 0x00) << "the status word is part of the SELECT reply sent";
    ASSERT_NE(init.param, nullptr);
    EXPECT_EQ(halvane::asn1::octets(*init.param), Bytes(param, param + sizeof param));

    // The ticket went onto the key before the message was built.
    keysim::CardState card = key.key().engine().card();
    // The simulated card holds the ticket text exactly as encoded, escapes included.
    ASSERT_TRUE(card.ticket.has_value());
    EXPECT_EQ(*card.ticket, "My%20Shop:p:2a");
    EXPECT_TRUE(notices().empty()) << "a key without a display raises no notice";
}

TEST(TokenInit, KeyWithoutTheApplicationByHandler)
{
    struct Case {
        long handler;
        int result;
    };
    // Against a key without the application, handlers 3, 2 and 13 still get an opening message,
    // while 1, 9 and 17 fail with code 406.
    const Case cases[] = {{3, 0}, {2, 0}, {13, 0}, {1, -1}, {9, -1}, {17, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handler);
        KeysimToken key(makeKey(tokentest::withMode(keysim::AppMode::None)));
        ASSERT_EQ(key.connect(nullptr), 0);
        auto session = sessionFor(&key, c.handler);
        Opening opening = runInit(key, session.get());
        ASSERT_EQ(opening.result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(key.getErrorCode(), 406);
            EXPECT_STREQ(key.getError(), "Key has no Vexlor application installed, probably not a Vexlor key");
            continue;
        }
        auto decoded = tokentest::decodeCardMessage(opening.message);
        ASSERT_TRUE(decoded.ok());
        ASSERT_EQ(decoded.value->present, JavaCardMessage_PR_init);
        // With no SELECT reply the optional data member is left out, and param is absent because
        // this session set none.
        EXPECT_EQ(decoded.value->choice.init.data, nullptr) << "no SELECT reply, no data member";
        EXPECT_EQ(decoded.value->choice.init.param, nullptr);
    }
}

TEST(TokenInit, Failures)
{
    // A key that is not personalised refuses the ticket.
    KeysimToken blank(makeKey({}, true));
    ASSERT_EQ(blank.connect(nullptr), 0);
    auto session = sessionFor(&blank, 3, "shop:1");
    EXPECT_EQ(runInit(blank, session.get()).result, -1);
    EXPECT_EQ(blank.getErrorCode(), 410);

    KeysimToken key(makeKey());
    ASSERT_EQ(key.connect(nullptr), 0);
    session = sessionFor(&key, 1);
    // Eight bytes cannot hold the opening message, so init fails and reports the buffer as too
    // small.
    EXPECT_EQ(runInit(key, session.get(), 8).result, -1);
    EXPECT_STREQ(key.getError(), "Insufficient buffer for the initial message supplied");
    unsigned long length = 1024;
    // A null output buffer with a large enough length gets a different error from the too-small
    // case.
    EXPECT_EQ(key.init(session.get(), nullptr, &length), -1);
    EXPECT_STREQ(key.getError(), "Unable to send initial message");

    // An empty ticket puts nothing on the key.
    KeysimToken plain(makeKey());
    ASSERT_EQ(plain.connect(nullptr), 0);
    session = sessionFor(&plain, 1, "");
    EXPECT_EQ(runInit(plain, session.get()).result, 0);
    // No APDU with INS DA, the instruction the '@' ticket case below travels in, went to the key.
    EXPECT_TRUE(plain.sentWithIns(0xDA).empty());
}

// ---------------------------------------------------------- card messages

TEST(TokenCardMessages, MessageToCardIsAnsweredWithTheWholeReply)
{
    KeysimToken key(makeKey());
    ASSERT_EQ(key.connect(nullptr), 0);
    auto session = sessionFor(&key, 1);
    ASSERT_EQ(runInit(key, session.get()).result, 0);

    Bytes payload;
    ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_messageToCard, {0x80, 0xD8, 0x01, 0x00}), &payload))
        << key.getError();
    keysim::CardState card = key.key().engine().card();
    // The expected reply is the card's serial, its keyset version, the bytes 01 00, and 90 00; it
    // is passed back whole, with the status word included.
    Bytes expected = card.serial;
    expected.insert(expected.end(), {card.keysetVersion, 0x01, 0x00, 0x90, 0x00});
    EXPECT_EQ(fromCard(payload), expected);
    // The command reached the key byte for byte.
    EXPECT_EQ(key.sent.back(), (Bytes{0x80, 0xD8, 0x01, 0x00}));

    // A status word other than 90 00 is the front end's to judge.
    ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_messageToCard, {0x80, 0xD8, 0x30, 0x00}), &payload));
    // The failing status word comes back as the payload, and relay still reports success.
    EXPECT_EQ(fromCard(payload), (Bytes{0x69, 0x82}));
}

TEST(TokenCardMessages, RefusedAndUnknownMessagesNeverReachTheKey)
{
    struct Case {
        const char *what;
        Bytes message;
        const char *error;
    };
    // Each row must fail with code -1 and the listed error without sending anything. Allow-list
    // refusals give unsafeText. Choices the key does not handle report their decoded choice number
    // as two hex digits, with 00 for an unknown tag. Bytes that do not decode give the decode
    // error.
    const Case cases[] = {
        {"key store", cardMessage(JavaCardMessage_PR_messageToCard, {0x00, 0xF0, 0x30, 0x00}), unsafeText},
        {"key store, other class", cardMessage(JavaCardMessage_PR_messageToCard, {0x0C, 0xF0, 0x00, 0x00}), unsafeText},
        {"export to the front end", cardMessage(JavaCardMessage_PR_messageToCard, {0x80, 0xD8, 0x21, 0x00}),
         unsafeText},
        {"'@' ticket", cardMessage(JavaCardMessage_PR_messageToCard, {0x00, 0xDA, 0x02, 0x01, 0x01, '@'}), unsafeText},
        {"saved import", cardMessage(JavaCardMessage_PR_saveCardReply, {0x80, 0xD8, 0x22, 0x00}), unsafeText},
        {"export through the saved data", cardMessage(JavaCardMessage_PR_sendSavedData, {0x80, 0xD8, 0x21, 0x00}),
         unsafeText},
        {"too short", cardMessage(JavaCardMessage_PR_messageToCard, {0x80, 0xD8}), unsafeText},
        {"replaceToken", cardMessage(JavaCardMessage_PR_replaceToken, {}),
         "Message not implemented(message->present == 06)"},
        {"messageFromCard", cardMessage(JavaCardMessage_PR_messageFromCard, {0x90, 0x00}),
         "Message not implemented(message->present == 03)"},
        {"ok", {0x89, 0x00}, "Message not implemented(message->present == 0A)"},
        {"unknown extension", {0x8B, 0x00}, "Message not implemented(message->present == 00)"},
        {"cut short", {0x81, 0x05, 0x80, 0xD8}, "Failed to decode JavaCardMessage"},
        {"not BER", {0xFF, 0xFF, 0xFF}, "Failed to decode JavaCardMessage"},
        {"empty", {}, "Failed to decode JavaCardMessage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeysimToken key(makeKey());
        ASSERT_EQ(key.connect(nullptr), 0);
        // sent records every APDU the key transmitted, so an unchanged size shows that nothing
        // reached the card.
        size_t sentBefore = key.sent.size();
        EXPECT_FALSE(relay(key, c.message, nullptr));
        EXPECT_EQ(key.getErrorCode(), -1);
        EXPECT_STREQ(key.getError(), c.error);
        EXPECT_EQ(key.sent.size(), sentBefore);
    }
}

TEST(TokenCardMessages, SendFailure)
{
    auto simulated = makeKey();
    KeysimToken key(simulated);
    ASSERT_EQ(key.connect(nullptr), 0);
    // Removing the simulated key after connecting makes the next transmit fail.
    simulated->remove();
    EXPECT_FALSE(relay(key, cardMessage(JavaCardMessage_PR_messageToCard, {0x80, 0xD8, 0x01, 0x00}), nullptr));
    EXPECT_EQ(key.getErrorCode(), -1);
    EXPECT_STREQ(key.getError(), "Failed to send APDU to token");
}

// One key exports its identity for the next: the export stays with the key
// object (only the status word goes to the front end) and reaches the new
// key appended to the front end's command.
TEST(TokenCardMessages, SavedReplyTravelsFromOneKeyToTheNext)
{
    KeysimToken oldKey(makeKey());
    KeysimToken newKey(makeKey());
    ASSERT_EQ(oldKey.connect(nullptr), 0);
    ASSERT_EQ(newKey.connect(nullptr), 0);
    // Both keys are selected and authenticated as the front end would leave them before the export
    // and the import.
    ASSERT_EQ(oldKey.selectAID(), 0);
    ASSERT_EQ(newKey.selectAID(), 0);
    ASSERT_NO_FATAL_FAILURE(authenticate(oldKey));
    ASSERT_NO_FATAL_FAILURE(authenticate(newKey));
    const Bytes oldSerial = oldKey.key().engine().card().serial;
    // The keys start with different serials, so the final check can tell whether the identity
    // moved.
    ASSERT_NE(newKey.key().engine().card().serial, oldSerial);

    Bytes payload;
    // saveCardReply relays the export command; the key keeps the reply and passes only the status
    // word on.
    ASSERT_TRUE(relay(oldKey, cardMessage(JavaCardMessage_PR_saveCardReply, {0x80, 0xD8, 0x21, 0x00}), &payload))
        << oldKey.getError();
    EXPECT_EQ(fromCard(payload), (Bytes{0x90, 0x00})) << "the export must not go to the front end";
    const Bytes exported = oldKey.getSavedCardReply();
    // Fifty bytes, which appear as the 0x32 length byte below.
    ASSERT_EQ(exported.size(), 50u);

    // What the session does when it replaces the key.
    newKey.saveCardReply(exported.data(), static_cast<int>(exported.size()));
    // sendSavedData takes the front end's command, which here ends in 0x33, and appends one length
    // byte and the saved bytes.
    ASSERT_TRUE(relay(newKey, cardMessage(JavaCardMessage_PR_sendSavedData, {0x80, 0xD8, 0x22, 0x00, 0x33}), &payload))
        << newKey.getError();
    EXPECT_EQ(fromCard(payload), (Bytes{0x90, 0x00}));
    // Expected: the command, then 0x32 for the 50 saved bytes, then the export itself.
    EXPECT_EQ(newKey.sent.back(), concat({0x80, 0xD8, 0x22, 0x00, 0x33, 0x32}, exported));
    EXPECT_EQ(newKey.key().engine().card().serial, oldSerial) << "the new key took over the identity";
    EXPECT_TRUE(newKey.getSavedCardReply().empty()) << "saved data is used once";
}

TEST(TokenCardMessages, SavedDataLengthByteAndShortReplies)
{
    ScriptedToken key;
    // Three hundred bytes of filler, more than one length byte can count.
    Bytes saved(300, 0x5A);
    key.saveCardReply(saved.data(), static_cast<int>(saved.size()));
    ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_sendSavedData, {0x80, 0xD8, 0x25, 0x00}), nullptr));
    // 300 is 0x12C; only 0x2C is written, yet all 300 bytes still follow it.
    EXPECT_EQ(key.sent.back(), concat({0x80, 0xD8, 0x25, 0x00, 0x2C}, saved)) << "the length byte is its low 8 bits";
    EXPECT_TRUE(key.getSavedCardReply().empty());

    // Without saved data: one length byte 00.
    ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_sendSavedData, {0x80, 0xD8, 0x22, 0x00}), nullptr));
    EXPECT_EQ(key.sent.back(), (Bytes{0x80, 0xD8, 0x22, 0x00, 0x00}));

    // A saveCardReply answered without a status word saves nothing.
    key.answerFor = [](const Bytes &) { return Bytes{0x61}; };
    Bytes payload;
    ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_saveCardReply, {0x80, 0xD8, 0x21, 0x00}), &payload));
    // The one-byte reply still reaches the front end unchanged.
    EXPECT_EQ(fromCard(payload), Bytes{0x61});
    EXPECT_TRUE(key.getSavedCardReply().empty());

    // A refused sendSavedData still uses the saved data up.
    key.saveCardReply(saved.data(), 4);
    // P1 24, listed as export and blank in the recovery test, is refused, so relay fails; the four
    // saved bytes are gone afterwards all the same.
    EXPECT_FALSE(relay(key, cardMessage(JavaCardMessage_PR_sendSavedData, {0x80, 0xD8, 0x24, 0x00}), nullptr));
    EXPECT_TRUE(key.getSavedCardReply().empty());
}

// ------------------------------------------------------------- recovery

TEST(TokenRecovery, ComposedApduIsCheckedBeforeItIsSent)
{
    KeysimToken key(makeKey());
    ASSERT_EQ(key.connect(nullptr), 0);
    ASSERT_EQ(key.selectAID(), 0);
    ASSERT_NO_FATAL_FAILURE(authenticate(key));

    // Twenty derived bytes, matching the Lc of 0x14 in the composed command.
    const Bytes derived(20, 0x42);
    Bytes apdu = concat({0x80, 0xD8, 0x11, 0x01, 0x14}, derived);
    unsigned char reply[264];
    size_t replyLength = sizeof reply;
    // P1 11 with P2 01 is the accepted form; the key answers 90 00 and records a recovery digest.
    ASSERT_EQ(key.sendRecoveryAPDU(apdu.data(), apdu.size(), reply, &replyLength), 0) << key.getError();
    EXPECT_EQ(Bytes(reply, reply + replyLength), (Bytes{0x90, 0x00}));
    EXPECT_FALSE(key.key().engine().card().recoveryDigest.empty());

    // Each of these must be stopped by the same allow-list before transmission: the wrong P2, the
    // two export commands, key store instructions in two classes, and a command too short to carry
    // P1 and P2.
    const Bytes refused[] = {
        concat({0x80, 0xD8, 0x11, 0x00, 0x14}, derived),  // P1 11 P2 00
        {0x80, 0xD8, 0x21, 0x00},                         // export
        {0x80, 0xD8, 0x24, 0x00},                         // export and blank
        concat({0x00, 0xF0, 0x34, 0x00, 0x14}, derived),  // key store
        concat({0x0C, 0xF4, 0x00, 0x00, 0x14}, derived),
        {0x80, 0xD8},
    };
    for (const Bytes &bad : refused) {
        size_t before = key.sent.size();
        // replyLength is an in-out size, so it is reset before every call.
        replyLength = sizeof reply;
        EXPECT_EQ(key.sendRecoveryAPDU(bad.data(), bad.size(), reply, &replyLength), -1);
        EXPECT_STREQ(key.getError(), unsafeText);
        EXPECT_EQ(key.sent.size(), before);
    }
}

// ---------------------------------------------------- confirmation notices

TEST(TokenNotices, OnlyAKeyWithADisplayRaisesThem)
{
    struct Case {
        bool display;
        std::vector<bool> aroundTicket;
    };
    // With a display, the ticket transfer in init is bracketed by a true notice and then a false
    // one; without a display, no notice is raised.
    const Case cases[] = {{true, {true, false}}, {false, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display);
        keysim::EngineConfig config;
        config.display = c.display;
        KeysimToken key(makeKey(config));
        ASSERT_EQ(key.connect(nullptr), 0);
        auto session = sessionFor(&key, 1, "shop:1");
        ASSERT_EQ(runInit(key, session.get()).result, 0) << key.getError();
        EXPECT_EQ(notices(), c.aroundTicket);

        // APDUs that wait for a confirmation on the key.
        struct Apdu {
            Bytes bytes;
            bool waits;
        };
        // Under INS D8, only P1 10, 40 and 2A with P2 00 wait for a confirmation; P1 2A with P2
        // 01, P1 01, and INS D9 do not.
        const Apdu apdus[] = {
            {{0x80, 0xD8, 0x10, 0x00}, true},  {{0x80, 0xD8, 0x40, 0x00}, true},  {{0x80, 0xD8, 0x2A, 0x00}, true},
            {{0x80, 0xD8, 0x2A, 0x01}, false}, {{0x80, 0xD8, 0x01, 0x00}, false}, {{0x80, 0xD9, 0x10, 0x00}, false},
        };
        for (const Apdu &a : apdus) {
            // The notice log is shared across cases, so it is emptied before each APDU.
            notices().clear();
            ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_messageToCard, a.bytes), nullptr));
            EXPECT_EQ(notices(), (c.display && a.waits ? std::vector<bool>{true, false} : std::vector<bool>{}));
        }
        notices().clear();
        // sendSavedData also counts as waiting for a confirmation, even when no data is saved.
        ASSERT_TRUE(relay(key, cardMessage(JavaCardMessage_PR_sendSavedData, {0x80, 0xD8, 0x25, 0x00}), nullptr));
        EXPECT_EQ(notices(), (c.display ? std::vector<bool>{true, false} : std::vector<bool>{}));
    }
}

TEST(TokenNotices, KeyOutlivesItsSession)
{
    keysim::EngineConfig config;
    config.display = true;
    KeysimToken key(makeKey(config));
    ASSERT_EQ(key.connect(nullptr), 0);
    {
        auto session = sessionFor(&key, 1);
        ASSERT_EQ(runInit(key, session.get()).result, 0);
        // cleanup detaches the key from the session before the session object is destroyed at the
        // end of this block.
        key.cleanup(session.get());
        EXPECT_EQ(key.getSession(), nullptr);
    }
    // The session is gone: a confirmation APDU must not reach for it.
    const unsigned char confirm[] = {0x80, 0xD8, 0x10, 0x00};
    unsigned char reply[8];
    size_t replyLength = sizeof reply;
    EXPECT_EQ(key.sendAPDU(confirm, sizeof confirm, reply, &replyLength), 0);
}

// Through a context: events 7 and 8 around the ticket transfer.
std::vector<int> *g_events;

// The context callback has no user-data argument, so it appends to whatever list g_events points
// at. Each pass of the test points it at its own vector and resets it afterwards.
int recordEvent(VXTokenContext, VXTokenEvent_t event)
{
    g_events->push_back(event);
    return 1;
}

TEST(TokenNotices, ContextEventsAroundTheTicket)
{
    for (bool display : {true, false}) {
        SCOPED_TRACE(display);
        std::vector<int> events;
        g_events = &events;
        // Each pass takes a context, routes its events to recordEvent, and installs a fresh key as
        // its token.
        VXTokenContext ctx = vxtoken_getContext();
        vxtoken_setContextCallback(ctx, recordEvent);
        keysim::EngineConfig config;
        config.display = display;
        auto *key = new KeysimToken(makeKey(config));
        ASSERT_EQ(key->connect(nullptr), 0);
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, key), 0);
        // The session lives in the context data, so it is set up through this reference instead of
        // sessionFor.
        vxtoken::VadiDISession &session = *ctx.data->session;
        session.setHandler(1);
        session.setTicket("shop:1");
        // Records the key as the token factor under 1, as a running session would hold it.
        session.rememberFactor(1, vxtoken::AUTH_FACTOR_TOKEN, key);
        Opening opening = runInit(*key, &session);
        EXPECT_EQ(opening.result, 0) << key->getError();
        // Events 7 and 8 surround the ticket transfer only when the key has a display.
        EXPECT_EQ(events, (display ? std::vector<int>{7, 8} : std::vector<int>{}));
        // Teardown runs in reverse order: detach the key, forget the factor, release the context,
        // then clear the global so that no stale pointer remains.
        key->cleanup(&session);
        session.forgetFactor(1, vxtoken::AUTH_FACTOR_TOKEN);
        vxtoken_releaseContext(ctx);
        g_events = nullptr;
    }
}

}  // namespace
