// The key application's commands against the simulated key: SELECT, the
// ticket in both directions, GET INFO, capabilities and sendAPDU.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TokenDevice.h"
#include "keysim_token.h"
#include "token_test_support.h"

namespace {

using tokentest::Bytes;
using tokentest::KeysimToken;
using tokentest::makeKey;
using tokentest::ScriptedToken;

// The current SELECT command is the first 15 bytes of the library's constant, compared byte for
// byte with what the key object sends.
const Bytes currentSelect(vxtoken::APDU_SELECT_VEXLOR_AID, vxtoken::APDU_SELECT_VEXLOR_AID + 15);
// The legacy SELECT is cut to the same length; the key object sends it only after the current
// SELECT gets no success.
const Bytes legacySelect(vxtoken::APDU_SELECT_VEXLOR_AID_LEGACY, vxtoken::APDU_SELECT_VEXLOR_AID_LEGACY + 15);

bool endsWithOk(const Bytes &reply)
{
    // Only the last two bytes count. The size check keeps a reply shorter than a status word from
    // being indexed before its start, so {0x90} gives false.
    return reply.size() >= 2 && reply[reply.size() - 2] == 0x90 && reply.back() == 0x00;
}

// --------------------------------------------------------------- SELECT

TEST(TokenDeviceSelect, CurrentLegacyAndNone)
{
    struct Case {
        keysim::AppMode mode;
        int result;
        std::vector<Bytes> sent;
    };
    // Expected traffic per mode: a key with the current application answers the first SELECT, so
    // nothing more is sent. LegacyOnly and None both get the legacy SELECT after the current one
    // fails, and only None ends with -1.
    const Case cases[] = {
        {keysim::AppMode::Current, 0, {currentSelect}},
        {keysim::AppMode::LegacyOnly, 0, {currentSelect, legacySelect}},
        {keysim::AppMode::None, -1, {currentSelect, legacySelect}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        keysim::EngineConfig config = tokentest::withMode(c.mode);
        // Display and an unusual aidValue of -3 are set so that the success path can show both
        // come from the SELECT reply, and the failure path can show that hasDisplay stays false.
        config.display = true;
        config.aidValue = -3;
        KeysimToken key(makeKey(config));
        ASSERT_EQ(key.connect(nullptr), 0);
        EXPECT_EQ(key.selectAID(), c.result);
        EXPECT_EQ(key.sent, c.sent);
        if (c.result == 0) {
            EXPECT_TRUE(endsWithOk(key.getSelectReply()));
            EXPECT_TRUE(key.hasDisplay());
            EXPECT_EQ(key.getSelectCapabilities().aidValue, -3);
        } else {
            // A key with neither application is reported as code 406, no SELECT reply is kept and
            // no display is claimed.
            EXPECT_EQ(key.getErrorCode(), 406);
            EXPECT_STREQ(key.getError(), "Key has no Vexlor application installed, probably not a Vexlor key");
            EXPECT_TRUE(key.getSelectReply().empty());
            EXPECT_FALSE(key.hasDisplay());
        }
    }
}

// The reply stored by a successful SELECT is cleared when a later SELECT fails.
TEST(TokenDeviceSelect, ReplyIsForgottenWhenTheNextSelectFails)
{
    auto simulated = makeKey();
    KeysimToken key(simulated);
    ASSERT_EQ(key.connect(nullptr), 0);
    ASSERT_EQ(key.selectAID(), 0);
    ASSERT_FALSE(key.getSelectReply().empty());
    // Removing the simulated key makes the next send fail, so the second SELECT fails at the
    // transport and not by status word. sent then holds the first SELECT and one more.
    simulated->remove();
    EXPECT_EQ(key.selectAID(), -1);
    EXPECT_TRUE(key.getSelectReply().empty());
    EXPECT_EQ(key.sent.size(), 2u) << "a send error ends the search without trying the legacy AID";
}

// --------------------------------------------------------------- tickets

TEST(TokenDeviceTicket, PutThenReadBackBothForms)
{
    struct Case {
        const char *ticket;
        unsigned char p1;
        bool ccw;
    };
    // Two ticket forms: the first is written with P1 0x01 and reads back as not ccw, the second
    // with P1 0x02 and reads back as ccw, so the form survives the round trip.
    const Case cases[] = {{"My%20Shop:p:2a", 0x01, false}, {"shop@example:1", 0x02, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ticket);
        KeysimToken key(makeKey());
        ASSERT_EQ(key.connect(nullptr), 0);
        ASSERT_EQ(key.selectAID(), 0);
        ASSERT_EQ(key.putTicket(c.ticket), 0) << key.getError();

        // The PUT TICKET header is 00 DA P1 01 followed by a one-byte length. For My%20Shop:p:2a
        // the length byte is 14 (0x0E), then come the 14 ticket bytes with no terminator.
        Bytes expected = {0x00, 0xDA, c.p1, 0x01, static_cast<unsigned char>(strlen(c.ticket))};
        expected.insert(expected.end(), c.ticket, c.ticket + strlen(c.ticket));
        EXPECT_EQ(key.sent.back(), expected);
        // The simulated card's own state is checked as well as the sent bytes, so a command the
        // card stores wrongly shows up here.
        keysim::CardState card = key.key().engine().card();
        ASSERT_TRUE(card.ticket.has_value());
        EXPECT_EQ(*card.ticket, c.ticket);
        EXPECT_EQ(card.ticketCcw, c.ccw);

        vxtoken::Ticket back = key.getTicket();
        // Reading back sends the bare four-byte header 00 DC 00 00, with no length byte and no
        // data.
        EXPECT_EQ(key.sent.back(), (Bytes{0x00, 0xDC, 0x00, 0x00}));
        ASSERT_NE(back.getEncodedTicket(), nullptr);
        EXPECT_STREQ(back.getEncodedTicket(), c.ticket);
        EXPECT_EQ(back.isCcw(), c.ccw);
    }
}

TEST(TokenDeviceTicket, LengthLimitAndNull)
{
    KeysimToken key(makeKey());
    ASSERT_EQ(key.connect(nullptr), 0);
    ASSERT_EQ(key.selectAID(), 0);
    // 255 is the largest value one length byte holds: 5 header bytes plus 255 ticket bytes make
    // the 260 checked below, with 0xFF as the length byte.
    const std::string longest(255, 't');
    ASSERT_EQ(key.putTicket(longest.c_str()), 0) << key.getError();
    EXPECT_EQ(key.sent.back().size(), 260u);
    EXPECT_EQ(key.sent.back()[4], 0xFF);
    EXPECT_EQ(key.getTicket().getEncodedTicket(), longest);

    size_t sentBefore = key.sent.size();
    // 256 does not fit the length byte, so the ticket is refused before sending, as is a null
    // ticket; sent must not grow.
    const std::string tooLong(256, 't');
    EXPECT_EQ(key.putTicket(tooLong.c_str()), -1);
    EXPECT_STREQ(key.getError(), "Ticket too long");
    EXPECT_EQ(key.putTicket(nullptr), -1);
    EXPECT_STREQ(key.getError(), "Ticket is NULL");
    EXPECT_EQ(key.sent.size(), sentBefore) << "refused tickets never reach the key";
}

TEST(TokenDeviceTicket, PutAnswersOtherThanOk)
{
    struct Case {
        const char *what;
        bool blank;
        bool refuseOnDisplay;
        const char *fault;
        int code;
        const char *text;
    };
    // Each answer other than 90 00 gets its own code and text: a blank key gives 410, a refusal on
    // the key's display gives 603, and any other status word gives -1 with a text built from the
    // two-byte reply, here size 2 and bytes 6a 80.
    const Case cases[] = {
        {"not personalised", true, false, nullptr, 410, "Key is not personalized, use personalized key"},
        {"refused on the key", false, true, nullptr, 603, "User has cancelled the operation"},
        {"other status word", false, false, "fault DA 01 6A80", -1,
         "Can not put ticket to token: size=00000002, 6a 80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        keysim::EngineConfig config;
        config.display = c.refuseOnDisplay;
        config.confirmRefuse = c.refuseOnDisplay;
        KeysimToken key(makeKey(config, c.blank));
        ASSERT_EQ(key.connect(nullptr), 0);
        ASSERT_EQ(key.selectAID(), 0);
        if (c.fault) {
            // control answers with a text starting with ok when the fault is installed; rfind at
            // position 0 is a starts-with test.
            ASSERT_EQ(key.key().engine().control(c.fault).rfind("ok", 0), 0u);
        }
        EXPECT_EQ(key.putTicket("shop"), -1);
        EXPECT_EQ(key.getErrorCode(), c.code);
        EXPECT_STREQ(key.getError(), c.text);
    }

    // With no card, the transport error alone makes putTicket fail; no status word is involved.
    ScriptedToken gone;
    gone.sendResult = tokentest::kNoSmartcard;
    EXPECT_EQ(gone.putTicket("shop"), -1);
}

TEST(TokenDeviceTicket, ReadBackIsBoundedByTheReply)
{
    struct Case {
        const char *what;
        Bytes reply;
        const char *ticket;  // NULL: an empty Ticket
    };
    // 298 data bytes plus 90 00 make a 300-byte reply.
    Bytes full(298, 'a');
    full.push_back(0x90);
    full.push_back(0x00);
    std::string fullText(298, 'a');
    // Expected text per reply: the bytes before the status word up to the first NUL, an empty but
    // non-null text for 90 00 alone, and a null Ticket with an error for a failing status word or
    // a reply shorter than two bytes.
    const Case cases[] = {
        // A reply that fills the buffer has no terminator anywhere: the
        // text must end at the status word, not wherever a NUL happens to be.
        {"full buffer", full, fullText.c_str()}, {"NUL inside", {'a', 'b', 0x00, 'c', 'd', 0x90, 0x00}, "ab"},
        {"no data", {0x90, 0x00}, ""},           {"no ticket on the key", {0x6A, 0x82}, nullptr},
        {"too short", {0x90}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedToken key;
        // The lambda holds c by reference, and c lives for the whole iteration, longer than key.
        key.answerFor = [&c](const Bytes &) { return c.reply; };
        vxtoken::Ticket ticket = key.getTicket();
        if (c.ticket) {
            ASSERT_NE(ticket.getEncodedTicket(), nullptr);
            EXPECT_STREQ(ticket.getEncodedTicket(), c.ticket);
        } else {
            EXPECT_EQ(ticket.getEncodedTicket(), nullptr);
            EXPECT_STREQ(key.getError(), "Failed to read ticket from token");
        }
    }
}

// ---------------------------------------------------- information and capabilities

TEST(TokenDeviceInfo, GetInfoSelectsAndReturnsTheData)
{
    // Known info values are configured so that their place in the GET INFO data can be checked.
    keysim::EngineConfig config;
    config.info10 = {0x07, 0x08};
    config.info18 = "fw 2.5";
    KeysimToken key(makeKey(config));
    ASSERT_EQ(key.connect(nullptr), 0);
    size_t length = 0;
    auto info = key.getInfo(&length);
    ASSERT_NE(info, nullptr) << key.getError();
    // getInfo selects on its own, so the first APDU is the current SELECT even though selectAID
    // was never called.
    EXPECT_EQ(key.sent.front(), currentSelect) << "GET INFO is preceded by SELECT";
    EXPECT_EQ(key.sent.back(), (Bytes{0x00, 0xEA, 0x00, 0x00}));
    Bytes data(info.get(), info.get() + length);
    // The data begins with entry 0x10, length 2 and the configured 07 08, followed by the next
    // entry's tag 0x11. The info18 text comes last, so the final six bytes spell fw 2.5.
    const Bytes expectedStart = {0x10, 0x02, 0x07, 0x08, 0x11};
    ASSERT_GT(data.size(), expectedStart.size());
    EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), data.begin()));
    EXPECT_EQ(std::string(data.end() - 6, data.end()), "fw 2.5") << "the status word is not part of the data";

    // With no application the SELECT fails, so getInfo returns null, sets length to 0 and keeps
    // the SELECT's 406 code.
    KeysimToken none(makeKey(tokentest::withMode(keysim::AppMode::None)));
    ASSERT_EQ(none.connect(nullptr), 0);
    EXPECT_EQ(none.getInfo(&length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(none.getErrorCode(), 406);

    KeysimToken failing(makeKey());
    ASSERT_EQ(failing.connect(nullptr), 0);
    // Only GET INFO fails here, and its error text is the same one getTicket uses.
    ASSERT_EQ(failing.key().engine().control("fault EA 00 6F00").rfind("ok", 0), 0u);
    EXPECT_EQ(failing.getInfo(), nullptr);
    EXPECT_STREQ(failing.getError(), "Failed to read ticket from token");
}

TEST(TokenDeviceInfo, CapabilitiesLeaveTheSelectionStateAlone)
{
    keysim::EngineConfig config;
    // 0x0E sets bits 1, 2 and 3, which the three flagBit fields reflect.
    config.infoFlags = 0x0E;
    config.aidValue81 = 2;
    config.info18 = "1.7";
    auto simulated = makeKey(config);
    KeysimToken key(simulated);
    ASSERT_EQ(key.connect(nullptr), 0);
    ASSERT_EQ(key.selectAID(), 0);
    const Bytes selected = key.getSelectReply();

    // Display is turned on only after selectAID. The object's SELECT-based view still says no
    // display, while getCapabilities, which selects again, says yes.
    config.display = true;
    simulated->engine().setConfig(config);
    auto caps = key.getCapabilities();
    ASSERT_NE(caps, nullptr) << key.getError();
    EXPECT_TRUE(caps->display);
    EXPECT_EQ(caps->flags, 0x0E);
    EXPECT_TRUE(caps->flagBit1 && caps->flagBit2 && caps->flagBit3);
    EXPECT_EQ(caps->aidValue81, 2);
    EXPECT_EQ(caps->info18, "1.7");
    EXPECT_TRUE(caps->extraText.empty());
    EXPECT_FALSE(key.hasDisplay()) << "the object's own capabilities come from its last selectAID";
    EXPECT_EQ(key.getSelectReply(), selected);
}

TEST(TokenDeviceInfo, CapabilitiesFailures)
{
    // Capabilities of a key with no application fail with the SELECT's 406 code.
    KeysimToken none(makeKey(tokentest::withMode(keysim::AppMode::None)));
    ASSERT_EQ(none.connect(nullptr), 0);
    EXPECT_EQ(none.getCapabilities(), nullptr);
    EXPECT_EQ(none.getErrorCode(), 406);

    KeysimToken noInfo(makeKey(tokentest::withMode(keysim::AppMode::LegacyOnly)));
    ASSERT_EQ(noInfo.connect(nullptr), 0);
    // The wildcard matches GET INFO with any P1. The legacy SELECT succeeds, so the failure comes
    // from GET INFO alone.
    ASSERT_EQ(noInfo.key().engine().control("fault EA * 6D00").rfind("ok", 0), 0u);
    EXPECT_EQ(noInfo.getCapabilities(), nullptr);
    EXPECT_STREQ(noInfo.getError(), "apdu_get_info failed");
    EXPECT_EQ(noInfo.sent.size(), 3u) << "current SELECT, legacy SELECT, GET INFO";

    auto simulated = makeKey();
    KeysimToken gone(simulated);
    ASSERT_EQ(gone.connect(nullptr), 0);
    // With the key removed, the failure happens at SELECT, and getCapabilities reports its own
    // text rather than selectAID's 406 message.
    simulated->remove();
    EXPECT_EQ(gone.getCapabilities(), nullptr);
    EXPECT_STREQ(gone.getError(), "Select AID failed");
}

// ------------------------------------------------------------- sendAPDU

TEST(TokenDeviceSendApdu, ResultFromTheStatusWord)
{
    struct Case {
        const char *what;
        Bytes reply;
        int sendResult;
        int expected;
    };
    // The result is the last two reply bytes read as one number, with 0 for 90 00, so 69 82 gives
    // 0x6982 even after data bytes. A reply under two bytes gives kReplyWithoutStatusWord, and a
    // transport error is returned unchanged.
    const Case cases[] = {
        {"ok", {0x01, 0x90, 0x00}, 0, 0},
        {"full", {0x6A, 0x84}, 0, 0x6A84},
        {"other", {0x12, 0x34, 0x69, 0x82}, 0, 0x6982},
        {"no status word", {0x90}, 0, vxtoken::kReplyWithoutStatusWord},
        {"empty", {}, 0, vxtoken::kReplyWithoutStatusWord},
        {"transport error", {}, tokentest::kNoSmartcard, tokentest::kNoSmartcard},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedToken key;
        key.sendResult = c.sendResult;
        key.answerFor = [&c](const Bytes &) { return c.reply; };
        const unsigned char apdu[] = {0x00, 0xF0, 0x30, 0x00};
        // 16 bytes hold every scripted reply; replyLength carries the buffer size in.
        unsigned char reply[16];
        size_t replyLength = sizeof reply;
        EXPECT_EQ(key.sendAPDU(apdu, sizeof apdu, reply, &replyLength), c.expected);
    }

    // Against the key: an APDU of the key store before and after SELECT.
    KeysimToken key(makeKey());
    // Before SELECT, the simulated key answers the key-store APDU with a non-zero status word,
    // which sendAPDU returns as it is.
    ASSERT_EQ(key.connect(nullptr), 0);
    const unsigned char list[] = {0x00, 0xF0, 0x30, 0x00};
    unsigned char reply[64];
    size_t replyLength = sizeof reply;
    EXPECT_EQ(key.sendAPDU(list, sizeof list, reply, &replyLength), 0x6E00) << "no application selected yet";
    ASSERT_EQ(key.selectAID(), 0);
    // The previous send overwrote replyLength with that reply's size, so it is reset to the buffer
    // size before sending again.
    replyLength = sizeof reply;
    EXPECT_EQ(key.sendAPDU(list, sizeof list, reply, &replyLength), 0);
}

}  // namespace
