// Proxy settings, discovery, the CONNECT tunnel and the parser of the
// proxy's answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefs.h"
#include "support.h"
#include "vexlorns.h"
#include "vexlorns_proxy.h"

using namespace nettest;

namespace {

// ---- the answer parser ----------------------------------------------------

struct Parsed {
    // Owns a parsed response and frees it on scope exit, so every assertion path releases it.
    int rc = 0;
    http_response response{};
    ~Parsed() { free_http_response(&response); }
};

// Parses the answer arriving in the given pieces, dropping consumed bytes
// from the front as the tunnel does.
void parsePieces(const std::vector<std::string> &pieces, Parsed &out)
{
    std::string buffered;
    // The parser's progress is kept in state between calls; it starts at zero.
    int state = 0;
    out.rc = HTTP_RESPONSE_MORE;
    for (const auto &piece : pieces) {
        buffered += piece;
        size_t consumed = 0;
        out.rc = parse_http_response(buffered.data(), buffered.size(), &state, &out.response, &consumed);
        ASSERT_LE(consumed, buffered.size());
        buffered.erase(0, consumed);
        // The first result other than MORE ends the feed; later pieces are ignored.
        if (out.rc != HTTP_RESPONSE_MORE)
            return;
    }
}

// Walks the singly linked header list in order, copying each name and value pair.
std::vector<std::pair<std::string, std::string>> headers(const http_response &r)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const http_header *h = r.headers; h; h = h->next)
        out.emplace_back(h->name, h->value);
    return out;
}

TEST(ProxyAnswer, CompleteAnswerWithHeaders)
{
    Parsed p;
    // Tunnel bytes follow the answer, and the parser must leave them alone.
    parsePieces({"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\nVia:\t a, b\r\n\r\ntunnel bytes"}, p);
    ASSERT_EQ(p.rc, HTTP_RESPONSE_COMPLETE);
    EXPECT_STREQ(p.response.protocol, "HTTP/1.0");
    EXPECT_EQ(p.response.status, 200);
    EXPECT_STREQ(p.response.reason, "Connection established");
    using H = std::vector<std::pair<std::string, std::string>>;
    // Leading blanks and tabs of a value are dropped: "Via:\t a, b" reads as "a, b".
    EXPECT_EQ(headers(p.response), (H{{"Proxy-agent", "x"}, {"Via", "a, b"}}));
    // head keeps the raw header block after the status line, up to and including the empty line.
    EXPECT_STREQ(p.response.head, "Proxy-agent: x\r\nVia:\t a, b\r\n\r\n");
}

TEST(ProxyAnswer, ConsumedBytesStopAtTheHead)
{
    const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nA: b\r\n\r\n";
    http_response r{};
    int state = 0;
    size_t consumed = 0;
    const std::string data = answer + "extra";
    ASSERT_EQ(parse_http_response(data.data(), data.size(), &state, &r, &consumed), HTTP_RESPONSE_COMPLETE);
    // consumed ends right after the empty line, leaving "extra" for the tunnel.
    EXPECT_EQ(consumed, answer.size());
    EXPECT_EQ(r.status, 407);
    EXPECT_STREQ(r.reason, "Proxy Authentication Required");
    // free_http_response nulls the pointers it frees, which lets the second call below pass.
    free_http_response(&r);
    EXPECT_EQ(r.protocol, nullptr);
    EXPECT_EQ(r.headers, nullptr);
    free_http_response(&r);  // an emptied record may be released again
}

TEST(ProxyAnswer, FoldedHeaderAndBareLineFeeds)
{
    Parsed p;
    // Bare line feeds end lines too. Lines starting with spaces or a tab continue the previous
    // value, joined with a single space.
    parsePieces({"HTTP/1.0 200 OK\nX-Long: first\n  second\n\tthird\nY: z\n\n"}, p);
    ASSERT_EQ(p.rc, HTTP_RESPONSE_COMPLETE);
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(headers(p.response), (H{{"X-Long", "first second third"}, {"Y", "z"}}));
}

