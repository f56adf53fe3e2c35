// The session's side of the protocol, message by message, against a front end
// scripted in the test: envelope identifiers, the closing report of user
// commands, the recovery key and the allow-list on its APDU, and messages the
// simulated front end never sends.
#include <string.h>

#include <crypto++/pwdbased.h>
#include <crypto++/sha.h>

#include <gtest/gtest.h>

#include "scripted_frontend.h"
#include "vadidi_test_support.h"

namespace {

using namespace vadiditest;
using scripted::Bytes;
using scripted::Connection;
using scripted::Session;

// Drives libvxtoken operations against a front end scripted in scripted::FrontEnd. The front end's
// lambda receives the library's envelopes on a Connection and sends scripted replies, while the
// test's body runs the operation on a Context and Host. Every test runs under runIsolated with TLS
// turned off through vxtoken_setSsl(0). Results are checked in two places: inside the lambda,
// through variables captured by reference, and after the operation returns. The SessionRefusals
// suite sends one message per case and expects a given status, text and event list, with the
// library closing the connection.
const Bytes kOk = {'O', 'K'};

// Builds the front end's closing envelope with ssid 0 and the text as payload. The status is
// derived from the code: 0 for any code from 200 to 299, 1 otherwise, so 200 gives 0 and 505 gives
// 1. statusCode keeps the code itself.
Session finalMessage(int64_t handler, int64_t code, const std::string &text)
{
    Session s;
    s.ssid = 0;
    s.handlerType = handler;
    s.payload = Bytes(text.begin(), text.end());
    s.status = code >= 200 && code < 300 ? 0 : 1;
    s.statusCode = code;
    return s;
}

// An envelope with ssid 1, the ssid expectInit requires of the library's first message, and no
// status fields.
Session keyMessage(int64_t handler, const Bytes &payload)
{
    Session s;
    s.ssid = 1;
    s.handlerType = handler;
    s.payload = payload;
    return s;
}

// The key's first message opens every operation.
void expectInit(const std::optional<Session> &init, int64_t handler)
{
    // An ASSERT in this void helper returns only from the helper, so the calling script goes on
    // after a failure.
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->ssid, 1);
    EXPECT_EQ(init->handlerType, handler);
    ASSERT_TRUE(init->payload.has_value());
    // The payload must be present and non-empty before its first octet is read.
    ASSERT_FALSE(init->payload->empty());
    EXPECT_EQ((*init->payload)[0], 0xA0) << "JavaCardMessage init";
    // The opening message carries neither status nor error number, unlike the closing report
    // checked in ClosingReportFields.
    EXPECT_FALSE(init->status.has_value());
    EXPECT_FALSE(init->errorNumber.has_value()) << "only the closing report carries an error number";
}

// The script records transparentId from the opening envelope, answers 200 and expects the library
// to hang up. The ticket "Shop:0000abcd" is expected to yield the identifier 0xabcd.
TEST(SessionProtocol, EnvelopeCarriesTheTicketsTransparentId)
{
    runIsolated([](const std::string &) {
        vxtoken_setSsl(0);
        int64_t tid = 0;
        scripted::FrontEnd frontEnd([&tid](Connection &c) {
            std::optional<Session> init = c.receive();
            expectInit(init, 1);
            // tid stays 0 when no opening message arrived, so the final check fails too.
            tid = init ? init->transparentId : 0;
            c.send(finalMessage(1, 200, "OK"));
            // After a final message the library ends the connection itself.
            EXPECT_TRUE(c.closedByPeer());
        });
        Context ctx;
        Host host;
        host.putKey(ctx, makeKey(randomSerial()));
        Result r(vxtoken_transferTicket(ctx, "Shop:0000abcd", &host));
        EXPECT_EQ(r.status(), 200) << describe(r);
        // Read back from the key: the ticket the key holds.
        EXPECT_EQ(r.ticket(), "Shop:0000abcd");
        EXPECT_EQ(r.value.sessionKey, nullptr);
        EXPECT_EQ(tid, 0xabcd);
    });
}

