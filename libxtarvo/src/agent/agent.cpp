// The agent thread and its channels.
#include "agent/agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>

#include "asn1_codec.h"
#include "frame/log.h"
#include "vexlorns.h"
#include "xtarvo_decode.h"
#include "xtarvo_wire.h"

extern "C" {
#include "Message.h"
}

namespace {

// When set, replaces the monotonic clock for every deadline, ping time, rotation interval and
// time-out check read through nowMs; vexlora_set_clock installs it.
std::atomic<int64_t (*)()> clockOverride{nullptr};

int64_t nowMs()
{
    if (int64_t (*now)() = clockOverride.load())
        return now();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 5 s and 250000000 ns give 5000 + 250 = 5250 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An outstanding ping. A pong is matched to it by tid; sentMs yields the round trip, and timeoutMs
// decides when checkTimeouts gives up on it.
struct Ping {
    uint64_t tid;
    unsigned timeoutMs;
    int64_t sentMs;
    vexlora_ping_fn callback;
};

// `removed` marks an entry so that it is skipped and later dropped by runIdleHandlers. Because
// removal only marks, the indexes of the other entries stay put while the list is being walked.
struct IdleHandler {
    vexlora_idle_fn function;
    void *data;
    bool removed;
};

} // namespace

// A session is registered in its channel's map under sid; tid travels in each outgoing message as
// the transparentID.
struct vexlor_session_async {
    uint64_t sid = 0;
    uint64_t tid = 0;
    vexlor_channel_async *channel = nullptr;
    void *ptr = nullptr;
    std::atomic<int64_t> deadlineMs{0};   // 0: none; set by senders, read by the agent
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
    // Atomic because other threads set CLOSING or RECONNECTING while the agent reads and advances
    // the state.
    std::atomic<int> state{VEXLORA_STATE_NEW};
    std::string name;
    std::string host;
    std::string port;
    // `in` is only touched by the agent thread. `out` is appended to by sender threads and drained
    // by the agent, so every access to it holds outMutex.
    ByteBuffer in;
    ByteBuffer out;
    std::mutex outMutex;
    size_t pendingTlsSend = 0;   // bytes of the last TLS send that must be repeated

    // Messages carrying a sid the channel does not know open a new session with this callback, and
    // serverData as its user pointer.
    vexlora_session_fn serverCallback = nullptr;
    void *serverData = nullptr;

    std::recursive_mutex mutex;   // sessions, id counters, pings
    std::unordered_map<uint64_t, vexlor_session_async *> sessions;
    // Sid 0, used for ping and pong. It is kept outside `sessions`, so neither the time-out walk
    // nor cleanupSessions ever reaches it.
    vexlor_session_async *service = nullptr;
    std::vector<Ping> pings;

    // lastCheckMs throttles checkTimeouts; lastRotationMs is when the address list was last
    // restarted from the first entry.
    int64_t lastCheckMs = 0;
    int64_t lastRotationMs = 0;
    // The IPv4 addresses resolved in makeChannel. nextAddress is the index of the next one to try,
    // and it equals size() once all have been tried.
    std::vector<sockaddr_in> addresses;
    size_t nextAddress = 0;

    // Both counters start at random values set in makeChannel. Sids advance only within the bits
    // of sidMask.
    uint64_t nextSid = 0;
    uint64_t nextTid = 0;
    uint64_t sidMask = ~0ULL;

    vexlora_channel_fn callback = nullptr;
    // When set, decodeFrames hands the whole input buffer to this handler instead of parsing
    // Message frames.
    vexlora_raw_fn raw = nullptr;
    void *rawData = nullptr;

    bool tls = false;
    bool verify = true;
    bool handshakeDone = false;
    gnutls_session_t tlsSession = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;

