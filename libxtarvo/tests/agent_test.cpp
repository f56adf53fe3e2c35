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
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/admin_server.h"
#include "agent/agent.h"
#include "asn1_codec.h"
#include "log_mirror.h"
#include "vxlogger.h"

extern "C" {
#include "Message.h"
#include "Reply.h"
#include "Request.h"
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A plain TCP listener on 127.0.0.1 that hands out accepted sockets.
class Listener {
public:
    Listener()
    {
        // SOCK_CLOEXEC keeps the listening socket from leaking into any process started with exec
        // while the tests run.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets the bind succeed even while sockets from earlier tests still linger in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zero-initialising the address leaves sin_port at 0, which asks the kernel for any free
        // port; getsockname below reads back the one it picked.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, 8);
        // getsockname overwrites a with the bound address, and ntohs turns its port from network
        // order into the number the tests pass to vexlora_connect.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = std::to_string(ntohs(a.sin_port));
    }
    // Closing the listener does not close sockets it already accepted; the fixture keeps those in
    // peers and closes them itself.
    ~Listener() { ::close(fd_); }
    const std::string &port() const { return port_; }
    // The next connection, or -1 after the time limit.
    int accept(std::chrono::milliseconds limit = 60000ms)
    {
        // poll bounds the wait. A limit of 0 only checks for a pending connection without waiting,
        // which the reconnect test uses to show that no attempt has been made yet.
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error; both are reported to the caller as -1.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return -1;
        // The caller owns the returned descriptor and must close it.
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    std::string port_;
};

// Builds one DER-encoded Message envelope as a server would send it. The transparent id is set
// only when tid is non-zero, so frame(sid, data) leaves that optional field absent. m only borrows
// tid and data, and both outlive the derEncode call that writes the bytes into out.
std::vector<uint8_t> frame(uint64_t sid, const std::string &data, long tid = 0)
{
    Message_t m{};
    m.sessionID = static_cast<long>(sid);
    if (tid)
        m.transparentID = &tid;
    // The cast is needed only because the generated struct field is non-const; the string is just
    // borrowed for the encode.
    m.messageData.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(data.data()));
    m.messageData.size = static_cast<int>(data.size());
    std::vector<uint8_t> out;
    halvane::asn1::derEncode(asn_DEF_Message, &m, out);
    return out;
}

// Loops because send may accept fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE. The ASSERT_GT in this void helper returns only
// from writeAll, so the test goes on with its own checks.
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
    // The decode is tried before every read, so a frame already buffered is returned without
    // waiting. Bytes after the first envelope are dropped; use readFrames when several may arrive
    // together. Returns an empty vector after 60 s of silence, on close or on error.
    std::vector<uint8_t> in;
    uint8_t b[4096];
    for (;;) {
        // With an empty buffer the decode fails and the loop goes on to poll for the first bytes.
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok())
            return std::vector<uint8_t>(d.value->messageData.buf, d.value->messageData.buf + d.value->messageData.size);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            return {};
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return {};
        in.insert(in.end(), b, b + n);
    }
}

// The agent's thread writes here from its callbacks while the test thread waits and reads. Every
// access to frames and events is under mutex. Both waits share cond, so add and channelEvents each
// wake whichever waiter is blocked.
struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<uint64_t, std::string>> frames;  // sid, data ("<timeout>" for none)
    // Channel event codes in arrival order; the reconnect test reads 0 as connected and 1 as
    // closed.
    std::vector<unsigned> events;

    void add(uint64_t sid, std::string data)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.emplace_back(sid, std::move(data));
        cond.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate form re-checks after spurious wakeups and returns false only if the count
        // is still short when the limit runs out.
        return cond.wait_for(lock, limit, [&] { return frames.size() >= count; });
    }
    bool waitEvents(size_t count, std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
};

// The callbacks are plain function pointers with no user argument, so they reach the sink through
// this global. The fixture sets it in SetUp and clears it in TearDown; the stand-alone tests set
// it themselves.
Received *received = nullptr;

// Records every call. A null data pointer means a deadline passed with no reply, and it is stored
// as "<timeout>". Returning 0 asks the agent to keep the session for further replies, whereas
// structCallback returns 1 to end its own.
long keepCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    received->add(vexlora_session_get_sid(s),
                  data ? std::string(reinterpret_cast<const char *>(data), length) : std::string("<timeout>"));
    return 0;
}

// The channel callback installed in SetUp. It appends the raw event code and wakes waitEvents
// under the same mutex that add uses.
void channelEvents(vexlor_channel_async *, unsigned event)
{
    std::lock_guard<std::mutex> lock(received->mutex);
    received->events.push_back(event);
    received->cond.notify_all();
}

// Counts the agent's passes from an idle handler.
struct Passes {
    std::mutex mutex;
    std::condition_variable cond;
    int count = 0;
};

void countPass(void *data)
{
    // Runs on the agent's thread at the end of each pass. The count is guarded because
    // waitWholePass reads it from the test thread.
    auto *passes = static_cast<Passes *>(data);
    std::lock_guard<std::mutex> lock(passes->mutex);
    passes->count++;
    passes->cond.notify_all();
}

