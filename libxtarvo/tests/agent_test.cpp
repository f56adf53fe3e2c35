// The agent against loopback servers made in the test: framing across
// reads, unknown sessions, deadlines, reconnect pacing and bounded buffers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "asn1_codec.h"

extern "C" {
#include "Message.h"
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A plain TCP listener on 127.0.0.1 that hands out accepted sockets.
class Listener {
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = std::to_string(ntohs(a.sin_port));
    }
    ~Listener() { ::close(fd_); }
    const std::string &port() const { return port_; }
    // The next connection, or -1 after the time limit.
    int accept(std::chrono::milliseconds limit = 5000ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    std::string port_;
};

std::vector<uint8_t> frame(uint64_t sid, const std::string &data, long tid = 0)
{
    Message_t m{};
    m.sessionID = static_cast<long>(sid);
    if (tid)
        m.transparentID = &tid;
    m.messageData.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(data.data()));
    m.messageData.size = static_cast<int>(data.size());
    std::vector<uint8_t> out;
    halvane::asn1::derEncode(asn_DEF_Message, &m, out);
    return out;
}

void writeAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Reads one whole envelope from fd (the client's request).
std::vector<uint8_t> readFrame(int fd)
{
    std::vector<uint8_t> in;
    uint8_t b[4096];
    for (;;) {
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok())
            return std::vector<uint8_t>(d.value->messageData.buf, d.value->messageData.buf + d.value->messageData.size);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return {};
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return {};
        in.insert(in.end(), b, b + n);
    }
}

struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<uint64_t, std::string>> frames;   // sid, data ("<timeout>" for none)
    std::vector<unsigned> events;

    void add(uint64_t sid, std::string data)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.emplace_back(sid, std::move(data));
        cond.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 10000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return frames.size() >= count; });
    }
    bool waitEvents(size_t count, std::chrono::milliseconds limit = 10000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
};

Received *received = nullptr;

long keepCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    received->add(vexlora_session_get_sid(s),
                  data ? std::string(reinterpret_cast<const char *>(data), length) : std::string("<timeout>"));
    return 0;
}

void channelEvents(vexlor_channel_async *, unsigned event)
{
    std::lock_guard<std::mutex> lock(received->mutex);
    received->events.push_back(event);
    received->cond.notify_all();
}

class XtarvoAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        received = &got;
        ASSERT_EQ(vexlora_init(), 0);
        ASSERT_EQ(vexlora_start(), 0);
        ASSERT_EQ(vexlora_connect(&channel, "127.0.0.1", listener.port().c_str(), nullptr, nullptr), 0);
        vexlora_channel_set_callback(channel, channelEvents);
    }
    void TearDown() override
    {
        vexlora_deinit();
        for (int fd : peers)
            ::close(fd);
        received = nullptr;
    }
    int acceptPeer()
    {
        int fd = listener.accept();
        if (fd >= 0)
            peers.push_back(fd);
        return fd;
    }
    // A session whose request the peer has read, so the server knows its sid.
    vexlor_session_async *openSession(int peer)
    {
        vexlor_session_async *s = vexlora_create_session(channel, keepCallback, 0);
        EXPECT_EQ(vexlora_send(s, "q", 1, 0), 0);
        EXPECT_EQ(readFrame(peer), std::vector<uint8_t>{'q'});
        return s;
    }

    Received got;
    Listener listener;
    vexlor_channel_async *channel = nullptr;
    std::vector<int> peers;
};

} // namespace

TEST_F(XtarvoAgent, FramesJoinedInOneReadAndSplitOverReadsArriveWholeAndInOrder)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *a = openSession(peer);
    vexlor_session_async *b = openSession(peer);
    uint64_t sa = vexlora_session_get_sid(a), sb = vexlora_session_get_sid(b);

    std::vector<uint8_t> two = frame(sa, "first");
    std::vector<uint8_t> second = frame(sb, "second");
    two.insert(two.end(), second.begin(), second.end());
    writeAll(peer, two);
    ASSERT_TRUE(got.waitFor(2));

    // One frame in three pieces, the cut inside the header and the body.
    std::vector<uint8_t> split = frame(sa, std::string(3000, 'x'));
    writeAll(peer, {split.begin(), split.begin() + 1});
    std::this_thread::sleep_for(50ms);
    writeAll(peer, {split.begin() + 1, split.begin() + 1500});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.frames.size(), 2u);
    writeAll(peer, {split.begin() + 1500, split.end()});
    ASSERT_TRUE(got.waitFor(3));

    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_EQ(got.frames[0], std::make_pair(sa, std::string("first")));
    EXPECT_EQ(got.frames[1], std::make_pair(sb, std::string("second")));
    EXPECT_EQ(got.frames[2], std::make_pair(sa, std::string(3000, 'x')));
}

