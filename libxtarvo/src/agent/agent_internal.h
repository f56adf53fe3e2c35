// What the agent's own files share and nothing outside the agent sees: the
// channel and session records, the agent's clock and wake-up, the callback
// boundary, and the steps of one channel's life that the poll loop, the
// connecting code, the input and output code and the sessions call in one
// another. The channel list and the idle handlers belong to the agent
// thread; other threads reach them only under their locks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>

#include "agent/agent.h"
#include "frame/log.h"

extern "C" {
#include "Message.h"
}

namespace agent_internal {

struct Ping {
    uint64_t tid;
    unsigned timeoutMs;
    int64_t sentMs;
    vexlora_ping_fn callback;
};

struct IdleHandler {
    vexlora_idle_fn function;
    void *data;
    bool removed;
};

}  // namespace agent_internal

struct vexlor_session_async {
    uint64_t sid = 0;
    uint64_t tid = 0;
    vexlor_channel_async *channel = nullptr;
    void *ptr = nullptr;
    std::atomic<int64_t> deadlineMs{0};  // 0: none; set by senders, read by the agent
    vexlora_session_fn callback = nullptr;
    // Releases what the agent itself attached as the user pointer (the
    // record of vexlora_send_struct_simple) when the session is freed.
    void (*release)(void *) = nullptr;
    // Set while the time-out walk holds the session: a destroy then only
    // marks it, and the walk frees it afterwards.
    bool expiring = false;
    bool destroyed = false;
};

struct vexlor_channel_async {
    int fd = -1;
    std::atomic<int> state{VEXLORA_STATE_NEW};
    std::string name;
    std::string host;
    std::string port;
    ByteBuffer in;
    ByteBuffer out;
    std::mutex outMutex;
    size_t pendingTlsSend = 0;  // bytes of the last TLS send that must be repeated

    vexlora_session_fn serverCallback = nullptr;
    void *serverData = nullptr;

    std::recursive_mutex mutex;  // sessions, id counters, pings
    std::unordered_map<uint64_t, vexlor_session_async *> sessions;
    vexlor_session_async *service = nullptr;
    std::vector<agent_internal::Ping> pings;

    int64_t lastCheckMs = 0;
    int64_t lastRotationMs = 0;
    std::vector<sockaddr_in> addresses;
    size_t nextAddress = 0;

    uint64_t nextSid = 0;
    uint64_t nextTid = 0;
    uint64_t sidMask = ~0ULL;

    vexlora_channel_fn callback = nullptr;
    vexlora_raw_fn raw = nullptr;
    void *rawData = nullptr;

    bool tls = false;
    bool verify = true;
    bool handshakeDone = false;
    gnutls_session_t tlsSession = nullptr;
    // The channel's own, or shared with every channel of the same trust
    // anchors: each holder keeps them alive, none frees them under another.
    std::shared_ptr<gnutls_certificate_credentials_st> credentials;

    void *tag = nullptr;
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
};

namespace agent_internal {

// ------------------------------------------------------------- the thread
// (agent_loop.cpp)

extern std::recursive_mutex globalLock;  // idle handlers, start and stop
extern std::mutex channelsLock;          // the channel list
extern std::vector<vexlor_channel_async *> channels;

// The clock of deadlines, pings and reconnect pacing, in milliseconds.
int64_t nowMs();
// Ends the loop's current wait (at most one system call per pass).
void wake();

// ------------------------------------------------------ callback boundary

// Everything the library does on this thread runs in a callback of the
// agent. An exception out of one would end the host's process; each is
// caught here, logged, and fails only what that callback served. False when
// the callback failed.
template <class F> bool guarded(const std::string &name, const char *what, F &&call)
{
    try {
        call();
        return true;
    } catch (const std::exception &e) {
        VXTLOG(XLOG_ERROR, "%s: %s failed: %s", name.c_str(), what, e.what());
    } catch (...) {
        VXTLOG(XLOG_ERROR, "%s: %s failed", name.c_str(), what);
    }
    return false;
}

// ---------------------------------------------------------------- sessions
// (sessions.cpp)

// A session callback that fails ends its session: its owner hears once, as
// of a session that ended without an answer, and the channel with its other
// sessions goes on.
long callSession(vexlor_session_async *s, const unsigned char *data, size_t length);
void freeSession(vexlor_session_async *s);
// Unlinks and frees, unless the time-out walk holds the session.
void destroyLocked(vexlor_channel_async *c, vexlor_session_async *s);
// Fires the time-outs of the channel's sessions and pings that are due.
void checkTimeouts(vexlor_channel_async *c, int64_t now);

// The channel's own session 0, which answers pings (ping.cpp).
long serviceCallback(vexlor_session_async *session, const unsigned char *data, size_t length);

// ------------------------------------------------------ a channel's life
// (channel.cpp)

void callChannel(vexlor_channel_async *c, unsigned int event);
void channelClose(vexlor_channel_async *c, bool graceful);
// Calls every remaining session's callback as a time-out and frees it.
void cleanupSessions(vexlor_channel_async *c);
void channelDeinit(vexlor_channel_async *c);

// ------------------------------------------------------------- connecting
// (channel_connect.cpp)

void tryNextAddress(vexlor_channel_async *c);
void driveHandshake(vexlor_channel_async *c);
void finishConnect(vexlor_channel_async *c);
// Lets go of the trust anchors kept for later channels; the channels that
// use them keep theirs until they are freed.
void dropSharedTrust();

// ----------------------------------------------------- input and output
// (channel_io.cpp)

// Reads what the socket has; false when the channel was closed.
bool channelRead(vexlor_channel_async *c, bool &more);
void channelWrite(vexlor_channel_async *c);
bool outputWaiting(vexlor_channel_async *c);
// Decodes and processes the complete frames in the input buffer.
void decodeFrames(vexlor_channel_async *c);

// ---------------------------------------------------------- idle handlers
// (idle_handlers.cpp)

void runIdleHandlers();
void clearIdleHandlers();

}  // namespace agent_internal
