// The network key's transport: framing in both directions, replies that
// arrive in pieces, broken or oversized replies, connection failures, and a
// real simulated key that goes away.
#include <string.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "IPToken.h"
#include "TokenHandle.h"
#include "netkey_test_support.h"
#include "vxtoken/search.h"

namespace {

using namespace netkeytest;
using vxtoken::IPToken;

// Deleter that hands a TokenInfo back to vxtoken_freeTokenInfo, so an InfoPtr releases the info
// through the library when it goes out of scope.
struct InfoFree {
    void operator()(TokenInfo *info) const { vxtoken_freeTokenInfo(info); }
};
using InfoPtr = std::unique_ptr<TokenInfo, InfoFree>;

// Fifteen bytes used as the request in every exchange here; their count is what the first test
// expects to find as the big-endian length 0x000F in the frame header.
const Bytes selectApdu{0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00, 0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};

// Connects a key object to a scripted peer.
std::unique_ptr<IPToken> connectTo(const ScriptedPeer &peer)
{
    // The connect result is checked with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the token is returned either way.
    auto token = std::make_unique<IPToken>();
    // The address info lives only until connectTo returns, when the InfoPtr frees it.
    InfoPtr info(networkInfo("127.0.0.1", peer.portText()));
    EXPECT_EQ(token->connect(info.get()), 0) << token->getError();
    return token;
}

// One send_impl round trip. Reply is first sized to capacity zero bytes and capacity goes in as
// the in/out length; on success reply is cut to the length send_impl reported, on failure it is
// emptied, so an earlier reply can never be compared by mistake.
int exchange(IPToken &token, const Bytes &apdu, Bytes &reply, size_t capacity = 300)
{
    reply.assign(capacity, 0);
    size_t length = capacity;
    int result = token.send_impl(apdu.data(), apdu.size(), reply.data(), &length);
    reply.resize(result == 0 ? length : 0);
    return result;
}

TEST(IPTokenFraming, RequestAndReplyAreFramedWithMarkAndBigEndianLength)
{
    Bytes seenHead, seenData;
    // The peer reads the three-byte header, then as many data bytes as its length field announces,
    // and answers 0x123 + 2 = 293 bytes, so both length bytes of the reply header are in use.
    ScriptedPeer peer([&](int fd, int) {
        if (!readExactly(fd, seenHead, 3))
            return;
        // Big-endian length from header bytes 1 and 2; for the fifteen-byte request that is (0x00
        // << 8) | 0x0F = 15.
        readExactly(fd, seenData, (static_cast<size_t>(seenHead[1]) << 8) | seenHead[2]);
        Bytes answer(0x123, 0x5A);
        answer.push_back(0x90);
        answer.push_back(0x00);
        sendAll(fd, frame(answer));
        Bytes ignored;
        readExactly(fd, ignored, 1);  // until the client closes
    });
    auto token = connectTo(peer);
    Bytes reply;
    ASSERT_EQ(exchange(*token, selectApdu, reply, 1024), 0) << token->getError();

    // Mark byte 'w' followed by the request length, high byte first.
    EXPECT_EQ(seenHead, (Bytes{'w', 0x00, 0x0F}));
    EXPECT_EQ(seenData, selectApdu);
    // Exactly the 293 bytes the frame announced come back, the 0x5A filler first and the two
    // trailing bytes last.
    ASSERT_EQ(reply.size(), 0x125u);
    EXPECT_EQ(reply[0], 0x5A);
    EXPECT_EQ(reply[0x123], 0x90);
    EXPECT_EQ(reply[0x124], 0x00);
}

TEST(IPTokenFraming, KeyPropertiesOfANetworkKey)
{
    // This peer only holds the connection open, so the test looks at the key's fixed properties
    // without any exchange.
    ScriptedPeer peer([](int fd, int) {
        Bytes ignored;
        readExactly(fd, ignored, 1);
    });
    auto token = connectTo(peer);
    EXPECT_TRUE(token->hasDisplay());
    EXPECT_EQ(token->getTokenRemovalObj(), nullptr);
    const std::vector<unsigned char> &atr = token->getAtr();
    EXPECT_EQ(std::string(atr.begin(), atr.end()), "iptoken");
    // The handle only wraps the raw pointer; the unique_ptr still owns the token.
    _TokenHandle handle{token.get()};
    // Through the C wrapper a removal wait on this key returns -1.
    EXPECT_EQ(vxtoken_waitTokenRemoval(&handle, 10), -1);
    auto started = std::chrono::steady_clock::now();
    // Called directly, the wait returns 0, and only after about its full span: the lower bound of
    // 55 ms leaves slack under 60.
    EXPECT_EQ(token->waitForRemoval(60), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 55ms);
}

TEST(IPTokenFraming, ReplyArrivingByteByByteIsReassembled)
{
    // Two requests on one connection, each answered one byte at a time with 2 ms gaps, so the
    // client must keep reading until the whole frame, header included, has arrived.
    ScriptedPeer peer([](int fd, int) {
        for (int i = 0; i < 2; ++i) {
            if (!readFrame(fd))
                return;
            // The fourth byte carries the round number, so a leftover of the first reply cannot
            // pass as the second.
            Bytes answer = frame(Bytes{0x01, 0x02, 0x03, static_cast<unsigned char>(i), 0x90, 0x00});
            for (unsigned char byte : answer) {
                sendAll(fd, Bytes{byte});
                std::this_thread::sleep_for(2ms);
            }
        }
    });
    auto token = connectTo(peer);
    Bytes reply;
    ASSERT_EQ(exchange(*token, selectApdu, reply), 0) << token->getError();
    EXPECT_EQ(reply, (Bytes{0x01, 0x02, 0x03, 0x00, 0x90, 0x00}));
    ASSERT_EQ(exchange(*token, selectApdu, reply), 0) << token->getError();
    EXPECT_EQ(reply, (Bytes{0x01, 0x02, 0x03, 0x01, 0x90, 0x00}));
    // One connection in all: a reply in pieces is not taken for a broken connection.
    EXPECT_EQ(peer.connections(), 1);
}

TEST(IPTokenFraming, EmptyReplyIsAnExchangeWithoutData)
{
    ScriptedPeer peer([](int fd, int) {
        // An empty frame is a header announcing length zero.
        if (readFrame(fd))
            sendAll(fd, frame({}));
        Bytes ignored;
        readExactly(fd, ignored, 1);
    });
    auto token = connectTo(peer);
    Bytes reply;
    // A zero-length frame is a successful exchange that leaves reply empty.
    EXPECT_EQ(exchange(*token, selectApdu, reply), 0);
    EXPECT_TRUE(reply.empty());
}

// A reply larger than the caller's buffer fails the exchange, and its bytes
// must not be taken for the next reply.
TEST(IPTokenFraming, OversizedReplyFailsAndDoesNotPoisonTheNextExchange)
{
    ScriptedPeer peer([](int fd, int) {
        if (!readFrame(fd))
            return;
        // 5000 bytes against a capacity of 10; the length field holds 0x1388, so the frame itself
        // is well formed.
        Bytes big(5000, 0xEE);
        sendAll(fd, frame(big));
        if (!readFrame(fd))
            return;
        sendAll(fd, frame(Bytes{0x42, 0x90, 0x00}));
        Bytes ignored;
        readExactly(fd, ignored, 1);
    });
    auto token = connectTo(peer);
    Bytes reply;
    EXPECT_EQ(exchange(*token, selectApdu, reply, 10), -1);
    // The failure names the buffer; the peer's later answer on the same socket shows the 5000
    // bytes were read off and dropped.
    EXPECT_STREQ(token->getError(), "Insufficient buffer");
    ASSERT_EQ(exchange(*token, selectApdu, reply, 10), 0) << token->getError();
    EXPECT_EQ(reply, (Bytes{0x42, 0x90, 0x00}));
    // The oversized reply did not cost the connection.
    EXPECT_EQ(peer.connections(), 1);
}

// One scripted misbehaviour of the peer on its first connection.
struct BrokenReply {
    const char *name;
    Bytes sent;         // what the peer answers before it closes
    const char *error;  // expected error text, or NULL when left unchanged
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const BrokenReply &c, std::ostream *out) { *out << c.name; }

class IPTokenBrokenReply : public ::testing::TestWithParam<BrokenReply> {};

// Every broken reply fails its exchange; the connection is then given up, so
// the next exchange starts on a fresh one and gets its own reply.
TEST_P(IPTokenBrokenReply, FailsAndNextExchangeReconnects)
{
    const BrokenReply &c = GetParam();
    // The peer gets the connection's number: the first sends the broken bytes and closes at once,
    // any later one answers 0x90 0x00 and waits for the client to close.
    ScriptedPeer peer([&](int fd, int connection) {
        if (!readFrame(fd))
            return;
        if (connection == 1) {
            sendAll(fd, c.sent);
            return;  // closed
        }
        sendAll(fd, frame(Bytes{0x90, 0x00}));
        Bytes ignored;
        readExactly(fd, ignored, 1);
    });
    auto token = connectTo(peer);
    Bytes reply;
    EXPECT_EQ(exchange(*token, selectApdu, reply), -1);
    // The wrong-mark case carries no expected text, so its message is not checked.
    if (c.error) {
        EXPECT_STREQ(token->getError(), c.error);
    }
    // A broken reply drops the connection, which is what makes the next exchange dial again.
    EXPECT_FALSE(token->isConnected());
    ASSERT_EQ(exchange(*token, selectApdu, reply), 0) << token->getError();
    EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    EXPECT_EQ(peer.connections(), 2);
}

// Wrong mark on an otherwise complete frame; close before any byte; close after two of the three
// header bytes; close after two of five announced data bytes. The last argument names each
// instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPTokenBrokenReply,
    ::testing::Values(BrokenReply{"WrongMark", Bytes{'x', 0x00, 0x02, 0x90, 0x00}, nullptr},
                      BrokenReply{"ClosedBeforeReply", Bytes{}, "Connection closed"},
                      BrokenReply{"ClosedInsideLength", Bytes{'w', 0x00}, "Connection closed"},
                      BrokenReply{"ClosedInsideData", Bytes{'w', 0x00, 0x05, 0x01, 0x02}, "Connection closed"}),
    [](const ::testing::TestParamInfo<BrokenReply> &info) { return std::string(info.param.name); });

