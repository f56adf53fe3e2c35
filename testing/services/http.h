// One client connection of the simulated services: plain TCP or TLS, with
// the HTTP/1.1 request reader and the answer writer the routes use.
#ifndef SERVICES_HTTP_H
#define SERVICES_HTTP_H

#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>

namespace services {

// Set when the simulator is asked to end; every wait gives up then.
extern std::atomic<bool> stopping;

class Connection {
public:
    // tls null: a plain connection.
    Connection(int fd, gnutls_certificate_credentials_t tls);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool handshake();
    // Up to size bytes within limit; 0 when the peer closed, -1 on error or
    // when the time is up.
    long read(char *buffer, size_t size, std::chrono::milliseconds limit);
    bool write(const std::string &data);
    // Waits until the peer closes the connection or the simulator stops.
    void waitForClose();
    void close();
    int fd() const { return fd_; }

private:
    int fd_;
    gnutls_session_t session_ = nullptr;
    bool closed_ = false;
};

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;
    std::string head;                            // the request line and header lines, as received
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one request; false when the peer closed first or sent something
// that is not HTTP/1.x.
bool readRequest(Connection &conn, std::string &pending, Request &request);

struct Answer {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool withLength = true;  // false: close-delimited body, then close
};

std::string reasonPhrase(int status);
std::string answerHead(const Answer &answer, bool keepAlive);

}  // namespace services

#endif
