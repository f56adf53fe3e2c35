// The storage front end for tests: HTTPS, requests pipelined on one
// connection, every reply carrying the request's "vexlor-id", bodies framed
// by Content-Length. PUT and POST store the body under the request's path in
// a folder (or in memory), GET returns it (404 when absent).
//
// Knobs, as request headers:
//   x-stfe-status: N   answer with status N (and no stored change)
//   x-stfe-noid: 1     answer without "vexlor-id"
//   x-stfe-silent: 1   never answer this request
//   x-stfe-close: 1    close the connection instead of answering
// and for the whole server: batch(n) holds replies until n are ready and
// sends them in one write.
#ifndef HALVANE_TESTING_STFE_SERVER_H
#define HALVANE_TESTING_STFE_SERVER_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tlspeer.h"

namespace halvane::testing {

class StfeServer {
public:
    struct Config {
        std::string certFile;
        std::string keyFile;
        std::string folder;  // empty: bodies kept in memory
        int batch = 1;
        bool log = false;
    };

    explicit StfeServer(Config config);
    ~StfeServer();

    bool start(const std::string &address = "127.0.0.1", int port = 0);
    void stop();
    int port() const;
    std::string lastError() const;

    int requests() const { return requests_.load(); }
    int connections() const;
    // The stored body under a path, or "" (found reports whether it exists).
    std::string stored(const std::string &path, bool *found = nullptr) const;
    // The raw head (start line and headers) of the last request seen.
    std::string lastHead() const;

private:
    void serve(gnutls_session_t session);
    // Appends the reply to a request to out (nothing when it is to close the
    // connection or stay silent).
    void answer(const std::string &head, std::string_view body, bool &close, bool &silent, std::string &out);

    Config config_;
    std::unique_ptr<TlsPeer> peer_;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> memory_;
    std::string lastHead_;
};

}  // namespace halvane::testing

#endif
