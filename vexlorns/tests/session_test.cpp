// Plain sessions: connecting, time-outs, sending and receiving, closing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "support.h"
#include "vexlorns.h"

using namespace nettest;

namespace {

class PlainSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A send to a vanished peer must never kill the process.
        signal(SIGPIPE, SIG_DFL);
        // The false argument gives a session whose TLS fields stay empty, as
        // StartsEmptyWithTheDefaults checks. ASSERT_TRUE here is a fatal failure, so a missing
        // session skips the test body instead of letting it dereference null.
        session = makeSession(false);
        ASSERT_TRUE(session);
    }
    // Declared before session, so it is destroyed after it: members are destroyed in reverse order
    // of declaration.
    IsolatedEnv env;
    Session session;
};

// A fresh session is not connected and has an empty receive buffer. It has no host, a 10000 ms
// time-out, no error text and no TLS state.
TEST_F(PlainSession, StartsEmptyWithTheDefaults)
{
    // A socket of -1 is what every later test reads as "not connected".
    EXPECT_EQ(session->socket, -1);
    EXPECT_EQ(session->timeout, 10000);
    EXPECT_EQ(session->lastError, nullptr);
    EXPECT_EQ(session->tls, nullptr);
    EXPECT_EQ(session->tlsEnabled, 0);
    // fill equal to buffer means no unread bytes are held.
    EXPECT_EQ(session->fill, session->buffer);
    // The receive buffer spans 1048576 bytes. The HTTP oversize test in the stream tests announces
    // a body of 1048577, one byte more.
    EXPECT_EQ(session->bufferEnd - session->buffer, 1048576);
    EXPECT_EQ(session->host, nullptr);
    // Cleanup tolerates a null session and still reports success.
    EXPECT_EQ(vexlorns_cleanup(nullptr), 0);
}

// Each case gives a host and port, and the code vexlorns_connect must return for them. The name
// becomes the instance's test name.
struct ConnectFailure {
    const char *name;
    const char *host;
    const char *port;  // nullptr: a local port that refuses
    // The expected return of vexlorns_connect for this host and port.
    int code;
};

// Makes GoogleTest print only the case name when it shows a parameter in a failure message.
void PrintTo(const ConnectFailure &c, std::ostream *os) { *os << c.name; }

// Combines the per-test session of PlainSession with one ConnectFailure parameter.
class ConnectFailures : public PlainSession, public ::testing::WithParamInterface<ConnectFailure> {};

// Every failing connect must return its code and leave a non-empty error text. It must also leave
// the socket at -1 and report not connected.
TEST_P(ConnectFailures, ReportCodeAndText)
{
    const ConnectFailure &c = GetParam();
    Listener bound(0, false);  // bound but not listening: the kernel refuses
    // The listener is made for every case, but its port is only used where the case gives no port
    // of its own.
    const std::string port = c.port ? c.port : bound.portText();
    EXPECT_EQ(vexlorns_connect(session.get(), c.host, port.c_str(), nullptr, nullptr), c.code);
    ASSERT_NE(vexlorns_get_last_error(session.get()), nullptr);
    // Checked apart from the null test above: an empty string would also not count as a
    // description.
    EXPECT_STRNE(vexlorns_get_last_error(session.get()), "");
    EXPECT_EQ(session->socket, -1);
    EXPECT_EQ(vexlorns_connected(session.get()), 0);
    // Only the refused connect has a fixed text, the system's text for ECONNREFUSED. Resolve
    // failures are only required to have some text.
    if (c.code == VEXLORNS_ECONNECT) {
        EXPECT_STREQ(vexlorns_get_last_error(session.get()), strerror(ECONNREFUSED));
    }
}