// Returns once the agent has made a whole pass (looked at every channel,
// read what had arrived, fired what was due, run the idle handlers) after
// the call: what it has not done by then, it did not do in reaction to
// anything before the call. An idle handler added during a pass runs at its
// end, so the second run ends a pass begun after the call.
bool waitWholePass()
{
    // passes lives on this stack frame, so the handler is removed before returning even when the
    // wait timed out; otherwise the agent would keep writing to a dead frame.
    Passes passes;
    vexlora_add_idle_handler(countPass, &passes);
    bool done;
    {
        std::unique_lock<std::mutex> lock(passes.mutex);
        done = passes.cond.wait_for(lock, 60s, [&] { return passes.count >= 2; });
    }
    vexlora_remove_idle_handler(countPass, &passes);
    return done;
}

// A clock of the agent that moves only when the test moves it.
std::atomic<int64_t> fakeNowMs{0};

// The agent's thread reads the time while the test thread moves it, which is why fakeNowMs is
// atomic.
int64_t fakeClock() { return fakeNowMs.load(); }

// Stops the agent's clock where the monotonic clock stands now.
void freezeClock()
{
    // Seeds the fake time with the current steady-clock reading in milliseconds, so switching
    // clocks does not move the agent's time far from where it stood.
    fakeNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    // Only now is set; the other timing fields keep their defaults. TearDown resets them all with
    // an empty struct.
    vexlora_set_timing({.now = fakeClock});
}

void advanceClock(std::chrono::milliseconds by)
{
    // Moves add up: a freeze followed by 140 ms and then 20 ms stands at 160 ms, past a 150 ms
    // deadline.
    fakeNowMs += by.count();
    vexlor_continue();
}

// Each test gets a fresh agent with one channel to this fixture's listener, plus the Received
// sink. Helpers here accept peers and open sessions whose requests the peer has already read.
class XtarvoAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before init so that every callback from this agent finds the sink.
        received = &got;
        ASSERT_EQ(vexlora_init(), 0);
        // The agent starts once the channel has its callback: its first
        // connection may come at once and its event must not be missed.
        ASSERT_EQ(vexlora_connect(&channel, "127.0.0.1", listener.port().c_str(), nullptr, nullptr), 0);
        vexlora_channel_set_callback(channel, channelEvents);
        ASSERT_EQ(vexlora_start(), 0);
    }
    void TearDown() override
    {
        // Deinit comes first so the agent is torn down while the clock function and the sink are
        // still valid; only then are the timing, the sockets and the pointer reset.
        vexlora_deinit();
        vexlora_set_timing({});
        // Peers are closed here rather than in each test, so a test ended early by an ASSERT still
        // releases its sockets.
        for (int fd : peers)
            ::close(fd);
        received = nullptr;
    }
    int acceptPeer()
    {
        // Returns -1 after the 60 s default limit; tests check with ASSERT_GE before using the
        // descriptor.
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
        // readFrame keeps only the first envelope, so two openSession calls in a row work only
        // because each one reads its own request before the next request is sent.
        EXPECT_EQ(readFrame(peer), std::vector<uint8_t>{'q'});
        return s;
    }

    Received got;
    Listener listener;
    vexlor_channel_async *channel = nullptr;
    std::vector<int> peers;
};

}  // namespace

TEST_F(XtarvoAgent, FramesJoinedInOneReadAndSplitOverReadsArriveWholeAndInOrder)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *a = openSession(peer);
    vexlor_session_async *b = openSession(peer);
    uint64_t sa = vexlora_session_get_sid(a), sb = vexlora_session_get_sid(b);

    // Both envelopes go out in one write, so the agent must take more than one frame from a single
    // buffer.
    std::vector<uint8_t> two = frame(sa, "first");
    std::vector<uint8_t> second = frame(sb, "second");
    two.insert(two.end(), second.begin(), second.end());
    writeAll(peer, two);
    // Both whole frames are delivered before the split one is sent, which fixes their positions in
    // frames below.
    ASSERT_TRUE(got.waitFor(2));

    // One frame in three pieces, the cut inside the header and the body.
    std::vector<uint8_t> split = frame(sa, std::string(3000, 'x'));
    // With a 3000-byte payload the envelope uses a long length form: offset 1 leaves the header
    // unfinished and offset 1500 falls inside the body.
    writeAll(peer, {split.begin(), split.begin() + 1});
    // The whole pass ensures the agent has read and tried to parse these bytes, so the size check
    // below shows it delivered nothing from a partial frame.
    ASSERT_TRUE(waitWholePass());
    writeAll(peer, {split.begin() + 1, split.begin() + 1500});
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        EXPECT_EQ(got.frames.size(), 2u);
    }
    writeAll(peer, {split.begin() + 1500, split.end()});
    ASSERT_TRUE(got.waitFor(3));

    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_EQ(got.frames[0], std::make_pair(sa, std::string("first")));
    EXPECT_EQ(got.frames[1], std::make_pair(sb, std::string("second")));
    // Order and payloads match what was written, and the split frame arrives as one 3000-byte
    // callback.
    EXPECT_EQ(got.frames[2], std::make_pair(sa, std::string(3000, 'x')));
}

TEST_F(XtarvoAgent, FrameForAnUnknownSessionIsDropped)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *a = openSession(peer);
    uint64_t sa = vexlora_session_get_sid(a);
    // XOR with 0x40000 flips one bit, giving a sid that differs from sa; only sa is open here. For
    // example, sa = 0x5 gives 0x40005.
    std::vector<uint8_t> bytes = frame(sa ^ 0x40000, "stray");
    std::vector<uint8_t> real = frame(sa, "real");
    bytes.insert(bytes.end(), real.begin(), real.end());
    writeAll(peer, bytes);
    // waitFor(1) would also pass if the stray frame had been delivered; the whole pass and the
    // exact count below rule that out.
    ASSERT_TRUE(got.waitFor(1));
    ASSERT_TRUE(waitWholePass());
    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].second, "real");
    // Dropping the stray frame leaves the connection up.
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_CONNECTED);
}

