// How envelopes travel: HTTP framing on the plain port, pings both ways,
// the fault switches as a client sees them, many connections at once.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace vadidi::test {
namespace {

using End = ScriptedClient::Result::End;
using Mode = RawClient::Mode;

// Serial of the one simulated key the single-key tests use, 16 hex digits.
constexpr char kSerial[] = "0011223344556677";

// Picks the listener that matches the connection mode, so the tests that loop over both modes
// reach TLS envelopes on one port and HTTP framing on the other.
std::uint16_t portOf(FrontEndFixture &fe, Mode mode)
{
    return mode == Mode::Tls ? fe.server().tlsPort() : fe.server().httpPort();
}

// Runs the same conversation twice, once with origin-form request targets and once with
// absolute-form targets as a proxy would send them; the "http-continue=on" knob makes the front
// end send an interim response before each real one.
TEST(FrontEndHttp, AConversationWithInterimResponses)
{
    for (bool absolute : {false, true}) {
        SCOPED_TRACE(absolute);
        // A fresh fixture for each pass, so the server counter checked below counts only this
        // pass.
        FrontEndFixture fe({"http-continue=on"});
        auto key = makeKey(kSerial);
        auto conn = RawClient::connect(Mode::Http, fe.server().httpPort());
        ASSERT_TRUE(conn);
        conn->absoluteForm = absolute;
        ScriptedClient client(*conn, *key);
        auto r = client.start(handler::kAuth, "shop:5");
        ASSERT_EQ(r.end, End::Final);
        EXPECT_EQ(r.statusCode, 200);
        // Every response came after its own interim response.
        EXPECT_EQ(conn->interimResponses, static_cast<int>(r.raw.size()));
        // The front end's own count must agree with what the client saw, one interim response per
        // envelope received.
        EXPECT_EQ(fe.server().counters().interimResponses.load(), static_cast<long>(r.raw.size()));
        // lastHead is the head of the last final response; its body length is given by
        // Content-Length.
        EXPECT_NE(conn->lastHead.find("Content-Length: "), std::string::npos);
    }
}

// Each case is one raw request on its own connection, paired with the status line it must draw,
// from a wrong method (GET gives 405) to a 9000-byte header line (431).
TEST(FrontEndHttp, MalformedRequestsAreRefused)
{
    struct Case {
        std::string request;
        const char *statusLine;
    };
    // A well-formed envelope, so that in the "nowhere" case only the request target is wrong.
    const Bytes envelope = encodeEnvelope(Envelope{1, 1, Bytes{'x'}});
    const std::string env(envelope.begin(), envelope.end());
    const Case cases[] = {
        {"GET /1 HTTP/1.1\r\nHost:x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"POST /1 HTTP/1.1\r\nHost:x\r\n\r\n", "HTTP/1.1 411 Length Required"},
        {"POST /1 HTTP/2.0\r\nContent-length:1\r\n\r\nx", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"POST /1 HTTP/1.1\r\nContent-length:5000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {"POST /1 HTTP/1.1\r\nContent-length:3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"POST /1 HTTP/1.1\r\nContent-length:x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST nowhere HTTP/1.1\r\nContent-length:" + std::to_string(env.size()) + "\r\n\r\n" + env,
         "HTTP/1.1 400 Bad Request"},
        {"POST /1 HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    // One fixture for all cases, so the refusal counter at the end sums every case.
    FrontEndFixture fe;
    for (const Case &c : cases) {
        // Only the first 40 characters go into the trace, which keeps the 9000-character header
        // case readable.
        SCOPED_TRACE(c.request.substr(0, 40));
        auto conn = RawClient::connect(Mode::Http, fe.server().httpPort());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->sendRaw(view(c.request)));
        std::string head;
        Bytes ignored;
        ASSERT_TRUE(conn->receiveHttp(head, ignored));
        // Compares just the status line, the text before the first CRLF.
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.statusLine);
    }
    // Nine cases give nine refusals, each counted exactly once.
    EXPECT_EQ(fe.server().counters().badRequests.load(), static_cast<long>(std::size(cases)));
}

// The client pings first (session 0, transparent ID 77, "I") and must get "O" back under the same
// transparent ID; a normal conversation on the same connection must still end in 200.
TEST(FrontEndPing, TheClientsPingIsAnsweredAndTheConversationGoesOn)
{
    for (Mode mode : {Mode::Tls, Mode::Http}) {
        SCOPED_TRACE(mode == Mode::Tls ? "tls" : "http");
        FrontEndFixture fe;
        auto key = makeKey(kSerial);
        auto conn = RawClient::connect(mode, portOf(fe, mode));
        ASSERT_TRUE(conn);
        conn->answerPings = false;
        ASSERT_TRUE(conn->send(Envelope{0, 77, Bytes{'I'}}));
        Envelope answer;
        ASSERT_EQ(conn->receive(answer), RawClient::Got::Envelope);
        EXPECT_EQ(answer.sessionId, 0);
        EXPECT_EQ(answer.transparentId, 77);
        EXPECT_EQ(answer.data, Bytes{'O'});
        // Other control messages are dropped silently (on the TLS port; over HTTP
        // every request wants an answer, so the library never sends one there).
        if (mode == Mode::Tls) {
            // A control message that is not a ping; the front end must drop it without an answer,
            // or the scripted conversation below would see an unexpected envelope.
            ASSERT_TRUE(conn->send(Envelope{0, 78, Bytes{'Z'}}));
        }
        ScriptedClient client(*conn, *key);
        auto r = client.start(handler::kAuth, "shop:5");
        ASSERT_EQ(r.end, End::Final);
        EXPECT_EQ(r.statusCode, 200);
        // One ping was sent, so exactly one is counted; the dropped "Z" is not counted.
        EXPECT_EQ(fe.server().counters().clientPingsAnswered.load(), 1);
    }
}

// Each knob sets which of the front end's messages are preceded by a ping, and RawClient answers
// each ping with "O" by default.
TEST(FrontEndPing, TheFrontEndPingsAndSeesTheAnswer)
{
    struct Case {
        Mode mode;
        const char *knob;
    };
    for (const Case &c : {Case{Mode::Tls, "ping=1"}, Case{Mode::Http, "ping=1"}, Case{Mode::Tls, "ping=all"},
                          Case{Mode::Http, "ping=2,5"}}) {
        SCOPED_TRACE(std::string(c.mode == Mode::Tls ? "tls " : "http ") + c.knob);
        FrontEndFixture fe({c.knob});
        auto key = makeKey(kSerial);
        auto conn = RawClient::connect(c.mode, portOf(fe, c.mode));
        ASSERT_TRUE(conn);
        ScriptedClient client(*conn, *key);
        auto r = client.start(handler::kAuth, "shop:5");
        conn->close();
        ASSERT_EQ(r.end, End::Final);
        EXPECT_EQ(r.statusCode, 200);
        // With "ping=all" every envelope received gets a ping; "ping=1" gives one; "ping=2,5"
        // names two messages and so gives two.
        const long expected = std::string(c.knob) == "ping=all" ? static_cast<long>(r.raw.size())
            : std::string(c.knob) == "ping=1"                   ? 1
                                                                : 2;
        EXPECT_EQ(conn->pingsAnswered, expected);
        // Waits for the first operation to end before reading the server counters, so the last
        // ping answer is already counted.
        fe.record(1);
        EXPECT_EQ(fe.server().counters().pingsSent.load(), expected);
        EXPECT_EQ(fe.server().counters().pingsAnswered.load(), expected);
        for (const Envelope &e : conn->controlReceived) {
            EXPECT_EQ(e.sessionId, 0);
            EXPECT_EQ(e.data, Bytes{'I'});
        }
    }
}

// fault-at=n puts the fault on the n-th message, so n-1 good messages come first (fault-at=3 gives
// 2); with no fault-at the first message is the faulty one.
TEST(FrontEndFaults, EachFaultIsWhatTheClientSees)
{
    struct Case {
        std::vector<std::string> knobs;
        End end;
        std::size_t messagesBefore;  // good messages before the fault
    };
    const Case cases[] = {
        {{"fault=v2"}, End::NotV1, 0},
        {{"fault=v2", "fault-at=3"}, End::NotV1, 2},
        {{"fault=unknown-session-choice"}, End::NoAlternative, 0},
        {{"fault=bad-card-payload", "fault-at=2"}, End::Undecodable, 1},
        {{"fault=unknown-card-choice"}, End::Undecodable, 0},
        {{"fault=empty", "fault-at=4"}, End::Final, 3},
        {{"fault=drop", "fault-at=2"}, End::Closed, 1},
        {{"fault=garbage"}, End::Bad, 0},
        // The sixth message of "auth" is the session key.
        {{"fault=bad-session-key", "fault-at=6"}, End::Undecodable, 5},
    };
    for (Mode mode : {Mode::Tls, Mode::Http}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.knobs.front() + (c.knobs.size() > 1 ? " " + c.knobs[1] : "") +
                         (mode == Mode::Tls ? " tls" : " http"));
            FrontEndFixture fe(c.knobs);
            auto key = makeKey(kSerial);
            auto conn = RawClient::connect(mode, portOf(fe, mode));
            ASSERT_TRUE(conn);
            ScriptedClient client(*conn, *key);
            auto r = client.start(handler::kAuth, "shop:5");
            conn->close();
            EXPECT_EQ(r.end, c.end);
            // Drops the six characters of "fault=", so "fault=v2" becomes "v2" and the record must
            // end "fault v2".
            const std::string fault = c.knobs.front().substr(6);
            // A dropped connection or garbage yields no envelope for the faulty message, so only
            // the good ones are counted; e.g. drop at 2 leaves 1 raw envelope, while empty at 4
            // leaves 3 + 1 = 4.
            const std::size_t faulty = c.end == End::Closed || c.end == End::Bad ? 0 : 1;
            ASSERT_EQ(r.raw.size(), c.messagesBefore + faulty);
            // The faulty second message still parses as a session from the key's ssid, but its
            // card payload does not parse.
            if (fault == "bad-card-payload") {
                ASSERT_EQ(r.received.size(), 2u);
                EXPECT_EQ(r.received.back().ssid, ssid::kKey);
                EXPECT_FALSE(parseCard(*r.received.back().payload));
            }
            if (fault == "unknown-card-choice") {
                // An unknown card choice parses, but only to Kind::None.
                auto card = parseCard(*r.received.back().payload);
                ASSERT_TRUE(card);
                EXPECT_EQ(card->kind, CardMessage::Kind::None);
            }
            // The empty fault yields a session with neither payload nor status.
            if (fault == "empty") {
                EXPECT_FALSE(r.received.back().payload);
                EXPECT_FALSE(r.received.back().status);
            }
            if (fault == "bad-session-key") {
                EXPECT_EQ(r.received.back().handlerType, handler::kSessionKey);
            }
            EXPECT_EQ(fe.record(1).end, "fault " + fault);
            EXPECT_FALSE(fe.record(1).status);
        }
    }
}