// The lambda names each instance after its case, for example
// Cases/ConnectFailures.ReportCodeAndText/UnknownHost. The .invalid domain is reserved and never
// resolves, and a null host also counts as a resolve failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailures,
    ::testing::Values(ConnectFailure{"UnknownHost", "no-such-host.invalid", "80", VEXLORNS_ERESOLVE},
                      ConnectFailure{"UnknownService", "127.0.0.1", "no-such-service", VEXLORNS_ERESOLVE},
                      ConnectFailure{"NullHost", nullptr, "80", VEXLORNS_ERESOLVE},
                      ConnectFailure{"Refused", "127.0.0.1", nullptr, VEXLORNS_ECONNECT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlainSession, ConnectGivesUpAtTheDeadline)
{
    // A listener whose accept queue is full silently drops further SYNs,
    // unless the kernel is told to answer them with a reset.
    std::ifstream abortSetting("/proc/sys/net/ipv4/tcp_abort_on_overflow");
    // If the setting cannot be read, the value stays 0 and the test runs.
    int abortOnOverflow = 0;
    abortSetting >> abortOnOverflow;
    if (abortOnOverflow)
        GTEST_SKIP() << "tcp_abort_on_overflow is set: a full queue refuses instead of dropping";
    // The four connects below are meant to take up this listener's accept queue; none of them is
    // ever accepted.
    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so each connect returns at once, even when its handshake cannot finish.
        // The result of connect is ignored.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(full.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // Gives the filler handshakes time to land in the queue before the session tries its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A 400 ms limit, well below the 10000 ms default, so the bounds below can tell the two apart.
    ASSERT_EQ(vexlorns_set_timeout(session.get(), 400), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vexlorns_connect(session.get(), "127.0.0.1", full.portText().c_str(), nullptr, nullptr),
              VEXLORNS_ECONNECT);
    const long long elapsed = msSince(start);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), strerror(ETIMEDOUT));
    // 350 leaves 50 ms of timer slack under the 400 ms limit, while still proving the connect did
    // not fail early.
    EXPECT_GE(elapsed, 350);
    EXPECT_LT(elapsed, 10000);  // the session's limit, not the system's minutes
    for (int fd : fillers)
        close(fd);
}

// Covers connect bookkeeping, a plain send, a zero-length send, and a receive that times out yet
// stays connected. It also checks reads shorter than the data waiting, and the peer's orderly
// close.
TEST_F(PlainSession, SendReceiveAndTimeOut)
{
    Listener listener;
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    // A successful connect leaves no error text behind.
    EXPECT_EQ(vexlorns_get_last_error(session.get()), nullptr);
    // The host and port strings given to connect are kept in the session.
    EXPECT_STREQ(session->host, "127.0.0.1");
    EXPECT_STREQ(session->port, listener.portText().c_str());
    // The kernel completes the handshake into the listen queue, so connect can return before the
    // test accepts.
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(vexlorns_connected(session.get()), 1);

    ASSERT_EQ(vexlorns_send(session.get(), "hello", 5), 0);
    EXPECT_EQ(readUntil(peer, "hello"), "hello");
    // A zero-length send is a success, not an error.
    EXPECT_EQ(vexlorns_send(session.get(), "", 0), 0);

    // A silent peer: the receive returns -6 after the time-out.
    ASSERT_EQ(vexlorns_set_timeout(session.get(), 200), 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    // The session's time-out is applied as SO_RCVTIMEO. For 200 ms this gives tv_sec 0 and tv_usec
    // 200000, so 0 * 1000 + 200000 / 1000 = 200.
    ASSERT_EQ(getsockopt(session->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 200);
    char buf[64];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), VEXLORNS_ETIMEOUT);
    // 150 allows 50 ms of slack below the 200 ms time-out.
    EXPECT_GE(msSince(start), 150);
    // The text is the one for EAGAIN, the error a socket read reports when SO_RCVTIMEO expires.
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), strerror(EAGAIN));
    EXPECT_EQ(vexlorns_connected(session.get()), 1) << "a time-out leaves the session connected";

    // The peer sends six bytes. A 3-byte receive takes "wor", and the next receive, asking for 64,
    // gets only the remaining "ld!". So bytes beyond the caller's size wait for the next call.
    ASSERT_TRUE(writeAll(peer, "world!"));
    EXPECT_EQ(vexlorns_receive(session.get(), buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "wor");
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ld!");

    // An orderly close by the peer reads as 0 bytes.
    close(peer);
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), 0);
}

// After the peer resets the connection, connected reports 0 and sends fail with ESOCKET instead of
// a signal. After that, the session refuses both send and receive as not connected.
TEST_F(PlainSession, SendToAResetPeerFailsWithoutSignal)
{
    Listener listener;
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    closeWithReset(listener.accept());
    // Gives the reset time to reach the session's socket before connected is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // connected notices the reset before any send is tried.
    EXPECT_EQ(vexlorns_connected(session.get()), 0);

    // Up to 50 blocks of 64 KiB, 3.2 MiB in all, are sent, stopping at the first nonzero result.
    // Early sends may still be taken into the socket's send buffer before the reset is seen.
    const std::string block(65536, 'x');
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = vexlorns_send(session.get(), block.data(), block.size());
    EXPECT_EQ(rc, VEXLORNS_ESOCKET);
    const std::string text = vexlorns_get_last_error(session.get());
    // Either text is accepted; the test does not fix which of the two errors the kernel reports.
    EXPECT_TRUE(text == strerror(EPIPE) || text == strerror(ECONNRESET)) << text;
    EXPECT_EQ(session->socket, -1) << "a broken connection marks the session not connected";
    // Once the broken socket is dropped, sending is refused with ENOTCONN and a fixed text,
    // without touching the network.
    EXPECT_EQ(vexlorns_send(session.get(), "x", 1), VEXLORNS_ENOTCONN);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), "Not connected. Sending is impossible.");
    char c;
    // Receiving is refused the same way, with its own text.
    EXPECT_EQ(vexlorns_receive(session.get(), &c, 1), VEXLORNS_ENOTCONN);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), "Not connected. Receiving is impossible.");
}