TEST_F(XtarvoAgent, DeadlineGivesExactlyOneCallbackWithoutData)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    // Frozen before the send, so the 150 ms deadline is measured on the fake clock alone.
    freezeClock();
    vexlor_session_async *s = vexlora_create_session(channel, keepCallback, 0);
    uint64_t sid = vexlora_session_get_sid(s);
    ASSERT_EQ(vexlora_send(s, "q", 1, 150), 0);
    // Before the deadline nothing fires, however long the test takes.
    ASSERT_TRUE(waitWholePass());
    // 140 ms is still 10 ms short of the 150 ms deadline.
    advanceClock(140ms);
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        EXPECT_TRUE(got.frames.empty());
    }
    // 140 + 20 = 160 ms, past the deadline, so the timeout callback fires.
    advanceClock(20ms);
    ASSERT_TRUE(got.waitFor(1));
    // Another 300 ms (460 ms in all) would show a second timeout call if the session had outlived
    // its first one.
    advanceClock(300ms);
    ASSERT_TRUE(waitWholePass());
    // The session is gone: a late reply finds nobody.
    writeAll(peer, frame(sid, "late"));
    ASSERT_TRUE(waitWholePass());
    std::lock_guard<std::mutex> lock(got.mutex);
    // Exactly one call, and it carries no data.
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], std::make_pair(sid, std::string("<timeout>")));
}

TEST_F(XtarvoAgent, LostConnectionIsRetriedAtOnceThenAtMostEveryFiveSeconds)
{
    int first = acceptPeer();
    ASSERT_GE(first, 0);
    // The first connected event has to arrive before the clock is frozen and the connection cut.
    ASSERT_TRUE(got.waitEvents(1));
    // The agent's time stands still unless the test moves it: an attempt
    // made without moving it was made at once.
    freezeClock();
    // The address list was started 5 s ago: the retry is at once.
    advanceClock(std::chrono::milliseconds(kVexloraRotationMs));
    ::shutdown(first, SHUT_RDWR);
    // The fake clock has not moved since the advance, so this accept shows the first retry came at
    // once.
    int second = acceptPeer();
    ASSERT_GE(second, 0);
    // Lost again right away: the next attempt waits for the 5 s to pass.
    ::shutdown(second, SHUT_RDWR);
    // Four events: connected, closed, connected, closed.
    ASSERT_TRUE(got.waitEvents(4));
    ASSERT_TRUE(waitWholePass());
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_IDLE);
    // One millisecond short of the pacing interval since the second loss, the channel must stay
    // idle; accept(0ms) confirms that no connection attempt is pending.
    advanceClock(std::chrono::milliseconds(kVexloraRotationMs - 1));
    ASSERT_TRUE(waitWholePass());
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_IDLE);
    EXPECT_LT(listener.accept(0ms), 0);
    // The last millisecond completes the interval, and the third attempt follows.
    advanceClock(1ms);
    int third = acceptPeer();
    ASSERT_GE(third, 0);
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
    // The second event comes from the header alone; the test never sends a body.
    ASSERT_TRUE(got.waitEvents(2));
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.events[1], static_cast<unsigned>(VEXLORA_EVENT_CLOSED));
}

TEST_F(XtarvoAgent, UndecodableBytesCloseTheChannelAndEndNoSession)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(got.waitEvents(1));
    // These bytes do not decode as an envelope. The channel closes, and no session callback runs,
    // not even a timeout.
    writeAll(peer, {0x30, 0x03, 0x02, 0x01, 0x00});
    ASSERT_TRUE(got.waitEvents(2));
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_TRUE(got.frames.empty());
}

TEST_F(XtarvoAgent, PingIsAnsweredOnTheServiceSession)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    // static because a lambda without captures is needed to convert to a function pointer, and
    // such a lambda can reach only statics. -2 means not called yet, while -1 is the result for an
    // unanswered ping.
    static std::atomic<long> rtt{-2};
    rtt = -2;
    ASSERT_EQ(vexlora_ping(
                  channel, [](uint64_t, long ms) { rtt = ms; }, 60000),
              0);
    // Read the "I" and its tid, answer "O" with the same tid.
    std::vector<uint8_t> in;
    uint8_t b[256];
    long tid = 0;
    // The ping must arrive on session 0 and carry a transparent id; that tid is echoed in the "O"
    // reply so the agent can match it.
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
    // The callback gives no way to wait on it, so rtt is polled every 10 ms for up to 60 s.
    for (auto end = Clock::now() + 60s; rtt == -2 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(rtt.load(), 0);
}

