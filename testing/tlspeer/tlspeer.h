// A TLS server for tests: listens on a loopback port, serves a certificate
// and key, and runs a handler over each accepted, handshaken connection on
// its own thread. Optionally requires a client certificate under a given CA.
#ifndef HALVANE_TESTING_TLSPEER_H
#define HALVANE_TESTING_TLSPEER_H

#include <gnutls/gnutls.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

struct TlsPeerConfig {
    std::string certFile;
    std::string keyFile;
    // When set, a client certificate is required and checked against it.
    std::string clientCaFile;
};

class TlsPeer {
public:
    // Runs over one connection after a successful handshake; returns when
    // the connection is done (the peer stops it by shutting the socket).
    using Handler = std::function<void(gnutls_session_t session)>;

    TlsPeer(TlsPeerConfig config, Handler handler);
    ~TlsPeer();
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    // Binds address:port (0 picks a free port) and starts accepting.
    bool start(const std::string &address = "127.0.0.1", int port = 0);
    int port() const { return port_; }
    void stop();

    int handshakes() const { return handshakes_.load(); }
    // The count once it reaches n, or what it is when the time runs out:
    // the client may finish its side of the handshake before the peer does.
    int waitForHandshakes(int n, int milliseconds = 5000) const;
    int failedHandshakes() const { return failedHandshakes_.load(); }
    // Whether the last client presented a certificate that verified.
    bool clientVerified() const { return clientVerified_.load(); }
    std::string lastError() const;

    // Handlers: echo every record back; close (TLS close alert) at once;
    // read and discard without ever answering.
    static Handler echo();
    static Handler closeAtOnce();
    static Handler silent();

private:
    void acceptLoop();
    void serve(int fd);
    void setError(const std::string &text);

    TlsPeerConfig config_;
    Handler handler_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> failedHandshakes_{0};
    std::atomic<bool> clientVerified_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> connections_;
    std::string lastError_;
};

}  // namespace halvane::testing

#endif