// Close fails on an unconnected session with ENOTCONN. On a connected HTTP session it clears the
// socket, host, port, HTTP mode and buffered bytes. The same session can then connect again in
// plain mode.
TEST_F(PlainSession, CloseClearsTheSessionForAReconnect)
{
    EXPECT_EQ(vexlorns_close(session.get()), VEXLORNS_ENOTCONN);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), "Not connected. Closing is impossible.");

    Listener listener;
    // The HTTP connect is what sets httpMode, so the close below can be seen clearing it.
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(session->httpMode, 1);
    const int first = listener.accept();
    // Moving fill ten bytes past the buffer start lets the test check that close rewinds it.
    session->fill = session->buffer + 10;
    EXPECT_EQ(vexlorns_close(session.get()), 0);
    EXPECT_EQ(session->socket, -1);
    EXPECT_EQ(session->host, nullptr);
    EXPECT_EQ(session->port, nullptr);
    EXPECT_EQ(session->httpMode, 0);
    EXPECT_EQ(session->fill, session->buffer);
    EXPECT_EQ(readUntil(first, "never", 1000), "") << "the peer sees the close";
    close(first);

    // A plain session connects again after a close.
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    // The second connection comes from the same listener, so the one the peer accepts here is the
    // new one.
    const int second = listener.accept();
    ASSERT_EQ(vexlorns_send(session.get(), "again", 5), 0);
    EXPECT_EQ(readUntil(second, "again"), "again");
    close(second);
}

TEST_F(PlainSession, ConnectingAgainReleasesTheEarlierSocket)
{
    Listener listener;
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    // Kept to check below what became of the first connection's descriptor.
    const int firstFd = session->socket;
    const int first = listener.accept();
    ASSERT_EQ(vexlorns_connect(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    // A second connect on a connected session ends the first connection, and the peer sees it
    // closed.
    EXPECT_EQ(readUntil(first, "never", 1000), "") << "the first connection was closed";
    // Either the new socket reuses the freed descriptor number, which the system may hand out
    // again once it is closed, or the old number is no longer open, as F_GETFD returning -1 shows.
    EXPECT_TRUE(session->socket == firstFd || fcntl(firstFd, F_GETFD) == -1);
    close(first);
}

TEST_F(PlainSession, PrintSessionDescribesTheConnection)
{
    char text[256];
    // Unconnected, host and port read "not set" and no peer field is written.
    ASSERT_EQ(vexlorns_printSession(session.get(), text, sizeof text), 0);
    EXPECT_STREQ(text, "tls_enabled: 0, http: 0, http_proxy: 0, connected: 0, host: not set, port: not set");

    Listener listener;
    // Connecting to "localhost" keeps the name as given for host, while the peer field shows the
    // address actually reached, 127.0.0.1. The peer field appears only once connected.
    ASSERT_EQ(vexlorns_connect(session.get(), "localhost", listener.portText().c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(vexlorns_printSession(session.get(), text, sizeof text), 0);
    EXPECT_EQ(std::string(text),
              "tls_enabled: 0, http: 0, http_proxy: 0, connected: 1, host: localhost, port: " + listener.portText() +
                  ", peer: 127.0.0.1");

    // Twelve bytes hold the eleven characters of "tls_enabled" plus the terminator. The text is
    // cut there, and the call still returns 0.
    char tiny[12];
    ASSERT_EQ(vexlorns_printSession(session.get(), tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "tls_enabled");
    // A null buffer or a null session is refused with EBUFFER.
    EXPECT_EQ(vexlorns_printSession(session.get(), nullptr, 10), VEXLORNS_EBUFFER);
    EXPECT_EQ(vexlorns_printSession(nullptr, text, sizeof text), VEXLORNS_EBUFFER);
}

}  // namespace