TEST_F(XtarvoAgent, UnansweredPingReportsMinusOne)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    static std::atomic<long> rtt{-2};
    rtt = -2;
    // A 100 ms limit on the real clock, with the peer never answering, ends in -1.
    ASSERT_EQ(vexlora_ping(
                  channel, [](uint64_t, long ms) { rtt = ms; }, 100),
              0);
    for (auto end = Clock::now() + 60s; rtt == -2 && Clock::now() < end;)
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
    // Because this call still reports the all-ones mask, neither call above changed it.
    EXPECT_EQ(vexlora_set_sid_mask(c, 0x7fffffff), -1L);  // the old mask: all ones
    // Each sid is non-zero and below 0x80000000, the range the admin tests use for server-started
    // sessions (0x80000001 and up). Sessions are destroyed each round, so sids may repeat.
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
    // A fixed limit of 100 bytes.
    ByteBuffer buffer(100);
    std::string sixty(60, 'a');
    ASSERT_TRUE(buffer.write(sixty.data(), sixty.size()));
    std::string fifty(50, 'b');
    // 60 + 50 = 110 > 100, so the write is refused whole and the size stays at 60.
    EXPECT_FALSE(buffer.write(fifty.data(), fifty.size()));
    EXPECT_EQ(buffer.size(), 60u);
    // Drops 30 bytes from the front; 30 + 50 = 80 now fits.
    buffer.processed(30);
    ASSERT_TRUE(buffer.write(fifty.data(), fifty.size()));
    ASSERT_EQ(buffer.size(), 80u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), 80), std::string(30, 'a') + fifty);
    // Free room is the limit minus what is held: 100 - 80 = 20.
    EXPECT_EQ(buffer.capacity(), 20u);
}

TEST(XtarvoByteBuffer, GrowsByDoublingFromSixtyFourKibibytes)
{
    ByteBuffer buffer;
    std::string chunk(70000, 'c');
    // 70000 bytes exceed the 64 KiB start (65536), so one doubling gives 128 KiB.
    ASSERT_TRUE(buffer.write(chunk.data(), chunk.size()));
    EXPECT_EQ(buffer.allocated(), 2 * kVexloraInitialBuffer);
    EXPECT_EQ(buffer.size(), 70000u);
}

TEST_F(XtarvoAgent, ReconnectWithOutputQueuedClosesOnlyOnceTheOutputIsWritten)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(got.waitEvents(1));
    const size_t total = 8u << 20;  // more than the socket buffers hold
    std::string block(1u << 20, 'z');
    for (size_t sent = 0; sent < total; sent += block.size())
        ASSERT_EQ(vexlora_send_raw(channel, block.data(), block.size()), 0);
    // The reconnect is requested while most of that output is still unwritten.
    ASSERT_EQ(vexlora_reconnect(channel), 0);
    ASSERT_TRUE(waitWholePass());
    // Nothing was read yet: the channel still waits to write.
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        // Only the first connected event has been seen; the close has not come yet.
        EXPECT_EQ(got.events.size(), 1u);
    }
    size_t read = 0;
    char buffer[65536];
    // Drains until the agent closes the socket (recv returns 0) or 60 s pass in silence; getting
    // every byte shows the close waited for the whole queue.
    for (;;) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            break;
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        read += static_cast<size_t>(n);
    }
    EXPECT_EQ(read, total);
    // The closed event follows the flush.
    ASSERT_TRUE(got.waitEvents(2));
}

namespace {

// Incremented on the agent's thread and read by the test, hence atomic.
std::atomic<int> onceRuns{0};
std::atomic<int> keptRuns{0};

void runOnce(void *data)
{
    // The handler removes itself while it runs; the test checks that this leaves exactly one run.
    vexlora_remove_idle_handler(runOnce, data);
    onceRuns++;
}

void runKept(void *) { keptRuns++; }

}  // namespace

TEST_F(XtarvoAgent, IdleHandlersRunAfterEveryPassUntilRemoved)
{
    onceRuns = 0;
    keptRuns = 0;
    ASSERT_EQ(vexlora_add_idle_handler(runOnce, nullptr), 0);
    ASSERT_EQ(vexlora_add_idle_handler(runKept, &keptRuns), 0);
    // Five whole passes at least, each running the kept handler.
    for (int pass = 0; pass < 5; ++pass)
        ASSERT_TRUE(waitWholePass());
    // The handler that removed itself ran once across five or more passes.
    EXPECT_EQ(onceRuns.load(), 1);
    EXPECT_GE(keptRuns.load(), 5);
    ASSERT_EQ(vexlora_remove_idle_handler(runKept, &keptRuns), 0);
    // Removed under the agent's lock: it is not running and runs no more.
    int after = keptRuns.load();
    ASSERT_TRUE(waitWholePass());
    ASSERT_TRUE(waitWholePass());
    // Two further whole passes leave the count untouched.
    EXPECT_EQ(keptRuns.load(), after);
}

namespace {

// Reads `count` whole envelopes from fd, in order, keeping what follows one.
std::vector<std::string> readFrames(int fd, size_t count)
{
    // Unlike readFrame, it keeps the bytes after each decoded envelope for the next decode. It
    // returns fewer than count frames on a 60 s silence or a close.
    std::vector<std::string> frames;
    std::vector<uint8_t> in;
    uint8_t b[4096];
    while (frames.size() < count) {
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok()) {
            frames.emplace_back(reinterpret_cast<const char *>(d.value->messageData.buf),
                                static_cast<size_t>(d.value->messageData.size));
            // d.consumed is the length of the envelope just decoded; erasing it leaves the next
            // frame's bytes at the front.
            in.erase(in.begin(), in.begin() + static_cast<long>(d.consumed));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            break;
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0)
            break;
        in.insert(in.end(), b, b + n);
    }
    return frames;
}

// Set in the channel callback on the agent's thread. The test uses it only after "hello" has been
// read, so by then it is set.
vexlor_session_async *greeting = nullptr;

// On every connected event, opens a new session and queues "hello" with vexlora_send_first.
void greetOnConnect(vexlor_channel_async *c, unsigned event)
{
    if (event != VEXLORA_EVENT_CONNECTED)
        return;
    greeting = vexlora_create_session(c, keepCallback, 0);
    EXPECT_EQ(vexlora_send_first(greeting, "hello", 5, 0), 0);
}

}  // namespace