// One answer given whole, its expected result, and the status, which is checked only when the
// answer is complete.
struct AnswerCase {
    const char *name;
    std::string data;
    int rc;
    int status;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class ProxyAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProxyAnswers, Result)
{
    const AnswerCase &c = GetParam();
    Parsed p;
    parsePieces({c.data}, p);
    EXPECT_EQ(p.rc, c.rc);
    if (c.rc == HTTP_RESPONSE_COMPLETE) {
        EXPECT_EQ(p.response.status, c.status);
    }
}

// Unlike the HTTP-mode decoder, this parser needs a non-blank reason phrase. An answer without its
// final empty line, or a status line without its end, waits for more, and a lone carriage return
// at the end is not yet a line end. NulInReason passes its length, 20, explicitly so the NUL and
// the bytes after it are kept; it still parses as 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyAnswers,
    ::testing::Values(
        AnswerCase{"OnlyEmptyLine", "HTTP/1.0 200 OK\r\n\r\n", HTTP_RESPONSE_COMPLETE, 200},
        AnswerCase{"Refused", "HTTP/1.1 407 Auth\r\n\r\n", HTTP_RESPONSE_COMPLETE, 407},
        AnswerCase{"NoReason", "HTTP/1.0 200\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"BlankReason", "HTTP/1.0 200   \r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"NoStatus", "HTTP/1.0 OK\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"Garbage", "SSH-2.0-not a proxy\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"EmptyFirstLine", "\r\nHTTP/1.0 200 OK\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"HeaderWithoutColon", "HTTP/1.0 200 OK\r\nno colon here\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"FoldWithoutHeader", "HTTP/1.0 200 OK\r\n continued\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"HugeStatus", "HTTP/1.0 99999999999999999999999 OK\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"StatusLineWithoutEnd", "HTTP/1.0 200 OK", HTTP_RESPONSE_MORE, 0},
        AnswerCase{"CarriageReturnAtTheEnd", "HTTP/1.0 200 OK\r", HTTP_RESPONSE_MORE, 0},
        AnswerCase{"HeadWithoutEmptyLine", "HTTP/1.0 200 OK\r\nA: b\r\n", HTTP_RESPONSE_MORE, 0},
        AnswerCase{"ReasonOverSeveralLinesIsNotRead", "HTTP/1.0 200\r\nA: b\r\n\r\n", HTTP_RESPONSE_MALFORMED, 0},
        AnswerCase{"NulInReason", std::string("HTTP/1.0 200 O\0K\r\n\r\n", 20), HTTP_RESPONSE_COMPLETE, 200}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProxyAnswer, EverySplitGivesTheSameResult)
{
    const std::string answer = "HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\n";
    // Each first cut a and second cut b, stepping b from a by 7, gives three pieces; the middle
    // one is empty when b equals a. Each split must parse like the whole answer. For a = 1 and b =
    // 8 the pieces are "H", "TTP/1.0" and the rest.
    for (size_t a = 1; a < answer.size(); ++a) {
        for (size_t b = a; b < answer.size(); b += 7) {
            Parsed p;
            parsePieces({answer.substr(0, a), answer.substr(a, b - a), answer.substr(b)}, p);
            ASSERT_EQ(p.rc, HTTP_RESPONSE_COMPLETE) << a << "/" << b;
            ASSERT_EQ(p.response.status, 200) << a << "/" << b;
            ASSERT_STREQ(p.response.reason, "Connection established") << a << "/" << b;
            ASSERT_EQ(headers(p.response).size(), 1u) << a << "/" << b;
        }
    }
    // The empty line alone in the last piece.
    Parsed last;
    // Sending the empty line alone still completes the head.
    parsePieces({"HTTP/1.0 200 OK\r\n", "Proxy-agent: t\r\n", "\r\n"}, last);
    EXPECT_EQ(last.rc, HTTP_RESPONSE_COMPLETE);
    Parsed bare;
    // A status line followed only by its empty line also completes.
    parsePieces({"HTTP/1.0 200 OK\r\n", "\r\n"}, bare);
    EXPECT_EQ(bare.rc, HTTP_RESPONSE_COMPLETE);
}

