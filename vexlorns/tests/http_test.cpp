// HTTP framing of HTTP mode: the request head each message gets, and the
// decoding of response heads including interim "100 Continue" responses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "vexlorns.h"

using namespace nettest;

namespace {

// Each test gets a fresh session from SetUp. env is declared before session, so it is built first
// and torn down last.
class HttpFraming : public ::testing::Test {
protected:
    void SetUp() override { session = makeSession(false); }

    // Feeds the bytes as a receive loop would: consumed head bytes are
    // dropped from the front, the rest waits for more.
    int feed(std::string &buffered, const std::string &more)
    {
        buffered += more;
        size_t consumed = 0;
        // consumed reports how many front bytes the decoder is done with; EXPECT_LE checks that it
        // never claims more than it was given.
        const int rc = vexlorns_http_decode(session.get(), reinterpret_cast<const unsigned char *>(buffered.data()),
                                            buffered.size(), &consumed);
        EXPECT_LE(consumed, buffered.size());
        buffered.erase(0, consumed);
        return rc;
    }

    IsolatedEnv env;
    Session session;
};

TEST_F(HttpFraming, RequestHeadUsesOriginFormDirectlyAndAbsoluteFormViaProxy)
{
    Listener listener;
    // A direct HTTP connection to the local listener leaves the via-proxy flag clear, so the head
    // uses the origin form.
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    char head[256];
    // The return value is the head's length without its terminating NUL, checked against strlen.
    // The Content-length line carries the body size passed in, here 42.
    const int n = vexlorns_http_format_head(session.get(), 42, head, sizeof head);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), strlen(head));
    EXPECT_TRUE(std::regex_match(head,
                                 std::regex("POST /[0-9a-f]+ HTTP/1\\.1\r\nHost:127\\.0\\.0\\.1\r\n"
                                            "Content-length:42\r\n\r\n")))
        << head;
    // Setting the flag by hand switches the same session to the absolute form, which puts scheme,
    // host and port before the path.
    session->viaProxy = 1;
    vexlorns_http_format_head(session.get(), 0, head, sizeof head);
    EXPECT_TRUE(std::regex_match(head,
                                 std::regex("POST http://127\\.0\\.0\\.1:" + listener.portText() +
                                            "/[0-9a-f]+ HTTP/1\\.1\r\nHost:127\\.0\\.0\\.1\r\n"
                                            "Content-length:0\r\n\r\n")))
        << head;
    // Every request gets a fresh path.
    char other[256];
    bool differs = false;
    // Up to five more heads are made, so one random path that repeats by chance does not fail the
    // test.
    for (int i = 0; i < 5 && !differs; ++i) {
        vexlorns_http_format_head(session.get(), 0, other, sizeof other);
        differs = strcmp(head, other) != 0;
    }
    EXPECT_TRUE(differs);
}

// One decode scenario: the bytes split into pieces, plus the expected result and leftover after
// the last piece.
struct DecodeCase {
    const char *name;
    std::vector<std::string> pieces;  // arriving one after the other
    int result;                       // after the last piece
    std::string body;                 // what stays buffered on VEXLORNS_HTTP_BODY
};

// Names the case in gtest output instead of dumping its bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class HttpDecode : public HttpFraming, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(HttpDecode, Responses)
{
    const DecodeCase &c = GetParam();
    std::string buffered;
    int rc = VEXLORNS_HTTP_MORE;
    // Every piece but the last must leave the decoder waiting for more.
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        rc = feed(buffered, c.pieces[i]);
        if (i + 1 < c.pieces.size()) {
            ASSERT_EQ(rc, VEXLORNS_HTTP_MORE) << "piece " << i;
        }
    }
    EXPECT_EQ(rc, c.result);
    // Only a body result says what must stay buffered; on MORE or FAILED the leftover is not
    // checked.
    if (rc == VEXLORNS_HTTP_BODY) {
        EXPECT_EQ(buffered, c.body);
    }
}

// A head announcing a four-byte body, reused by several cases.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";