    void *tag = nullptr;
    // Both counts are reset to 0 in channelClose. queueMessage reads sent == 0 as "nothing of this
    // connection has left yet".
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
};

namespace {

// The minimum gap between two passes over the address list after every address has failed.
std::atomic<int> rotationMs{kVexloraRotationMs};
std::recursive_mutex globalLock;          // idle handlers, start and stop
std::mutex channelsLock;                  // the channel list
std::vector<vexlor_channel_async *> channels;
std::vector<IdleHandler> idleHandlers;
std::thread agentThread;
// started is the agent loop's condition. threadRunning stays true from vexlora_start until
// threadMain returns, so a restart is refused while an old loop is still ending.
std::atomic<bool> started{false};
std::atomic<bool> threadRunning{false};
std::atomic<std::thread::id> agentId{};
// An eventfd included in every poll, so that another thread can cut the agent's wait short.
int wakeFd = -1;
bool tlsInitialised = false;
// Set by the first wake after the agent began a pass; later wakes of the
// same pass need no system call.
std::atomic<bool> wakePending{false};

void wake()
{
    // Only the first wake since the pass cleared wakePending writes to the eventfd; each later one
    // finds the flag already set.
    if (wakeFd >= 0 && !wakePending.exchange(true)) {
        // An eventfd write adds to its counter; the agent's single read after poll takes it back
        // to zero.
        uint64_t one = 1;
        ssize_t rc = ::write(wakeFd, &one, sizeof one);
        (void)rc;
    }
}

// ------------------------------------------------------ callback boundary

// Everything the library does on this thread runs in a callback of the
// agent. An exception out of one would end the host's process; each is
// caught here, logged, and fails only what that callback served. False when
// the callback failed.
template <class F>
bool guarded(const std::string &name, const char *what, F &&call)
{
    // Returns true only when the call finished without throwing.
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

// A session callback that fails ends its session: its owner hears once, as
// of a session that ended without an answer, and the channel with its other
// sessions goes on.
long callSession(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    // A session with no channel logs under an empty name.
    static const std::string none;
    const std::string &name = s->channel ? s->channel->name : none;
    // The return value is the session's keep flag: 0 keeps the session open and any other value
    // ends it. 1 is the default if the callback never returns.
    long keep = 1;
    if (guarded(name, "Session callback", [&] { keep = s->callback(s, data, length); }))
        return keep;
    // When the failing call was already the time-out call (NULL data), it is not repeated.
    if (data != nullptr)
        guarded(name, "Session callback", [&] { s->callback(s, nullptr, 0); });
    // 1 makes the caller end the failed session.
    return 1;
}

void callChannel(vexlor_channel_async *c, unsigned int event)
{
    // A channel without a callback simply ignores the event.
    if (c->callback)
        guarded(c->name, "Channel callback", [&] { c->callback(c, event); });
}

// ---------------------------------------------------------------- sessions

uint64_t nextSid(vexlor_channel_async *c)
{
    // Increments only the bits inside sidMask and skips 0 and any sid in use. Example with a mask
    // whose low bits are 0xF0: from 0x10, (0x10 | ~mask) + 1 carries through the ones outside the
    // mask, and & mask gives 0x20. From 0xF0 the result wraps to 0, which is then skipped.
    for (;;) {
        uint64_t sid = c->nextSid;
        c->nextSid = ((c->nextSid | ~c->sidMask) + 1) & c->sidMask;
        if (sid != 0 && c->sessions.find(sid) == c->sessions.end())
            return sid;
    }
}

void freeSession(vexlor_session_async *s)
{
    // Only records the agent attached itself have a release function; a caller's own user pointer
    // is left alone.
    if (s->release)
        s->release(s->ptr);
    delete s;
}

// Unlinks and frees, unless the time-out walk holds the session.
void destroyLocked(vexlor_channel_async *c, vexlor_session_async *s)
{
    auto it = c->sessions.find(s->sid);
    // Erased only if the entry is this session: after vexlora_session_set_sid, or a server session
    // replacing it, another session may hold the same sid.
    if (it != c->sessions.end() && it->second == s)
        c->sessions.erase(it);
    // checkTimeouts and cleanupSessions keep a pointer to this session until they finish, so it is
    // only marked here, and freed by them.
    if (s->expiring) {
        s->destroyed = true;
        return;
    }
    freeSession(s);
}

// Handles every message on sid 0. It always returns 0, and processMessage never destroys the
// service session either way.
long serviceCallback(vexlor_session_async *session, const unsigned char *data, size_t length)
{
    vexlor_channel_async *c = session->channel;
    if (data == nullptr) {
        VXTLOG(XLOG_ERROR, "%s: Service session expired.", c->name.c_str());
        return 0;
    }
    // Only a single pong byte counts; any other message on sid 0 is ignored.
    if (length != 1 || data[0] != xtarvo::wire::kPong)
        return 0;
    Ping found{};
    bool have = false;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        for (auto it = c->pings.begin(); it != c->pings.end(); ++it) {
            // processMessage has just copied the message's transparentID into session->tid, so
            // this matches the pong to the ping that carried the same tid.
            if (it->tid == session->tid) {
                found = *it;
                have = true;
                c->pings.erase(it);
                break;
            }
        }
    }
    // A pong for a tid that is no longer listed, for example one that checkTimeouts already
    // expired, is dropped.
    if (!have)
        return 0;
    // Example: sent at 1000 ms and answered at 1250 ms gives 250, which is logged at info; more
    // than 1000 is logged as a warning.
    long rtt = static_cast<long>(nowMs() - found.sentMs);
    if (rtt <= 1000)
        VXTLOG(XLOG_INFO, "%s: ping - %ld ms", c->name.c_str(), rtt);
    else
        VXTLOG(XLOG_WARNING, "%s: slow ping - %ld ms", c->name.c_str(), rtt);
    if (found.callback)
        guarded(c->name, "Ping callback", [&] { found.callback(found.tid, rtt); });
    return 0;
}

// ----------------------------------------------------------------- closing

void channelClose(vexlor_channel_async *c, bool graceful)
{
    VXTLOG(XLOG_WARNING, "%s: Closing", c->name.c_str());
    // IDLE is set before the callback, so the callback sees a closed channel. On a later pass
    // onePass finds IDLE with no fd and tries the next address.
    c->state = VEXLORA_STATE_IDLE;
    if (c->tlsSession) {
        // A close alert is sent only after a finished handshake and only on a graceful close; with
        // GNUTLS_SHUT_WR it does not wait for the peer's reply.
        if (c->handshakeDone && graceful)
            gnutls_bye(c->tlsSession, GNUTLS_SHUT_WR);
        gnutls_deinit(c->tlsSession);
        c->tlsSession = nullptr;
    }
    c->handshakeDone = false;
    // The buffers are emptied before the callback runs: what the callback,
    // or a thread it wakes, queues from then on is for the next connection
    // and must not be thrown away with this one's leftovers.
    {
        std::lock_guard<std::mutex> lock(c->outMutex);
        c->out.clear();
        c->pendingTlsSend = 0;
        c->sent = 0;
    }
    c->in.clear();
    c->received = 0;
    callChannel(c, VEXLORA_EVENT_CLOSED);
    // The fd is closed after the callback, so the callback still runs with the old fd in place.
    if (c->fd >= 0) {
        ::close(c->fd);
        c->fd = -1;
    }
}

// Calls every remaining session's callback as a time-out and frees it.
void cleanupSessions(vexlor_channel_async *c)
{
    // Used when the channel is torn down and by vexlora_channel_cleanup. Every session gets one
    // NULL-data call and is then freed.
    std::vector<vexlor_session_async *> all;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        for (auto &entry : c->sessions) {
            // Marked before any callback runs, so a callback that destroys another session in this
            // batch only flags it.
            entry.second->expiring = true;
            all.push_back(entry.second);
        }
        // Sessions that a callback creates from here on go into the now-empty map and are not part
        // of this batch.
        c->sessions.clear();
    }
    for (vexlor_session_async *s : all) {
        // A session destroyed by an earlier callback in this walk gets no time-out call, but it is
        // still freed below.
        if (!s->destroyed && s->callback)
            callSession(s, nullptr, 0);
    }
    for (vexlor_session_async *s : all)
        freeSession(s);
}

// Closes the channel if it has a connection, ends all its sessions, then frees the service
// session, which is not in the map, and the credentials.
void channelDeinit(vexlor_channel_async *c)
{
    VXTLOG(XLOG_DEBUG, "%s: Deinit", c->name.c_str());
    if (c->state > VEXLORA_STATE_IDLE)
        channelClose(c, true);
    c->state = VEXLORA_STATE_NEW;
    cleanupSessions(c);
    delete c->service;
    c->service = nullptr;
    if (c->credentials)
        gnutls_certificate_free_credentials(c->credentials);
    delete c;
}

// -------------------------------------------------------------- connecting

void tryNextAddress(vexlor_channel_async *c)
{
    // Opens at most one socket per call. Once the list is used up, it waits rotationMs from the
    // last restart before starting again at index 0. Example with rotationMs 5000 and the last
    // restart at 10000: a call at 12000 returns, and a call at 15000 restarts.
    int64_t now = nowMs();
    if (c->nextAddress >= c->addresses.size()) {
        if (c->addresses.empty() || now - c->lastRotationMs < rotationMs.load(std::memory_order_relaxed))
            return;
        c->nextAddress = 0;
        c->lastRotationMs = now;
    }
    const sockaddr_in &addr = c->addresses[c->nextAddress];
    // Non-blocking, so connect normally returns EINPROGRESS and completion shows up as POLLOUT
    // while the channel is CONNECTING.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        c->nextAddress++;
        return;
    }
    int size = kVexloraReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        VXTLOG(XLOG_ERROR, "%s: Cannot set receive buffer size: %s", c->name.c_str(), strerror(errno));
        ::close(fd);
        c->nextAddress++;
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
        VXTLOG(XLOG_INFO, "%s: Connecting to %s", c->name.c_str(), text);
        c->fd = fd;
        // Moving the index on means the next failure tries the next address rather than this one
        // again.
        c->nextAddress++;
        c->state = VEXLORA_STATE_CONNECTING;
        return;
    }
    ::close(fd);
    c->nextAddress++;
}

void becomeConnected(vexlor_channel_async *c)
{
    c->state = VEXLORA_STATE_CONNECTED;
    callChannel(c, VEXLORA_EVENT_CONNECTED);
}