// vxtoken_userCommands returns 200 with the session still open. The report the script waits for is
// only sent when the context session is ended.
TEST(SessionProtocol, ClosingReportFields)
{
    runIsolated([](const std::string &) {
        vxtoken_setSsl(0);
        std::optional<Session> report;
        {
            scripted::FrontEnd frontEnd([&report](Connection &c) {
                expectInit(c.receive(), 17);
                c.send(keyMessage(17, {0x89, 0x00}));
                report = c.receive();
                EXPECT_TRUE(c.closedByPeer()) << "nothing follows the report";
            });
            Context ctx;
            Host host;
            host.putKey(ctx, makeKey(randomSerial()));
            Result open(vxtoken_userCommands(ctx, &host));
            ASSERT_EQ(open.status(), 200) << describe(open);
            // Ending the context session makes the library send the closing report to the script.
            vxtoken_endContextSession(ctx);
            vxtoken_endContextSession(ctx);  // the second finds nothing to close
        }
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->ssid, 1);
        EXPECT_EQ(report->handlerType, 17);
        // The report is the library's: payload "OK", status 0 and error number 0, but no
        // statusCode, unlike a finalMessage from the front end.
        EXPECT_EQ(report->payload, kOk);
        EXPECT_EQ(report->status, 0);
        EXPECT_EQ(report->errorNumber, 0);
        EXPECT_FALSE(report->statusCode.has_value());
    });
}

// The recovery APDU the key receives: the front end's start and the key
// derived from the code by PBKDF2-HMAC-SHA-512.
TEST(SessionProtocol, RecoveryKeyGoesToTheKeyAndItsAnswerBack)
{
    runIsolated([](const std::string &) {
        vxtoken_setSsl(0);
        // The APDU head the front end asks for. Its second octet, 0xD8, is the instruction
        // sentWithIns selects below.
        const Bytes start = {0x80, 0xD8, 0x11, 0x02, 0x10};
        const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
        std::optional<Session> answer;
        scripted::FrontEnd frontEnd([&](Connection &c) {
            expectInit(c.receive(), 23);
            // Key length 16 and 10000 iterations match the derivation done below with derived[16].
            c.send(keyMessage(23, scripted::recoveryRequest(start, 16, salt, 10000)));
            answer = c.receive();
            c.send(finalMessage(23, 200, "OK"));
        });
        Context ctx;
        Host host;
        host.code = "recover-me";
        auto *token = host.newToken(makeKey(randomSerial()));
        vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, token);
        Result r(vxtoken_vadidiOperation(ctx, "employrecovery", &host));
        EXPECT_EQ(r.status(), 200) << describe(r);
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_ENTER_PASSWORD});

        // The expected APDU is start followed by the 16 derived octets, 21 octets in all.
        Bytes expected = start;
        uint8_t derived[16];
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512>().DeriveKey(
            derived, sizeof derived, 0, reinterpret_cast<const CryptoPP::byte *>(host.code.data()), host.code.size(),
            salt.data(), salt.size(), 10000);
        expected.insert(expected.end(), derived, derived + sizeof derived);
        // The last APDU with instruction 0xD8 that the token received must equal start plus the
        // derived key.
        auto recovery = token->sentWithIns(0xD8);
        ASSERT_FALSE(recovery.empty());
        EXPECT_EQ(Bytes(recovery.back().begin(), recovery.back().end()), expected);

        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->ssid, 1);
        EXPECT_EQ(answer->handlerType, 23);
        ASSERT_TRUE(answer->payload.has_value());
        EXPECT_EQ((*answer->payload)[0], 0x82) << "messageFromCard with the key's reply";
    });
}

// name labels the instance. handler is the type expectInit requires. operation goes to
// vxtoken_vadidiOperation. message is the only thing the script sends. status, text and events are
// the expected outcome.
struct RefusalCase {
    const char *name;
    int64_t handler;
    const char *operation;
    Session message;
    int status;
    const char *text;
    std::vector<int> events;
};

