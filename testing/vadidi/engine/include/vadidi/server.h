// The simulated front end's listeners: TLS with bare DER envelopes on one
// port, HTTP framing on another, a thread per connection, one operation per
// connection.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vadidi/channel.h"
#include "vadidi/conversation.h"
#include "vadidi/knobs.h"
#include "vadidi/state.h"

namespace vadidi {

struct ServerConfig {
    std::string address = "127.0.0.1";
    std::optional<std::uint16_t> tlsPort = 443;  // nullopt: no TLS listener; 0: any free port
    std::optional<std::uint16_t> httpPort = 80;  // nullopt: no HTTP listener
    std::string certFile;
    std::string keyFile;
    std::string stateDir;
    Bytes issuerSecret;
    Bytes newVerifierKey;    // 32 octets; empty: the token library's default
    Knobs knobs;             // from the command line
    std::string scriptFile;  // read again at every connection; empty for none
    Logger log;              // may be empty
};

class Server {
public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool start(std::string *error);
    // Stops accepting, ends every connection and waits for their threads.
    void stop();

    std::uint16_t tlsPort() const { return tlsPort_; }
    std::uint16_t httpPort() const { return httpPort_; }

    ChannelCounters &counters() { return counters_; }
    StateStore &store() { return *store_; }
    std::vector<OperationRecord> records() const;
    // Waits until at least n operations have ended.
    bool waitForRecords(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
        int fd = -1;
    };
    bool listenOn(std::uint16_t port, int &fd, std::uint16_t &bound, std::string *error);
    void acceptLoop();
    void serve(Worker *worker, bool tls, long id);
    void reapFinished(bool all);
    void log(const std::string &line) const;

    ServerConfig config_;
    std::unique_ptr<StateStore> store_;
    ChannelCounters counters_;
    std::unique_ptr<FrontEnd> frontEnd_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    int tlsFd_ = -1, httpFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t tlsPort_ = 0, httpPort_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> nextId_{1};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::vector<OperationRecord> records_;
};

}  // namespace vadidi