// Called again on each pass while the state is HANDSHAKE. With AGAIN, onePass polls for the
// direction reported by gnutls_record_get_direction.
void driveHandshake(vexlor_channel_async *c)
{
    int rc = gnutls_handshake(c->tlsSession);
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
        return;
    if (rc < 0) {
        VXTLOG(XLOG_WARNING, "%s: TLS handshake error (%d) %s", c->name.c_str(), rc, gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    if (c->verify) {
        // Checks the certificate against the channel's host name, not the address it connected to.
        // A non-NULL result is the reason it failed.
        if (const char *why = _verify_certificate(c->tlsSession, c->host.c_str())) {
            VXTLOG(XLOG_WARNING, "%s: Peer certificate is invalid. %s", c->name.c_str(), why);
            // Set so that the close below sends the TLS close alert even though the peer is being
            // rejected.
            c->handshakeDone = true;
            channelClose(c, true);
            return;
        }
    } else {
        VXTLOG(XLOG_WARNING, "%s: Peer certificate verification is disabled.", c->name.c_str());
    }
    c->handshakeDone = true;
    VXTLOG(XLOG_INFO, "%s: TLS handshake done", c->name.c_str());
    becomeConnected(c);
}

void finishConnect(vexlor_channel_async *c)
{
    int error = 0;
    socklen_t len = sizeof error;
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    // SO_ERROR carries the result of the non-blocking connect, and getpeername fails if the socket
    // never connected.
    if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
        ::getpeername(c->fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0) {
        // Reports the socket error if there was one, otherwise errno from the failed call.
        VXTLOG(XLOG_WARNING, "%s: Connection error: %s", c->name.c_str(), strerror(error ? error : errno));
        channelClose(c, false);
        return;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    VXTLOG(XLOG_WARNING, "%s: Connected to %s", c->name.c_str(), text);
    // A plain channel is connected as soon as the TCP connect finishes.
    if (!c->tls) {
        becomeConnected(c);
        return;
    }
    // A server that goes away must not raise SIGPIPE in the host process.
    int rc = gnutls_init(&c->tlsSession, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_init (&c->tls_session, GNUTLS_CLIENT): (%d) %s", rc,
               gnutls_strerror(rc));
        c->tlsSession = nullptr;
        channelClose(c, false);
        return;
    }
    rc = gnutls_priority_set_direct(c->tlsSession, "PERFORMANCE", nullptr);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_priority_set_direct (c->tls_session, \"PERFORMANCE\", NULL): (%d) %s",
               rc, gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    rc = gnutls_credentials_set(c->tlsSession, GNUTLS_CRD_CERTIFICATE, c->credentials);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_credentials_set (c->tls_session, GNUTLS_CRD_CERTIFICATE, c->xcred): (%d) %s",
               rc, gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    // The server name sent is the host name, even when the connection was made to a given address.
    rc = gnutls_server_name_set(c->tlsSession, GNUTLS_NAME_DNS, c->host.c_str(), c->host.size());
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_server_name_set(c->tls_session, GNUTLS_NAME_DNS, c->hostname, strlen(c->hostname)): (%d) %s",
               rc, gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    // GnuTLS reads and writes this socket directly, so c->fd and the TLS session must change
    // together.
    gnutls_transport_set_int(c->tlsSession, c->fd);
    c->state = VEXLORA_STATE_HANDSHAKE;
    driveHandshake(c);
}

// ------------------------------------------------------------------ frames

void processMessage(vexlor_channel_async *c, const Message_t &m)
{
    // The session id comes straight from the message; the tid is 0 when the optional transparentID
    // is absent, which matches queueMessage omitting it for tid 0.
    uint64_t sid = static_cast<uint64_t>(m.sessionID);
    uint64_t tid = m.transparentID ? static_cast<uint64_t>(*m.transparentID) : 0;
    VXTLOG(XLOG_DEBUG, "%s: Processing message SID=%08lx len=%d", c->name.c_str(), static_cast<unsigned long>(sid),
           m.messageData.size);
    vexlor_session_async *s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        if (sid == xtarvo::wire::kServiceSession) {
            s = c->service;
        } else {
            auto it = c->sessions.find(sid);
            if (it != c->sessions.end()) {
                s = it->second;
            } else {
                s = new vexlor_session_async;
                s->sid = sid;
                s->channel = c;
                s->callback = c->serverCallback;
                s->ptr = c->serverData;
                c->sessions[sid] = s;
            }
        }
        // Recorded before the callback runs, so the callback (and serviceCallback's pong matching)
        // can read the tid of this message.
        s->tid = tid;
    }
    // A zero-length message may have no buffer, yet NULL data means a time-out, so the callback
    // gets a one-byte dummy pointer with length 0.
    static const unsigned char empty[1] = {0};
    const unsigned char *data = m.messageData.buf ? m.messageData.buf : empty;
    // A session without a callback ends at its first message.
    long keep = s->callback ? callSession(s, data, static_cast<size_t>(m.messageData.size)) : 1;
    // A non-zero keep ends the session. The lookup skips it if the callback already destroyed it
    // or moved it to another sid.
    if (keep != 0 && s != c->service) {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        auto it = c->sessions.find(sid);
        if (it != c->sessions.end() && it->second == s)
            destroyLocked(c, s);
    }
}

// Decodes and processes the complete frames in the input buffer.
void decodeFrames(vexlor_channel_async *c)
{
    // Stops as soon as the state falls below HANDSHAKE, which happens when a callback or a bad
    // frame closes the channel.
    while (c->in.size() > 0 && c->state >= VEXLORA_STATE_HANDSHAKE) {
        // Raw mode makes one call per decode with everything buffered, and drops as many bytes as
        // the handler reports consuming.
        if (c->raw) {
            size_t taken = 0;
            if (!guarded(c->name, "Reply handler", [&] { taken = c->raw(c, c->rawData, c->in.data(), c->in.size()); })) {
                // How far the handler got in the stream is unknown, so
                // nothing after it can be read as a reply: the connection
                // goes, and with it only the requests it carried.
                channelClose(c, true);
                return;
            }
            // A count larger than the buffer just empties it.
            c->in.processed(taken > c->in.size() ? c->in.size() : taken);
            return;
        }
        size_t consumed = 0;
        Message_t *message = nullptr;
        VexloraFrame status = vexlora_next_frame(c->in.data(), c->in.size(), consumed, &message);
        // More means an incomplete frame, which stays in the buffer until further input completes
        // it.
        if (status == VexloraFrame::More)
            return;   // incomplete: wait for more input
        if (status == VexloraFrame::Bad) {
            VXTLOG(XLOG_ERROR, "%s: Message decoding failed.", c->name.c_str());
            channelClose(c, true);
            return;
        }
        processMessage(c, *message);
        ASN_STRUCT_FREE(asn_DEF_Message, message);
        // A callback may have closed the channel, which empties the buffer.
        if (c->in.size() < consumed)
            return;
        c->in.processed(consumed);
    }
}

// ------------------------------------------------------------------ I/O

// Reads what the socket has; false when the channel was closed.
bool channelRead(vexlor_channel_async *c, bool &more)
{
    // Reads until the socket would block, the peer closes, an error occurs, or four chunks have
    // been read in this call.
    unsigned char chunk[kVexloraReadChunk];
    size_t total = 0;
    for (;;) {
        ssize_t n;
        if (c->tls) {
            n = gnutls_record_recv(c->tlsSession, chunk, sizeof chunk);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                break;
            // The server asked for a new handshake; until it completes, the channel is polled as
            // HANDSHAKE rather than CONNECTED.
            if (n == GNUTLS_E_REHANDSHAKE) {
                c->state = VEXLORA_STATE_HANDSHAKE;
                c->handshakeDone = false;
                driveHandshake(c);
                return c->state != VEXLORA_STATE_IDLE;
            }
            if (n < 0) {
                VXTLOG(XLOG_WARNING, "%s: Read error (%d) %s. Disconnected.", c->name.c_str(), static_cast<int>(n),
                       gnutls_strerror(static_cast<int>(n)));
                channelClose(c, false);
                return false;
            }
        } else {
            n = ::recv(c->fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            if (n < 0) {
                int e = errno;
                VXTLOG(XLOG_WARNING, "%s: Read error (%d) %s. Disconnected.", c->name.c_str(), e, strerror(e));
                channelClose(c, false);
                return false;
            }
        }
        // A read of 0 means the peer closed the connection.
        if (n == 0) {
            VXTLOG(XLOG_WARNING, "%s: Connection closed by peer.", c->name.c_str());
            channelClose(c, false);
            return false;
        }
        // Fails when the input would pass the buffer's maximum or memory runs out; the connection
        // is closed either way.
        if (!c->in.write(chunk, static_cast<size_t>(n))) {
            VXTLOG(XLOG_WARNING, "%s: Input buffer overflow.", c->name.c_str());
            channelClose(c, true);
            return false;
        }
        c->received += static_cast<uint64_t>(n);
        total += static_cast<size_t>(n);
        // Let other channels and the decoder have a turn; the next pass
        // continues at once.
        if (total >= 4 * kVexloraReadChunk) {
            more = true;
            break;
        }
    }
    // GnuTLS may hold decrypted data that poll cannot see, because those bytes have already left
    // the socket.
    if (c->tls && c->tlsSession && gnutls_record_check_pending(c->tlsSession) > 0)
        more = true;
    return true;
}

// Holds outMutex for the whole drain, so no sender can append part-way through a send.
void channelWrite(vexlor_channel_async *c)
{
    std::lock_guard<std::mutex> lock(c->outMutex);
    while (c->out.size() > 0) {
        ssize_t n;
        if (c->tls) {
            // After AGAIN, GnuTLS needs the same length again, so a queue that grew in the
            // meantime is not resent in full.
            size_t len = c->pendingTlsSend ? c->pendingTlsSend : c->out.size();
            n = gnutls_record_send(c->tlsSession, c->out.data(), len);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                c->pendingTlsSend = len;
                return;
            }
            c->pendingTlsSend = 0;
            if (n < 0) {
                VXTLOG(XLOG_WARNING, "%s: TLS send error (%ld) %s", c->name.c_str(), static_cast<long>(n),
                       gnutls_strerror(static_cast<int>(n)));
                // The unsent output belongs to the failed connection and is dropped.
                c->out.clear();
                // channelClose takes the output lock itself
                c->outMutex.unlock();
                channelClose(c, false);
                c->outMutex.lock();
                return;
            }
        } else {
            // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE in the host process.
            n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (n < 0) {
                int e = errno;
                VXTLOG(XLOG_WARNING, "%s: send error (%d) %s", c->name.c_str(), e, strerror(e));
                c->out.clear();
                c->outMutex.unlock();
                channelClose(c, false);
                c->outMutex.lock();
                return;
            }
        }
        // A partial send removes only what left; the rest goes on the next round of the loop or
        // the next pass.
        c->out.processed(static_cast<size_t>(n));
        c->sent += static_cast<uint64_t>(n);
    }
}

bool outputWaiting(vexlor_channel_async *c)
{
    std::lock_guard<std::mutex> lock(c->outMutex);
    return c->out.size() > 0;
}

// ---------------------------------------------------------------- time-outs

void checkTimeouts(vexlor_channel_async *c, int64_t now)
{
    // Runs at most once per kVexloraCheckIntervalMs for each channel.
    if (now - c->lastCheckMs < kVexloraCheckIntervalMs)
        return;
    c->lastCheckMs = now;
    std::vector<Ping> expiredPings;
    std::vector<vexlor_session_async *> expired;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        for (auto it = c->pings.begin(); it != c->pings.end();) {
            // Example: a ping sent at 1000 with timeoutMs 500 expires at the first check at or
            // after 1500. With timeoutMs 0 it expires at the first check.
            if (now - it->sentMs >= it->timeoutMs) {
                expiredPings.push_back(*it);
                it = c->pings.erase(it);
            } else {
                ++it;
            }
        }
        // Every expired session is taken out before any callback runs: a
        // callback may end other sessions of the same request.
        for (auto it = c->sessions.begin(); it != c->sessions.end();) {
            vexlor_session_async *s = it->second;
            // A deadline of 0 means the session never times out.
            if (s->deadlineMs != 0 && s->deadlineMs <= now) {
                s->expiring = true;
                expired.push_back(s);
                it = c->sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Ping &p : expiredPings) {
        // -1 in place of a round-trip time tells the ping callback that no pong came.
        if (p.callback)
            guarded(c->name, "Ping callback", [&] { p.callback(p.tid, -1); });
    }
    for (vexlor_session_async *s : expired) {
        // The callbacks run without the channel lock. A session destroyed by an earlier callback
        // in this batch is skipped here but still freed below.
        if (!s->destroyed && s->callback)
            callSession(s, nullptr, 0);
    }
    for (vexlor_session_async *s : expired)
        freeSession(s);
}

// --------------------------------------------------------------- the loop

void runIdleHandlers()
{
    // The mutex is recursive, so a handler may add or remove handlers while the list is being
    // walked.
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    // size() is read again on every round, so a handler added by another handler runs in this same
    // pass.
    for (size_t i = 0; i < idleHandlers.size(); ++i) {
        if (idleHandlers[i].removed)
            continue;
        // A copy, because a push_back during the call may reallocate the vector.
        IdleHandler h = idleHandlers[i];
        if (!guarded("agent", "Idle handler", [&] { h.function(h.data); })) {
            // It would fail the same way on every pass. Handlers are only
            // ever added at the end, so entry i is still this one.
            idleHandlers[i].removed = true;
        }
    }
    // Drops the marked entries while keeping the others in order; this is the only place entries
    // leave the list.
    size_t kept = 0;
    for (size_t i = 0; i < idleHandlers.size(); ++i) {
        if (!idleHandlers[i].removed)
            idleHandlers[kept++] = idleHandlers[i];
    }
    idleHandlers.resize(kept);
}

// One round of the agent loop: settle channel states, build the poll set, wait, do the I/O, flush
// output that arrived late, and run the idle handlers.
void onePass()
{
    // Cleared before the channels are looked at: whatever is queued from
    // here on either is seen below or wakes the wait.
    wakePending = false;
    std::vector<vexlor_channel_async *> list;
    {
        std::lock_guard<std::mutex> lock(channelsLock);
        // A snapshot, so channelsLock is not held while callbacks run. A channel added meanwhile
        // joins on the next pass, which its wake makes prompt.
        list = channels;
    }
    std::vector<pollfd> fds;
    std::vector<vexlor_channel_async *> owners;
    // Entry 0 is always the eventfd; owners[0] stays null so that owners and fds share their
    // indexes.
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    owners.push_back(nullptr);
    int64_t now = nowMs();
    bool more = false;
    for (vexlor_channel_async *c : list) {
        int state = c->state;
        if (state == VEXLORA_STATE_NEW)
            continue;
        // A closing or reconnecting channel waits until its queued output has gone, unless it has
        // no socket to send it on.
        if ((state == VEXLORA_STATE_CLOSING || state == VEXLORA_STATE_RECONNECTING) &&
            (c->fd < 0 || !outputWaiting(c))) {
            VXTLOG(XLOG_WARNING, "%s: Disconnected", c->name.c_str());
            // A closing channel leaves the list and is freed here, so the handle is no longer
            // valid after this pass.
            if (state == VEXLORA_STATE_CLOSING) {
                {
                    std::lock_guard<std::mutex> lock(channelsLock);
                    for (auto it = channels.begin(); it != channels.end(); ++it) {
                        if (*it == c) {
                            channels.erase(it);
                            break;
                        }
                    }
                }
                channelDeinit(c);
                continue;
            }
            // A reconnect closes the socket and falls through as IDLE, so the next address is
            // tried in this same pass.
            if (c->fd >= 0)
                channelClose(c, true);
            c->state = VEXLORA_STATE_IDLE;
            state = VEXLORA_STATE_IDLE;
        }
        // Time-outs are checked for every channel that is not NEW, whether or not it is connected.
        checkTimeouts(c, now);
        if (c->state == VEXLORA_STATE_IDLE && c->fd < 0)
            tryNextAddress(c);
        state = c->state;
        // A channel whose connect could not even start has nothing to poll until a later pass.
        if (c->fd < 0)
            continue;
        short events = 0;
        if (state == VEXLORA_STATE_CONNECTING)
            events |= POLLOUT;
        else if (state == VEXLORA_STATE_HANDSHAKE)
            events |= gnutls_record_get_direction(c->tlsSession) ? POLLOUT : POLLIN;
        else if (state == VEXLORA_STATE_CONNECTED)
            events |= POLLIN;
        if (state >= VEXLORA_STATE_CONNECTED && outputWaiting(c))
            events |= POLLOUT;
        // Buffered TLS data makes the wait zero, since poll would not report it.
        if (c->tls && c->tlsSession && state == VEXLORA_STATE_CONNECTED &&
            gnutls_record_check_pending(c->tlsSession) > 0)
            more = true;
        fds.push_back(pollfd{c->fd, events, 0});
        owners.push_back(c);
    }

    // Either a zero wait or kVexloraPollMs; a wake ends the wait early either way.
    timespec timeout{0, more ? 0L : kVexloraPollMs * 1000000L};
    int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready > 0) {
        // Resets the eventfd counter so the next wait blocks again.
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t rc = ::read(wakeFd, &value, sizeof value);
            (void)rc;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            vexlor_channel_async *c = owners[i];
            short re = fds[i].revents;
            bool pendingTls = c->tls && c->tlsSession && c->state == VEXLORA_STATE_CONNECTED &&
                              gnutls_record_check_pending(c->tlsSession) > 0;
            // An entry with no poll events is still processed when TLS holds buffered data.
            if (re == 0 && !pendingTls)
                continue;
            // An earlier entry's callbacks may have closed this channel or opened a new socket for
            // it, so a result for the old fd is ignored.
            if (c->fd != fds[i].fd)
                continue;
            int state = c->state;
            // An error without input is checked with a zero-length recv. Only a result other than
            // 0 or EAGAIN closes the channel; otherwise handling goes on by state.
            if ((re & (POLLERR | POLLNVAL)) && !(re & POLLIN)) {
                char probe;
                ssize_t r = ::recv(c->fd, &probe, 0, MSG_DONTWAIT);
                if (!(r == 0 || (r < 0 && errno == EAGAIN))) {
                    channelClose(c, false);
                    VXTLOG(XLOG_WARNING, "%s: Channel exception", c->name.c_str());
                    continue;
                }
            }
            if (state == VEXLORA_STATE_CONNECTING) {
                if (re & (POLLOUT | POLLERR | POLLHUP))
                    finishConnect(c);
                continue;
            }
            if (state == VEXLORA_STATE_HANDSHAKE) {
                driveHandshake(c);
                continue;
            }
            // Output is written before input is read, and a failed write closes the channel before
            // any read is tried.
            if ((re & POLLOUT) && state >= VEXLORA_STATE_CONNECTED)
                channelWrite(c);
            if (c->fd < 0)
                continue;
            if (((re & (POLLIN | POLLHUP)) || pendingTls) && c->state == VEXLORA_STATE_CONNECTED) {
                bool again = false;
                if (channelRead(c, again))
                    decodeFrames(c);
            }
        }
    }
    // Output queued by other threads while this pass waited goes out now
    // rather than one more wait later.
    for (size_t i = 1; i < owners.size(); ++i) {
        vexlor_channel_async *c = owners[i];
        // Channels that got output during the wait but were not polled for POLLOUT are written
        // here instead of waiting a full pass.
        if (c->fd >= 0 && c->state == VEXLORA_STATE_CONNECTED && !(fds[i].revents & POLLOUT) && outputWaiting(c))
            channelWrite(c);
    }
    // Idle handlers run once per pass, after all channel I/O.
    runIdleHandlers();
}

void threadMain()
{
    VXTLOG(XLOG_DEBUG, "starting libvxtransport thread");
    // Recorded so vexlora_in_agent_thread can tell callers whether they are running on this
    // thread.
    agentId = std::this_thread::get_id();
    VXTLOG(XLOG_DEBUG, "libvxtransport thread started");
    while (started)
        onePass();
    VXTLOG(XLOG_DEBUG, "libvexlor thread exited.");
    agentId = std::thread::id();
    // Cleared last, so vexlora_start can tell when the old loop has really ended.
    threadRunning = false;
}

// A client certificate and key for a channel, from files or memory.
struct ClientKeys {
    // fromFiles chooses between the two file names and the two in-memory buffers; only that pair
    // is used.
    bool fromFiles = true;
    const char *certFile = nullptr;
    const char *keyFile = nullptr;
    const unsigned char *cert = nullptr;
    unsigned int certLength = 0;
    const unsigned char *key = nullptr;
    long keyLength = 0;
};

int loadClientKeys(vexlor_channel_async *c, const ClientKeys &keys)
{
    const char *h = c->host.c_str(), *p = c->port.c_str();
    // Both parts are required; a missing certificate or key fails before anything is loaded.
    const bool missing = keys.fromFiles ? (keys.certFile == nullptr || keys.keyFile == nullptr)
                                        : (keys.cert == nullptr || keys.key == nullptr);
    if (missing) {
        VXTLOG(XLOG_ERROR, keys.fromFiles ? "%s:%s : Cert or key file not specified." : "%s:%s : Cert or key not specified.",
               h, p);
        return VEXLORA_ECREDENTIALS;
    }
    gnutls_pcert_st pcert{};
    gnutls_privkey_t pkey = nullptr;
    int rc = keys.fromFiles ? _load_keys(&pcert, &pkey, keys.certFile, keys.keyFile)
                            : _load_keys_mem(&pcert, &pkey, keys.cert, keys.certLength, keys.key, keys.keyLength);
    // -2 means the key could not be loaded; any other non-zero value means the certificate failed.
    if (rc == -2) {
        VXTLOG(XLOG_ERROR, keys.fromFiles ? "%s:%s : Cannot load key file." : "%s:%s : Cannot load key.", h, p);
        return VEXLORA_ECREDENTIALS;
    }
    if (rc != 0) {
        VXTLOG(XLOG_ERROR, "%s:%s : Cannot load client certificate.", h, p);
        return VEXLORA_ECREDENTIALS;
    }
    // The credentials take the certificate and the key; they are offered
    // when the server asks for an X.509 client certificate.
    rc = gnutls_certificate_set_key(c->credentials, nullptr, 0, &pcert, 1, pkey);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_certificate_set_key(c->xcred,NULL,0,&c->pcrt,1,c->pkey): (%d) %s",
               rc, gnutls_strerror(rc));
        // On failure, the certificate and key loaded above are freed here; on success the
        // credentials take them over.
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(pkey);
        return VEXLORA_ECREDENTIALS;
    }
    return VEXLORA_OK;
}

