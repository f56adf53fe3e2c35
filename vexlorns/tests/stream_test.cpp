// The DER message stream over a session: envelopes on the wire, identifier
// counters, buffering across reads and time-outs, control messages, caller
// buffers, malformed and oversized input, typed payloads, requests, HTTP
// framing (also through a proxy and under TLS) and the ping.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "asn1_codec.h"
#include "support.h"
#include "tlspeer.h"
#include "vexlorns.h"
#include "vexlorns_stream.h"

extern "C" {
#include "KeyData.h"
#include "Message.h"
#include "SessionMessage.h"
}

using halvane::testing::TlsPeer;
using halvane::testing::TlsPeerConfig;
using namespace nettest;
namespace asn1 = halvane::asn1;

namespace {

// The exact wire bytes that vexlorns_sendMessage(session, 7, 9, "AB", 2) produces, as
// GoldenEnvelopeOnTheWire checks. Other tests use it as a known complete envelope.
const char kGolden[] = "\xA5\x0C\x30\x0A\x80\x01\x07\x81\x01\x09\x82\x02\x41\x42";
// The length constructor leaves out the terminator the string literal adds.
const std::string kGoldenBytes(kGolden, sizeof kGolden - 1);

// One decoded envelope, compared by value in the tests. tid is optional so that an absent
// transparent ID is told apart from one equal to 0.
struct Envelope {
    long sid = 0;
    std::optional<long> tid;
    std::string data;

    bool operator==(const Envelope &o) const { return sid == o.sid && tid == o.tid && data == o.data; }
};

// Used by GoogleTest in failure messages; an absent transparent ID prints as "none".
void PrintTo(const Envelope &e, std::ostream *os)
{
    *os << "{" << e.sid << ", " << (e.tid ? std::to_string(*e.tid) : "none") << ", \"" << e.data << "\"}";
}

// DER-encodes one envelope. The transparent ID, a pointer field, is set only when tid is given, so
// nullopt yields an envelope without one.
std::string der(long sid, std::optional<long> tid, const std::string &data)
{
    auto m = asn1::Value<Message_t>::make(asn_DEF_Message);
    m->sessionID = sid;
    if (tid) {
        m->transparentID = static_cast<long *>(calloc(1, sizeof(long)));
        *m->transparentID = *tid;
    }
    // A failed encoding marks the test failed but returns an empty string, so the calling test
    // goes on and fails at its comparisons.
    EXPECT_TRUE(asn1::setOctets(m->messageData, data.data(), data.size()));
    const auto out = asn1::derEncode(asn_DEF_Message, m.get());
    EXPECT_TRUE(out.has_value());
    return out ? std::string(out->begin(), out->end()) : std::string();
}

// Every envelope in wire, which must hold whole envelopes only.
std::vector<Envelope> parseAll(std::string wire)
{
    // wire is a copy, so erasing decoded bytes leaves the caller's string alone. An empty input
    // gives an empty vector. Bytes that do not decode stop the loop, and the envelopes parsed
    // before them are returned.
    std::vector<Envelope> out;
    while (!wire.empty()) {
        auto d = asn1::berDecode<Message_t>(asn_DEF_Message, wire.data(), wire.size());
        EXPECT_TRUE(d.ok()) << "undecodable bytes on the wire";
        if (!d.ok())
            break;
        Envelope e;
        e.sid = d.value->sessionID;
        if (d.value->transparentID)
            e.tid = *d.value->transparentID;
        const auto bytes = asn1::octets(d.value->messageData);
        e.data.assign(bytes.begin(), bytes.end());
        out.push_back(e);
        // Drops exactly the bytes the decoder used, so the next round starts at the next envelope.
        wire.erase(0, d.consumed);
    }
    return out;
}

// Reads whatever arrives until nothing more comes for quietMs.
std::string readQuiet(int fd, int quietMs = 100)
{
    // Returns after quietMs without new data, after an end of stream or after an error. While data
    // keeps arriving, there is no overall limit.
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads one byte at a time until the bytes hold one whole envelope.
std::string readEnvelope(int fd, int timeoutMs = 5000)
{
    // Reading single bytes never takes bytes past the envelope's end, so whatever follows stays in
    // the socket for the next reader.
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Any shape other than Incomplete, complete or broken, ends the read.
        if (!out.empty() && asn1::berShape(out.data(), out.size()) != asn1::BerShape::Incomplete)
            break;
        // timeoutMs bounds the whole read, not each byte. On the deadline or an end of stream, the
        // bytes read so far are returned.
        const long long left = timeoutMs - msSince(start);
        pollfd p{fd, POLLIN, 0};
        char c;
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || ::recv(fd, &c, 1, 0) != 1)
            break;
        out += c;
    }
    return out;
}

// One HTTP request as a server reads it.
struct Request {
    // The head includes the blank line that ends it.
    std::string head;
    std::string body;
};

// pending carries bytes between calls: whatever follows one request stays there for the next. read
// returning 0 or less ends it with nullopt. For example, with "...Content-length:3\r\n\r\nabcX"
// the body is "abc" and "X" stays pending.
template <class Read> std::optional<Request> readRequest(std::string &pending, Read read)
{
    for (;;) {
        const size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            Request r;
            r.head = pending.substr(0, end + 4);
            std::smatch m;
            // Case-insensitive, but with no space after the colon, which is the form the library's
            // requests use (see RequestsAndResponsesDirectly). Without the header, the body length
            // is 0.
            static const std::regex length("Content-length:([0-9]+)\r\n", std::regex::icase);
            const size_t n = std::regex_search(r.head, m, length) ? std::stoul(m[1]) : 0;
            // A complete head with a body still short falls through to read more.
            if (pending.size() >= end + 4 + n) {
                r.body = pending.substr(end + 4, n);
                pending.erase(0, end + 4 + n);
                return r;
            }
        }
        char buf[65536];
        const long got = read(buf, sizeof buf);
        if (got <= 0)
            return std::nullopt;
        pending.append(buf, static_cast<size_t>(got));
    }
}

// Content-Length counts body and extra together, so the extra bytes belong to the body after the
// envelope. For the golden envelope with extra "zz", that is its length plus 2. An interim
// response, if asked for, comes first.
std::string httpResponse(const std::string &body, bool interim = false, const std::string &extra = "")
{
    std::string out = interim ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    out += "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size() + extra.size()) + "\r\n\r\n" + body + extra;
    return out;
}

// What one call of vexlorns_receiveMessage gave, with an allocated copy.
struct Received {
    // The return code of vexlorns_receiveMessage; the envelope is filled only when it is 0.
    int rc = 0;
    Envelope env;
};

