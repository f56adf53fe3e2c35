// The agent's transport against loopback servers made in the test: framing
// across reads, unknown sessions, deadlines, reconnect pacing, bounded
// buffers, pings, idle handlers, the greeting and output across reconnects;
// and the trust of TLS channels to hosts outside the maker's service (the
// storage hosts): the same for every channel made with the same settings, a
// CA file changed on disk read again for the next channel, and one that
// cannot be read failing the channel with GnuTLS's own error.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>

#include "agent_test_rig.h"
#include "halvane/file_bytes.h"
#include "halvane/temp_dir.h"
#include <halvane/log_mirror.h>
#include "tlspeer.h"

using namespace agenttest;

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
    ASSERT_TRUE(waitWholePass());
    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].second, "real");
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_CONNECTED);
}

TEST_F(XtarvoAgent, DeadlineGivesExactlyOneCallbackWithoutData)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    freezeClock();
    vexlor_session_async *s = vexlora_create_session(channel, keepCallback, 0);
    uint64_t sid = vexlora_session_get_sid(s);
    ASSERT_EQ(vexlora_send(s, "q", 1, 150), 0);
    // Before the deadline nothing fires, however long the test takes.
    ASSERT_TRUE(waitWholePass());
    advanceClock(140ms);
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        EXPECT_TRUE(got.frames.empty());
    }
    advanceClock(20ms);
    ASSERT_TRUE(got.waitFor(1));
    advanceClock(300ms);
    ASSERT_TRUE(waitWholePass());
    // The session is gone: a late reply finds nobody.
    writeAll(peer, frame(sid, "late"));
    ASSERT_TRUE(waitWholePass());
    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], std::make_pair(sid, std::string("<timeout>")));
}

TEST_F(XtarvoAgent, LostConnectionIsRetriedAtOnceThenAtMostEveryFiveSeconds)
{
    int first = acceptPeer();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(got.waitEvents(1));
    // The agent's time stands still unless the test moves it: an attempt
    // made without moving it was made at once.
    freezeClock();
    // The address list was started 5 s ago: the retry is at once.
    advanceClock(std::chrono::milliseconds(kVexloraRotationMs));
    ::shutdown(first, SHUT_RDWR);
    int second = acceptPeer();
    ASSERT_GE(second, 0);
    // Lost again right away: the next attempt waits for the 5 s to pass.
    ::shutdown(second, SHUT_RDWR);
    ASSERT_TRUE(got.waitEvents(4));
    ASSERT_TRUE(waitWholePass());
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_IDLE);
    advanceClock(std::chrono::milliseconds(kVexloraRotationMs - 1));
    ASSERT_TRUE(waitWholePass());
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_IDLE);
    EXPECT_LT(listener.accept(0ms), 0);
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

namespace {

// What the last ping reported: its round trip in milliseconds, -1 when no
// answer came in time; kNoPingReport until its callback has run.
constexpr long kNoPingReport = -2;
std::atomic<long> pingReport{kNoPingReport};

// Starts a ping on channel whose report lands in pingReport.
int startPing(vexlor_channel_async *channel, unsigned timeoutMs)
{
    pingReport = kNoPingReport;
    return vexlora_ping(
        channel, [](uint64_t, long ms) { pingReport = ms; }, timeoutMs);
}

// Waits for the report of the ping started last; kNoPingReport when none
// came (the limit only bounds a failure).
long waitForPingReport()
{
    for (auto end = Clock::now() + 60s; pingReport == kNoPingReport && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    return pingReport.load();
}

}  // namespace

TEST_F(XtarvoAgent, PingIsAnsweredOnTheServiceSession)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(startPing(channel, 60000), 0);
    // The ping, an "I" on the service session with a tid of its own, is
    // answered with an "O" of the same tid.
    const Envelope ping = readEnvelope(peer);
    ASSERT_TRUE(ping.whole) << "no ping came";
    EXPECT_EQ(ping.sid, 0u);
    EXPECT_EQ(std::string(ping.data.begin(), ping.data.end()), "I");
    ASSERT_TRUE(ping.hasTid);
    writeAll(peer, frame(0, "O", ping.tid));
    EXPECT_GE(waitForPingReport(), 0);
}