// Anchors of a channel that does not talk to the maker's own server: the
// system's trust store, plus a CA file when one is configured.
struct ChannelTrust {
    const char *caFile = nullptr;
};

int setTrust(vexlor_channel_async *c, const ChannelTrust &trust)
{
    // A missing system store is only a warning, since a CA file can still provide the anchors.
    int rc = gnutls_certificate_set_x509_system_trust(c->credentials);
    if (rc < 0)
        VXTLOG(XLOG_WARNING, "No system trust store for %s:%s: (%d) %s", c->host.c_str(), c->port.c_str(), rc,
               gnutls_strerror(rc));
    if (trust.caFile != nullptr && *trust.caFile != '\0') {
        rc = gnutls_certificate_set_x509_trust_file(c->credentials, trust.caFile, GNUTLS_X509_FMT_PEM);
        // Returns the number of certificates it loaded, so a file with none (0) counts as a
        // failure.
        if (rc <= 0) {
            VXTLOG(XLOG_ERROR, "Cannot read trusted certificates from %s: (%d) %s", trust.caFile, rc,
                   rc < 0 ? gnutls_strerror(rc) : "no certificate");
            return VEXLORA_ECREDENTIALS;
        }
    }
    return VEXLORA_OK;
}

int makeChannel(vexlor_channel_async **out, const char *host, const char *port, bool tls,
                vexlora_session_fn serverCallback, void *serverData, const char *address = nullptr,
                const ClientKeys *keys = nullptr, const ChannelTrust *trust = nullptr)
{
    // A null out, host or port is reported as VEXLORA_ENOMEM.
    if (out == nullptr || host == nullptr || port == nullptr)
        return VEXLORA_ENOMEM;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    // address, when given, is what gets resolved, while host still supplies the name, the TLS
    // server name and the name checked against the certificate.
    if (::getaddrinfo(address ? address : host, port, &hints, &result) != 0 || result == nullptr)
        return VEXLORA_ERESOLVE;
    auto *c = new (std::nothrow) vexlor_channel_async;
    if (c == nullptr) {
        freeaddrinfo(result);
        return VEXLORA_ENOMEM;
    }
    // Only IPv4 results are kept, and an empty list fails with VEXLORA_ERESOLVE.
    for (addrinfo *a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
            c->addresses.push_back(*reinterpret_cast<sockaddr_in *>(a->ai_addr));
    }
    freeaddrinfo(result);
    if (c->addresses.empty()) {
        delete c;
        return VEXLORA_ERESOLVE;
    }
    c->host = host;
    c->port = port;
    c->name = std::string(host) + ":" + port;
    c->tls = tls;
    c->serverCallback = serverCallback;
    c->serverData = serverData;
    // Seeded by srandom in vexlora_init, so sids and tids begin at unpredictable values on each
    // channel.
    c->nextSid = static_cast<uint64_t>(random());
    c->nextTid = static_cast<uint64_t>(random());
    // Setting this to now does not delay the first round, because nextAddress starts at 0, which
    // is inside the list.
    c->lastRotationMs = nowMs();
    if (tls) {
        int rc = gnutls_certificate_allocate_credentials(&c->credentials);
        if (rc < 0) {
            VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_certificate_allocate_credentials (&c->xcred): (%d) %s", rc,
                   gnutls_strerror(rc));
            c->credentials = nullptr;
            delete c;
            return VEXLORA_ECREDENTIALS;
        }
        // With a ChannelTrust, the anchors are the system store and the optional CA file; without
        // one, only the built-in CA_DATA certificate.
        if (trust != nullptr && setTrust(c, *trust) != VEXLORA_OK) {
            gnutls_certificate_free_credentials(c->credentials);
            c->credentials = nullptr;
            delete c;
            return VEXLORA_ECREDENTIALS;
        }
        gnutls_datum_t ca{const_cast<unsigned char *>(CA_DATA), CA_LEN};
        rc = trust != nullptr ? 0 : gnutls_certificate_set_x509_trust_mem(c->credentials, &ca, GNUTLS_X509_FMT_DER);
        if (rc < 0) {
            VXTLOG(XLOG_ERROR,
                   "GNUTLS ERROR in gnutls_certificate_set_x509_trust_mem(c->xcred,&ca, GNUTLS_X509_FMT_DER): (%d) %s",
                   rc, gnutls_strerror(rc));
            gnutls_certificate_free_credentials(c->credentials);
            c->credentials = nullptr;
            delete c;
            return VEXLORA_ECREDENTIALS;
        }
        if (keys != nullptr) {
            rc = loadClientKeys(c, *keys);
            if (rc != VEXLORA_OK) {
                gnutls_certificate_free_credentials(c->credentials);
                c->credentials = nullptr;
                delete c;
                return rc;
            }
        }
    }
    // The service session is created for every channel, TLS or not, and lives until channelDeinit.
    c->service = new vexlor_session_async;
    c->service->sid = 0;
    c->service->channel = c;
    c->service->callback = serviceCallback;
    // IDLE with no fd makes the next pass start connecting; the wake below makes that pass begin
    // right away.
    c->state = VEXLORA_STATE_IDLE;
    {
        std::lock_guard<std::mutex> lock(channelsLock);
        channels.push_back(c);
    }
    *out = c;
    wake();
    return VEXLORA_OK;
}

} // namespace