// The stall is placed at the second message; a 3000 ms stall against a 1000 ms client timeout
// leaves the client with only the first envelope.
TEST(FrontEndFaults, AStallOutlastsAShortClientTimeOut)
{
    {
        FrontEndFixture fe({"fault=stall", "fault-at=2", "stall-ms=3000"});
        auto key = makeKey(kSerial);
        auto conn = RawClient::connect(Mode::Tls, fe.server().tlsPort());
        ScriptedClient client(*conn, *key);
        client.timeoutMs = 1000;
        auto r = client.start(handler::kAuth, "shop:5");
        EXPECT_EQ(r.end, End::Timeout);
        EXPECT_EQ(r.raw.size(), 1u);
    }
    {
        // A patient client sees the conversation go on after the stall.
        FrontEndFixture fe({"fault=stall", "fault-at=2", "stall-ms=300"});
        auto key = makeKey(kSerial);
        auto conn = RawClient::connect(Mode::Tls, fe.server().tlsPort());
        ScriptedClient client(*conn, *key);
        auto start = std::chrono::steady_clock::now();
        auto r = client.start(handler::kAuth, "shop:5");
        EXPECT_EQ(r.end, End::Final);
        EXPECT_EQ(r.statusCode, 200);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
}

// Sends only the opening init card, which carries the key's ATR, reads one reply and hangs up; the
// front end must record the end as "closed" with no status.
TEST(FrontEndFaults, AClientThatGoesAwayEndsTheOperation)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    auto conn = RawClient::connect(Mode::Tls, fe.server().tlsPort());
    CardMessage init;
    init.kind = CardMessage::Kind::Init;
    init.atr = key->atr();
    // Built by hand rather than through ScriptedClient, so the test can stop after the first
    // exchange.
    conn->send(Envelope{1, 1, encodeSession(Session{ssid::kKey, 1, encodeCard(init), {}, {}, {}})});
    Envelope e;
    ASSERT_EQ(conn->receive(e), RawClient::Got::Envelope);
    conn->close();
    auto record = fe.record(1);
    EXPECT_EQ(record.end, "closed");
    EXPECT_FALSE(record.status);
}