TEST(ProxyAnswer, BadArguments)
{
    http_response r{};
    int state = 0;
    // The value 99 shows that consumed is reset to 0 on a refused call.
    size_t consumed = 99;
    EXPECT_EQ(parse_http_response(nullptr, 5, &state, &r, &consumed), HTTP_RESPONSE_MALFORMED);
    EXPECT_EQ(consumed, 0u);
    // A missing state pointer is refused just like missing data.
    EXPECT_EQ(parse_http_response("HTTP/1.0 200 OK\r\n\r\n", 19, nullptr, &r, &consumed), HTTP_RESPONSE_MALFORMED);
    // A null consumed pointer is tolerated; with no bytes the result is MORE.
    EXPECT_EQ(parse_http_response("", 0, &state, &r, nullptr), HTTP_RESPONSE_MORE);
}

// ---- the tunnel -------------------------------------------------------------

struct TunnelCase {
    const char *mode;
    int rc;
};

void PrintTo(const TunnelCase &c, std::ostream *os) { *os << c.mode; }

class Tunnel : public ::testing::TestWithParam<TunnelCase> {
protected:
    IsolatedEnv env;
};

// A plain session first connects to the proxy port, then proxy_connect asks the proxy for a tunnel
// to the target. On success, bytes must cross in both directions.
TEST_P(Tunnel, ThroughTheProxyProgram)
{
    const TunnelCase &c = GetParam();
    TempDir dir;
    ProxyProgram proxy(c.mode, dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    Listener target;
    auto session = makeSession(false);
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", std::to_string(proxy.port()).c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(proxy_connect(session.get(), "127.0.0.1", target.portText().c_str()), c.rc)
        << vexlorns_get_last_error(session.get());
    if (c.rc == 0) {
        const int peer = target.accept();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(vexlorns_send(session.get(), "through", 7), 0);
        EXPECT_EQ(readUntil(peer, "through"), "through");
        ASSERT_TRUE(writeAll(peer, "back"));
        char buf[8];
        EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), 4);
        close(peer);
    }
    // Even the failing modes must have received the CONNECT request for the target.
    EXPECT_NE(proxy.log().find("request: CONNECT 127.0.0.1:" + target.portText() + " HTTP/1.0"), std::string::npos)
        << proxy.log();
}

// Only tunnel and split succeed; the other four modes give VEXLORNS_EPROTOCOL.
INSTANTIATE_TEST_SUITE_P(Modes, Tunnel,
                         ::testing::Values(TunnelCase{"tunnel", 0}, TunnelCase{"split", 0},
                                           TunnelCase{"refuse", VEXLORNS_EPROTOCOL},
                                           TunnelCase{"garbled", VEXLORNS_EPROTOCOL},
                                           TunnelCase{"long", VEXLORNS_EPROTOCOL},
                                           TunnelCase{"close", VEXLORNS_EPROTOCOL}),
                         [](const auto &info) { return std::string(info.param.mode); });

TEST(TunnelRequest, TargetsThatCannotFormARequestAreRefused)
{
    IsolatedEnv env;
    Listener listener;
    auto session = makeSession(false);
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    const int peer = listener.accept();
    // A 1100-byte host, CR LF in the host or port, and an empty host are all refused before
    // anything is written.
    const std::string longHost(1100, 'h');
    EXPECT_EQ(proxy_connect(session.get(), longHost.c_str(), "80"), VEXLORNS_EPROTOCOL);
    EXPECT_EQ(proxy_connect(session.get(), "evil\r\nX-Injected: 1", "80"), VEXLORNS_EPROTOCOL);
    EXPECT_EQ(proxy_connect(session.get(), "host", "80\r\n"), VEXLORNS_EPROTOCOL);
    EXPECT_EQ(proxy_connect(session.get(), "", "80"), VEXLORNS_EPROTOCOL);
    // readUntil returns empty within its 300 wait, showing that no request bytes reached the peer.
    EXPECT_EQ(readUntil(peer, "\n", 300), "") << "nothing was sent";
    close(peer);
}