TEST(XtarvoAgentGreeting, FirstMessageGoesAheadOfOutputQueuedWhileDisconnectedButNeverSplitsOne)
{
    Received got;
    received = &got;
    ASSERT_EQ(vexlora_init(), 0);
    Listener listener;
    vexlor_channel_async *c = nullptr;
    ASSERT_EQ(vexlora_connect(&c, "127.0.0.1", listener.port().c_str(), nullptr, nullptr), 0);
    // Queued before the agent runs, so before any connection exists.
    vexlor_session_async *early = vexlora_create_session(c, keepCallback, 0);
    ASSERT_EQ(vexlora_send(early, "queued", 6, 0), 0);
    vexlora_channel_set_callback(c, greetOnConnect);
    ASSERT_EQ(vexlora_start(), 0);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // "hello" was queued after "queued" yet arrives first, and each arrives whole.
    EXPECT_EQ(readFrames(peer, 2), (std::vector<std::string>{"hello", "queued"}));

    // Once bytes have left on the connection, a first message queues
    // behind what waits, as any other.
    ASSERT_EQ(vexlora_send(early, "later", 5, 0), 0);
    ASSERT_EQ(vexlora_send_first(greeting, "behind", 6, 0), 0);
    EXPECT_EQ(readFrames(peer, 2), (std::vector<std::string>{"later", "behind"}));
    // This test uses no fixture, so it shuts the agent down before closing the peer and clearing
    // the sink.
    vexlora_deinit();
    ::close(peer);
    received = nullptr;
}

TEST(XtarvoByteBuffer, PrependPutsDataBeforeTheBufferedBytesWholeOrNotAtAll)
{
    ByteBuffer buffer(100);
    ASSERT_TRUE(buffer.write("tail", 4));
    // "head-" goes before the buffered "tail".
    ASSERT_TRUE(buffer.prepend("head-", 5));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), buffer.size()), "head-tail");
    // Room freed at the front is used again.
    buffer.processed(5);
    ASSERT_TRUE(buffer.prepend("new-", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), buffer.size()), "new-tail");
    std::string big(93, 'x');
    // 93 + 8 = 101 > 100, so the prepend is refused whole and the size stays at 8.
    EXPECT_FALSE(buffer.prepend(big.data(), big.size()));
    EXPECT_EQ(buffer.size(), 8u);
    // 92 + 8 = 100 fills the buffer exactly, and "new-tail" sits after the 92 new bytes.
    ASSERT_TRUE(buffer.prepend(big.data(), 92));
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()) + 92, 8), "new-tail");
}

namespace {

// Reads one whole envelope from fd: its sid, tid and data.
struct Envelope {
    uint64_t sid = 0;
    long tid = 0;
    std::vector<uint8_t> data;
};

// On a 60 s silence or a close it returns the default Envelope (sid 0, tid 0, no data). A missing
// transparent id reads as 0.
Envelope readEnvelope(int fd)
{
    Envelope e;
    std::vector<uint8_t> in;
    uint8_t b[4096];
    for (;;) {
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok()) {
            e.sid = static_cast<uint64_t>(d.value->sessionID);
            e.tid = d.value->transparentID ? *d.value->transparentID : 0;
            e.data.assign(d.value->messageData.buf, d.value->messageData.buf + d.value->messageData.size);
            return e;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            return e;
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return e;
        in.insert(in.end(), b, b + n);
    }
}

// A DER Reply with only the v3 choice tag set, used as a payload inside envelopes.
std::string replyOf(ReplyTarvoV3_PR kind)
{
    Reply_t r{};
    r.present = Reply_PR_tarvov3;
    r.choice.tarvov3.present = kind;
    std::vector<uint8_t> out;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_Reply, &r, out));
    return std::string(out.begin(), out.end());
}

// What the struct callback saw: the reply kind, 0 for none (NULL).
struct StructSeen {
    std::mutex mutex;
    std::condition_variable cond;
    // kinds, ptrs and replyTypeRight grow together, one entry per callback call.
    std::vector<int> kinds;
    std::vector<void *> ptrs;
    std::vector<bool> replyTypeRight;
};
StructSeen *structSeen = nullptr;

// reply is null on a deadline and for bytes that do not decode as a Reply; both are recorded as
// kind 0.
long structCallback(vexlor_session_async *, asn_TYPE_descriptor_s *type, void *reply, void *ptr)
{
    int kind = 0;
    if (reply != nullptr)
        kind = static_cast<Reply_t *>(reply)->choice.tarvov3.present;
    std::lock_guard<std::mutex> lock(structSeen->mutex);
    structSeen->kinds.push_back(kind);
    structSeen->ptrs.push_back(ptr);
    structSeen->replyTypeRight.push_back(type == &asn_DEF_Reply);
    structSeen->cond.notify_all();
    // Only the final answer ends the session.
    return kind == ReplyTarvoV3_PR_ok ? 1 : 0;
}

std::vector<void *> simplePtrs;

long simpleCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    // Records the session's user pointer so the test can check that vexlora_send_simple stored it.
    simplePtrs.push_back(vexlora_session_get_ptr(s));
    return keepCallback(s, data, length);
}

}  // namespace