TEST_F(XtarvoAgent, UnansweredPingReportsMinusOne)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(startPing(channel, 100), 0);
    EXPECT_EQ(waitForPingReport(), -1);
}

TEST(XtarvoAgentIds, SidMaskKeepsLibrarySidsBelowTheServersRange)
{
    ASSERT_EQ(vexlora_init(), 0);
    Listener listener;
    vexlor_channel_async *c = nullptr;
    ASSERT_EQ(vexlora_connect(&c, "127.0.0.1", listener.port().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(vexlora_set_sid_mask(c, 1), -1);
    EXPECT_EQ(vexlora_set_sid_mask(nullptr, 0x7fffffff), -1);
    EXPECT_EQ(vexlora_set_sid_mask(c, 0x7fffffff), -1L);  // the old mask: all ones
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

// A reader fills the room in place: only what it commits is added, after
// the buffered bytes (moved to the front or into a grown block when
// needed), and room beyond the maximum is refused.
TEST(XtarvoByteBuffer, RoomFilledInPlaceAddsOnlyWhatIsCommitted)
{
    ByteBuffer buffer(100);
    const std::string sixty(60, 'a');
    unsigned char *at = buffer.room(60);
    ASSERT_NE(at, nullptr);
    std::memcpy(at, sixty.data(), 60);
    EXPECT_EQ(buffer.size(), 0u);  // nothing before commit
    buffer.commit(60);
    EXPECT_EQ(buffer.room(41), nullptr);  // 101 bytes would not fit
    EXPECT_EQ(buffer.size(), 60u);
    buffer.processed(50);
    // Room for 40: the ten bytes left move to the front.
    at = buffer.room(40);
    ASSERT_NE(at, nullptr);
    std::memset(at, 'b', 40);
    buffer.commit(25);  // the reader got fewer bytes than there was room for
    ASSERT_EQ(buffer.size(), 35u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), 35),
              std::string(10, 'a') + std::string(25, 'b'));

    ByteBuffer large;
    const std::string first(kVexloraInitialBuffer - 10, 'c');
    ASSERT_TRUE(large.write(first.data(), first.size()));
    at = large.room(100);  // beyond the first block: it doubles
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(large.allocated(), 2 * kVexloraInitialBuffer);
    std::memset(at, 'd', 100);
    large.commit(100);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(large.data()), large.size()), first + std::string(100, 'd'));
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
    const size_t total = 8u << 20;  // more than the socket buffers hold
    std::string block(1u << 20, 'z');
    for (size_t sent = 0; sent < total; sent += block.size())
        ASSERT_EQ(vexlora_send_raw(channel, block.data(), block.size()), 0);
    ASSERT_EQ(vexlora_reconnect(channel), 0);
    ASSERT_TRUE(waitWholePass());
    // Nothing was read yet: the channel still waits to write.
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        EXPECT_EQ(got.events.size(), 1u);
    }
    size_t read = 0;
    char buffer[65536];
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
    ASSERT_TRUE(got.waitEvents(2));
}

TEST_F(XtarvoAgent, IdleHandlersRunAfterEveryPassUntilRemoved)
{
    onceRuns = 0;
    keptRuns = 0;
    ASSERT_EQ(vexlora_add_idle_handler(runOnce, nullptr), 0);
    ASSERT_EQ(vexlora_add_idle_handler(runKept, &keptRuns), 0);
    // Five whole passes at least, each running the kept handler.
    for (int pass = 0; pass < 5; ++pass)
        ASSERT_TRUE(waitWholePass());
    EXPECT_EQ(onceRuns.load(), 1);
    EXPECT_GE(keptRuns.load(), 5);
    ASSERT_EQ(vexlora_remove_idle_handler(runKept, &keptRuns), 0);
    // Removed under the agent's lock: it is not running and runs no more.
    int after = keptRuns.load();
    ASSERT_TRUE(waitWholePass());
    ASSERT_TRUE(waitWholePass());
    EXPECT_EQ(keptRuns.load(), after);
}

