// Plain TCP sessions: connect with a deadline, send and receive with the
// session's time-out, close, and the session's life cycle.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "vexlorns.h"
#include "vexlorns_proxy.h"

namespace vexlorns::detail {

// Sets an absolute end on the monotonic clock, now plus milliseconds, so later wall-clock changes
// do not move it. It returns false only when the clock cannot be read.
bool startDeadline(Deadline &deadline, int milliseconds)
{
    if (clock_gettime(CLOCK_MONOTONIC, &deadline.end) != 0)
        return false;
    // A negative time-out gives a deadline of now, which has already passed at its first check.
    if (milliseconds < 0)
        milliseconds = 0;
    deadline.end.tv_sec += milliseconds / 1000;
    deadline.end.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both nanosecond parts are below one second, so one carry is enough: 5.9 s plus 250 ms gives
    // 1.15e9 ns, which becomes 6 s and 0.15e9 ns.
    if (deadline.end.tv_nsec >= 1000000000L) {
        deadline.end.tv_sec += 1;
        deadline.end.tv_nsec -= 1000000000L;
    }
    return true;
}

// Returns -1 when the clock fails, 0 once the end is reached, and otherwise the milliseconds left,
// capped at INT_MAX for poll(). The nanosecond difference may be negative: end 7.1 s and now 6.9 s
// give 1000 - 800 = 200.
int remainingMs(const Deadline &deadline)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    const long long ms = (static_cast<long long>(deadline.end.tv_sec) - now.tv_sec) * 1000LL +
        (deadline.end.tv_nsec - now.tv_nsec) / 1000000L;
    if (ms <= 0)
        return 0;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// A clock failure (-1) also counts as passed, so EINTR retries stop rather than loop.
bool passed(const Deadline &deadline) { return remainingMs(deadline) <= 0; }

void wipe(void *data, size_t length)
{
    if (data && length)
        explicit_bzero(data, length);
}

// Can be called any number of times. It points the TLS session's transport at -1 so the closed
// number is no longer used there, because a later socket may get the same number.
void dropSocket(vexlorns_session *session)
{
    if (session->socket >= 0) {
        // Wakes a receive blocked in another thread before the number is freed.
        shutdown(session->socket, SHUT_RDWR);
        close(session->socket);
    }
    session->socket = -1;
    if (session->tls && session->tls->session)
        gnutls_transport_set_int(session->tls->session, -1);
}

// Both directions get the session's single time-out. A negative value becomes 0, and a zero
// timeval means the socket never times out. For example, 2500 ms becomes 2 s and 500000 µs.
bool applySocketTimeouts(vexlorns_session *session)
{
    struct timeval tv;
    const int ms = session->timeout < 0 ? 0 : session->timeout;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(session->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(session->socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        session->lastError = strerror(errno);
        return false;
    }
    return true;
}

// Both copies are made before the old strings are freed. A failed allocation leaves the previous
// target untouched, and passing session->host or session->port back in still works.
bool rememberTarget(vexlorns_session *session, const char *host, const char *port)
{
    char *h = strdup(host);
    char *p = strdup(port);
    if (!h || !p) {
        free(h);
        free(p);
        return false;
    }
    free(session->host);
    free(session->port);
    session->host = h;
    session->port = p;
    return true;
}

namespace {

// Waits until the non-blocking connect on fd finishes or the deadline
// passes; 0 on success, else an errno value.
int waitConnected(int fd, const Deadline &deadline)
{
    for (;;) {
        const int left = remainingMs(deadline);
        // -1 from remainingMs means the clock failed. errno may be 0 then, so EINVAL stands in.
        if (left < 0)
            return errno ? errno : EINVAL;
        if (left == 0)
            return ETIMEDOUT;
        struct pollfd p = {fd, POLLOUT, 0};
        const int rc = poll(&p, 1, left);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (rc == 0)
            continue;  // the next round sees the deadline passed
        // After POLLOUT, SO_ERROR holds the outcome of the connect: 0 on success, else its errno.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return errno;
        return err;
    }
}

int setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

// Resolves IPv4 addresses only and tries them in order, each with a fresh deadline of
// session->timeout. It returns ERESOLVE when the lookup fails, ENOSOCKET when no socket could be
// created, and ECONNECT when sockets were made but none connected. lastError keeps the last
// failure's text.
int directConnect(vexlorns_session *session, const char *host, const char *port)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    const int gai = getaddrinfo(host, port, &hints, &list);
    if (gai != 0) {
        session->lastError = gai == EAI_SYSTEM ? strerror(errno) : gai_strerror(gai);
        return VEXLORNS_ERESOLVE;
    }

    // The result turns into ECONNECT as soon as one socket exists, so the code tells creating from
    // connecting.
    int result = VEXLORNS_ENOSOCKET;
    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            session->lastError = strerror(errno);
            continue;
        }
        result = VEXLORNS_ECONNECT;
        int err = 0;
        Deadline deadline;
        if (!startDeadline(deadline, session->timeout)) {
            err = errno;
        } else if (setBlocking(fd, false) != 0) {
            err = errno;
        } else if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            // The socket is non-blocking here, so connect() returns EINPROGRESS and the deadline
            // bounds the wait. A plain blocking connect would ignore the session time-out.
            err = errno == EINPROGRESS ? waitConnected(fd, deadline) : errno;
        }
        // Back to blocking so send and receive are bounded by SO_RCVTIMEO and SO_SNDTIMEO instead
        // of failing with EAGAIN at once.
        if (err == 0 && setBlocking(fd, true) != 0)
            err = errno;
        if (err != 0) {
            close(fd);
            session->socket = -1;
            session->lastError = strerror(err);
            continue;
        }

