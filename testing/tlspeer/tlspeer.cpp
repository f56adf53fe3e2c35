/*
 * Serves TLS for tests: start loads the certificate and key (plus a client CA when given), binds
 * and listens, then starts an accept thread. The accept thread starts one worker per connection,
 * and each worker handshakes and hands the session to handler_. connections_ and workers_ are
 * shared under mutex_, so stop can shut every open socket, which unblocks handlers, and then join
 * the workers. The handshake counters and clientVerified_ are written by workers and read by
 * tests. stop runs its shutdown only once.
 */
#include "tlspeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace halvane::testing {

TlsPeer::TlsPeer(TlsPeerConfig config, Handler handler) : config_(std::move(config)), handler_(std::move(handler)) {}

// Credentials are freed only after stop has joined every worker that uses them.
TlsPeer::~TlsPeer()
{
    stop();
    if (credentials_)
        gnutls_certificate_free_credentials(credentials_);
}

void TlsPeer::setError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
}

std::string TlsPeer::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

bool TlsPeer::start(const std::string &address, int port)
{
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0)
        return false;
    int rc = gnutls_certificate_set_x509_key_file(credentials_, config_.certFile.c_str(), config_.keyFile.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
        setError(gnutls_strerror(rc));
        return false;
    }
    // The trust call returns the number of certificates loaded, so zero counts as failure too.
    if (!config_.clientCaFile.empty() &&
        gnutls_certificate_set_x509_trust_file(credentials_, config_.clientCaFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
        setError("cannot load the client CA");
        return false;
    }

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    // Lets a fixed port be bound again at once after an earlier run left it in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        setError(std::strerror(errno));
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // listenFd_ and port_ are set before the thread starts, so it never sees them half set.
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TlsPeer::stop()
{
    // The exchange makes only the first call proceed, and the flag it sets also ends acceptLoop
    // and the handshake retries.
    if (stopping_.exchange(true))
        return;
    if (listenFd_ >= 0)
        ::shutdown(listenFd_, SHUT_RDWR);  // ends the blocking accept
    if (acceptor_.joinable())
        acceptor_.join();
    // Workers are swapped out under the lock and joined outside it, because each worker takes
    // mutex_ at its end, and holding it while joining would deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // shutdown, not close, because each worker closes its own descriptor.
        for (int fd : connections_)
            ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto &t : workers)
        t.join();
    // The listening socket is closed only after the accept thread has been joined.
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

void TlsPeer::acceptLoop()
{
    while (!stopping_) {
        // Any other error, including the one from the shutdown in stop, ends the loop.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock, so no worker is added once stop has begun; a connection accepted
        // during stopping is closed unserved.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsPeer::serve(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_session_t session;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) >= 0) {
        gnutls_priority_set_direct(session, "NORMAL", nullptr);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
        if (!config_.clientCaFile.empty())
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        gnutls_transport_set_int(session, fd);
        int rc;
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc) && !stopping_);
        if (rc < 0) {
            ++failedHandshakes_;
            setError(gnutls_strerror(rc));
        } else {
            if (!config_.clientCaFile.empty()) {
                // status starts nonzero, so a failed verify call leaves the client unverified.
                unsigned int status = 1;
                clientVerified_ = gnutls_certificate_verify_peers2(session, &status) >= 0 && status == 0;
            }
            ++handshakes_;
            // The handler runs on this worker thread, and the connection ends when it returns.
            handler_(session);
        }
        gnutls_deinit(session);
    }
    // The descriptor leaves connections_ under the lock before it is closed, so stop never shuts
    // down a number the system may already have reused.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
    ::close(fd);
}

int TlsPeer::waitForHandshakes(int n, int milliseconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls every 5 ms rather than waiting on a condition; the result may be below n on timeout.
    while (handshakes_.load() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return handshakes_.load();
}

TlsPeer::Handler TlsPeer::echo()
{
    return [](gnutls_session_t session) {
        char buf[16384];
        for (;;) {
            const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
            if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN)
                continue;
            if (n <= 0)
                break;
            ssize_t off = 0;
            // Loops until the whole received chunk has been sent. A send error ends the handler
            // without a TLS close.
            while (off < n) {
                const ssize_t w = gnutls_record_send(session, buf + off, static_cast<size_t>(n - off));
                if (w == GNUTLS_E_INTERRUPTED || w == GNUTLS_E_AGAIN)
                    continue;
                if (w <= 0)
                    return;
                off += w;
            }
        }
        gnutls_bye(session, GNUTLS_SHUT_WR);
    };
}

TlsPeer::Handler TlsPeer::closeAtOnce()
{
    return [](gnutls_session_t session) { gnutls_bye(session, GNUTLS_SHUT_WR); };
}

TlsPeer::Handler TlsPeer::silent()
{
    // Reads until the peer closes or an error occurs, never answers, and sends no TLS close.
    return [](gnutls_session_t session) {
        char buf[4096];
        for (;;) {
            const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
            if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN)
                continue;
            if (n <= 0)
                break;
        }
    };
}

}  // namespace halvane::testing