namespace {

// Reads `count` whole envelopes from fd, in order, keeping what follows one.
std::vector<std::string> readFrames(int fd, size_t count)
{
    std::vector<std::string> frames;
    std::vector<uint8_t> in;
    uint8_t b[4096];
    while (frames.size() < count) {
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok()) {
            frames.emplace_back(reinterpret_cast<const char *>(d.value->messageData.buf),
                                static_cast<size_t>(d.value->messageData.size));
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

vexlor_session_async *greeting = nullptr;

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
    EXPECT_EQ(readFrames(peer, 2), (std::vector<std::string>{"hello", "queued"}));

    // Once bytes have left on the connection, a first message queues
    // behind what waits, as any other.
    ASSERT_EQ(vexlora_send(early, "later", 5, 0), 0);
    ASSERT_EQ(vexlora_send_first(greeting, "behind", 6, 0), 0);
    EXPECT_EQ(readFrames(peer, 2), (std::vector<std::string>{"later", "behind"}));
    vexlora_deinit();
    ::close(peer);
    received = nullptr;
}

TEST(XtarvoByteBuffer, PrependPutsDataBeforeTheBufferedBytesWholeOrNotAtAll)
{
    ByteBuffer buffer(100);
    ASSERT_TRUE(buffer.write("tail", 4));
    ASSERT_TRUE(buffer.prepend("head-", 5));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), buffer.size()), "head-tail");
    // Room freed at the front is used again.
    buffer.processed(5);
    ASSERT_TRUE(buffer.prepend("new-", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()), buffer.size()), "new-tail");
    std::string big(93, 'x');
    EXPECT_FALSE(buffer.prepend(big.data(), big.size()));
    EXPECT_EQ(buffer.size(), 8u);
    ASSERT_TRUE(buffer.prepend(big.data(), 92));
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()) + 92, 8), "new-tail");
}

namespace {

std::atomic<bool> queueOnClose{false};
vexlor_session_async *closeSession = nullptr;

void sendOnClose(vexlor_channel_async *c, unsigned event)
{
    channelEvents(c, event);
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
    vexlora_channel_set_callback(channel, sendOnClose);
    queueOnClose = true;
    // The address list was started 5 s ago: the next connection comes at once.
    freezeClock();
    advanceClock(std::chrono::milliseconds(kVexloraRotationMs));
    ::shutdown(first, SHUT_RDWR);
    int second = acceptPeer();
    ASSERT_GE(second, 0);
    EXPECT_EQ(readFrames(second, 1), (std::vector<std::string>{"after-close"}));
}

// ---- trust of the channels to storage hosts -------------------------------

namespace {

using namespace std::chrono_literals;
using halvane::testing::TlsPeer;

const std::string kPki = TEST_PKI_DIR;
constexpr unsigned kNoEvent = ~0u;

std::string fileText(const std::string &path)
{
    std::string text;
    EXPECT_TRUE(halvane::test::appendFile(path, text)) << path;
    return text;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out.good()) << path;
}

// The events of one channel, in order.
struct Probe {
    vexlor_channel_async *channel = nullptr;
    int made = -1;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<unsigned> events;

    // The event at `index` (the first is the end of the first handshake:
    // connected, or closed when the peer was refused), or kNoEvent when
    // none came within a minute.
    unsigned event(size_t index)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cond.wait_for(lock, 60s, [&] { return events.size() > index; }))
            return kNoEvent;
        return events[index];
    }
};

void probeEvents(vexlor_channel_async *channel, unsigned event)
{
    void *tag = nullptr;
    vexlora_channel_get_tag(channel, &tag);
    auto *probe = static_cast<Probe *>(tag);
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->events.push_back(event);
    probe->cond.notify_all();
}