// ----------------------------------------------------------------- frames

VexloraFrame vexlora_next_frame(const unsigned char *p, size_t n, size_t &frameLength, Message_t **message)
{
    *message = nullptr;
    // Frames start with the byte 0xA5, followed by a BER-style length: one byte below 0x80, 0x80
    // for an indefinite length, or 0x80 plus a count of the length bytes that follow.
    frameLength = 0;
    if (n < 2)
        return VexloraFrame::More;
    if (p[0] != 0xA5)
        return VexloraFrame::Bad;
    size_t total = 0;
    bool indefinite = false;
    const unsigned char first = p[1];
    // Short form. Example: p[1] = 0x05 gives a total of 2 + 5 = 7 bytes.
    if (first < 0x80) {
        total = 2 + static_cast<size_t>(first);
    } else if (first == 0x80) {
        indefinite = true;
    } else {
        // Long form. Example: 0x82 0x01 0x00 gives count 2 and length 256, so the total is 2 + 2 +
        // 256 = 260 bytes.
        size_t count = first & 0x7F;
        if (count > 8)
            return VexloraFrame::Bad;
        if (n < 2 + count)
            return VexloraFrame::More;
        size_t length = 0;
        for (size_t i = 0; i < count; ++i) {
            // Checked before each shift, so the length cannot grow far past kVexloraMaxBuffer or
            // overflow size_t.
            if (length > (kVexloraMaxBuffer >> 8))
                return VexloraFrame::Bad;
            length = length << 8 | p[2 + i];
        }
        // A frame that could never fit is refused from its header alone.
        if (length > kVexloraMaxBuffer - 2 - count)
            return VexloraFrame::Bad;
        total = 2 + count + length;
    }
    if (!indefinite && total > n)
        return VexloraFrame::More;
    // An indefinite frame lets the decoder see everything buffered; the decoder's consumed count
    // then marks where the frame ends.
    size_t span = indefinite ? n : total;
    // An indefinite frame that has not ended yet waits for more data before
    // any decoder runs over it.
    if (indefinite && halvane::asn1::berShape(p, n) == halvane::asn1::BerShape::Incomplete) {
        // An unfinished frame that already fills the maximum buffer can never finish, so it is
        // refused.
        if (n >= kVexloraMaxBuffer)
            return VexloraFrame::Bad;
        return VexloraFrame::More;
    }
    auto decoded = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, p, span);
    if (decoded.code == RC_WMORE && indefinite) {
        if (n >= kVexloraMaxBuffer)
            return VexloraFrame::Bad;
        return VexloraFrame::More;
    }
    // A definite frame must decode to exactly its declared size.
    if (!decoded.ok() || (!indefinite && decoded.consumed != total))
        return VexloraFrame::Bad;
    frameLength = decoded.consumed;
    *message = decoded.value.release();
    return VexloraFrame::Frame;
}