TEST(IPTokenFraming, ApduLongerThanTheLengthFieldIsRefusedUnsent)
{
    std::atomic<int> frames{0};
    // Answers every request with the high byte of its length, so the reply shows how long a
    // request arrived; frames is atomic because the peer's callback and the test body both use it.
    ScriptedPeer peer([&](int fd, int) {
        while (auto request = readFrame(fd)) {
            ++frames;
            sendAll(fd, frame(Bytes{static_cast<unsigned char>(request->size() >> 8), 0x90, 0x00}));
        }
    });
    auto token = connectTo(peer);
    Bytes reply;
    Bytes longest(0xFFFF, 0x00);
    // 0xFFFF is the longest length the two-byte field holds; the reply's first byte is 0xFFFF >> 8
    // = 0xFF.
    ASSERT_EQ(exchange(*token, longest, reply), 0) << token->getError();
    EXPECT_EQ(reply, (Bytes{0xFF, 0x90, 0x00}));
    Bytes tooLong(0x10000, 0x00);
    // 0x10000 bytes do not fit the length field, so the exchange fails and frames stays at one:
    // nothing reached the peer.
    EXPECT_EQ(exchange(*token, tooLong, reply), -1);
    EXPECT_EQ(frames.load(), 1);
}

TEST(IPTokenConnect, RefusedConnectionReportsTheReason)
{
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back;
    // with no listen on it, a connect there is refused.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));  // bound, never listening: refused

    IPToken token;
    InfoPtr info(networkInfo("127.0.0.1", port));
    EXPECT_EQ(token.connect(info.get()), -1);
    // rfind from position 0 can only match at the start, so this checks that the error begins with
    // the prefix.
    EXPECT_EQ(std::string(token.getError()).rfind("Connection failed: ", 0), 0u) << token.getError();
    EXPECT_NE(strstr(token.getError(), "refused"), nullptr) << token.getError();
    // Creating a token from the same info fails too and yields null.
    EXPECT_EQ(vxtoken::TokenDevice::createToken(info.get()), nullptr);
    ::close(s);
}