// What GnuTLS itself makes of a CA file, as the line the channel logs.
std::string caFileErrorLine(const std::string &path)
{
    gnutls_certificate_credentials_t credentials = nullptr;
    EXPECT_GE(gnutls_certificate_allocate_credentials(&credentials), 0);
    const int rc = gnutls_certificate_set_x509_trust_file(credentials, path.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
    EXPECT_LE(rc, 0) << path << " loads";
    return "Cannot read trusted certificates from " + path + ": (" + std::to_string(rc) + ") " +
        (rc < 0 ? gnutls_strerror(rc) : "no certificate");
}

class XtarvoAgentTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(trusted.start()) << trusted.lastError();
        ASSERT_TRUE(stranger.start()) << stranger.lastError();
        // A refused peer is tried again soon; the channel is gone by then.
        vexlora_set_timing({.rotationMs = 100});
        ASSERT_EQ(vexlora_init(), 0);
        ASSERT_EQ(vexlora_start(), 0);
    }
    void TearDown() override
    {
        vexlora_deinit();
        vexlora_set_timing({});
        trusted.stop();
        stranger.stop();
    }

    // A new channel to `server` that trusts the system's store and caFile.
    // The agent waits while the channel gets its callback, so that not even
    // its first event can come before.
    Probe *openChannel(const TlsPeer &server, const char *caFile)
    {
        auto probe = std::make_unique<Probe>();
        EXPECT_EQ(vexlora_stop(), 0);
        probe->made =
            vexlora_connect_tls_trust(&probe->channel, "localhost", std::to_string(server.port()).c_str(), caFile);
        if (probe->made == VEXLORA_OK) {
            vexlora_channel_set_tag(probe->channel, probe.get());
            vexlora_channel_set_callback(probe->channel, probeEvents);
        }
        EXPECT_EQ(vexlora_start(), 0);
        probes.push_back(std::move(probe));
        return probes.back().get();
    }

    // Whether a new channel to `server` gets connected (VEXLORA_EVENT_CONNECTED)
    // or is closed after the handshake (VEXLORA_EVENT_CLOSED); the channel is
    // let go of either way.
    unsigned firstEvent(const TlsPeer &server, const char *caFile)
    {
        Probe *probe = openChannel(server, caFile);
        EXPECT_EQ(probe->made, VEXLORA_OK);
        if (probe->made != VEXLORA_OK)
            return kNoEvent;
        const unsigned event = probe->event(0);
        vexlora_disconnect(probe->channel);
        return event;
    }

    TlsPeer trusted{{kPki + "/server.pem", kPki + "/server-key.pem", ""}, TlsPeer::echo()};
    TlsPeer stranger{{kPki + "/other-server.pem", kPki + "/other-server-key.pem", ""}, TlsPeer::echo()};
    halvane::test::TempDir scratch{"xtarvo-trust"};
    // Outlive the agent: its last callbacks come in vexlora_deinit.
    std::vector<std::unique_ptr<Probe>> probes;
};

// A peer that is refused is closed right after the handshake.
constexpr unsigned kConnected = VEXLORA_EVENT_CONNECTED;
constexpr unsigned kClosed = VEXLORA_EVENT_CLOSED;

TEST_F(XtarvoAgentTrust, EveryChannelWithTheSameSettingsTrustsTheSame)
{
    const std::string ours = kPki + "/ca.pem", theirs = kPki + "/other-ca.pem";
    struct Case {
        const char *what;
        const TlsPeer &server;
        const char *caFile;
        unsigned event;
    };
    const Case cases[] = {
        {"the test root's server, with the test root", trusted, ours.c_str(), kConnected},
        {"an unknown issuer's server, with the test root", stranger, ours.c_str(), kClosed},
        {"the test root's server, with the system's store alone", trusted, nullptr, kClosed},
        {"the test root's server, with an empty CA file name", trusted, "", kClosed},
        {"the other root's server, with the other root", stranger, theirs.c_str(), kConnected},
        {"the test root's server, with the other root", trusted, theirs.c_str(), kClosed},
    };
    for (int round = 0; round < 4; ++round) {
        for (const Case &k : cases)
            EXPECT_EQ(firstEvent(k.server, k.caFile), k.event) << k.what << ", round " << round;
    }
}