// Eight clients run in parallel, alternating TLS and HTTP by parity, each with its own key and its
// own ticket "shop:i"; every one must get 200, and the store must end up with one ticket per
// client.
TEST(FrontEndConcurrency, ManyOperationsAtOnce)
{
    FrontEndFixture fe;
    constexpr int kClients = 8;
    std::vector<std::thread> threads;
    // Starts empty, so a thread that fails to connect leaves nullopt and fails the check for 200.
    std::vector<std::optional<std::int64_t>> statuses(kClients);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // Sixteen hex digits plus the terminating NUL; e.g. i = 10 gives "000000000000000A".
            char serial[17];
            std::snprintf(serial, sizeof serial, "00000000000000%02X", i);
            auto key = makeKey(serial);
            const Mode mode = i % 2 == 0 ? Mode::Tls : Mode::Http;
            auto conn = RawClient::connect(mode, portOf(fe, mode));
            if (!conn)
                return;
            ScriptedClient client(*conn, *key);
            // Each thread writes only its own slot, and the slots are read only after every thread
            // has been joined.
            statuses[i] = client.start(handler::kAuth, "shop:" + std::to_string(i)).statusCode;
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(statuses[i], 200) << i;
    std::string why;
    EXPECT_EQ(fe.store().tickets().list(&why).size(), static_cast<std::size_t>(kClients));
}

}  // namespace
}  // namespace vadidi::test