// ------------------------------------------------------------- ByteBuffer

ByteBuffer::ByteBuffer(size_t maximum) : maximum_(maximum) {}

// base_ owns the allocation, start_ is the first unread byte and end_ is one past the last; size()
// is end_ - start_.
ByteBuffer::~ByteBuffer()
{
    std::free(base_);
}

bool ByteBuffer::write(const void *data, size_t length)
{
    if (length == 0)
        return true;
    size_t used = size();
    // Written as a subtraction so that it cannot overflow. The contents never exceed maximum_.
    if (length > maximum_ - used)
        return false;
    size_t front = static_cast<size_t>(start_ - base_);
    // No room after end_: slide the contents to the front if everything then fits, otherwise grow.
    // Example: 1024 allocated, 600 free at the front, 300 in use and 200 to add gives 1100 > 1024
    // but 500 <= 1024, so the bytes are moved, not reallocated.
    if (front + used + length > allocated_) {
        if (used + length <= allocated_ && front > 0) {
            std::memmove(base_, start_, used);
        } else {
            // Doubles from kVexloraInitialBuffer until the data fits, then caps at maximum_; the
            // cap still fits, because the check above guarantees used + length <= maximum_.
            size_t want = allocated_ ? allocated_ : kVexloraInitialBuffer;
            while (want < used + length)
                want *= 2;
            if (want > maximum_)
                want = maximum_;
            auto *grown = static_cast<unsigned char *>(std::malloc(want));
            if (grown == nullptr)
                return false;
            if (used)
                std::memcpy(grown, start_, used);
            std::free(base_);
            base_ = grown;
            allocated_ = want;
        }
        start_ = base_;
        end_ = base_ + used;
    }
    std::memcpy(end_, data, length);
    end_ += length;
    return true;
}

// Uses the free space before start_ if there is enough. Otherwise it builds a new block with the
// new data first and the old contents after it.
bool ByteBuffer::prepend(const void *data, size_t length)
{
    if (length == 0)
        return true;
    size_t used = size();
    if (length > maximum_ - used)
        return false;
    if (static_cast<size_t>(start_ - base_) >= length) {
        start_ -= length;
        std::memcpy(start_, data, length);
        return true;
    }
    size_t want = allocated_ ? allocated_ : kVexloraInitialBuffer;
    while (want < used + length)
        want *= 2;
    if (want > maximum_)
        want = maximum_;
    auto *grown = static_cast<unsigned char *>(std::malloc(want));
    if (grown == nullptr)
        return false;
    std::memcpy(grown, data, length);
    if (used)
        std::memcpy(grown + length, start_, used);
    std::free(base_);
    base_ = grown;
    allocated_ = want;
    start_ = base_;
    end_ = base_ + length + used;
    return true;
}

void ByteBuffer::processed(size_t n)
{
    // Consuming everything resets both pointers to base_, so the next write starts at the front
    // again.
    if (n >= size()) {
        start_ = end_ = base_;
        return;
    }
    start_ += n;
}

void ByteBuffer::clear()
{
    start_ = end_ = base_;
}

// ------------------------------------------------------------------ public

int vexlora_init()
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    // Created only once; a later init keeps the existing eventfd and GnuTLS state.
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            VXTLOG(XLOG_ERROR, "Error initializing mutex");
            return VEXLORA_ENOMEM;
        }
    }
    if (!tlsInitialised) {
        gnutls_global_init();
        tlsInitialised = true;
    }
    // Seeds the random starting sid and tid values that makeChannel gives each channel.
    srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    return VEXLORA_OK;
}

int vexlora_start()
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    // Refused while a previous loop has not yet finished, even if it has been told to stop.
    if (threadRunning)
        return VEXLORA_ERUNNING;
    // Set before the thread starts, so the loop condition holds from its first check.
    started = true;
    threadRunning = true;
    try {
        agentThread = std::thread(threadMain);
    } catch (...) {
        started = false;
        threadRunning = false;
        return VEXLORA_ETHREAD;
    }
    return VEXLORA_OK;
}

int vexlora_stop()
{
    std::thread t;
    {
        std::lock_guard<std::recursive_mutex> lock(globalLock);
        // Nothing was started, or it was already joined, so there is nothing to stop.
        if (!agentThread.joinable())
            return VEXLORA_OK;
        // The agent thread cannot join itself; clearing started lets it leave the loop after the
        // current pass.
        if (std::this_thread::get_id() == agentThread.get_id()) {
            // Asked from a callback: the loop ends after this pass.
            started = false;
            return VEXLORA_OK;
        }
        started = false;
        wake();
        // Joined outside globalLock, because the pass being finished takes that lock for the idle
        // handlers.
        t = std::move(agentThread);
    }
    t.join();
    return VEXLORA_OK;
}

bool vexlora_running()
{
    return threadRunning;
}

int vexlora_deinit()
{
    // Stops the loop first, then frees every channel on the calling thread, calling each channel's
    // remaining session callbacks as time-outs.
    vexlora_stop();
    std::vector<vexlor_channel_async *> list;
    {
        std::lock_guard<std::mutex> lock(channelsLock);
        list.swap(channels);
    }
    for (vexlor_channel_async *c : list)
        channelDeinit(c);
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    idleHandlers.clear();
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    if (tlsInitialised) {
        gnutls_global_deinit();
        tlsInitialised = false;
    }
    return VEXLORA_OK;
}

int vexlora_connect_tls(vexlor_channel_async **out, const char *host, const char *port,
                        vexlora_session_fn serverSessions, void *serverData)
{
    return makeChannel(out, host, port, true, serverSessions, serverData);
}

// A channel checked against the system store and an optional CA file. It has no server-session
// callback, so sessions opened by the server get none.
int vexlora_connect_tls_trust(vexlor_channel_async **out, const char *host, const char *port, const char *caFile)
{
    ChannelTrust trust;
    trust.caFile = caFile;
    return makeChannel(out, host, port, true, nullptr, nullptr, nullptr, nullptr, &trust);
}

int vexlora_connect(vexlor_channel_async **out, const char *host, const char *port,
                    vexlora_session_fn serverSessions, void *serverData)
{
    return makeChannel(out, host, port, false, serverSessions, serverData);
}