TEST_F(XtarvoAgentTrust, ChannelsWithTheSameAnchorsOutliveOneAnother)
{
    const std::string ca = kPki + "/ca.pem";
    Probe *first = openChannel(trusted, ca.c_str());
    Probe *second = openChannel(trusted, ca.c_str());
    ASSERT_EQ(first->made, VEXLORA_OK);
    ASSERT_EQ(second->made, VEXLORA_OK);
    ASSERT_EQ(first->event(0), kConnected);
    ASSERT_EQ(second->event(0), kConnected);

    // The first channel is freed while the second is still connected ...
    ASSERT_EQ(vexlora_disconnect(first->channel), 0);
    ASSERT_EQ(first->event(1), kClosed);
    ASSERT_TRUE(waitWholePass());
    // ... and the second makes a new handshake afterwards, checked against
    // the same anchors, as does a channel made after it.
    ASSERT_EQ(vexlora_reconnect(second->channel), 0);
    EXPECT_EQ(second->event(1), kClosed);
    EXPECT_EQ(second->event(2), kConnected);
    EXPECT_EQ(firstEvent(trusted, ca.c_str()), kConnected);
    EXPECT_EQ(firstEvent(stranger, ca.c_str()), kClosed);
}

TEST_F(XtarvoAgentTrust, ACaFileChangedOnDiskIsReadAgainForTheNextChannel)
{
    const std::string anchors = scratch / "anchors.pem", spare = scratch / "spare.pem";
    const std::string ours = fileText(kPki + "/ca.pem"), theirs = fileText(kPki + "/other-ca.pem");
    struct Step {
        const char *what;
        std::function<void()> change;
        unsigned trustedEvent;
        unsigned strangerEvent;
    };
    const Step steps[] = {
        {"written", [&] { writeFile(anchors, ours); }, kConnected, kClosed},
        {"rewritten in place with the other root", [&] { writeFile(anchors, theirs); }, kClosed, kConnected},
        {"replaced by another file",
         [&] {
             writeFile(spare, ours);
             ASSERT_EQ(std::rename(spare.c_str(), anchors.c_str()), 0);
         },
         kConnected, kClosed},
        // Time stamps can stay the same over a change (a coarse clock, or
        // a tool that keeps them): the file's bytes are what counts.
        {"rewritten in place, its time stamps put back",
         [&] {
             struct stat before {};
             ASSERT_EQ(::stat(anchors.c_str(), &before), 0);
             writeFile(anchors, theirs);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, anchors.c_str(), times, 0), 0);
         },
         kClosed, kConnected},
        {"holding both roots", [&] { writeFile(anchors, ours + theirs); }, kConnected, kConnected},
    };
    for (const Step &step : steps) {
        step.change();
        // Twice each: the second channel uses what the first loaded.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(firstEvent(trusted, anchors.c_str()), step.trustedEvent) << step.what;
            EXPECT_EQ(firstEvent(stranger, anchors.c_str()), step.strangerEvent) << step.what;
        }
    }
}

TEST_F(XtarvoAgentTrust, ACaFileThatCannotBeReadFailsTheChannelWithGnuTlsError)
{
    const std::string anchors = scratch / "anchors.pem";
    const std::string ours = fileText(kPki + "/ca.pem");
    struct Case {
        const char *what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"removed", [&] { ASSERT_EQ(std::remove(anchors.c_str()), 0); }},
        {"a folder",
         [&] {
             ASSERT_EQ(std::remove(anchors.c_str()), 0);
             ASSERT_TRUE(std::filesystem::create_directory(anchors));
         }},
        {"empty", [&] { writeFile(anchors, ""); }},
        {"without a certificate", [&] { writeFile(anchors, "not a certificate\n"); }},
        {"with a certificate cut short", [&] { writeFile(anchors, ours.substr(0, ours.size() / 2)); }},
    };
    for (const Case &k : cases) {
        // A channel that loaded the good file before must not make the
        // spoiled one look good.
        std::filesystem::remove_all(anchors);
        writeFile(anchors, ours);
        ASSERT_EQ(firstEvent(trusted, anchors.c_str()), kConnected) << k.what;
        k.spoil();
        const std::string line = caFileErrorLine(anchors);
        for (int i = 0; i < 2; ++i) {
            halvane::test::LogMirror log;
            Probe *probe = openChannel(trusted, anchors.c_str());
            EXPECT_EQ(probe->made, VEXLORA_ECREDENTIALS) << k.what;
            const std::string text = log.text();
            EXPECT_NE(text.find(line), std::string::npos) << k.what << ": " << line << "\n" << text;
        }
    }
    std::filesystem::remove_all(anchors);
    writeFile(anchors, ours);
    EXPECT_EQ(firstEvent(trusted, anchors.c_str()), kConnected);
}

}  // namespace