        session->socket = fd;
        session->lastError = nullptr;
        // With linger on and one second, close() waits at most a second for queued data before
        // discarding it.
        struct linger lg = {1, 1};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
        applySocketTimeouts(session);
        result = VEXLORNS_OK;
        break;
    }
    freeaddrinfo(list);
    return result;
}

// Returns false when discovery reports nonzero, or when either the connect to the proxy or the
// tunnel request fails. On failure the socket is dropped so the caller can connect directly. The
// proxy config is freed on both paths.
bool connectThroughProxy(vexlorns_session *session, const char *host, const char *port)
{
    proxy_config proxy = {nullptr, nullptr, nullptr};
    if (proxy_discover(nullptr, &proxy) != 0)
        return false;
    bool ok = directConnect(session, proxy.host, proxy.port) == VEXLORNS_OK &&
        proxy_connect(session, host, port) == VEXLORNS_OK;
    proxy_config_free(&proxy);
    if (!ok)
        dropSocket(session);
    return ok;
}

// Shared first step of send and receive. The deadline only bounds EINTR retries; each blocking
// call is bounded by the socket time-outs.
int beginTransfer(vexlorns_session *session, Deadline &deadline, const char *notConnected)
{
    if (session->socket < 0) {
        session->lastError = notConnected;
        return VEXLORNS_ENOTCONN;
    }
    if (!startDeadline(deadline, session->timeout)) {
        session->lastError = "Error calling gettimeofday()";
        return VEXLORNS_ESOCKET;
    }
    return VEXLORNS_OK;
}

}  // namespace vexlorns::detail

using namespace vexlorns::detail;

namespace {

const char kNoMemory[] = "Cannot allocate memory.";

// The release callback runs only when both it and a pending structure are set. The pointer is
// cleared either way, so a second call does nothing.
void releasePending(vexlorns_session *session)
{
    if (session->pending && session->releasePending)
        session->releasePending(session->pending);
    session->pending = nullptr;
}

void emptyBuffer(vexlorns_session *session)
{
    // The buffer is kept zero-terminated, as the stream's consume and receiveMore also keep it.
    session->fill = session->buffer;
    session->buffer[0] = 0;
}

// A missing host or port is reported with the resolver's "no such name" text, so callers see the
// same error as for an unknown host.
bool usableTarget(vexlorns_session *session, const char *host, const char *port)
{
    if (host && port)
        return true;
    session->lastError = gai_strerror(EAI_NONAME);
    return false;
}

}  // namespace