// Passes a null data pointer, so the library allocates the payload; it is copied into the envelope
// and freed here. A transparent ID of -1 is read as absent, which is how the library reports a
// missing one.
Received receive(vexlorns_session *session)
{
    Received r;
    long sid = 0, tid = 0;
    void *data = nullptr;
    size_t length = 0;
    r.rc = vexlorns_receiveMessage(session, &sid, &tid, &data, &length);
    if (r.rc == 0) {
        r.env.sid = sid;
        if (tid != -1)
            r.env.tid = tid;
        EXPECT_NE(data, nullptr);
        r.env.data.assign(static_cast<const char *>(data), length);
    }
    // Freed even on failure; free of a null pointer does nothing.
    free(data);
    return r;
}

Envelope env(long sid, std::optional<long> tid, const std::string &data) { return Envelope{sid, tid, data}; }

// A session whose socket is one end of a socket pair; the test holds the
// other end as the peer.
class Stream : public ::testing::Test {
protected:
    // Ignoring SIGPIPE turns writes on a closed pair end, by the test or by the library, into
    // EPIPE errors.
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        session = makeSession(false);
        ASSERT_TRUE(session);
    }

    // Closes the peer end unless adoptPeer handed it to another session or a test already closed
    // it.
    void TearDown() override
    {
        if (peer >= 0)
            ::close(peer);
    }

    // The session's socket is set directly, bypassing connect, so the session has no host.
    // SOCK_SEQPACKET keeps each write as one record, so a single put arrives in a single read,
    // which some tests depend on.
    void attach(int type = SOCK_STREAM, int timeoutMs = 5000)
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
        session->socket = sv[0];
        peer = sv[1];
        ASSERT_EQ(vexlorns_set_timeout(session.get(), timeoutMs), 0);
    }

    // ASSERT_TRUE inside a helper returns only from the helper, not from the calling test.
    void put(const std::string &bytes) { ASSERT_TRUE(writeAll(peer, bytes)); }

    // A second session on the peer's end.
    Session adoptPeer()
    {
        Session other = makeSession(false);
        other->socket = peer;
        peer = -1;
        vexlorns_set_timeout(other.get(), 5000);
        return other;
    }

    // Never null, so it can be streamed straight into failure messages.
    std::string lastError() const
    {
        const char *e = vexlorns_get_last_error(session.get());
        return e ? e : "(none)";
    }

    // Empty means no partly read envelope is held and the receive buffer is rewound.
    bool streamIsEmpty() const { return session->pending == nullptr && session->fill == session->buffer; }

    IsolatedEnv isolated;
    Session session;
    int peer = -1;
};

// --- Sending ------------------------------------------------------------------

TEST_F(Stream, GoldenEnvelopeOnTheWire)
{
    // The default stream type and 5000 ms time-out.
    attach();
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 7, 9, "AB", 2), 0) << lastError();
    EXPECT_EQ(readQuiet(peer), kGoldenBytes);
    // The counters were not touched by explicit IDs.
    EXPECT_EQ(session->sessionIdCounter, 0u);
    EXPECT_EQ(session->transparentIdCounter, 0u);
}

// Zero IDs are taken from per-session counters seeded with rand(): first the session ID, then the
// transparent ID. Each later zero advances its counter by one. Reseeding with 4242 makes the
// library draw the same first and second values the test computed.
TEST_F(Stream, ZeroIdsAreDrawnFromTheCountersThenCountUp)
{
    attach();
    srand(4242);
    const long first = rand();
    const long second = rand();
    srand(4242);
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 0, 0, "a", 1), 0);
    // Explicit IDs neither use nor advance the counters, so "c" gets first + 1.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 5, 6, "b", 1), 0);
    // Only the zero session ID is drawn; the explicit 77 stays as given and the transparent
    // counter does not move.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 0, 77, "c", 1), 0);
    // Both counters had one use each before, so this envelope gets first + 2 and second + 1.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 0, 0, "d", 1), 0);
    EXPECT_EQ(parseAll(readQuiet(peer)),
              (std::vector<Envelope>{env(first, second, "a"), env(5, 6, "b"), env(first + 1, 77, "c"),
                                     env(first + 2, second + 1, "d")}));
}

TEST_F(Stream, SendFailuresPassThrough)
{
    // Not connected: the session layer's code and text.
    EXPECT_EQ(vexlorns_sendMessage(session.get(), 1, 2, "x", 1), VEXLORNS_ENOTCONN);
    EXPECT_EQ(lastError(), "Not connected. Sending is impossible.");
    attach();
    // A null payload with a nonzero length is refused as an encoding error, and nothing is sent.
    EXPECT_EQ(vexlorns_sendMessage(session.get(), 1, 2, nullptr, 3), VEXLORNS_EPROTOCOL);
    EXPECT_EQ(lastError(), "Error encoding message.");
    // An empty payload is a valid envelope.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 1, 2, nullptr, 0), 0);
    EXPECT_EQ(parseAll(readQuiet(peer)), std::vector<Envelope>{env(1, 2, "")});
}

// --- Receiving: buffering -----------------------------------------------------

TEST_F(Stream, TwoEnvelopesInOneReadNeedOneRead)
{
    // With SOCK_SEQPACKET, both envelopes arrive in a single read, so the second must be served
    // from the buffer.
    attach(SOCK_SEQPACKET);
    put(der(1, 2, "first") + der(3, std::nullopt, "second"));
    ::shutdown(peer, SHUT_WR);  // any further read would see the end
    Received a = receive(session.get());
    ASSERT_EQ(a.rc, 0) << lastError();
    EXPECT_EQ(a.env, env(1, 2, "first"));
    Received b = receive(session.get());
    ASSERT_EQ(b.rc, 0) << lastError();
    EXPECT_EQ(b.env, env(3, std::nullopt, "second"));
    // With the peer's writes shut, this receive sees the end of stream and returns ETIMEOUT, the
    // same code PeerClosingMidEnvelopeEndsIt shows with the text "Disconnected.".
    EXPECT_EQ(receive(session.get()).rc, VEXLORNS_ETIMEOUT);
}

TEST_F(Stream, EnvelopeArrivingByteByByteIsDeliveredWhole)
{
    attach(SOCK_SEQPACKET);
    const std::string payload(300, 'p');  // long-form lengths
    const std::string wire = der(0x1234567, 42, payload) + kGoldenBytes;
    // Each byte is its own SEQPACKET record, so every read by the session yields a single byte.
    // Both receives run while the writer is still going.
    std::thread writer([&] {
        for (char c : wire)
            if (!writeAll(peer, std::string(1, c)))
                return;
    });
    Received a = receive(session.get());
    Received b = receive(session.get());
    writer.join();
    ASSERT_EQ(a.rc, 0) << lastError();
    // The session ID 0x1234567 needs several content bytes, so multi-byte integers are covered as
    // well.
    EXPECT_EQ(a.env, env(0x1234567, 42, payload));
    ASSERT_EQ(b.rc, 0) << lastError();
    EXPECT_EQ(b.env, env(7, 9, "AB"));
    // After both envelopes, nothing stays buffered.
    EXPECT_TRUE(streamIsEmpty());
}