TEST_F(XtarvoAgent, FrameForAnUnknownSessionIsDropped)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *a = openSession(peer);
    uint64_t sa = vexlora_session_get_sid(a);
    std::vector<uint8_t> bytes = frame(sa ^ 0x40000, "stray");
    std::vector<uint8_t> real = frame(sa, "real");
    bytes.insert(bytes.end(), real.begin(), real.end());
    writeAll(peer, bytes);
    ASSERT_TRUE(got.waitFor(1));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].second, "real");
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_CONNECTED);
}

TEST_F(XtarvoAgent, DeadlineGivesExactlyOneCallbackWithoutData)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *s = vexlora_create_session(channel, keepCallback, 0);
    uint64_t sid = vexlora_session_get_sid(s);
    auto start = Clock::now();
    ASSERT_EQ(vexlora_send(s, "q", 1, 150), 0);
    ASSERT_TRUE(got.waitFor(1));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 140ms);
    EXPECT_LT(elapsed, 2000ms);
    std::this_thread::sleep_for(300ms);
    // The session is gone: a late reply finds nobody.
    writeAll(peer, frame(sid, "late"));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], std::make_pair(sid, std::string("<timeout>")));
}

TEST_F(XtarvoAgent, LostConnectionIsRetriedAtOnceThenAtMostEveryFiveSeconds)
{
    int first = acceptPeer();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(got.waitEvents(1));
    // The address list was started more than 5 s ago: the retry is at once.
    std::this_thread::sleep_for(5200ms);
    ::shutdown(first, SHUT_RDWR);
    auto lost = Clock::now();
    int second = acceptPeer();
    ASSERT_GE(second, 0);
    EXPECT_LT(Clock::now() - lost, 2000ms);
    // Lost again right away: the next attempt waits for the 5 s to pass.
    ::shutdown(second, SHUT_RDWR);
    auto lostAgain = Clock::now();
    int third = listener.accept(8000ms);
    ASSERT_GE(third, 0);
    peers.push_back(third);
    EXPECT_GE(Clock::now() - lostAgain, 4500ms);
    std::lock_guard<std::mutex> lock(got.mutex);
    // connected, closed, connected, closed (then connected again)
    ASSERT_GE(got.events.size(), 4u);
    EXPECT_EQ(got.events[0], 0u);
    EXPECT_EQ(got.events[1], 1u);
    EXPECT_EQ(got.events[2], 0u);
    EXPECT_EQ(got.events[3], 1u);
}

TEST_F(XtarvoAgent, FrameAnnouncingMoreThanTheBufferMaximumClosesTheChannel)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(got.waitEvents(1));
    // A5 with a 4-byte length of 2 GiB: refused from its header alone.
    writeAll(peer, {0xA5, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x30});
    ASSERT_TRUE(got.waitEvents(2));
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.events[1], static_cast<unsigned>(VEXLORA_EVENT_CLOSED));
}

TEST_F(XtarvoAgent, UndecodableBytesCloseTheChannelAndEndNoSession)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(got.waitEvents(1));
    writeAll(peer, {0x30, 0x03, 0x02, 0x01, 0x00});
    ASSERT_TRUE(got.waitEvents(2));
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_TRUE(got.frames.empty());
}

TEST_F(XtarvoAgent, PingIsAnsweredOnTheServiceSession)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    static std::atomic<long> rtt{-2};
    rtt = -2;
    ASSERT_EQ(vexlora_ping(channel, [](uint64_t, long ms) { rtt = ms; }, 2000), 0);
    // Read the "I" and its tid, answer "O" with the same tid.
    std::vector<uint8_t> in;
    uint8_t b[256];
    long tid = 0;
    for (;;) {
        ssize_t n = ::recv(peer, b, sizeof b, 0);
        ASSERT_GT(n, 0);
        in.insert(in.end(), b, b + n);
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok()) {
            EXPECT_EQ(d.value->sessionID, 0);
            ASSERT_NE(d.value->transparentID, nullptr);
            tid = *d.value->transparentID;
            break;
        }
    }
    writeAll(peer, frame(0, "O", tid));
    for (int i = 0; i < 200 && rtt == -2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(rtt.load(), 0);
}