// A 100 response, with or without headers, is skipped, even when the final head is split across
// pieces. NameInAnyCase keeps "xyz" though the length is 2, so bytes past the length stay
// buffered. A missing or unreadable length counts as zero, and a missing reason is accepted.
// 1048577, one past 2^20, is refused. 184467440737095516160, ten times 2^64, cannot fit and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpDecode,
    ::testing::Values(
        DecodeCase{"Complete", {kOk + "body"}, VEXLORNS_HTTP_BODY, "body"},
        DecodeCase{"BodyLaterThanHead", {kOk, "bo", "dy"}, VEXLORNS_HTTP_BODY, "body"},
        DecodeCase{"HeadByteByByte",
                   {"H", "TTP/1.", "1 200 OK\r", "\nConte", "nt-Length: 4\r\n", "\r", "\nbody"},
                   VEXLORNS_HTTP_BODY,
                   "body"},
        DecodeCase{"InterimContinue", {"HTTP/1.1 100 Continue\r\n\r\n" + kOk + "body"}, VEXLORNS_HTTP_BODY, "body"},
        DecodeCase{"InterimContinueThenSplit",
                   {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", "00 OK\r\nContent-Length: 4\r\n\r\nbody"},
                   VEXLORNS_HTTP_BODY,
                   "body"},
        DecodeCase{"InterimWithHeaders",
                   {"HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n" + kOk + "body"},
                   VEXLORNS_HTTP_BODY,
                   "body"},
        DecodeCase{"Http10", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}, VEXLORNS_HTTP_BODY, "x"},
        DecodeCase{"NoReason", {"HTTP/1.1 200\r\ncontent-length:1\r\n\r\nx"}, VEXLORNS_HTTP_BODY, "x"},
        DecodeCase{"NameInAnyCase", {"HTTP/1.1 200 OK\r\nCONTENT-length :  2 \r\n\r\nxyz"}, VEXLORNS_HTTP_BODY, "xyz"},
        DecodeCase{"NoLengthMeansNoWait", {"HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"}, VEXLORNS_HTTP_BODY, ""},
        DecodeCase{"LengthOfAnotherHeaderIgnored",
                   {"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\nab"},
                   VEXLORNS_HTTP_BODY,
                   "ab"},
        DecodeCase{
            "UnreadableLengthIsZero", {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"}, VEXLORNS_HTTP_BODY, ""},
        DecodeCase{"ErrorStatusStillCarriesBody",
                   {"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nxy"},
                   VEXLORNS_HTTP_BODY,
                   "xy"},
        DecodeCase{"WaitsForTheWholeBody", {kOk + "bod"}, VEXLORNS_HTTP_MORE, ""},
        DecodeCase{"WaitsForTheHead", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"}, VEXLORNS_HTTP_MORE, ""},
        DecodeCase{"Version2", {"HTTP/2.0 200 OK\r\n\r\n"}, VEXLORNS_HTTP_FAILED, ""},
        DecodeCase{"MinorAboveOne", {"HTTP/1.2 200 OK\r\n\r\n"}, VEXLORNS_HTTP_FAILED, ""},
        DecodeCase{"StatusBelow100", {"HTTP/1.1 099 Odd\r\n\r\n"}, VEXLORNS_HTTP_FAILED, ""},
        DecodeCase{"StatusTooLong", {"HTTP/1.1 99999999999999999999 Odd\r\n\r\n"}, VEXLORNS_HTTP_FAILED, ""},
        DecodeCase{"Garbage", {"\x30\x82\x01\x05 not http\r\n"}, VEXLORNS_HTTP_FAILED, ""},
        DecodeCase{
            "LengthBeyondTheBuffer", {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}, VEXLORNS_HTTP_FAILED, ""},
        DecodeCase{"LengthOverflow",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\n"},
                   VEXLORNS_HTTP_FAILED,
                   ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Decoder state lives in session->http across calls. After the head and two body bytes, it already
// knows the length 4 and waits only for the rest of the body.
TEST_F(HttpFraming, StateStaysUntilReset)
{
    std::string buffered;
    ASSERT_EQ(feed(buffered, kOk + "bo"), VEXLORNS_HTTP_MORE);
    EXPECT_EQ(session->http.headRead, 1);
    EXPECT_EQ(session->http.contentLength, 4u);
    ASSERT_EQ(feed(buffered, "dy"), VEXLORNS_HTTP_BODY);
    // Reset clears the status and head flags, so the next bytes are read as a new status line.
    vexlorns_http_reset(session.get());
    EXPECT_EQ(session->http.statusRead, 0);
    EXPECT_EQ(session->http.headRead, 0);
    // After a reset the bytes must start with a status line again.
    EXPECT_EQ(feed(buffered, ""), VEXLORNS_HTTP_MORE);
    buffered.clear();
    EXPECT_EQ(feed(buffered, "body\r\n"), VEXLORNS_HTTP_FAILED);
}

// A front end on loopback that reads one request and answers it with an
// interim response first, so both directions of the framing are exercised.
class HttpPeer {
public:
    // listener_ and future_ are declared before thread_, so the socket is open and the future
    // taken before the thread starts.
    HttpPeer()
    {
        thread_ = std::thread([this] {
            const int fd = listener_.accept();
            // On a failed accept an empty request is still published, so request() does not block
            // forever.
            if (fd < 0) {
                request_.set_value("");
                return;
            }
            request_.set_value(readUntil(fd, "ping"));
            writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            // The pause makes it likely that the interim response arrives in its own read, which
            // exercises decoding across receives.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\npong");
            close(fd);
        });
    }
    // Joins the peer thread, which ends after serving one connection.
    ~HttpPeer() { thread_.join(); }
    std::string port() const { return listener_.portText(); }
    // Blocks until the thread has read the request; the future can be read only once.
    std::string request() { return future_.get(); }

private:
    Listener listener_;
    std::promise<std::string> request_;
    std::future<std::string> future_ = request_.get_future();
    std::thread thread_;
};

// Sends one message, then decodes the answer from received bytes until a body is complete. The
// first pass decodes an empty buffer and so leads to a receive.
std::string exchange(vexlorns_session *session)
{
    if (vexlorns_http_send(session, "ping", 4) != 0)
        return "send failed";
    // Decoder state from any earlier response is cleared before the answer arrives.
    vexlorns_http_reset(session);
    std::string buffered;
    char buf[4096];
    for (;;) {
        size_t consumed = 0;
        const int rc = vexlorns_http_decode(session, reinterpret_cast<const unsigned char *>(buffered.data()),
                                            buffered.size(), &consumed);
        buffered.erase(0, consumed);
        if (rc == VEXLORNS_HTTP_BODY)
            return buffered.substr(0, session->http.contentLength);
        if (rc == VEXLORNS_HTTP_FAILED)
            return "decode failed";
        const long n = vexlorns_receive(session, buf, sizeof buf);
        if (n <= 0)
            return "receive failed";
        buffered.append(buf, static_cast<size_t>(n));
    }
}

TEST_F(HttpFraming, RequestAndResponseOverTheWire)
{
    HttpPeer peer;
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", peer.port().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(session->viaProxy, 0);
    EXPECT_EQ(exchange(session.get()), "pong");
    EXPECT_TRUE(std::regex_match(peer.request(),
                                 std::regex("POST /[0-9a-f]+ HTTP/1\\.1\r\nHost:127\\.0\\.0\\.1\r\n"
                                            "Content-length:4\r\n\r\nping")));
}

// mode selects a behaviour of the proxy program; tunnelled says whether the connect is expected to
// go through it.
struct ProxyCase {
    const char *mode;
    bool tunnelled;
};

void PrintTo(const ProxyCase &c, std::ostream *os) { *os << c.mode; }

class HttpThroughProxy : public HttpFraming, public ::testing::WithParamInterface<ProxyCase> {};

// In every mode the proxy logs a CONNECT for the target. Only tunnel and split give a working
// tunnel; the other modes must fall back to a direct connection that still completes the exchange.
TEST_P(HttpThroughProxy, TunnelOrFallBack)
{
    const ProxyCase &c = GetParam();
    TempDir dir;
    ProxyProgram proxy(c.mode, dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    EnvVar var("VEXLOR_PROXY", proxy.address().c_str());
    HttpPeer peer;
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", peer.port().c_str(), nullptr, nullptr), 0)
        << vexlorns_get_last_error(session.get());
    EXPECT_EQ(session->viaProxy, c.tunnelled ? 1 : 0);
    EXPECT_STREQ(session->host, "127.0.0.1") << "the session records the target, not the proxy";
    EXPECT_EQ(session->port, peer.port());
    EXPECT_EQ(exchange(session.get()), "pong");
    const std::string request = peer.request();
    // Through the tunnel the request uses the absolute form with the target's address; a direct
    // request uses the origin form.
    const std::string form = c.tunnelled ? "http://127\\.0\\.0\\.1:" + peer.port() + "/" : "/";
    EXPECT_TRUE(std::regex_match(request,
                                 std::regex("POST " + form +
                                            "[0-9a-f]+ HTTP/1\\.1\r\nHost:127\\.0\\.0\\.1\r\n"
                                            "Content-length:4\r\n\r\nping")))
        << request;
    char text[256];
    // The session summary must report the same via-proxy flag.
    vexlorns_printSession(session.get(), text, sizeof text);
    EXPECT_NE(std::string(text).find(c.tunnelled ? "http_proxy: 1" : "http_proxy: 0"), std::string::npos) << text;
    EXPECT_NE(proxy.log().find("request: CONNECT 127.0.0.1:" + peer.port() + " HTTP/1.0"), std::string::npos)
        << proxy.log();
    EXPECT_EQ(proxy.terminate(), 0) << "the proxy ends cleanly on SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpThroughProxy,
                         ::testing::Values(ProxyCase{"tunnel", true}, ProxyCase{"split", true},
                                           ProxyCase{"refuse", false}, ProxyCase{"garbled", false},
                                           ProxyCase{"long", false}, ProxyCase{"close", false}),
                         [](const auto &info) { return std::string(info.param.mode); });

// The proxy address names a listener the test treats as unreachable. The connect falls back to
// direct and leaves no error text behind.
TEST_F(HttpFraming, UnreachableProxyFallsBackToADirectConnection)
{
    Listener dead(0, false);
    const std::string proxy = "127.0.0.1:" + dead.portText();
    EnvVar var("VEXLOR_PROXY", proxy.c_str());
    HttpPeer peer;
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", peer.port().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(session->viaProxy, 0);
    EXPECT_EQ(vexlorns_get_last_error(session.get()), nullptr);
    EXPECT_EQ(exchange(session.get()), "pong");
}

// vexlorns_connect, unlike vexlorns_connect_http, does not consult VEXLOR_PROXY: the listener gets
// the connection and the proxy logs no request.
TEST_F(HttpFraming, PlainSessionsWithoutHttpModeIgnoreTheProxy)
{
    TempDir dir;
    ProxyProgram proxy("tunnel", dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    EnvVar var("VEXLOR_PROXY", proxy.address().c_str());
    Listener listener;
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    const int peer = listener.accept();
    EXPECT_GE(peer, 0) << "connected directly";
    EXPECT_EQ(proxy.log().find("request:"), std::string::npos);
    close(peer);
}

}  // namespace