// Googletest prints a parameter through PrintTo, so failure output shows only the case's name.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class SessionRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SessionRefusals, EndTheOperation)
{
    const RefusalCase c = GetParam();
    runIsolated([&c](const std::string &) {
        vxtoken_setSsl(0);
        bool closed = false;
        {
            scripted::FrontEnd frontEnd([&](Connection &conn) {
                expectInit(conn.receive(), c.handler);
                conn.send(c.message);
                // Recorded here and checked after the block, once the FrontEnd has ended.
                closed = conn.closedByPeer();
            });
            Context ctx;
            Host host;
            // Gives cases that ask for a code something to answer.
            host.code = "1234";
            auto *token = host.newToken(makeKey(randomSerial()));
            vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, token);
            Result r(vxtoken_vadidiOperation(ctx, c.operation, &host));
            EXPECT_EQ(r.status(), c.status) << describe(r);
            EXPECT_EQ(r.message(), c.text);
            EXPECT_EQ(host.events, c.events);
            // What the allow-list refuses never reaches the key.
            EXPECT_TRUE(token->sentWithIns(0xF0).empty());
        }
        EXPECT_TRUE(closed) << "the library closed the connection";
    });
}

// Always ssid 6 and handler 20, whatever handler the case's operation uses.
Session sessionKeyMessage(const Bytes &payload)
{
    Session s;
    s.ssid = 6;
    s.handlerType = 20;
    s.payload = payload;
    return s;
}

// Cases that list event 3 refuse after the code was asked, while the others refuse before. A
// recovery key length of 265 is refused before any question, whereas a 250-octet APDU head and an
// F0 instruction outside the allow-list are refused only after it. The last lambda turns each name
// into the test's name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRefusals,
    ::testing::Values(
        RefusalCase{"RecoveryApduOutsideTheAllowList",
                    23,
                    "employrecovery",
                    keyMessage(23, scripted::recoveryRequest({0x00, 0xF0, 0x00, 0x00, 0x10}, 16, {1, 2}, 10000)),
                    500,
                    "Internal error, failed to communicate with the Key occurred while performing recovery operation",
                    {3}},
        RefusalCase{"RecoveryKeyTooLong",
                    23,
                    "employrecovery",
                    keyMessage(23, scripted::recoveryRequest({0x80, 0xD8, 0x11, 0x02, 0x10}, 265, {1}, 10000)),
                    500,
                    "Internal error occurred while performing recovery operation",
                    {}},
        RefusalCase{"RecoveryApduTooLong",
                    23,
                    "employrecovery",
                    keyMessage(23, scripted::recoveryRequest(Bytes(250, 0x80), 32, {1}, 10000)),
                    500,
                    "Internal error occurred while performing recovery operation",
                    {3}},
        RefusalCase{"RecoveryDataOfAnotherVersion",
                    23,
                    "employrecovery",
                    keyMessage(23, Bytes{0xAA, 0x02, 0xA1, 0x00}),
                    505,
                    "Failed to communicate with Vexlor network",
                    {}},
        RefusalCase{"CardApduOutsideTheAllowList",
                    21,
                    "newkeyset",
                    keyMessage(21, scripted::cardMessage(JavaCardMessage_PR_messageToCard, {0x00, 0xF0, 0x30, 0x00})),
                    500,
                    "Unknown error",
                    {}},
        RefusalCase{"SessionKeyAcknowledgementFromTheFrontEnd",
                    21,
                    "newkeyset",
                    sessionKeyMessage({0x81, 0x00}),
                    505,
                    "Internal error, unexpected message received",
                    {}},
        RefusalCase{"UndecodableSessionKey",
                    21,
                    "newkeyset",
                    sessionKeyMessage({0x04, 0x00}),
                    505,
                    "Internal error, failed to communicate with Vexlor network",
                    {}},
        RefusalCase{"UserDataOutsideUserCommands",
                    21,
                    "newkeyset",
                    keyMessage(21, scripted::cardMessage(JavaCardMessage_PR_userData, {1, 2})),
                    500,
                    "Unknown error",
                    {}}),
    [](const auto &info) { return info.param.name; });

}  // namespace