extern "C" {

// calloc leaves the counters, flags and pointers zero. socket -1 marks the session unconnected.
// srand() reseeds the process-wide generator that the stream's ID counters draw their first values
// from. A TLS setup failure frees everything and returns null.
vexlorns_session *vexlorns_init(int useTls)
{
    auto *session = static_cast<vexlorns_session *>(calloc(1, sizeof(vexlorns_session)));
    if (!session)
        return nullptr;
    session->socket = -1;
    session->timeout = VEXLORNS_DEFAULT_TIMEOUT;
    session->fill = session->buffer;
    session->bufferEnd = session->buffer + VEXLORNS_BUFFER_SIZE;
    srand(static_cast<unsigned>(time(nullptr)));
    if (useTls) {
        if (tls_init(session) != VEXLORNS_OK) {
            tls_cleanup(session);
            free(session);
            return nullptr;
        }
        session->tlsEnabled = 1;
    }
    return session;
}

// The new time-out applies at once to a connected socket and to each later connect and transfer
// deadline.
int vexlorns_set_timeout(vexlorns_session *session, int milliseconds)
{
    session->timeout = milliseconds;
    if (session->socket >= 0 && !applySocketTimeouts(session))
        return VEXLORNS_ESOCKET;
    return VEXLORNS_OK;
}

// The order is: check, store the target, drop any old socket, then try the proxy in HTTP mode. A
// failed proxy attempt falls back to a direct connect without reporting it.
int _vexlorns_connect(vexlorns_session *session, const char *host, const char *port)
{
    if (!usableTarget(session, host, port))
        return VEXLORNS_ERESOLVE;
    if (!rememberTarget(session, host, port)) {
        session->lastError = kNoMemory;
        return VEXLORNS_ENOMEM;
    }
    // A session connected again must not leak its earlier descriptor.
    dropSocket(session);
    session->viaProxy = 0;
    if (session->httpMode && connectThroughProxy(session, host, port)) {
        session->viaProxy = 1;
        session->lastError = nullptr;
        return VEXLORNS_OK;
    }
    return directConnect(session, host, port);
}

int vexlorns_connect(vexlorns_session *session, const char *host, const char *port, const char *certFile,
                     const char *keyFile)
{
    if (session->tlsEnabled)
        return tls_connect(session, host, port, certFile, keyFile);
    return _vexlorns_connect(session, host, port);
}

// httpMode stays set until a successful plain close clears it. It also makes the stream frame
// envelopes as HTTP.
int vexlorns_connect_http(vexlorns_session *session, const char *host, const char *port, const char *certFile,
                          const char *keyFile)
{
    session->httpMode = 1;
    return vexlorns_connect(session, host, port, certFile, keyFile);
}

int _vexlorns_send(vexlorns_session *session, const void *data, size_t length)
{
    // Only a connected session takes the shortcut; an empty send on a closed session still reports
    // ENOTCONN.
    if (length == 0 && session->socket >= 0)
        return VEXLORNS_OK;
    Deadline deadline;
    if (const int rc = beginTransfer(session, deadline, "Not connected. Sending is impossible."); rc != VEXLORNS_OK)
        return rc;
    const auto *p = static_cast<const unsigned char *>(data);
    size_t left = length;
    // Partial sends advance the pointer: 10000 bytes sent as 6000 and then 4000 take two rounds.
    while (left > 0) {
        const ssize_t n = send(session->socket, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            dropSocket(session);
            session->lastError = "send() returned 0. Possible infinite loop.";
            return VEXLORNS_ESOCKET;
        }
        const int err = errno;
        // EINTR is retried until the deadline passes. EAGAIN means SO_SNDTIMEO expired and maps to
        // ETIMEOUT.
        if (err == EINTR && !passed(deadline))
            continue;
        session->lastError = strerror(err);
        // These errors mean the connection is gone, so the socket is dropped and
        // vexlorns_connected() then reports 0.
        if (err == ECONNRESET || err == ENOTCONN || err == EPIPE)
            dropSocket(session);
        return (err == EAGAIN || err == EWOULDBLOCK) ? VEXLORNS_ETIMEOUT : VEXLORNS_ESOCKET;
    }
    return VEXLORNS_OK;
}

// One recv() of at most capacity bytes. It returns the count, 0 when the peer closed, or a library
// code.
long _vexlorns_receive(vexlorns_session *session, void *buffer, size_t capacity)
{
    Deadline deadline;
    if (const int rc = beginTransfer(session, deadline, "Not connected. Receiving is impossible."); rc != VEXLORNS_OK)
        return rc;
    for (;;) {
        const ssize_t n = recv(session->socket, buffer, capacity, 0);
        if (n >= 0)
            return n;
        const int err = errno;
        if (err == EINTR && !passed(deadline))
            continue;
        session->lastError = strerror(err);
        if (err == ENOTCONN || err == EPIPE)
            dropSocket(session);
        return (err == EAGAIN || err == EWOULDBLOCK) ? VEXLORNS_ETIMEOUT : VEXLORNS_ESOCKET;
    }
}

int vexlorns_send(vexlorns_session *session, const void *data, size_t length)
{
    if (session->tlsEnabled)
        return tls_send(session, data, length);
    return _vexlorns_send(session, data, length);
}

long vexlorns_receive(vexlorns_session *session, void *buffer, size_t capacity)
{
    if (session->tlsEnabled)
        return tls_receive(session, buffer, capacity);
    return _vexlorns_receive(session, buffer, capacity);
}

// A zero-length, non-blocking peek. Any result of 0 or more, or EAGAIN, counts as connected. Other
// errors report 0 but leave the socket as it is.
int vexlorns_connected(vexlorns_session *session)
{
    if (session->socket < 0)
        return 0;
    char c;
    for (;;) {
        // Never blocks: the socket's receive time-out must not apply here.
        const ssize_t n = recv(session->socket, &c, 0, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0)
            return 1;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
    }
}

int _vexlorns_close(vexlorns_session *session)
{
    if (session->socket < 0) {
        session->lastError = "Not connected. Closing is impossible.";
        return VEXLORNS_ENOTCONN;
    }
    shutdown(session->socket, SHUT_RDWR);
    const int rc = close(session->socket);
    // errno is saved at once, before the calls below can change it.
    const int err = errno;
    // The descriptor is released even when close reports an error.
    session->socket = -1;
    if (session->tls && session->tls->session)
        gnutls_transport_set_int(session->tls->session, -1);
    // On a close error the host, port and buffers stay as they were; only the descriptor is given
    // up.
    if (rc != 0) {
        session->lastError = strerror(err);
        return VEXLORNS_ESOCKET;
    }
    // A successful close resets per-connection state only. tlsEnabled, the time-out and the ID
    // counters survive, so the session can connect again.
    free(session->host);
    free(session->port);
    session->host = nullptr;
    session->port = nullptr;
    session->httpMode = 0;
    session->viaProxy = 0;
    emptyBuffer(session);
    releasePending(session);
    vexlorns_http_reset(session);
    return VEXLORNS_OK;
}

int vexlorns_close(vexlorns_session *session)
{
    if (session->tlsEnabled)
        return tls_disconnect(session);
    return _vexlorns_close(session);
}

// Accepts null. TLS state is torn down first, and a plain socket still open is then closed. Host
// and port may already be freed and nulled by the close, and freeing null is harmless.
int vexlorns_cleanup(vexlorns_session *session)
{
    if (!session)
        return VEXLORNS_OK;
    if (session->tlsEnabled || session->tls)
        tls_cleanup(session);
    if (session->socket >= 0)
        _vexlorns_close(session);
    releasePending(session);
    free(session->host);
    free(session->port);
    free(session);
    return VEXLORNS_OK;
}

// lastError points at static or strerror() text and is never freed by the session.
const char *vexlorns_get_last_error(vexlorns_session *session) { return session ? session->lastError : nullptr; }

// Only the pointer is stored, so the text must outlive its use as the session's error.
void vexlorns_set_error(vexlorns_session *session, const char *text)
{
    if (session)
        session->lastError = text;
}

// Returns OK even when the text is cut short.
int vexlorns_printSession(vexlorns_session *session, char *buffer, size_t size)
{
    if (!session || !buffer)
        return VEXLORNS_EBUFFER;
    const int connected = vexlorns_connected(session);
    int n = snprintf(buffer, size, "tls_enabled: %1d, http: %1d, http_proxy: %1d, connected: %1d, host: %s, port: %s",
                     session->tlsEnabled, session->httpMode, session->viaProxy, connected,
                     session->host ? session->host : "not set", session->port ? session->port : "not set");
    // The peer is added only when the first part fit, so buffer + n stays inside the buffer: with
    // size 64 and n 90 it is skipped. Only IPv4 peers are shown, matching directConnect.
    if (connected && n >= 0 && static_cast<size_t>(n) < size) {
        char peer[INET_ADDRSTRLEN] = "unknown";
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        if (getpeername(session->socket, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 ||
            addr.sin_family != AF_INET || !inet_ntop(AF_INET, &addr.sin_addr, peer, sizeof peer))
            strcpy(peer, "unknown");
        snprintf(buffer + n, size - static_cast<size_t>(n), ", peer: %s", peer);
    }
    return VEXLORNS_OK;
}

}  // extern "C"
