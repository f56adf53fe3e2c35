/*
 * Implements one served client connection and the HTTP/1.1 pieces built on it. A Connection wraps
 * an accepted socket, with a GnuTLS server session when credentials are given, and offers
 * time-bounded reads and complete writes. readRequest gathers bytes into the caller's pending
 * buffer until a blank line ends the head, parses the request line and headers, then reads exactly
 * Content-Length body bytes, leaving any surplus in pending for the next request on the same
 * connection. answerHead builds the status line and headers of a reply. The shared stopping flag
 * is checked by the handshake and read loops and by waitForClose.
 */
#include "http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace services {

// Set by the accept loop in main once an ending signal arrives; worker threads read it, so it is
// atomic.
std::atomic<bool> stopping{false};

namespace {

// The size is tested before each read, so a head can reach this limit plus one read (16 KiB)
// before it is rejected.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;
// Each read in readRequest gets this limit afresh, so a request may take longer in total as long
// as every piece arrives within it.
constexpr auto kRequestTime = std::chrono::seconds(30);

// The cast through unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only spaces and tabs are stripped; a value made only of them becomes empty.
std::string trim(const std::string &text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// Without credentials session_ stays null and every method uses plain socket calls; a failed
// gnutls_init also leaves it null, so the connection then behaves as a plain one.
Connection::Connection(int fd, gnutls_certificate_credentials_t tls) : fd_(fd)
{
    if (!tls)
        return;
    if (gnutls_init(&session_, GNUTLS_SERVER) < 0) {
        session_ = nullptr;
        return;
    }
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls);
    // No client certificate is asked for.
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_int(session_, fd_);
    // In milliseconds: the handshake gives up after 10 seconds.
    gnutls_handshake_set_timeout(session_, 10000);
}

Connection::~Connection()
{
    close();
    if (session_)
        gnutls_deinit(session_);
}

bool Connection::handshake()
{
    // Plain connections have no handshake to do.
    if (!session_)
        return true;
    int rc;
    do {
        rc = gnutls_handshake(session_);
    } while (rc < 0 && !gnutls_error_is_fatal(rc) && !stopping);
    return rc >= 0;
}

long Connection::read(char *buffer, size_t size, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stopping)
            return -1;
        // Bytes GnuTLS already decrypted and buffered would not show on the socket, so the poll is
        // skipped while any are pending.
        if (!session_ || gnutls_record_check_pending(session_) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return -1;
            pollfd p{fd_, POLLIN, 0};
            // Polls are capped at 200 ms so stopping is rechecked at least that often; a 30 s
            // limit is spent as up to 150 such slices.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
            if (ready < 0 && errno != EINTR)
                return -1;
            if (ready <= 0)
                continue;
        }
        if (!session_) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 ? -1 : static_cast<long>(n);
        }
        const ssize_t n = gnutls_record_recv(session_, buffer, size);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        // A peer that drops TCP without a TLS close notice counts as an ordinary close.
        if (n == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

// Loops until every byte is out, since one send may take only part; false on any error or a
// zero-byte send.
bool Connection::write(const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n;
        if (session_)
            n = gnutls_record_send(session_, data.data() + done, data.size() - done);
        else
            n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || (n < 0 && !session_ && errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads and discards what the peer sends in 200 ms slices. A -1 from a quiet slice is only a
// timeout, so besides a clean 0 the wait ends only when an immediate poll reports a hang-up or
// error.
void Connection::waitForClose()
{
    char buffer[4096];
    while (!stopping) {
        const long n = read(buffer, sizeof buffer, std::chrono::milliseconds(200));
        if (n == 0)
            return;
        if (n < 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
                return;
        }
    }
}

void Connection::close()
{
    // closed_ lets the destructor call this again after an explicit close.
    if (closed_)
        return;
    closed_ = true;
    // SHUT_WR sends the close notice without waiting for the peer's answer.
    if (session_)
        gnutls_bye(session_, GNUTLS_SHUT_WR);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

// pending carries bytes across calls: whatever follows this request's body stays in it for the
// next request on the connection.
bool readRequest(Connection &conn, std::string &pending, Request &request)
{
    char buffer[16384];
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead)
            return false;
        const long n = conn.read(buffer, sizeof buffer, kRequestTime);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
    // Reset so fields and headers of an earlier request on the same object do not carry over.
    request = Request();
    request.head = pending.substr(0, headEnd + 4);
    pending.erase(0, headEnd + 4);

    size_t lineEnd = request.head.find("\r\n");
    const std::string requestLine = request.head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    // The last space bounds the target, so "GET /a b HTTP/1.1" gives target "/a b"; a line with a
    // single space makes sp2 equal sp1 and is refused.
    const size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1 || requestLine.compare(sp2 + 1, 7, "HTTP/1.") != 0)
        return false;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    // Without a '?', q is npos: path is the whole target and query is empty.
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);

    size_t at = lineEnd + 2;
    // Lines without a colon are skipped; a repeated header name keeps its last value.
    while (at < headEnd) {
        const size_t end = request.head.find("\r\n", at);
        const std::string line = request.head.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }

    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        char *end = nullptr;
        const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
        // Characters after the digits refuse the request, e.g. "12abc".
        if (!end || *end || value > kMaxBody)
            return false;
        length = static_cast<size_t>(value);
    } else if (request.headers.count("transfer-encoding")) {
        return false;  // no client of these services sends chunked bodies
    }
    while (pending.size() < length) {
        const long n = conn.read(buffer, sizeof buffer, kRequestTime);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
    request.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

std::string reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // Codes not listed get this generic phrase.
    default:
        return "Status";
    }
}

// Headers come out in the map's name order. Without a length the body runs until the connection
// closes, so "Connection: close" is forced: keepAlive true with withLength false still gives
// close.
std::string answerHead(const Answer &answer, bool keepAlive)
{
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
    for (const auto &[name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    if (answer.withLength)
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    head += keepAlive && answer.withLength ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
}

}  // namespace services