// Connects to the given address while checking the certificate against host.
int vexlora_connect_tls_ip(vexlor_channel_async **out, const char *host, const char *address, const char *port,
                           vexlora_session_fn serverSessions, void *serverData)
{
    return makeChannel(out, host, port, true, serverSessions, serverData, address);
}

int vexlora_connect_tls_key_file(vexlor_channel_async **out, const char *host, const char *port,
                                 vexlora_session_fn serverSessions, void *serverData, const char *certFile,
                                 const char *keyFile)
{
    ClientKeys keys;
    keys.certFile = certFile;
    keys.keyFile = keyFile;
    return makeChannel(out, host, port, true, serverSessions, serverData, nullptr, &keys);
}

int vexlora_connect_tls_key_mem(vexlor_channel_async **out, const char *host, const char *port,
                                vexlora_session_fn serverSessions, void *serverData, const unsigned char *cert,
                                unsigned int certLength, const unsigned char *key, long keyLength)
{
    ClientKeys keys;
    keys.fromFiles = false;
    keys.cert = cert;
    keys.certLength = certLength;
    keys.key = key;
    keys.keyLength = keyLength;
    return makeChannel(out, host, port, true, serverSessions, serverData, nullptr, &keys);
}

int vexlora_channel_set_peer_verification(vexlor_channel_async *channel, int on)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    // Only consulted when a TLS handshake completes, so it affects the next handshake.
    channel->verify = on != 0;
    return 0;
}

long vexlora_set_sid_mask(vexlor_channel_async *channel, uint64_t mask)
{
    // Masks whose low 32 bits are 0 or 1 are refused with -1. Otherwise the old mask is returned.
    if (channel == nullptr || (mask & 0xffffffffULL) == 0 || (mask & 0xffffffffULL) == 1)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    uint64_t old = channel->sidMask;
    channel->sidMask = mask;
    // The next sid is pulled inside the mask, and 0 becomes 1 because sid 0 belongs to the service
    // session.
    channel->nextSid &= mask;
    if (channel->nextSid == 0)
        channel->nextSid = 1;
    return static_cast<long>(old);
}

int vexlora_channel_set_callback(vexlor_channel_async *channel, vexlora_channel_fn callback)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->callback = callback;
    return 0;
}

int vexlora_channel_set_raw_callback(vexlor_channel_async *channel, vexlora_raw_fn callback, void *data)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->raw = callback;
    channel->rawData = data;
    return 0;
}

int vexlora_channel_set_tag(vexlor_channel_async *channel, void *tag)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->tag = tag;
    return 0;
}

int vexlora_channel_get_tag(vexlor_channel_async *channel, void **tag)
{
    if (channel == nullptr || tag == nullptr)
        return VEXLORA_ENOCHANNEL;
    *tag = channel->tag;
    return 0;
}

int vexlora_channel_state(vexlor_channel_async *channel)
{
    return channel ? channel->state.load() : VEXLORA_STATE_NEW;
}

// Only marks the channel. The agent closes it once the queued output has gone and then frees it,
// so the handle must not be used after that pass.
int vexlora_disconnect(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    VXTLOG(XLOG_INFO, "%s: Disconnecting", channel->name.c_str());
    channel->state = VEXLORA_STATE_CLOSING;
    wake();
    return 0;
}

int vexlora_rotation_ms()
{
    return rotationMs.load(std::memory_order_relaxed);
}

void vexlora_set_rotation_ms(int ms)
{
    rotationMs.store(ms, std::memory_order_relaxed);
}

// The agent closes the current connection after its output drains and then starts again with the
// next address.
int vexlora_reconnect(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    VXTLOG(XLOG_INFO, "%s: reconnecting", channel->name.c_str());
    channel->state = VEXLORA_STATE_RECONNECTING;
    wake();
    return 0;
}

// Runs every session's time-out callback on the calling thread and frees the sessions; the
// connection itself stays open.
int vexlora_channel_cleanup(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    cleanupSessions(channel);
    return 0;
}

uint64_t vexlora_get_send_pos(vexlor_channel_async *channel)
{
    // The count of bytes sent since the last connect; it resets to 0 on close.
    return channel ? channel->sent.load() : 0;
}

uint64_t vexlora_get_send_buf(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(channel->outMutex);
    return channel->out.size();
}

vexlor_session_async *vexlora_create_session(vexlor_channel_async *channel, vexlora_session_fn callback,
                                             uint64_t tid)
{
    if (channel == nullptr)
        return nullptr;
    auto *s = new (std::nothrow) vexlor_session_async;
    if (s == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    s->sid = nextSid(channel);
    // A tid of 0 takes a fresh value from the channel's counter.
    s->tid = tid ? tid : ++channel->nextTid;
    s->channel = channel;
    s->callback = callback;
    channel->sessions[s->sid] = s;
    return s;
}

int vexlora_destroy_session(vexlor_session_async *session)
{
    if (session == nullptr)
        return 0;
    vexlor_channel_async *c = session->channel;
    // The session records its channel, so only the session is needed to destroy it.
    std::lock_guard<std::recursive_mutex> lock(c->mutex);
    destroyLocked(c, session);
    return 0;
}

uint64_t vexlora_session_get_sid(vexlor_session_async *session)
{
    return session ? session->sid : 0;
}

void vexlora_session_set_sid(vexlor_session_async *session, uint64_t sid)
{
    if (session == nullptr)
        return;
    // Re-keyed only if the map holds this session under its old sid; otherwise just the field
    // changes.
    std::lock_guard<std::recursive_mutex> lock(session->channel->mutex);
    auto &map = session->channel->sessions;
    auto it = map.find(session->sid);
    if (it != map.end() && it->second == session) {
        map.erase(it);
        map[sid] = session;
    }
    session->sid = sid;
}

uint64_t vexlora_session_get_tid(vexlor_session_async *session)
{
    return session ? session->tid : 0;
}

void vexlora_session_set_tid(vexlor_session_async *session, uint64_t tid)
{
    if (session)
        session->tid = tid;
}

void *vexlora_session_get_ptr(vexlor_session_async *session)
{
    return session ? session->ptr : nullptr;
}

void vexlora_session_set_ptr(vexlor_session_async *session, void *ptr)
{
    if (session)
        session->ptr = ptr;
}

vexlor_channel_async *vexlora_session_get_channel(vexlor_session_async *session)
{
    return session ? session->channel : nullptr;
}

namespace {

// Wraps data in a `Message` for the session and queues it, behind the
// queued output or (first) ahead of it while nothing was written on the
// connection yet.
int queueMessage(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs, bool first)
{
    // Encodes a Message for the session's sid and tid around the data and appends it to the
    // channel output. On failure the session's deadline is left as it was.
    if (session == nullptr)
        return VEXLORA_ENOCHANNEL;
    vexlor_channel_async *c = session->channel;
    // Checked before encoding: a payload larger than the whole buffer could never be queued.
    if (length > kVexloraMaxBuffer)
        return VEXLORA_EFULL;
    Message_t m{};
    m.sessionID = static_cast<long>(session->sid);
    long tid = static_cast<long>(session->tid);
    // The transparentID is omitted for tid 0, which processMessage reads back as 0.
    if (session->tid != 0)
        m.transparentID = &tid;
    // The message only points at the caller's data; the encoding below makes the copy that gets
    // queued.
    m.messageData.buf = static_cast<uint8_t *>(const_cast<void *>(data));
    m.messageData.size = static_cast<int>(length);
    std::vector<uint8_t> encoded;
    if (!halvane::asn1::derEncode(asn_DEF_Message, &m, encoded)) {
        VXTLOG(XLOG_ERROR, "%s: Error encoding message.", c->name.c_str());
        return VEXLORA_EENCODE;
    }
    VXTLOG(XLOG_DEBUG, "%s: Sending message sid=%08lx tid=%08lx len=%ld", c->name.c_str(),
           static_cast<unsigned long>(session->sid), static_cast<unsigned long>(session->tid),
           static_cast<long>(length));
    // The deadline is set before the message is queued: once it is queued,
    // the reply may end the session on the agent thread at any moment.
    int64_t previous = session->deadlineMs;
    if (timeoutMs != 0)
        session->deadlineMs = nowMs() + timeoutMs;
    {
        std::lock_guard<std::mutex> lock(c->outMutex);
        // Ahead of the queue only while no byte of it has left: a message
        // cut in two by a partial send must stay whole on the wire.
        const bool ahead = first && c->sent == 0 && c->pendingTlsSend == 0;
        const bool queued = ahead ? c->out.prepend(encoded.data(), encoded.size())
                                  : c->out.write(encoded.data(), encoded.size());
        if (!queued) {
            // The deadline is restored so a refused send does not make the session time out.
            session->deadlineMs = previous;
            return VEXLORA_EFULL;
        }
    }
    wake();
    return VEXLORA_OK;
}

} // namespace

int vexlora_send(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs)
{
    return queueMessage(session, data, length, timeoutMs, false);
}

// Goes ahead of the queued output when nothing of this connection has been sent yet, as
// queueMessage decides.
int vexlora_send_first(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs)
{
    return queueMessage(session, data, length, timeoutMs, true);
}

// Encodes the value with the given type, then sends it like any other payload.
int vexlora_send_struct(vexlor_session_async *session, asn_TYPE_descriptor_s *type, const void *value,
                        unsigned timeoutMs)
{
    std::vector<uint8_t> encoded;
    if (type == nullptr || !halvane::asn1::derEncode(*type, value, encoded))
        return VEXLORA_EENCODE;
    return vexlora_send(session, encoded.data(), encoded.size(), timeoutMs);
}

namespace {

// A decoded reply of whatever type the caller named.
struct OpaqueValue;

// What vexlora_send_struct_simple attaches to its session.
struct StructReceiver {
    // The reply type, the user's callback and its pointer, allocated by vexlora_send_struct_simple
    // and deleted through the session's release function.
    asn_TYPE_descriptor_s *replyType;
    vexlora_struct_fn callback;
    void *ptr;
};

void releaseStructReceiver(void *record)
{
    delete static_cast<StructReceiver *>(record);
}

} // namespace

int vexlora_send_simple(vexlor_channel_async *channel, const void *data, size_t length, unsigned timeoutMs,
                        uint64_t tid, vexlora_session_fn callback, void *ptr)
{
    vexlor_session_async *s = vexlora_create_session(channel, callback, tid);
    if (s == nullptr)
        return channel == nullptr ? VEXLORA_ENOCHANNEL : VEXLORA_ENOMEM;
    s->ptr = ptr;
    // The caller's pointer is set before sending, because the reply may arrive on the agent thread
    // as soon as the message is queued.
    int rc = vexlora_send(s, data, length, timeoutMs);
    // A session whose request never left would wait for ever.
    if (rc != VEXLORA_OK)
        vexlora_destroy_session(s);
    return rc;
}

long vexlora_struct_rcv_callback(vexlor_session_async *session, const unsigned char *data, size_t length)
{
    // Returns whatever the user callback returns, so that callback decides whether the session
    // ends.
    auto *r = static_cast<StructReceiver *>(session->ptr);
    if (r == nullptr || r->callback == nullptr)
        return 1;
    if (data == nullptr)
        return r->callback(session, r->replyType, nullptr, r->ptr);
    auto decoded = xtarvo::asn1::decodeWhole<OpaqueValue>(*r->replyType, data, length);
    // A reply that fails to decode, or leaves bytes over, reaches the callback as a NULL value,
    // the same as a time-out.
    if (!decoded.ok() || decoded.consumed != length)
        return r->callback(session, r->replyType, nullptr, r->ptr);
    return r->callback(session, r->replyType, decoded.value.get(), r->ptr);
}

int vexlora_send_struct_simple(vexlor_channel_async *channel, asn_TYPE_descriptor_s *requestType,
                               asn_TYPE_descriptor_s *replyType, const void *value, unsigned timeoutMs, uint64_t tid,
                               vexlora_struct_fn callback, void *ptr)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    std::vector<uint8_t> encoded;
    if (requestType == nullptr || replyType == nullptr || !halvane::asn1::derEncode(*requestType, value, encoded))
        return VEXLORA_EENCODE;
    vexlor_session_async *s = vexlora_create_session(channel, vexlora_struct_rcv_callback, tid);
    if (s == nullptr)
        return VEXLORA_ENOMEM;
    // The release function frees this record together with the session, whether the session ends
    // by a reply, a time-out or a cleanup.
    s->ptr = new StructReceiver{replyType, callback, ptr};
    s->release = releaseStructReceiver;
    int rc = vexlora_send(s, encoded.data(), encoded.size(), timeoutMs);
    if (rc != VEXLORA_OK)
        vexlora_destroy_session(s);
    return rc;
}

