// The agent's tests' rig: a loopback listener the agent connects to, whole
// envelopes written and read on the peer's side, the sessions' and
// channels' callbacks recording what arrives, a clock the test moves, idle
// handlers that count their runs, and the fixture with a connected channel.
#pragma once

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
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "asn1_codec.h"

extern "C" {
#include "Message.h"
}

namespace agenttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    int accept(std::chrono::milliseconds limit = 60000ms)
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

inline std::vector<uint8_t> frame(uint64_t sid, const std::string &data, long tid = 0)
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

inline void writeAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// One envelope the client wrote: its sid, its tid (0 when it carries none)
// and its data; `whole` is false when the connection ended, or nothing came
// within a minute, before a whole envelope was read.
struct Envelope {
    bool whole = false;
    uint64_t sid = 0;
    bool hasTid = false;
    long tid = 0;
    std::vector<uint8_t> data;
};

// Reads one whole envelope from fd.
inline Envelope readEnvelope(int fd)
{
    Envelope e;
    std::vector<uint8_t> in;
    uint8_t b[4096];
    for (;;) {
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data(), in.size());
        if (d.ok()) {
            e.whole = true;
            e.sid = static_cast<uint64_t>(d.value->sessionID);
            e.hasTid = d.value->transparentID != nullptr;
            e.tid = e.hasTid ? *d.value->transparentID : 0;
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

// The data of one whole envelope from fd (the client's request).
inline std::vector<uint8_t> readFrame(int fd) { return readEnvelope(fd).data; }

struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<uint64_t, std::string>> frames;  // sid, data ("<timeout>" for none)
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
        return cond.wait_for(lock, limit, [&] { return frames.size() >= count; });
    }
    bool waitEvents(size_t count, std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
};

inline Received *received = nullptr;

inline long keepCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    received->add(vexlora_session_get_sid(s),
                  data ? std::string(reinterpret_cast<const char *>(data), length) : std::string("<timeout>"));
    return 0;
}

inline void channelEvents(vexlor_channel_async *, unsigned event)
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

inline void countPass(void *data)
{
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
inline bool waitWholePass()
{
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
inline std::atomic<int64_t> fakeNowMs{0};

inline int64_t fakeClock() { return fakeNowMs.load(); }

// Stops the agent's clock where the monotonic clock stands now.
inline void freezeClock()
{
    fakeNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    vexlora_set_timing({.now = fakeClock});
}

inline void advanceClock(std::chrono::milliseconds by)
{
    fakeNowMs += by.count();
    vexlor_continue();
}

class XtarvoAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        vexlora_deinit();
        vexlora_set_timing({});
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

inline std::atomic<int> onceRuns{0};
inline std::atomic<int> keptRuns{0};

inline void runOnce(void *data)
{
    vexlora_remove_idle_handler(runOnce, data);
    onceRuns++;
}

inline void runKept(void *) { keptRuns++; }

}  // namespace agenttest