TEST_F(XtarvoAgent, SendSimpleOpensASessionWithItsTidAndUserPointer)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    simplePtrs.clear();
    int marker = 0;
    // The tid 0x1234 must reappear in the envelope, and &marker must reappear as the session's
    // pointer.
    ASSERT_EQ(vexlora_send_simple(channel, "ask", 3, 0, 0x1234, simpleCallback, &marker), 0);
    Envelope e = readEnvelope(peer);
    EXPECT_EQ(e.tid, 0x1234);
    EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "ask");
    writeAll(peer, frame(e.sid, "answer"));
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(got.frames[0], std::make_pair(e.sid, std::string("answer")));
    ASSERT_EQ(simplePtrs.size(), 1u);
    EXPECT_EQ(simplePtrs[0], &marker);

    // A null channel is refused with VEXLORA_ENOCHANNEL before anything is sent.
    EXPECT_EQ(vexlora_send_simple(nullptr, "ask", 3, 0, 0, simpleCallback, nullptr), VEXLORA_ENOCHANNEL);
}

TEST_F(XtarvoAgent, SendStructSimpleDecodesEveryReplyUntilTheCallbackEndsTheSession)
{
    StructSeen seen;
    structSeen = &seen;
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    Request_t request{};
    request.present = Request_PR_tarvov3;
    request.choice.tarvov3.present = RequestTarvoV3_PR_getsrvoptions;
    int marker = 0;
    ASSERT_EQ(
        vexlora_send_struct_simple(channel, &asn_DEF_Request, &asn_DEF_Reply, &request, 0, 77, structCallback, &marker),
        0);
    Envelope e = readEnvelope(peer);
    EXPECT_EQ(e.tid, 77);
    // The payload must decode as a Request with the chosen option, which shows the struct was
    // encoded with asn_DEF_Request.
    auto sent = halvane::asn1::berDecode<Request_t>(asn_DEF_Request, e.data.data(), e.data.size());
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.value->choice.tarvov3.present, RequestTarvoV3_PR_getsrvoptions);

    // wait: kept; bytes that are no Reply: NULL, kept; ok: ended, so the
    // reply after it reaches nobody.
    std::vector<uint8_t> replies = frame(e.sid, replyOf(ReplyTarvoV3_PR_wait));
    for (const std::string &data :
         {std::string("\x30\x01"), replyOf(ReplyTarvoV3_PR_ok), replyOf(ReplyTarvoV3_PR_wait)}) {
        std::vector<uint8_t> f = frame(e.sid, data);
        replies.insert(replies.end(), f.begin(), f.end());
    }
    writeAll(peer, replies);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.cond.wait_for(lock, 60s, [&] { return seen.kinds.size() >= 3; }));
    }
    // The whole pass gives a fourth call the chance to show up before the exact checks.
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        // The trailing wait is missing because ok ended the session.
        EXPECT_EQ(seen.kinds, (std::vector<int>{ReplyTarvoV3_PR_wait, 0, ReplyTarvoV3_PR_ok}));
        EXPECT_EQ(seen.ptrs, (std::vector<void *>(3, &marker)));
        EXPECT_EQ(seen.replyTypeRight, (std::vector<bool>(3, true)));
    }
    EXPECT_TRUE(got.frames.empty());  // no stray session took the last reply

    // A deadline without a reply: one call without a value; the session and
    // its record are gone afterwards (the leak check sees the record).
    ASSERT_EQ(vexlora_send_struct_simple(channel, &asn_DEF_Request, &asn_DEF_Reply, &request, 100, 0, structCallback,
                                         nullptr),
              0);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.cond.wait_for(lock, 60s, [&] { return seen.kinds.size() >= 4; }));
    }
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_EQ(seen.kinds.size(), 4u);
        EXPECT_EQ(seen.kinds[3], 0);
    }
    // A value its type cannot encode (a CHOICE with nothing chosen).
    Request_t empty{};
    // Encoding fails before anything is sent, so no session is left to call back.
    EXPECT_EQ(
        vexlora_send_struct_simple(channel, &asn_DEF_Request, &asn_DEF_Reply, &empty, 0, 0, structCallback, nullptr),
        VEXLORA_EENCODE);
    structSeen = nullptr;
}

namespace {

struct LogCall {
    int level;
    std::string text;
};
std::vector<LogCall> logCalls;

void recordLog(int level, const char *format, va_list args)
{
    // Messages longer than 255 characters are cut by vsnprintf. args is used only once, as a
    // va_list must be.
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    logCalls.push_back({level, text});
}

}  // namespace

TEST(XtarvoAgentLog, NamedFormsPassTheirLevelsAndNothingHappensWithoutAFunction)
{
    // A level none of the named forms (3 to 0) uses: passed on as it is.
    constexpr int kUnnamedLevel = 7;
    logCalls.clear();
    // No log function has been set yet, so these produce no calls.
    vexlor_log(kUnnamedLevel, "unseen %d", 1);
    vexlor_error("unseen");
    EXPECT_TRUE(logCalls.empty());

    vexlora_set_log_function(recordLog);
    vexlor_log(kUnnamedLevel, "any %s %d", "level", 7);
    vexlor_debug("debug %d", 3);
    vexlor_info("info %d", 2);
    vexlor_warning("warning %d", 1);
    vexlor_error("error %d", 0);
    // Passing nullptr removes the function, so the following "after" is not recorded.
    vexlora_set_log_function(nullptr);
    vexlor_info("after");

    // Five calls: the one unnamed level and the four named forms, each with its own level.
    ASSERT_EQ(logCalls.size(), 5u);
    const std::vector<std::pair<int, std::string>> expected = {
        {kUnnamedLevel, "any level 7"}, {3, "debug 3"}, {2, "info 2"}, {1, "warning 1"}, {0, "error 0"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logCalls[i].level, expected[i].first) << i;
        EXPECT_EQ(logCalls[i].text, expected[i].second) << i;
    }
}