TEST(TunnelRequest, ProxyThatNeverAnswersTimesOut)
{
    IsolatedEnv env;
    Listener listener;
    auto session = makeSession(false);
    // The timeout bounds how long proxy_connect waits for an answer the peer never sends.
    ASSERT_EQ(vexlorns_set_timeout(session.get(), 200), 0);
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    const int peer = listener.accept();
    EXPECT_EQ(proxy_connect(session.get(), "example.test", "443"), VEXLORNS_ETIMEOUT);
    // The whole request is still written first: CONNECT with host:port and HTTP/1.0, then the
    // empty line, with no headers.
    EXPECT_EQ(readUntil(peer, "\r\n\r\n", 1000), "CONNECT example.test:443 HTTP/1.0\r\n\r\n");
    close(peer);
}

// ---- settings and discovery ------------------------------------------------

class ProxySettings : public ::testing::Test {
protected:
    // The settings file lives in the config directory of the isolated environment.
    std::string path() const { return env.configDir() + "/com.vexlor.vxtransport.conf"; }
    IsolatedEnv env;
};

TEST_F(ProxySettings, WrittenSettingsReadBack)
{
    // Writes with kind 1; reads with kind 0 and with kind 1 both see the result.
    ASSERT_EQ(vexlorpc_set_proxy(1, "proxy.example:3128", 1), 0);
    for (int kind : {0, 1}) {
        char *text = nullptr;
        int enabled = -1;
        ASSERT_EQ(vexlorpc_get_proxy(kind, &text, &enabled), 0);
        EXPECT_STREQ(text, "proxy.example:3128");
        EXPECT_EQ(enabled, 1);
        free(text);
    }
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The settings file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second write replaces both the text and the flag.
    ASSERT_EQ(vexlorpc_set_proxy(1, "other:8080", 0), 0);
    char *text = nullptr;
    int enabled = -1;
    ASSERT_EQ(vexlorpc_get_proxy(0, &text, &enabled), 0);
    EXPECT_STREQ(text, "other:8080");
    EXPECT_EQ(enabled, 0);
    free(text);
}

TEST_F(ProxySettings, OnlyTheUserKindIsWrittenAndRead)
{
    ASSERT_EQ(vexlorpc_set_proxy(1, "a:1", 1), 0);
    // Writes with any kind other than 1, or with no text, are refused with VEXLORNS_ENOMEM.
    EXPECT_EQ(vexlorpc_set_proxy(2, "b:2", 0), VEXLORNS_ENOMEM);
    EXPECT_EQ(vexlorpc_set_proxy(0, "b:2", 0), VEXLORNS_ENOMEM);
    EXPECT_EQ(vexlorpc_set_proxy(1, nullptr, 0), VEXLORNS_ENOMEM);
    char *text = nullptr;
    int enabled = -1;
    for (int kind : {2, -1, 100}) {
        // Refused reads leave both outputs untouched, including the -1 sentinel.
        EXPECT_EQ(vexlorpc_get_proxy(kind, &text, &enabled), VEXLORNS_ENOMEM);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(enabled, -1);
    }
    ASSERT_EQ(vexlorpc_get_proxy(0, &text, &enabled), 0);
    EXPECT_STREQ(text, "a:1") << "the refused writes changed nothing";
    EXPECT_EQ(enabled, 1);
    free(text);
}

TEST_F(ProxySettings, MissingOrEmptyTextAndMissingFlag)
{
    char *text = nullptr;
    int enabled = -1;
    // With nothing stored, reading fails.
    EXPECT_EQ(vexlorpc_get_proxy(0, &text, &enabled), VEXLORNS_ENOMEM) << "nothing stored";

    // The preferences domain is written directly, not through vexlorpc_set_proxy, so that a text
    // is stored without the ProxyEnabled flag.
    halvane::prefs::Domain domain("com.vexlor.vxtransport");
    domain.setString("Proxy", "only:1");
    ASSERT_TRUE(domain.synchronize());
    ASSERT_EQ(vexlorpc_get_proxy(0, &text, &enabled), 0);
    EXPECT_STREQ(text, "only:1");
    EXPECT_EQ(enabled, 0) << "a missing flag reads as disabled";
    free(text);

    // An empty stored text counts as nothing stored, even with the flag set.
    domain.setString("Proxy", "");
    domain.setBool("ProxyEnabled", true);
    ASSERT_TRUE(domain.synchronize());
    text = nullptr;
    enabled = -1;
    EXPECT_EQ(vexlorpc_get_proxy(0, &text, &enabled), VEXLORNS_ENOMEM);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(enabled, -1);
}