TEST_F(Stream, TimeOutMidEnvelopeKeepsItForTheNextCall)
{
    // Split points inside the golden envelope, each with a fresh session and pair so that no state
    // carries over between rounds.
    for (size_t split : {size_t{1}, size_t{5}, size_t{12}}) {
        SCOPED_TRACE("split at " + std::to_string(split));
        session = makeSession(false);
        attach(SOCK_STREAM, 150);
        put(kGoldenBytes.substr(0, split));
        // The time-out keeps the partial bytes and the connection.
        EXPECT_EQ(receive(session.get()).rc, VEXLORNS_ETIMEOUT);
        EXPECT_EQ(lastError(), strerror(EAGAIN));
        EXPECT_EQ(vexlorns_connected(session.get()), 1);
        // The rest of the envelope and a whole second one arrive together. The first receive must
        // join them with the kept bytes, and the second must come from what is left.
        put(kGoldenBytes.substr(split) + der(8, 1, "next"));
        Received r = receive(session.get());
        ASSERT_EQ(r.rc, 0) << lastError();
        EXPECT_EQ(r.env, env(7, 9, "AB"));
        EXPECT_EQ(receive(session.get()).env, env(8, 1, "next"));
        ::close(peer);
        peer = -1;
    }
}

// An end of stream inside an envelope returns ETIMEOUT with the text "Disconnected.", and the
// partial bytes are discarded.
TEST_F(Stream, PeerClosingMidEnvelopeEndsIt)
{
    attach();
    put(kGoldenBytes.substr(0, 6));
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(receive(session.get()).rc, VEXLORNS_ETIMEOUT);
    EXPECT_EQ(lastError(), "Disconnected.");
    EXPECT_TRUE(streamIsEmpty());
}

// A time-out leaves seven bytes of a partial envelope buffered. vexlorns_cleanupRcv discards them;
// without it the fresh envelope would be appended to the partial one and decoded wrongly.
TEST_F(Stream, CleanupRcvDropsAPartialEnvelope)
{
    attach(SOCK_STREAM, 150);
    put(kGoldenBytes.substr(0, 7));
    EXPECT_EQ(receive(session.get()).rc, VEXLORNS_ETIMEOUT);
    EXPECT_FALSE(streamIsEmpty());
    vexlorns_cleanupRcv(session.get());
    EXPECT_TRUE(streamIsEmpty());
    put(der(4, 5, "fresh"));
    EXPECT_EQ(receive(session.get()).env, env(4, 5, "fresh"));
}

// --- Receiving: control messages ---------------------------------------------

TEST_F(Stream, PingIsAnsweredAndTheReceiveGoesOn)
{
    attach();
    // Session ID 0 with data "I" and a transparent ID is a ping. The receive answers it and goes
    // on to the next envelope in the same call.
    put(der(0, 5, "I") + der(3, 4, "hi"));
    Received r = receive(session.get());
    ASSERT_EQ(r.rc, 0) << lastError();
    EXPECT_EQ(r.env, env(3, 4, "hi"));
    const auto answers = parseAll(readQuiet(peer));
    // Exactly one envelope comes back: the answer "O" under the ping's transparent ID 5.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].data, "O");
    EXPECT_EQ(answers[0].tid, 5);
    // The answer carries the session-ID counter's next value.
    EXPECT_NE(answers[0].sid, 0);
    // The counter already stands one past the ID the answer used.
    EXPECT_EQ(static_cast<uint64_t>(answers[0].sid) + 1, session->sessionIdCounter);
}

TEST_F(Stream, OtherControlMessagesAreDroppedSilently)
{
    attach();
    // Each of these has session ID 0, but none is a ping with a transparent ID. They are skipped,
    // none is answered, and the receive returns the first envelope with a nonzero session ID.
    put(der(0, std::nullopt, "I") + der(0, 6, "X") + der(0, 7, "II") + der(0, 8, "") + der(0, 9, "O") +
        der(11, std::nullopt, "real"));
    Received r = receive(session.get());
    ASSERT_EQ(r.rc, 0) << lastError();
    EXPECT_EQ(r.env, env(11, std::nullopt, "real"));
    EXPECT_EQ(readQuiet(peer), "");
}

// --- Receiving: where the payload goes ----------------------------------------

TEST_F(Stream, CallerBufferTakesWhatFits)
{
    // A non-null data pointer makes the library write into that buffer. length goes in as its
    // capacity and comes back as the payload size.
    attach();
    put(der(1, 1, "abc") + der(2, 2, "abcde") + der(3, 3, "ok"));
    char buffer[4] = {'-', '-', '-', '-'};
    void *data = buffer;
    size_t length = sizeof buffer;
    long sid = 0, tid = 0;
    ASSERT_EQ(vexlorns_receiveMessage(session.get(), &sid, &tid, &data, &length), 0) << lastError();
    EXPECT_EQ(data, buffer);
    EXPECT_EQ(length, 3u);
    // Three bytes are written and the fourth keeps its '-': no terminator is added.
    EXPECT_EQ(std::string(buffer, 4), "abc-");

    // Reset because the previous call set length to 3. The five-byte payload does not fit the
    // four-byte buffer.
    length = sizeof buffer;
    EXPECT_EQ(vexlorns_receiveMessage(session.get(), &sid, &tid, &data, &length), VEXLORNS_EBUFFER);
    EXPECT_EQ(lastError(), "Message does not fit in buffer.");
    // The envelope that did not fit is consumed: the stream goes on.
    length = sizeof buffer;
    ASSERT_EQ(vexlorns_receiveMessage(session.get(), &sid, &tid, &data, &length), 0);
    EXPECT_EQ(sid, 3);
    EXPECT_EQ(std::string(buffer, length), "ok");
}

TEST_F(Stream, NullPointersAndAbsentTransparentId)
{
    attach();
    put(der(1, std::nullopt, "skipped") + der(2, std::nullopt, ""));
    // With all output pointers null, the envelope is still read and then discarded.
    ASSERT_EQ(vexlorns_receiveMessage(session.get(), nullptr, nullptr, nullptr, nullptr), 0);
    long sid = 0, tid = 0;
    void *data = nullptr;
    size_t length = 0;
    ASSERT_EQ(vexlorns_receiveMessage(session.get(), &sid, &tid, &data, &length), 0);
    EXPECT_EQ(sid, 2);
    // An absent transparent ID is reported as -1.
    EXPECT_EQ(tid, -1);
    EXPECT_NE(data, nullptr);  // an empty payload still gets a buffer
    EXPECT_EQ(length, 0u);
    free(data);
}