namespace {

std::string encodedRequest(Request_PR version)
{
    Request_t r{};
    r.present = version;
    // Each version gets one valid choice so the encode succeeds; the v1 list is empty.
    if (version == Request_PR_tarvov1)
        r.choice.tarvov1.present = RequestTarvoV1_PR_versions;  // an empty list
    else if (version == Request_PR_tarvov2)
        r.choice.tarvov2.present = RequestTarvoV2_PR_getsrvoptions;
    else
        r.choice.tarvov3.present = RequestTarvoV3_PR_getsrvoptions;
    std::vector<uint8_t> out;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_Request, &r, out));
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(XtarvoAdminServer, EveryServerStartedSessionIsLoggedAndEnded)
{
    ASSERT_EQ(vexlora_init(), 0);
    vexlor_channel_async *c = nullptr;
    ASSERT_EQ(vexlora_connect(&c, "127.0.0.1", "9", nullptr, nullptr), 0);
    struct Case {
        uint64_t sid;
        bool timeout;
        std::string data;
        std::string line;
    };
    // Each sid paired with the log line the handler must write. 0x7ffffff0 is below the server
    // range. The trailing "x" makes an otherwise valid request fail to decode. v3 and v1 hit the
    // protocol check, and a well-formed v2 request reaches the unknown-type case.
    const std::vector<Case> cases = {
        {0x7ffffff0, false, encodedRequest(Request_PR_tarvov2),
         "Outdated or erroneous session received: sid = 7ffffff0"},
        {0x80000001, true, "", "Erroneous timeout received: sid = 80000001"},
        {0x80000002, false, "\x30\x03\x02\x01", "Cannot decrypt admin request: sid = 80000002"},
        {0x80000003, false, encodedRequest(Request_PR_tarvov2) + "x", "Cannot decrypt admin request: sid = 80000003"},
        {0x80000004, false, encodedRequest(Request_PR_tarvov3), "Wrong request protocol type: sid = 80000004"},
        {0x80000005, false, encodedRequest(Request_PR_tarvov1), "Wrong request protocol type: sid = 80000005"},
        {0x80000006, false, encodedRequest(Request_PR_tarvov2), "Unknown admin request type: sid = 80000006"},
    };
    for (const Case &k : cases) {
        LogMirror log;
        vexlor_session_async *s = vexlora_create_session(c, XtarvoAdminServer::session_callback_s, 0);
        vexlora_session_set_sid(s, k.sid);
        const auto *bytes = reinterpret_cast<const unsigned char *>(k.data.data());
        // The handler returns 1 in every case, whether it got a timeout, bad bytes or a known
        // error.
        EXPECT_EQ(XtarvoAdminServer::session_callback_s(s, k.timeout ? nullptr : bytes, k.data.size()), 1) << k.line;
        std::string text = log.text();
        EXPECT_NE(text.find(k.line), std::string::npos) << text;
        vexlora_destroy_session(s);
    }
    vexlora_deinit();
}

TEST_F(XtarvoAgent, ServerSessionsReachTheChannelsHandler)
{
    int first = acceptPeer();
    ASSERT_GE(first, 0);
    // A second channel that hands the server's sessions to the handler.
    vexlor_channel_async *served = nullptr;
    // The fourth argument gives this channel the admin handler for sessions the server starts.
    ASSERT_EQ(
        vexlora_connect(&served, "127.0.0.1", listener.port().c_str(), XtarvoAdminServer::session_callback_s, nullptr),
        0);
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    LogMirror log;
    // 0x80000010 lies in the server's range, so the frame opens a server session rather than
    // matching one of the library's.
    writeAll(peer, frame(0x80000010, encodedRequest(Request_PR_tarvov2)));
    const std::string line = "Unknown admin request type: sid = 80000010";
    bool found = false;
    // The handler's only visible effect is the log line, so the log is polled for up to 60 s.
    for (auto end = Clock::now() + 60s; !found && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        found = log.text().find(line) != std::string::npos;
    }
    EXPECT_TRUE(found);
    // The unknown request leaves the serving channel connected.
    EXPECT_EQ(vexlora_channel_state(served), VEXLORA_STATE_CONNECTED);
}

namespace {

std::atomic<bool> queueOnClose{false};
vexlor_session_async *closeSession = nullptr;

void sendOnClose(vexlor_channel_async *c, unsigned event)
{
    channelEvents(c, event);
    // exchange(false) both tests and clears the flag, so only the first closed event queues the
    // message.
    if (event == VEXLORA_EVENT_CLOSED && queueOnClose.exchange(false)) {
        EXPECT_EQ(vexlora_send(closeSession, "after-close", 11, 0), 0);
    }
}

}  // namespace

