// A simulated service front end for terminal messages. Every connection is
// TLS with the given certificate; every envelope received is decoded as a
// TerminalRequest and recorded as one line, in the order of arrival:
//
//   TerminalRequest ticket=<hex> status=starting final=absent
//   TerminalRequest ticket=<hex> status=error code=603 reason=<hex> final=present
//   undecodable <hex of the message data>
//   malformed envelope
//
// Knobs: refuse connections (the port is bound but never listens, so a
// connect is refused), and close each connection after its first message.
#ifndef HALVANE_TESTING_TERMINAL_FRONTEND_H
#define HALVANE_TESTING_TERMINAL_FRONTEND_H

#include <gnutls/gnutls.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvane::testing {

class TlsPeer;

struct TerminalFrontEndConfig {
    std::string certFile;
    std::string keyFile;
    std::string recordFile;  // lines are also appended here when set
    bool refuse = false;
    bool closeAfterFirst = false;
};

class TerminalFrontEnd {
public:
    explicit TerminalFrontEnd(TerminalFrontEndConfig config);
    ~TerminalFrontEnd();
    TerminalFrontEnd(const TerminalFrontEnd &) = delete;
    TerminalFrontEnd &operator=(const TerminalFrontEnd &) = delete;

    // Binds address:port (0 picks a free port).
    bool start(const std::string &address = "127.0.0.1", int port = 0);
    int port() const { return port_; }
    void stop();
    std::string lastError() const;

    std::vector<std::string> records() const;
    // The records once there are n of them, or what there is when the time runs out.
    std::vector<std::string> waitForRecords(std::size_t n, int milliseconds = 5000) const;
    // Connections whose handling has ended.
    int closedConnections() const { return closed_.load(); }
    int waitForClosed(int n, int milliseconds = 5000) const;

    // One record line for the DER bytes of a TerminalRequest.
    static std::string describe(const unsigned char *data, std::size_t size);

private:
    void serve(gnutls_session_t session);
    void record(const std::string &line);

    TerminalFrontEndConfig config_;
    std::unique_ptr<TlsPeer> peer_;
    int refuseFd_ = -1;
    int port_ = 0;
    std::atomic<int> closed_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> records_;
    std::string lastError_;
};

}  // namespace halvane::testing

#endif