// --- Receiving: malformed, BER and oversized input ----------------------------

TEST_F(Stream, GarbageFailsAndTheNextReceiveStartsClean)
{
    // SOCK_SEQPACKET puts each piece of garbage and the golden envelope behind it into a single
    // read. After the failure the stream is empty and the next envelope delivered is "clean", so
    // the failure discarded the golden bytes too.
    attach(SOCK_SEQPACKET);
    for (const std::string &garbage :
         {std::string("GET / HTTP/1.1\r\n"), std::string("\x30\x03\x02\x01\x01", 5),
          std::string("\xA5\x05\x30\x03\x81\x01\x01", 7),
          // Indefinite length closed by a broken end-of-contents.
          std::string("\xA5\x80\x30\x0A\x80\x01\x07\x81\x01\x09\x82\x02\x41\x42\x00\x01", 16),
          // A member longer than the envelope around it.
          std::string("\xA5\x08\x30\x0A\x80\x01\x07\x81\x01\x09\x82\x02\x41\x42", 14)}) {
        put(garbage + kGoldenBytes);
        EXPECT_EQ(receive(session.get()).rc, VEXLORNS_EPROTOCOL);
        EXPECT_EQ(lastError(), "Message decoding failed.");
        EXPECT_TRUE(streamIsEmpty());
        put(der(5, 5, "clean"));
        EXPECT_EQ(receive(session.get()).env, env(5, 5, "clean"));
    }
}

struct BerCase {
    const char *name;
    std::string bytes;
};

void PrintTo(const BerCase &c, std::ostream *os) { *os << c.name; }

class BerInput : public Stream, public ::testing::WithParamInterface<BerCase> {};

// The same envelope, 7, 9, "AB", in forms other than DER must decode. It is fed first in one
// record and then byte by byte.
TEST_P(BerInput, IsAccepted)
{
    attach(SOCK_SEQPACKET);
    // Byte by byte as well, so the incremental decoder meets every form split.
    const std::string wire = GetParam().bytes;
    put(wire);
    Received r = receive(session.get());
    ASSERT_EQ(r.rc, 0) << lastError();
    EXPECT_EQ(r.env, env(7, 9, "AB"));
    std::thread writer([&] {
        for (char c : wire)
            if (!writeAll(peer, std::string(1, c)))
                return;
    });
    Received s = receive(session.get());
    writer.join();
    ASSERT_EQ(s.rc, 0) << lastError();
    EXPECT_EQ(s.env, env(7, 9, "AB"));
    EXPECT_TRUE(streamIsEmpty());
}

// Five encodings of one envelope, each allowed by BER but not by DER, as their names tell.
INSTANTIATE_TEST_SUITE_P(
    Forms, BerInput,
    ::testing::Values(
        BerCase{"Indefinite",
                std::string("\xA5\x80\x30\x80\x80\x01\x07\x81\x01\x09\x82\x02\x41\x42\x00\x00\x00\x00", 18)},
        BerCase{"ConstructedData",
                std::string("\xA5\x10\x30\x0E\x80\x01\x07\x81\x01\x09\xA2\x06\x04\x01\x41\x04\x01\x42", 18)},
        BerCase{"ConstructedIndefiniteData",
                std::string("\xA5\x80\x30\x80\x80\x01\x07\x81\x01\x09\xA2\x80\x04\x01\x41\x04\x01\x42\x00\x00"
                            "\x00\x00\x00\x00",
                            24)},
        BerCase{"LongFormLengths",
                std::string("\xA5\x82\x00\x0E\x30\x81\x0B\x80\x01\x07\x81\x01\x09\x82\x81\x02\x41\x42", 18)},
        BerCase{"PaddedIntegers", std::string("\xA5\x0E\x30\x0C\x80\x02\x00\x07\x81\x02\x00\x09\x82\x02\x41\x42", 16)}),
    [](const auto &info) { return std::string(info.param.name); });

// Envelopes whose whole size exceeds the receive buffer fail and end the
// connection instead of wedging the stream.
class Oversized : public Stream {
protected:
    // Writes bytes from another thread (they exceed the socket's buffer).
    void feed(std::string bytes)
    {
        // The thread owns a moved copy of the bytes. Its result is ignored: once the session drops
        // the connection, the remaining writes cannot succeed.
        writer = std::thread([this, bytes = std::move(bytes)] { writeAll(writerFd, bytes); });
    }

    // Refusing the envelope also drops the connection, so the next receive is refused as not
    // connected. The writer is joined only after this, since its blocked write ends once the
    // session's end is closed.
    void expectRefusedAndClosed()
    {
        EXPECT_EQ(receive(session.get()).rc, VEXLORNS_EBUFFER);
        EXPECT_EQ(lastError(), "Message is larger than the receive buffer.");
        EXPECT_TRUE(streamIsEmpty());
        EXPECT_EQ(session->socket, -1);
        EXPECT_EQ(vexlorns_connected(session.get()), 0);
        EXPECT_EQ(receive(session.get()).rc, VEXLORNS_ENOTCONN);
        if (writer.joinable())
            writer.join();
    }

    // A test that stopped early may leave the writer blocked. Shutting down its descriptor ends
    // the write so that join returns. Destroying a joinable std::thread would call std::terminate.
    void TearDown() override
    {
        if (writer.joinable()) {
            ::shutdown(writerFd, SHUT_RDWR);
            writer.join();
        }
        Stream::TearDown();
    }

    // writerFd is the same descriptor as peer; Stream::TearDown still closes it.
    void attachWriter(int timeoutMs = 5000)
    {
        attach(SOCK_STREAM, timeoutMs);
        writerFd = peer;
    }

    std::thread writer;
    int writerFd = -1;
};

// Envelope header + IDs 7 and 9 + a data header: 21 bytes for a payload of
// 65536 bytes or more.
constexpr size_t kOverhead = 21;

TEST_F(Oversized, EnvelopeThatFillsTheBufferExactlyIsDelivered)
{
    // The payload is sized so that the envelope fills the buffer exactly, and the ASSERT confirms
    // the overhead arithmetic. The golden envelope behind it must still be delivered.
    attachWriter();
    const std::string payload(VEXLORNS_BUFFER_SIZE - kOverhead, 'x');
    std::string wire = der(7, 9, payload);
    ASSERT_EQ(wire.size(), static_cast<size_t>(VEXLORNS_BUFFER_SIZE));
    feed(wire + kGoldenBytes);
    Received r = receive(session.get());
    ASSERT_EQ(r.rc, 0) << lastError();
    EXPECT_EQ(r.env.data.size(), payload.size());
    EXPECT_EQ(receive(session.get()).env, env(7, 9, "AB"));
    writer.join();
}