TEST(IPTokenConnect, KeyThatNeverAcceptsTimesOutAfterThreeAttempts)
{
    // A listener whose accept queue is full drops further connection
    // requests, so they run into the connect time-out.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Backlog 0, and the filler's connection below takes the queue place, so the key's own
    // attempts get no answer.
    ASSERT_EQ(::listen(s, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    IPToken token;
    token.setTimeouts(150, 1000);
    InfoPtr info(networkInfo("127.0.0.1", std::to_string(ntohs(a.sin_port))));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(token.connect(info.get()), -1);
    auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_STREQ(token.getError(), "Connection timeout");
    // Three attempts of 150 ms each come to 450 ms; the bound of 440 ms leaves 10 ms slack, and
    // 3000 ms bounds the wait from above.
    EXPECT_GE(spent, 440ms);
    EXPECT_LT(spent, 3000ms);
    ::close(filler);
    ::close(s);
}

TEST(IPTokenConnect, CleanupClosesAndTheNextExchangeReconnects)
{
    // Answers every framed request until the client closes.
    ScriptedPeer peer([](int fd, int) {
        while (readFrame(fd))
            sendAll(fd, frame(Bytes{0x90, 0x00}));
    });
    auto token = connectTo(peer);
    Bytes reply;
    ASSERT_EQ(exchange(*token, selectApdu, reply), 0);
    // cleanup closes the connection but keeps the token usable; the next exchange opens a second
    // connection.
    token->cleanup(nullptr);
    EXPECT_FALSE(token->isConnected());
    ASSERT_EQ(exchange(*token, selectApdu, reply), 0) << token->getError();
    EXPECT_EQ(peer.connections(), 2);
}

TEST(IPTokenConnect, WithoutAnyAddressNothingIsTried)
{
    IPToken token;
    // With no address at all connect fails, and an exchange afterwards fails as well instead of
    // reaching anything.
    EXPECT_EQ(token.connect(nullptr), -1);
    Bytes reply;
    EXPECT_EQ(exchange(token, selectApdu, reply), -1);
}

// The simulated key program as a network key on the shared loopback (any
// free port): the key application answers, and once the program is gone the
// key is no longer valid.
TEST(IPTokenWithKeysim, AnswersTheKeyApplicationAndIsInvalidOnceGone)
{
    // Port 0 in the argument; netPort reports the port the simulated key actually took.
    Keysim key({"--net", "127.0.0.1:0"});
    ASSERT_TRUE(key.ready());
    InfoPtr info(networkInfo("127.0.0.1", key.netPort()));
    // createToken builds the device from the info; here it must yield a working network key.
    std::unique_ptr<vxtoken::TokenDevice> token(vxtoken::TokenDevice::createToken(info.get()));
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->selectAID(), 0) << token->getError();
    EXPECT_EQ(token->isValid(), 1);
    auto caps = token->getCapabilities();
    ASSERT_NE(caps, nullptr) << token->getError();

    // Once the simulated key program is stopped, isValid turns 0 and a select fails with -1.
    key.stop();
    EXPECT_EQ(token->isValid(), 0);
    EXPECT_EQ(token->selectAID(), -1);
}

}  // namespace