TEST_F(XtarvoAgent, OutputQueuedWhenTheConnectionClosesGoesOutOnTheNextOne)
{
    int first = acceptPeer();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(got.waitEvents(1));
    closeSession = vexlora_create_session(channel, keepCallback, 0);
    // Replaces channelEvents, which sendOnClose still calls first, so the events keep being
    // recorded.
    vexlora_channel_set_callback(channel, sendOnClose);
    queueOnClose = true;
    // The address list was started 5 s ago: the next connection comes at once.
    freezeClock();
    // With the fake clock a full interval ahead, the reconnect is not held back.
    advanceClock(std::chrono::milliseconds(kVexloraRotationMs));
    ::shutdown(first, SHUT_RDWR);
    int second = acceptPeer();
    ASSERT_GE(second, 0);
    // Queued while the first connection was closing, the message arrives first on the second one.
    EXPECT_EQ(readFrames(second, 1), (std::vector<std::string>{"after-close"}));
}

// ---- callbacks that raise ---------------------------------------------------

namespace {

// Raises on its first reply (a reply its request cannot handle); records
// every call like keepCallback.
long raisingCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    received->add(vexlora_session_get_sid(s),
                  data ? std::string(reinterpret_cast<const char *>(data), length) : std::string("<timeout>"));
    // Only a real reply raises; the later call without data returns normally.
    if (data != nullptr)
        throw std::length_error("reply cannot be handled");
    return 0;
}

std::atomic<int> raisingRuns{0};

void raisingIdle(void *)
{
    raisingRuns++;
    throw std::runtime_error("idle work failed");
}

// Raises on any stream data, so the first bytes on its connection trigger it.
size_t raisingRaw(vexlor_channel_async *, void *, const unsigned char *, size_t) { throw std::bad_alloc(); }

}  // namespace

TEST_F(XtarvoAgent, ASessionCallbackThatRaisesFailsOnlyItsOwnSession)
{
    LogMirror log;
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *bad = vexlora_create_session(channel, raisingCallback, 0);
    ASSERT_EQ(vexlora_send(bad, "q", 1, 0), 0);
    ASSERT_EQ(readFrame(peer), std::vector<uint8_t>{'q'});
    vexlor_session_async *good = openSession(peer);
    const uint64_t sBad = vexlora_session_get_sid(bad), sGood = vexlora_session_get_sid(good);

    std::vector<uint8_t> bytes = frame(sBad, "poison");
    std::vector<uint8_t> next = frame(sGood, "fine");
    bytes.insert(bytes.end(), next.begin(), next.end());
    // Both frames go out in one write, so the fault in one callback must not stop the next frame
    // in the same buffer.
    writeAll(peer, bytes);
    // The failing session hears once more, without data, as a session
    // that ended unanswered; the other one gets its reply.
    ASSERT_TRUE(got.waitFor(3));
    // Gives the agent time to make any extra call before more frames are sent; the exact count
    // below would catch it.
    std::this_thread::sleep_for(100ms);
    // The failed session is gone: a later reply for it finds nobody, while
    // the channel and the other session carry on.
    writeAll(peer, frame(sBad, "late"));
    writeAll(peer, frame(sGood, "again"));
    ASSERT_TRUE(got.waitFor(4));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        ASSERT_EQ(got.frames.size(), 4u);
        EXPECT_EQ(got.frames[0], std::make_pair(sBad, std::string("poison")));
        EXPECT_EQ(got.frames[1], std::make_pair(sBad, std::string("<timeout>")));
        EXPECT_EQ(got.frames[2], std::make_pair(sGood, std::string("fine")));
        EXPECT_EQ(got.frames[3], std::make_pair(sGood, std::string("again")));
    }
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_CONNECTED);
    // The log line carries the exception's message.
    EXPECT_NE(log.text().find("Session callback failed: reply cannot be handled"), std::string::npos);
}

TEST_F(XtarvoAgent, AnIdleHandlerThatRaisesIsTakenOffAndTheOthersRun)
{
    raisingRuns = 0;
    keptRuns = 0;
    ASSERT_EQ(vexlora_add_idle_handler(raisingIdle, nullptr), 0);
    ASSERT_EQ(vexlora_add_idle_handler(runKept, &keptRuns), 0);
    // Five passes of the kept handler after the raising one was added: had the
    // raising handler stayed, it would have run in those passes too.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Waits on real time for five runs of the kept handler, up to 60 s.
    while (keptRuns.load() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(keptRuns.load(), 5);
    // The raising handler ran once and was then taken off.
    EXPECT_EQ(raisingRuns.load(), 1);
    ASSERT_EQ(vexlora_remove_idle_handler(runKept, &keptRuns), 0);
}

TEST_F(XtarvoAgent, AReplyHandlerThatRaisesClosesOnlyItsConnection)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    // A second connection whose stream goes to a handler that raises.
    Listener other;
    vexlor_channel_async *raw = nullptr;
    ASSERT_EQ(vexlora_connect(&raw, "127.0.0.1", other.port().c_str(), nullptr, nullptr), 0);
    // This channel's incoming bytes go to raisingRaw.
    ASSERT_EQ(vexlora_channel_set_raw_callback(raw, raisingRaw, nullptr), 0);
    int rawPeer = other.accept();
    ASSERT_GE(rawPeer, 0);
    // Added to peers so TearDown closes it.
    peers.push_back(rawPeer);
    vexlor_session_async *s = openSession(peer);
    writeAll(rawPeer, {'x', 'y'});
    // The raising handler's connection is closed by the agent...
    pollfd p{rawPeer, POLLIN, 0};
    // The socket must become readable within 5 s, and recv returning 0 is an orderly close by the
    // agent.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(rawPeer, &byte, 1, 0), 0);
    // ...and the other connection goes on.
    writeAll(peer, frame(vexlora_session_get_sid(s), "still here"));
    ASSERT_TRUE(got.waitFor(1));
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.frames[0].second, "still here");
}