TEST_F(Oversized, DefiniteLengthBeyondTheBufferIsRefusedAtItsHeader)
{
    attachWriter();
    // One payload byte more makes the envelope one byte larger than the buffer. Its definite
    // length lets the refusal come without waiting for the body.
    const std::string wire = der(7, 9, std::string(VEXLORNS_BUFFER_SIZE - kOverhead + 1, 'x'));
    ASSERT_EQ(wire.size(), static_cast<size_t>(VEXLORNS_BUFFER_SIZE) + 1);
    feed(wire);
    expectRefusedAndClosed();
}

TEST_F(Oversized, HugeAnnouncedLengthIsRefused)
{
    attachWriter();
    // Eleven bytes announce an enormous long-form length. They fit the socket's buffer, so put is
    // enough, and the refusal must come from the header alone.
    put(std::string("\xA5\x88\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x30", 11));
    expectRefusedAndClosed();
}

TEST_F(Oversized, IndefiniteEnvelopeThatNeverEndsIsRefused)
{
    attachWriter();
    // Data in constructed pieces of 4096 bytes, never closed.
    std::string wire("\xA5\x80\x30\x80\x80\x01\x07\x81\x01\x09\xA2\x80", 12);
    // Each piece is a 4-byte header plus 4096 data bytes, 4100 in all.
    const std::string piece = std::string("\x04\x82\x10\x00", 4) + std::string(4096, 'y');
    // Stops once the wire passes the buffer size plus two pieces, 8200 bytes, so the buffer fills
    // with no end-of-contents anywhere.
    while (wire.size() < VEXLORNS_BUFFER_SIZE + 2 * piece.size())
        wire += piece;
    feed(wire);
    expectRefusedAndClosed();
}

TEST_F(Oversized, HttpBodyBeyondTheBufferIsRefused)
{
    attachWriter();
    // Set directly so that the pair speaks HTTP framing without an HTTP connect.
    session->httpMode = 1;
    // The announced body is one byte larger than the 1048576-byte buffer, so the head alone is
    // enough for the refusal.
    put("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n");
    expectRefusedAndClosed();
}

TEST_F(Oversized, HttpHeadThatNeverEndsIsRefused)
{
    attachWriter();
    session->httpMode = 1;
    std::string wire = "HTTP/1.1 200 OK\r\n";
    // Header lines are added until the head exceeds the buffer by 100 bytes with no blank line, so
    // its end is never found.
    while (wire.size() < VEXLORNS_BUFFER_SIZE + 100)
        wire += "X-Filler: 0123456789abcdef0123456789abcdef\r\n";
    feed(wire);
    expectRefusedAndClosed();
}

// --- HTTP framing over a socket pair --------------------------------------------

TEST_F(Stream, HttpResponsesWithInterimContinueAndTrailingBody)
{
    attach();
    session->httpMode = 1;
    // Two responses in one read, the first with an interim response and
    // with body bytes behind its envelope that belong to it.
    put(httpResponse(kGoldenBytes, true, "zz") + httpResponse(der(8, 2, "two")));
    // The "zz" inside the first response's body is skipped, so the second response is found at the
    // right place.
    EXPECT_EQ(receive(session.get()).env, env(7, 9, "AB"));
    EXPECT_EQ(receive(session.get()).env, env(8, 2, "two"));
    EXPECT_TRUE(streamIsEmpty());
}

// In HTTP mode, the answer to a ping goes out as an HTTP request whose body holds the "O"
// envelope.
TEST_F(Stream, HttpControlPingIsAnsweredWithARequest)
{
    attach();
    session->httpMode = 1;
    put(httpResponse(der(0, 21, "I")) + httpResponse(der(4, 4, "after")));
    EXPECT_EQ(receive(session.get()).env, env(4, 4, "after"));
    std::string pending = readQuiet(peer);
    // The read callback returns 0, so only what readQuiet already collected is parsed. An
    // incomplete request gives nullopt.
    auto request = readRequest(pending, [](char *, size_t) { return 0L; });
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::regex_search(request->head, std::regex("^POST /[0-9a-f]+ HTTP/1\\.1\r\n"))) << request->head;
    const auto answers = parseAll(request->body);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].tid, 21);
    EXPECT_EQ(answers[0].data, "O");
}