// One discovery scenario: the environment text, the stored text and flag, the expected result, and
// the split host and port.
struct DiscoveryCase {
    const char *name;
    const char *env;     // VEXLOR_PROXY, nullptr: unset
    const char *stored;  // "Proxy", nullptr: none
    int storedEnabled;
    int rc;
    const char *host;
    const char *port;
};

void PrintTo(const DiscoveryCase &c, std::ostream *os) { *os << c.name; }

class Discovery : public ProxySettings, public ::testing::WithParamInterface<DiscoveryCase> {};

// A usable VEXLOR_PROXY wins. An environment text without a port, or with a malformed address, is
// skipped in favour of the stored one. A stored text is used only when enabled and holding a port.
TEST_P(Discovery, Precedence)
{
    const DiscoveryCase &c = GetParam();
    if (c.stored) {
        ASSERT_EQ(vexlorpc_set_proxy(1, c.stored, c.storedEnabled), 0);
    }
    EnvVar var("VEXLOR_PROXY", c.env);
    proxy_config config{};
    EXPECT_EQ(proxy_discover(nullptr, &config), c.rc);
    if (c.rc == 0) {
        EXPECT_STREQ(config.host, c.host);
        EXPECT_STREQ(config.port, c.port);
    } else {
        // On failure no text is left for the caller to free.
        EXPECT_EQ(config.text, nullptr);
    }
    // proxy_config_free leaves text null afterwards.
    proxy_config_free(&config);
    EXPECT_EQ(config.text, nullptr);
}

// "host:8080:extra" splits at the first colon, so the port keeps ":extra"; brackets around an IPv6
// host are removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    ::testing::Values(
        DiscoveryCase{"Nothing", nullptr, nullptr, 0, VEXLORNS_ENOPROXY, nullptr, nullptr},
        DiscoveryCase{"EnvironmentOnly", "env.proxy:3128", nullptr, 0, 0, "env.proxy", "3128"},
        DiscoveryCase{"EnvironmentWinsOverStored", "env.proxy:1", "stored.proxy:2", 1, 0, "env.proxy", "1"},
        DiscoveryCase{"EnvironmentWithoutColonIsIgnored", "noport", "stored.proxy:2", 1, 0, "stored.proxy", "2"},
        DiscoveryCase{"StoredDisabled", nullptr, "stored.proxy:2", 0, VEXLORNS_ENOPROXY, nullptr, nullptr},
        DiscoveryCase{"StoredWithoutColon", nullptr, "stored.proxy", 1, VEXLORNS_ENOPROXY, nullptr, nullptr},
        DiscoveryCase{"SplitAtTheFirstColon", "host:8080:extra", nullptr, 0, 0, "host", "8080:extra"},
        DiscoveryCase{"EnvironmentIPv6", "[::1]:3128", nullptr, 0, 0, "::1", "3128"},
        DiscoveryCase{"MalformedEnvironmentFallsBackToStored", "[::1]3128", "stored.proxy:2", 1, 0, "stored.proxy",
                      "2"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProxyAddress, SplitsInPlaceAtTheFirstColon)
{
    char text[] = "proxy:3128";
    char *host = nullptr, *port = nullptr;
    // The split writes a NUL over the colon, so host points at the start of text itself.
    ASSERT_EQ(parse_proxy_addr(text, &host, &port), 0);
    EXPECT_STREQ(host, "proxy");
    EXPECT_STREQ(port, "3128");
    EXPECT_EQ(host, text);
    char none[] = "proxy";
    // Without a colon the result is -1.
    EXPECT_EQ(parse_proxy_addr(none, &host, &port), -1);
    // Freeing a null or zeroed config is accepted.
    proxy_config_free(nullptr);
    proxy_config empty{};
    proxy_config_free(&empty);
}