TEST_F(XtarvoAgent, UnansweredPingReportsMinusOne)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    static std::atomic<long> rtt{-2};
    rtt = -2;
    ASSERT_EQ(vexlora_ping(channel, [](uint64_t, long ms) { rtt = ms; }, 100), 0);
    for (int i = 0; i < 200 && rtt == -2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rtt.load(), -1);
}

TEST(XtarvoAgentIds, SidMaskKeepsLibrarySidsBelowTheServersRange)
{
    ASSERT_EQ(vexlora_init(), 0);
    Listener listener;
    vexlor_channel_async *c = nullptr;
    ASSERT_EQ(vexlora_connect(&c, "127.0.0.1", listener.port().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(vexlora_set_sid_mask(c, 1), -1);
    EXPECT_EQ(vexlora_set_sid_mask(nullptr, 0x7fffffff), -1);
    EXPECT_EQ(vexlora_set_sid_mask(c, 0x7fffffff), -1L);   // the old mask: all ones
    for (int i = 0; i < 1000; ++i) {
        vexlor_session_async *s = vexlora_create_session(c, keepCallback, 0);
        uint64_t sid = vexlora_session_get_sid(s);
        EXPECT_NE(sid, 0u);
        EXPECT_LT(sid, 0x80000000u);
        vexlora_destroy_session(s);
    }
    vexlora_deinit();
}

TEST(XtarvoByteBuffer, TakesAWriteWholeOrNotAtAll)
{
    ByteBuffer buffer(100);
    std::string sixty(60, 'a');
    ASSERT_TRUE(buffer.write(sixty.data(), sixty.size()));
    std::string fifty(50, 'b');
    EXPECT_FALSE(buffer.write(fifty.data(), fifty.size()));
    EXPECT_EQ(buffer.size(), 60u);
    buffer.processed(30);
    ASSERT_TRUE(buffer.write(fifty.data(), fifty.size()));
    ASSERT_EQ(buffer.size(), 80u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), 80), std::string(30, 'a') + fifty);
    EXPECT_EQ(buffer.capacity(), 20u);
}

TEST(XtarvoByteBuffer, GrowsByDoublingFromSixtyFourKibibytes)
{
    ByteBuffer buffer;
    std::string chunk(70000, 'c');
    ASSERT_TRUE(buffer.write(chunk.data(), chunk.size()));
    EXPECT_EQ(buffer.allocated(), 2 * kVexloraInitialBuffer);
    EXPECT_EQ(buffer.size(), 70000u);
}

TEST_F(XtarvoAgent, ReconnectWithOutputQueuedClosesOnlyOnceTheOutputIsWritten)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(got.waitEvents(1));
    const size_t total = 8u << 20;   // more than the socket buffers hold
    std::string block(1u << 20, 'z');
    for (size_t sent = 0; sent < total; sent += block.size())
        ASSERT_EQ(vexlora_send_raw(channel, block.data(), block.size()), 0);
    ASSERT_EQ(vexlora_reconnect(channel), 0);
    std::this_thread::sleep_for(200ms);
    // Nothing was read yet: the channel still waits to write.
    EXPECT_EQ(got.events.size(), 1u);
    size_t read = 0;
    char buffer[65536];
    for (;;) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        read += static_cast<size_t>(n);
    }
    EXPECT_EQ(read, total);
    ASSERT_TRUE(got.waitEvents(2));
}

namespace {

std::atomic<int> onceRuns{0};
std::atomic<int> keptRuns{0};

void runOnce(void *data)
{
    vexlora_remove_idle_handler(runOnce, data);
    onceRuns++;
}

void runKept(void *)
{
    keptRuns++;
}

} // namespace

TEST_F(XtarvoAgent, IdleHandlersRunAfterEveryPassUntilRemoved)
{
    onceRuns = 0;
    keptRuns = 0;
    ASSERT_EQ(vexlora_add_idle_handler(runOnce, nullptr), 0);
    ASSERT_EQ(vexlora_add_idle_handler(runKept, &keptRuns), 0);
    std::this_thread::sleep_for(200ms);   // about 20 passes of 10 ms
    EXPECT_EQ(onceRuns.load(), 1);
    int kept = keptRuns.load();
    EXPECT_GE(kept, 5);
    ASSERT_EQ(vexlora_remove_idle_handler(runKept, &keptRuns), 0);
    std::this_thread::sleep_for(50ms);
    int after = keptRuns.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(keptRuns.load(), after);
}