TEST_F(Stream, HttpMalformedResponsesFail)
{
    // SOCK_SEQPACKET keeps each bad response in one read. After each failure, the stream and the
    // head state must be reset so that the next good response parses from its status line.
    attach(SOCK_SEQPACKET);
    session->httpMode = 1;
    for (const std::string &bad : {std::string("HTTP/2.0 200 OK\r\n\r\n"), httpResponse("not an envelope"),
                                   // The announced body is complete but the envelope is not.
                                   httpResponse(kGoldenBytes.substr(0, 10)),
                                   // The envelope runs on past the announced body.
                                   "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + kGoldenBytes}) {
        put(bad);
        EXPECT_EQ(receive(session.get()).rc, VEXLORNS_EPROTOCOL);
        EXPECT_EQ(lastError(), "Message decoding failed.");
        EXPECT_TRUE(streamIsEmpty());
        // headRead back at 0 shows the head state was reset along with the buffer.
        EXPECT_EQ(session->http.headRead, 0);
        put(httpResponse(der(6, 6, "good")));
        EXPECT_EQ(receive(session.get()).env, env(6, 6, "good"));
    }
}

struct HttpSplit {
    const char *name;
    size_t at;  // bytes of the response sent before the time-out
};

void PrintTo(const HttpSplit &c, std::ostream *os) { *os << c.name; }

class HttpTimeOut : public Stream, public ::testing::WithParamInterface<HttpSplit> {};

// The head read before a time-out is gone from the buffer; the decoding
// state must remember it until the response is complete.
TEST_P(HttpTimeOut, NextCallContinuesTheResponse)
{
    // A 150 ms time-out lets each split end in a time-out quickly.
    attach(SOCK_STREAM, 150);
    session->httpMode = 1;
    const std::string response = httpResponse(kGoldenBytes, true);
    const size_t at = GetParam().at;
    // At least one byte must be left for the second write.
    ASSERT_LT(at, response.size());
    put(response.substr(0, at));
    EXPECT_EQ(receive(session.get()).rc, VEXLORNS_ETIMEOUT);
    put(response.substr(at) + httpResponse(der(2, 3, "more")));
    Received r = receive(session.get());
    ASSERT_EQ(r.rc, 0) << lastError();
    EXPECT_EQ(r.env, env(7, 9, "AB"));
    EXPECT_EQ(receive(session.get()).env, env(2, 3, "more"));
}

// sizeof counts the literal's terminator, hence the minus one. The interim response is 25
// characters, and the status line of 17 brings kStatus to 42.
const size_t kInterim = sizeof "HTTP/1.1 100 Continue\r\n\r\n" - 1;
const size_t kStatus = kInterim + sizeof "HTTP/1.1 200 OK\r\n" - 1;
// Everything before the body, the interim response included.
const size_t kHead = httpResponse(kGoldenBytes, true).size() - kGoldenBytes.size();

// The splits fall inside the status line, after the interim response, after the status line, ten
// bytes into the headers, right after the head and seven bytes into the envelope itself.
INSTANTIATE_TEST_SUITE_P(Splits, HttpTimeOut,
                         ::testing::Values(HttpSplit{"InStatusLine", 5}, HttpSplit{"AfterInterim", kInterim},
                                           HttpSplit{"AfterStatusLine", kStatus}, HttpSplit{"InHead", kStatus + 10},
                                           HttpSplit{"AfterHead", kHead}, HttpSplit{"InBody", kHead + 7}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Typed payloads --------------------------------------------------------------

asn1::Value<SessionMessage_t> sessionMessage(int64_t ssid, long handler, const std::string &payload)
{
    // Fills the v1 alternative. A failed setter marks the test failed but still returns the value.
    auto m = asn1::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v1;
    EXPECT_TRUE(asn1::setInt64(m->choice.v1.ssid, ssid));
    EXPECT_TRUE(asn1::setInt64(m->choice.v1.handlerType, handler));
    // payload is a pointer field, so it needs storage of its own before its octets can be set.
    m->choice.v1.payload = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
    EXPECT_TRUE(asn1::setOctets(*m->choice.v1.payload, payload.data(), payload.size()));
    return m;
}

// After a refused decode, the caller's struct, zeroed beforehand, must still be all zero bytes:
// nothing was left in it to free.
bool allZero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

TEST_F(Stream, StructsTravelAndWrongTypesAreRefused)
{
    attach();
    // The second session reads, on the peer's end, what the first one sends.
    Session other = adoptPeer();
    auto sent = sessionMessage(5, HandlerType_srp, std::string("\x80\x00", 2));
    ASSERT_EQ(vexlorns_sendStruct(session.get(), &asn_DEF_SessionMessage, sent.get(), 11, 12), 0) << lastError();

    SessionMessage_t got;
    // Zeroed before decoding, since the decode fills the caller's struct.
    memset(&got, 0, sizeof got);
    long sid = 0, tid = 0;
    ASSERT_EQ(vexlorns_receiveStruct(other.get(), &asn_DEF_SessionMessage, &got, &sid, &tid), 0)
        << vexlorns_get_last_error(other.get());
    EXPECT_EQ(sid, 11);
    EXPECT_EQ(tid, 12);
    ASSERT_EQ(got.present, SessionMessage_PR_v1);
    int64_t ssid = 0;
    EXPECT_TRUE(asn1::toInt64(got.choice.v1.ssid, ssid));
    EXPECT_EQ(ssid, 5);
    ASSERT_NE(got.choice.v1.payload, nullptr);
    EXPECT_EQ(asn1::octets(*got.choice.v1.payload), (std::vector<uint8_t>{0x80, 0x00}));
    // Only the members are released, as the struct itself is on the stack.
    asn1::freeContents(asn_DEF_SessionMessage, &got);

    // Another type in the payload: refused, consumed, nothing left to free.
    auto key = asn1::Value<KeyData_t>::make(asn_DEF_KeyData);
    ASSERT_TRUE(asn1::setOctets(key->key, "k", 1));
    ASSERT_TRUE(asn1::setOctets(key->data, "d", 1));
    // A KeyData with zero IDs, which are drawn from the counters. Read as a SessionMessage, it
    // must be refused.
    ASSERT_EQ(vexlorns_sendStruct(session.get(), &asn_DEF_KeyData, key.get(), 0, 0), 0);
    // A payload that starts like a SessionMessage and breaks off inside.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 13, 14, "\xBF\x32\x0C\xA0\x0A\x80\x01\x05", 8), 0);
    ASSERT_EQ(vexlorns_sendStruct(session.get(), &asn_DEF_SessionMessage, sent.get(), 15, 16), 0);
    // The KeyData envelope and the broken one are both refused with "Error decoding reply.", and
    // each leaves the struct untouched.
    for (int i = 0; i < 2; ++i) {
        memset(&got, 0, sizeof got);
        EXPECT_EQ(vexlorns_receiveStruct(other.get(), &asn_DEF_SessionMessage, &got, &sid, &tid), VEXLORNS_EPROTOCOL);
        EXPECT_STREQ(vexlorns_get_last_error(other.get()), "Error decoding reply.");
        EXPECT_TRUE(allZero(&got, sizeof got));
    }
    memset(&got, 0, sizeof got);
    // The third envelope decodes with session ID 15, so the two refused ones were consumed, not
    // left in the stream.
    ASSERT_EQ(vexlorns_receiveStruct(other.get(), &asn_DEF_SessionMessage, &got, &sid, &tid), 0);
    EXPECT_EQ(sid, 15);
    asn1::freeContents(asn_DEF_SessionMessage, &got);
}

TEST_F(Stream, UnencodableStructSendsNothing)
{
    attach();
    // With no alternative chosen, the value cannot be encoded.
    auto empty = asn1::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);  // no alternative chosen
    EXPECT_EQ(vexlorns_sendStruct(session.get(), &asn_DEF_SessionMessage, empty.get(), 1, 1), VEXLORNS_EPROTOCOL);
    EXPECT_EQ(lastError(), "Error encoding request.");
    // Nothing reaches the peer within 50 ms.
    EXPECT_EQ(readQuiet(peer, 50), "");
}

// --- Requests -----------------------------------------------------------------

// Answers each request on the peer's session with the given session ID
// (0: the request's own) and the transparent ID plus 100.
std::thread answerer(vexlorns_session *peer, int count, long replySid = 0)
{
    // The thread keeps a raw pointer to the session, so the session must outlive it; the tests
    // join before their sessions are destroyed. The first failed receive ends the loop.
    return std::thread([peer, count, replySid] {
        for (int i = 0; i < count; ++i) {
            long sid = 0, tid = 0;
            void *data = nullptr;
            size_t length = 0;
            if (vexlorns_receiveMessage(peer, &sid, &tid, &data, &length) != 0)
                return;
            const std::string reply = "re:" + std::string(static_cast<char *>(data), length);
            free(data);
            // A replySid of 0 means the reply uses the request's own session ID.
            vexlorns_sendMessage(peer, replySid ? replySid : sid, tid + 100, reply.data(), reply.size());
        }
    });
}

TEST_F(Stream, RequestGetsItsReply)
{
    attach();
    Session other = adoptPeer();
    std::thread t = answerer(other.get(), 2);
    long sid = 0, tid = 0;
    void *reply = nullptr;
    size_t length = 0;
    // Zero IDs are drawn from the counters and written back. The transparent ID returned is the
    // reply's, 100 more than the request's.
    ASSERT_EQ(vexlorns_makeRequest(session.get(), &sid, &tid, "q1", 2, &reply, &length), 0) << lastError();
    EXPECT_NE(sid, 0);
    EXPECT_EQ(static_cast<uint64_t>(sid) + 1, session->sessionIdCounter);
    // If the request used counter value T, the reply carried T + 100, and the counter now holds T
    // + 1: so T + 100 - 100 + 1 equals the counter.
    EXPECT_EQ(static_cast<uint64_t>(tid) - 100 + 1, session->transparentIdCounter);
    EXPECT_EQ(std::string(static_cast<char *>(reply), length), "re:q1");
    free(reply);

    // Given IDs are used as they are; the reply lands in the caller's buffer.
    sid = 555;
    tid = 9;
    char buffer[16];
    reply = buffer;
    length = sizeof buffer;
    ASSERT_EQ(vexlorns_makeRequest(session.get(), &sid, &tid, "q2", 2, &reply, &length), 0) << lastError();
    EXPECT_EQ(sid, 555);
    EXPECT_EQ(tid, 109);
    EXPECT_EQ(std::string(buffer, length), "re:q2");
    t.join();
}

TEST_F(Stream, ReplyOfAnotherSessionIsRefused)
{
    attach();
    Session other = adoptPeer();
    // Every reply carries session ID 999, whatever the request used.
    std::thread t = answerer(other.get(), 2, 999);
    long sid = 1000;
    void *reply = nullptr;
    size_t length = 0;
    // The reply to session ID 1000 carries 999 and is refused. The reply pointer stays null and
    // the caller's ID is not changed. A null transparent ID pointer is accepted.
    EXPECT_EQ(vexlorns_makeRequest(session.get(), &sid, nullptr, "q", 1, &reply, &length), VEXLORNS_EPROTOCOL);
    EXPECT_EQ(lastError(), "SessionID mismatch");
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(sid, 1000);
    // The refused reply was consumed; the next one is read afresh.
    sid = 999;
    // Session ID 999 now matches, and the reply read is the one to this request, "re:r". So the
    // refused reply did not linger in the stream.
    ASSERT_EQ(vexlorns_makeRequest(session.get(), &sid, nullptr, "r", 1, &reply, &length), 0) << lastError();
    EXPECT_EQ(std::string(static_cast<char *>(reply), length), "re:r");
    free(reply);
    t.join();
}

// --- Ping ------------------------------------------------------------------------

TEST_F(Stream, PingIsAnsweredByThePeersStream)
{
    attach();
    Session other = adoptPeer();
    // The promise carries the thread's receive result back to the test.
    std::promise<Received> done;
    std::thread t([&] { done.set_value(receive(other.get())); });
    EXPECT_EQ(vexlorns_ping(session.get()), 0) << lastError();
    // The peer's receive answered the ping and goes on to the next envelope.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 3, 3, "after", 5), 0);
    Received r = done.get_future().get();
    t.join();
    EXPECT_EQ(r.env, env(3, 3, "after"));
}

struct PingCase {
    const char *name;
    int rc;
};

void PrintTo(const PingCase &c, std::ostream *os) { *os << c.name; }

class PingAnswers : public Stream, public ::testing::WithParamInterface<PingCase> {};

TEST_P(PingAnswers, AreChecked)
{
    attach();
    // The peer reads exactly one envelope and checks it is a ping: session ID 0, data "I" and a
    // transparent ID. It then answers as the case says. Anything other than one envelope gets no
    // answer, and the ping times out.
    std::thread peerSide([this] {
        const auto pings = parseAll(readEnvelope(peer));
        if (pings.size() != 1)
            return;
        const Envelope &ping = pings[0];
        EXPECT_EQ(ping.sid, 0);
        EXPECT_EQ(ping.data, "I");
        ASSERT_TRUE(ping.tid);
        const long tid = *ping.tid;
        const std::string name = GetParam().name;
        if (name == "ControlAnswer")
            writeAll(peer, der(0, tid, "O"));
        else if (name == "AnswerAfterOwnPing")
            writeAll(peer, der(0, 77, "I") + der(0, tid, "O"));
        else if (name == "WrongTransparentId")
            writeAll(peer, der(0, tid + 1, "O") + der(4, tid + 1, "O"));
        else if (name == "OtherData")
            writeAll(peer, der(5, tid, "OK"));
    });
    // ping uses the session's 5000 ms time-out, which bounds the wait in cases where no answer is
    // written.
    EXPECT_EQ(vexlorns_ping(session.get()), GetParam().rc) << lastError();
    peerSide.join();
    if (GetParam().rc == VEXLORNS_EPROTOCOL) {
        EXPECT_EQ(lastError(), "Unexpected answer to ping.");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, PingAnswers,
                         ::testing::Values(PingCase{"ControlAnswer", 0}, PingCase{"AnswerAfterOwnPing", 0},
                                           PingCase{"WrongTransparentId", VEXLORNS_EPROTOCOL},
                                           PingCase{"OtherData", VEXLORNS_EPROTOCOL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Stream, PingWithoutAnswerTimesOut)
{
    attach(SOCK_STREAM, 150);
    // After 150 ms without an answer, the ping returns ETIMEOUT, having sent exactly one envelope.
    EXPECT_EQ(vexlorns_ping(session.get()), VEXLORNS_ETIMEOUT);
    EXPECT_EQ(parseAll(readQuiet(peer)).size(), 1u);
}

// --- HTTP mode over real connections ----------------------------------------------

// A front end speaking HTTP framing: every request is answered (after an
// interim response) with "re:" and the request's payload, under the same
// session ID and the transparent ID plus 100. Request heads are recorded.
class HttpFrontEnd {
public:
    using Read = std::function<long(char *, size_t)>;
    using Write = std::function<bool(const std::string &)>;

    // Reads requests until read fails, then returns. Heads are recorded under the mutex because
    // heads() is called from the test's thread. The answers to one request go out in a single
    // write. A request without a transparent ID is answered with 100.
    void serve(Read read, Write write)
    {
        std::string pending;
        while (auto request = readRequest(pending, read)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(request->head);
            }
            std::string answers;
            for (const Envelope &e : parseAll(request->body))
                answers += httpResponse(der(e.sid, e.tid.value_or(0) + 100, "re:" + e.data), true);
            if (!write(answers))
                return;
        }
    }

    std::vector<std::string> heads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, taken under the lock.
        return heads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

void expectRoundTrips(vexlorns_session *session)
{
    // A short payload and a 5000-byte one, each sent with zero IDs. An ASSERT failure returns only
    // from this helper.
    for (const std::string &payload : {std::string("one"), std::string(5000, 'b')}) {
        long sid = 0, tid = 0;
        void *reply = nullptr;
        size_t length = 0;
        ASSERT_EQ(vexlorns_makeRequest(session, &sid, &tid, payload.data(), payload.size(), &reply, &length), 0)
            << vexlorns_get_last_error(session);
        EXPECT_EQ(std::string(static_cast<char *>(reply), length), "re:" + payload);
        free(reply);
    }
}

TEST(StreamHttp, RequestsAndResponsesDirectly)
{
    IsolatedEnv isolated;
    Listener listener;
    HttpFrontEnd frontEnd;
    // Serves one connection. vexlorns_close ends it, so serve's read returns 0 and the thread
    // exits. Closing must therefore come before join.
    std::thread server([&] {
        const int fd = listener.accept();
        if (fd < 0)
            return;
        frontEnd.serve([fd](char *b, size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); },
                       [fd](const std::string &s) { return writeAll(fd, s); });
        ::close(fd);
    });
    Session session = makeSession(false);
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    expectRoundTrips(session.get());
    vexlorns_close(session.get());
    server.join();
    const auto heads = frontEnd.heads();
    ASSERT_EQ(heads.size(), 2u);
    // A request uses origin form with a hexadecimal path. Host and Content-length have no space
    // after the colon, and nothing else appears in the head.
    EXPECT_TRUE(std::regex_match(heads[0],
                                 std::regex("POST /[0-9a-f]+ HTTP/1\\.1\r\nHost:127\\.0\\.0\\.1\r\n"
                                            "Content-length:[0-9]+\r\n\r\n")))
        << heads[0];
}

TEST(StreamHttp, RequestsUseTheAbsoluteFormThroughAProxy)
{
    IsolatedEnv isolated;
    TempDir dir;
    ProxyProgram proxy("tunnel", dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    // The session reads the proxy address from VEXLOR_PROXY, as viaProxy being set after connect
    // shows.
    EnvVar viaProxy("VEXLOR_PROXY", proxy.address().c_str());
    Listener listener;
    HttpFrontEnd frontEnd;
    std::thread server([&] {
        const int fd = listener.accept();
        if (fd < 0)
            return;
        frontEnd.serve([fd](char *b, size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); },
                       [fd](const std::string &s) { return writeAll(fd, s); });
        ::close(fd);
    });
    Session session = makeSession(false);
    ASSERT_EQ(vexlorns_connect_http(session.get(), "127.0.0.1", listener.portText().c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(session->viaProxy, 1);
    expectRoundTrips(session.get());
    vexlorns_close(session.get());
    server.join();
    const auto heads = frontEnd.heads();
    ASSERT_FALSE(heads.empty());
    // Through the proxy, the request line carries the absolute form: scheme, host and port before
    // the path.
    EXPECT_TRUE(std::regex_search(
        heads[0], std::regex("^POST http://127\\.0\\.0\\.1:" + listener.portText() + "/[0-9a-f]+ HTTP/1\\.1\r\n")))
        << heads[0];
}

class StreamTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        // Every TLS test is skipped unless compiledInRootIsTestRoot() holds.
        if (!compiledInRootIsTestRoot())
            GTEST_SKIP() << "the build compiles in another root than the test root";
    }

    std::unique_ptr<TlsPeer> startPeer(TlsPeer::Handler handler)
    {
        auto peer =
            std::make_unique<TlsPeer>(TlsPeerConfig{pki("server.pem"), pki("server-key.pem"), ""}, std::move(handler));
        // A failed start is reported, but the peer is still returned.
        EXPECT_TRUE(peer->start()) << peer->lastError();
        return peer;
    }

    IsolatedEnv isolated;
};

TEST_F(StreamTls, HttpFramingUnderTls)
{
    HttpFrontEnd frontEnd;
    auto peer = startPeer([&](gnutls_session_t tls) {
        frontEnd.serve([tls](char *b, size_t n) { return static_cast<long>(gnutls_record_recv(tls, b, n)); },
                       [tls](const std::string &s) {
                           size_t off = 0;
                           while (off < s.size()) {
                               // A record send may take fewer bytes than asked, so the loop goes
                               // on from the offset. A result of 0 or less ends serving.
                               const ssize_t n = gnutls_record_send(tls, s.data() + off, s.size() - off);
                               if (n <= 0)
                                   return false;
                               off += static_cast<size_t>(n);
                           }
                           return true;
                       });
    });
    Session session = makeSession(true);
    ASSERT_TRUE(session);
    ASSERT_EQ(vexlorns_connect_http(session.get(), "localhost", std::to_string(peer->port()).c_str(), nullptr, nullptr),
              0)
        << vexlorns_get_last_error(session.get());
    expectRoundTrips(session.get());
    vexlorns_close(session.get());
    // Stopped after the session is closed, and before the heads are read.
    peer->stop();
    ASSERT_EQ(frontEnd.heads().size(), 2u);
    EXPECT_TRUE(
        std::regex_search(frontEnd.heads()[0], std::regex("^POST /[0-9a-f]+ HTTP/1\\.1\r\nHost:localhost\r\n")));
}

TEST_F(StreamTls, BareEnvelopesAndPingUnderTls)
{
    auto peer = startPeer(TlsPeer::echo());
    Session session = makeSession(true);
    ASSERT_TRUE(session);
    ASSERT_EQ(vexlorns_connect(session.get(), "localhost", std::to_string(peer->port()).c_str(), nullptr, nullptr), 0)
        << vexlorns_get_last_error(session.get());
    // The echo sends every envelope back as it is.
    ASSERT_EQ(vexlorns_sendMessage(session.get(), 7, 9, "AB", 2), 0);
    Received r = receive(session.get());
    ASSERT_EQ(r.rc, 0) << vexlorns_get_last_error(session.get());
    EXPECT_EQ(r.env, env(7, 9, "AB"));
    // The echoed ping comes back as a control ping, which the ping's own
    // receive answers (echoed back once more as "O") before its answer.
    EXPECT_EQ(vexlorns_ping(session.get()), 0) << vexlorns_get_last_error(session.get());
    vexlorns_close(session.get());
}

}  // namespace