// Bracketed IPv6 addresses carry colons of their own; a refused text is
// left as it was and the refusal says what is wrong.
TEST(ProxyAddress, ReadsBracketedIPv6AndRefusesMalformedForms)
{
    struct Case {
        const char *text;
        const char *host;  // null: refused
        const char *port;
        const char *error;
    };
    const Case cases[] = {
        {"[::1]:3128", "::1", "3128", nullptr},
        {"[2001:db8::7]:8080", "2001:db8::7", "8080", nullptr},
        {"[fe80::1%eth0]:3128", "fe80::1%eth0", "3128", nullptr},
        {"127.0.0.1:3128", "127.0.0.1", "3128", nullptr},
        {"proxy.example:80", "proxy.example", "80", nullptr},
        {"[::1]", nullptr, nullptr, "Proxy address has no port after the IPv6 address."},
        {"[::1]3128", nullptr, nullptr, "Proxy address has no port after the IPv6 address."},
        {"[::1]:", nullptr, nullptr, "Proxy address has an empty port."},
        {"[::1:3128", nullptr, nullptr, "Proxy address has no closing bracket."},
        {"[]:3128", nullptr, nullptr, "Proxy address has an empty IPv6 address."},
        {"::1:3128", nullptr, nullptr, "Proxy address has an empty host."},
        {":3128", nullptr, nullptr, "Proxy address has an empty host."},
        {"proxy:", nullptr, nullptr, "Proxy address has an empty port."},
        {"proxy", nullptr, nullptr, "Proxy address has no port."},
        {"", nullptr, nullptr, "Proxy address has no port."},
    };
    // Each text is split twice, by split_proxy_addr with an error text and by parse_proxy_addr,
    // and both must agree. "::1:3128" has its first colon at index 0, so the host before it is
    // empty. A zone suffix such as "%eth0" stays in the host.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        char *host = nullptr, *port = nullptr;
        // "untouched" shows whether the error pointer was written; on success it must become null.
        const char *error = "untouched";
        const int rc = split_proxy_addr(text.data(), &host, &port, &error);
        std::string again = c.text;
        char *host2 = nullptr, *port2 = nullptr;
        EXPECT_EQ(parse_proxy_addr(again.data(), &host2, &port2), rc);
        if (c.host) {
            ASSERT_EQ(rc, 0) << error;
            EXPECT_STREQ(host, c.host);
            EXPECT_STREQ(port, c.port);
            EXPECT_EQ(error, nullptr);
        } else {
            EXPECT_EQ(rc, -1);
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.error);
            // A refused text is compared whole, showing that no NUL was written into it.
            EXPECT_EQ(text, c.text);
        }
    }
    char *host = nullptr, *port = nullptr;
    const char *error = nullptr;
    // A null text is refused with its own message.
    EXPECT_EQ(split_proxy_addr(nullptr, &host, &port, &error), -1);
    EXPECT_STREQ(error, "No proxy address.");
}

// With no VEXLOR_PROXY set by the test, the stored, enabled proxy carries the HTTP connect.
TEST_F(ProxySettings, StoredProxyIsUsedByAnHttpConnect)
{
    TempDir dir;
    ProxyProgram proxy("tunnel", dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    ASSERT_EQ(vexlorpc_set_proxy(1, proxy.address().c_str(), 1), 0);
    Listener target;
    auto session = makeSession(false);
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", target.portText().c_str(), nullptr, nullptr), 0);
    // viaProxy 1 shows that the tunnel was used.
    EXPECT_EQ(session->viaProxy, 1);
    const int peer = target.accept();
    EXPECT_GE(peer, 0);
    if (peer >= 0) {
        close(peer);
    }
}

}  // namespace