int vexlora_wait_extend(vexlor_session_async *session, unsigned ms)
{
    if (session == nullptr || ms == 0)
        return 0;
    // The new deadline counts from now, not from the old deadline. 0 leaves the deadline
    // unchanged.
    session->deadlineMs = nowMs() + ms;
    return 0;
}

int vexlora_send_raw(vexlor_channel_async *channel, const void *data, size_t length)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    VXTLOG(XLOG_DEBUG, "%s: Sending raw data len=%ld", channel->name.c_str(), static_cast<long>(length));
    // The bytes go out as they are, with no Message framing and no wake; the end of the next pass
    // writes them.
    std::lock_guard<std::mutex> lock(channel->outMutex);
    return channel->out.write(data, length) ? VEXLORA_OK : VEXLORA_EFULL;
}

int vexlora_ping(vexlor_channel_async *channel, vexlora_ping_fn callback, unsigned timeoutMs)
{
    // A null channel returns 1, not a VEXLORA code.
    if (channel == nullptr)
        return 1;
    uint64_t tid;
    {
        std::lock_guard<std::recursive_mutex> lock(channel->mutex);
        tid = ++channel->nextTid;
        channel->pings.push_back(Ping{tid, timeoutMs, nowMs(), callback});
        // The ping's tid goes out as the transparentID of the service session and comes back with
        // the pong, which serviceCallback matches against this list.
        channel->service->tid = tid;
    }
    static const unsigned char ping = xtarvo::wire::kPing;
    // Sent with no session deadline; the ping's own timeoutMs is checked through the pings list.
    return vexlora_send(channel->service, &ping, 1, 0);
}

int vexlora_add_idle_handler(vexlora_idle_fn function, void *data)
{
    {
        std::lock_guard<std::recursive_mutex> lock(globalLock);
        if (idleHandlers.capacity() < 16)
            idleHandlers.reserve(16);
        // The new handler runs from the next pass onwards; the wake makes that pass start right
        // away.
        idleHandlers.push_back(IdleHandler{function, data, false});
    }
    wake();
    return 0;
}

int vexlora_remove_idle_handler(vexlora_idle_fn function, void *data)
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    for (IdleHandler &h : idleHandlers) {
        // Only the first matching entry is marked; runIdleHandlers drops it at the end of its
        // walk.
        if (!h.removed && h.function == function && h.data == data) {
            h.removed = true;
            break;
        }
    }
    return 0;
}

void vexlor_continue()
{
    // Only wakes the agent, so a pass runs now instead of after the poll interval.
    wake();
}

void vexlora_set_clock(int64_t (*now)())
{
    // The wake makes the next pass read the new clock right away.
    clockOverride = now;
    wake();
}

bool vexlora_in_agent_thread()
{
    return agentId.load() == std::this_thread::get_id();
}

int vexlor_lock_global()
{
    // The same recursive mutex that guards idle handlers and start/stop, so holding it also holds
    // up the agent at its idle-handler step.
    globalLock.lock();
    return 0;
}

int vexlor_trylock_global()
{
    // Returns -1 when another thread holds the lock, instead of waiting.
    return globalLock.try_lock() ? 0 : -1;
}

int vexlor_unlock_global()
{
    globalLock.unlock();
    return 0;
}

// ---------------------------------------------------------------- logging

namespace {

std::atomic<vexlora_log_fn> logFunction{nullptr};

} // namespace

void vexlora_set_log_function(vexlora_log_fn function)
{
    logFunction = function;
}

void vexlor_vlog(int level, const char *format, va_list args)
{
    vexlora_log_fn function = logFunction.load();
    // With no log function set, or a NULL format, the message is dropped.
    if (function != nullptr && format != nullptr)
        function(level, format, args);
}

void vexlor_log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vexlor_vlog(level, format, args);
    va_end(args);
}

#define VEXLOR_LOG_AT(name, level)                                                                                     \
    void name(const char *format, ...)                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        vexlor_vlog((level), format, args);                                                                            \
        va_end(args);                                                                                                  \
    }

// Levels run from 3 for debug down to 0 for error.
VEXLOR_LOG_AT(vexlor_debug, 3)
VEXLOR_LOG_AT(vexlor_info, 2)
VEXLOR_LOG_AT(vexlor_warning, 1)
VEXLOR_LOG_AT(vexlor_error, 0)

#undef VEXLOR_LOG_AT
