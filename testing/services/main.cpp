// services: the maker's HTTPS services for the dashboard's tests.
//   services --state DIR [--address A] [--port N] [--pki DIR] [--cert-dir DIR]
// Listeners, each on a free port unless --port names the main one:
//   main       TLS with a certificate under the test root for the maker's
//              host names and localhost: the reporting and update API
//              ("/api/..."), the change-log host ("/changelogs/...") and the
//              key service ("/a/...")
//   misnamed   the same routes, TLS with a certificate for another host name
//   untrusted  the same routes, TLS with a certificate under another root
//   plain      the same routes over plain HTTP
//   proxy      an HTTP CONNECT proxy that tunnels to the main listener for the
//              maker's host names, and to these listeners on loopback
// The ports are printed as "port NAME N" lines, then "ready". Every request
// is recorded in the state folder: a line "SEQ LISTENER METHOD TARGET" in
// "requests.log" and its head and raw body in "req-SEQ.head" and
// "req-SEQ.body"; every CONNECT adds "host:port" to "connect.log". Modes per
// route come from the state folder's "routes" file (see routes.h). Every
// step is logged to standard error; SIGTERM or SIGINT end it cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "routes.h"

namespace {

using services::Connection;
using services::stopping;

// Keeps log lines from concurrent worker threads whole on standard error.
std::mutex logMutex;
// Serialises sequence numbering and the appends to requests.log and connect.log across worker
// threads.
std::mutex recordMutex;
// Last number handed out; the first recorded request gets 1.
unsigned long sequence = 0;
std::string stateDir;
// Set once, before any worker thread starts, and then only read, which is why tunnelPort reads it
// without a lock.
int mainPort = 0;
// Filled with every listener's port before accepting begins; tunnelPort only reads it.
std::set<int> ownPorts;

// Host names a CONNECT may ask for that are tunnelled to the main listener whatever port they
// carry.
const char *const kMakerHosts[] = {"reports.vexlor.com", "www.vexlor.com", "keys.vexlor.com"};

// The format attribute lets the compiler check arguments against the format; the flush makes each
// line visible at once to a reader of the stream.
__attribute__((format(printf, 1, 2))) void logLine(const char *format, ...)
{
    std::lock_guard<std::mutex> lock(logMutex);
    fprintf(stderr, "services: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

// tls null means plain HTTP; the proxy listener also has none and is marked by proxy instead.
struct Listener {
    std::string name;
    int fd = -1;
    int port = 0;
    gnutls_certificate_credentials_t tls = nullptr;
    bool proxy = false;
};

// Port 0 lets the kernel choose a free port, read back with getsockname. SO_REUSEADDR lets a fixed
// --port be bound again while old connections linger.
bool openListener(Listener &listener, const std::string &address, int port)
{
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listener.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 64) != 0) {
        logLine("cannot listen for %s on %s:%d: %s", listener.name.c_str(), address.c_str(), port, strerror(errno));
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr *>(&addr), &len);
    listener.port = ntohs(addr.sin_port);
    return true;
}

bool loadCredentials(Listener &listener, const std::string &cert, const std::string &key)
{
    if (gnutls_certificate_allocate_credentials(&listener.tls) < 0)
        return false;
    const int rc = gnutls_certificate_set_x509_key_file(listener.tls, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
        logLine("cannot load %s: %s", cert.c_str(), gnutls_strerror(rc));
        return false;
    }
    return true;
}

// The number is taken under the lock so file names and log line agree: the third request writes
// req-3.head and req-3.body, then a line such as "3 main GET /x".
void record(const std::string &listener, const services::Request &request)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    const unsigned long seq = ++sequence;
    const std::string base = stateDir + "/req-" + std::to_string(seq);
    std::ofstream(base + ".head", std::ios::binary) << request.head;
    std::ofstream(base + ".body", std::ios::binary) << request.body;
    // The line last, so a reader that sees it finds both files complete.
    std::ofstream(stateDir + "/requests.log", std::ios::app)
        << seq << " " << listener << " " << request.method << " " << request.target << "\n";
}

// Requests are read one after another on the connection, with pipelined bytes kept in pending
// between them. Each is recorded before it is routed, so requests whose answer hangs or closes are
// recorded too.
void serveHttp(int fd, const Listener &listener)
{
    Connection conn(fd, listener.tls);
    if (!conn.handshake()) {
        logLine("%s: TLS handshake failed", listener.name.c_str());
        return;
    }
    std::string pending;
    services::Request request;
    while (!stopping && services::readRequest(conn, pending, request)) {
        record(listener.name, request);
        const services::Action action = services::route(request, stateDir);
        // Kinds other than Answer are logged with status -1.
        logLine("%s: %s %s -> %d", listener.name.c_str(), request.method.c_str(), request.target.c_str(),
                action.kind == services::Action::Kind::Answer ? action.answer.status : -1);
        switch (action.kind) {
        case services::Action::Kind::Close:
            return;
        case services::Action::Kind::Hang:
            conn.waitForClose();
            return;
        // The head says "Connection: close"; the body follows in pieces of action.piece bytes with
        // a pause after each, and the connection then closes.
        case services::Action::Kind::Trickle: {
            if (!conn.write(services::answerHead(action.answer, false)))
                return;
            const std::string &body = action.answer.body;
            for (size_t at = 0; at < body.size() && !stopping; at += action.piece) {
                if (!conn.write(body.substr(at, action.piece)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(action.intervalMs));
            }
            return;
        }
        // The answer waits until the release file exists in the state folder, checked every 10 ms;
        // once stopping is set the answer is still written once before returning.
        case services::Action::Kind::Held: {
            const std::string release = stateDir + "/" + action.releaseFile;
            while (!stopping && ::access(release.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            conn.write(services::answerHead(action.answer, false) + action.answer.body);
            return;
        }
        case services::Action::Kind::Answer: {
            auto it = request.headers.find("connection");
            // Keep-alive only when the body has a length and the client did not send exactly
            // "close" in its Connection header.
            const bool keepAlive = action.answer.withLength && (it == request.headers.end() || it->second != "close");
            if (!conn.write(services::answerHead(action.answer, keepAlive) + action.answer.body) || !keepAlive)
                return;
            // Goes on to read the next request on the same connection.
            break;
        }
        }
    }
}

// Returns -1 when either the socket or the connect fails.
int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Where a CONNECT may lead: the maker's hosts to the main listener, loopback
// to the simulator's own listeners; nothing else is ever contacted.
int tunnelPort(const std::string &authority)
{
    // The last colon separates the port, so "host:443" splits into "host" and 443; a value with no
    // colon is refused.
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos)
        return -1;
    const std::string host = authority.substr(0, colon);
    const int port = std::atoi(authority.c_str() + colon + 1);
    // The requested port is ignored for these names: any port leads to the main listener.
    for (const char *maker : kMakerHosts) {
        if (host == maker)
            return mainPort;
    }
    if ((host == "localhost" || host == "127.0.0.1") && ownPorts.count(port))
        return port;
    return -1;
}

// Copies data both ways until both sides end or stopping is set. End of input on one side becomes
// a write shutdown on the other, so the other direction keeps working; a finished side is passed
// to poll as -1, which poll ignores. A failed or short send ends the relay.
void relay(int a, int b)
{
    bool aOpen = true, bOpen = true;
    char buffer[16384];
    while ((aOpen || bOpen) && !stopping) {
        pollfd p[2] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}};
        if (::poll(p, 2, 200) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also lead to recv, which then returns 0 or -1 and ends that
            // direction.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? aOpen : bOpen) = false;
            } else if (::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }
}

// Only one request is read, and it must be a CONNECT; the client's descriptor is closed by conn's
// destructor on every return.
void serveProxy(int fd)
{
    Connection conn(fd, nullptr);
    std::string pending;
    services::Request request;
    if (!services::readRequest(conn, pending, request))
        return;
    if (request.method != "CONNECT") {
        logLine("proxy: %s refused, only CONNECT is served", request.method.c_str());
        conn.write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        // Every CONNECT target is logged, refused ones included.
        std::ofstream(stateDir + "/connect.log", std::ios::app) << request.target << "\n";
    }
    const int port = tunnelPort(request.target);
    const int upstream = port > 0 ? connectLoopback(port) : -1;
    if (upstream < 0) {
        logLine("proxy: CONNECT %s refused", request.target.c_str());
        conn.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    logLine("proxy: CONNECT %s tunnelled to port %d", request.target.c_str(), port);
    // The tunnel starts only once the 200 answer reached the client. Bytes the client sent right
    // after the CONNECT head are already in pending and go upstream first, so none are lost.
    if (conn.write("HTTP/1.1 200 Connection established\r\n\r\n") &&
        (pending.empty() ||
         ::send(upstream, pending.data(), pending.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pending.size())))
        relay(conn.fd(), upstream);
    ::close(upstream);
}

int usage()
{
    fprintf(stderr, "usage: services --state DIR [--address A] [--port N] [--pki DIR] [--cert-dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string address = "127.0.0.1", pki = SERVICES_DEFAULT_PKI_DIR, certDir = SERVICES_DEFAULT_CERT_DIR;
    int port = 0;
    // Every option takes a value, so arguments are consumed in pairs; an option with nothing after
    // it is a usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--state")
            stateDir = value;
        else if (arg == "--address")
            address = value;
        else if (arg == "--port")
            port = std::atoi(value.c_str());
        else if (arg == "--pki")
            pki = value;
        else if (arg == "--cert-dir")
            certDir = value;
        else
            return usage();
    }
    if (stateDir.empty())
        return usage();
    // A fresh state folder is made (with its parents); it records request
    // bodies, so only its owner reads it.
    std::error_code made;
    // Permissions are set only when the folder was made here; an existing folder keeps its own.
    if (std::filesystem::create_directories(stateDir, made))
        std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all, made);
    if (made || !std::filesystem::is_directory(stateDir)) {
        fprintf(stderr, "services: cannot make the state folder %s: %s\n", stateDir.c_str(),
                made ? made.message().c_str() : "not a folder");
        return 1;
    }

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGPIPE);
    // Blocked in this thread before any worker exists, so every worker thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // Makes the listed signals readable on a descriptor, polled beside the listeners.
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);

    gnutls_global_init();
    // Indices are fixed: 0 main, 1 misnamed, 2 untrusted, 3 plain, 4 proxy; the last two keep tls
    // null.
    std::vector<Listener> listeners(5);
    listeners[0].name = "main";
    listeners[1].name = "misnamed";
    listeners[2].name = "untrusted";
    listeners[3].name = "plain";
    listeners[4].name = "proxy";
    listeners[4].proxy = true;
    bool ok = loadCredentials(listeners[0], certDir + "/services.pem", certDir + "/services-key.pem") &&
        loadCredentials(listeners[1], pki + "/misnamed.pem", pki + "/misnamed-key.pem") &&
        loadCredentials(listeners[2], pki + "/other-server.pem", pki + "/other-server-key.pem");
    for (size_t i = 0; ok && i < listeners.size(); ++i)
        ok = openListener(listeners[i], address, i == 0 ? port : 0);
    if (!ok || signals < 0)
        return 1;
    mainPort = listeners[0].port;
    // The port lines and then "ready" are printed only after every listener is open, and flushed
    // so a parent reading the pipe sees them at once.
    for (const Listener &l : listeners) {
        ownPorts.insert(l.port);
        printf("port %s %d\n", l.name.c_str(), l.port);
    }
    printf("ready\n");
    fflush(stdout);
    logLine("serving on %s, state in %s", address.c_str(), stateDir.c_str());

    std::vector<std::thread> workers;
    std::vector<pollfd> polls;
    for (const Listener &l : listeners)
        polls.push_back({l.fd, POLLIN, 0});
    // The signal descriptor goes last, so polls[i] matches listeners[i] for each listener.
    polls.push_back({signals, POLLIN, 0});
    while (!stopping) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event on it ends the loop without reading the signal.
        if (polls.back().revents) {
            logLine("ending");
            stopping = true;
            break;
        }
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            const int fd = ::accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A plain send blocked for more than 10 seconds then fails instead of holding the
            // worker.
            const timeval sendLimit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
            const Listener &listener = listeners[i];
            // The listener is captured by reference; the vector is not resized after this point
            // and outlives every worker, which is joined before main returns.
            workers.emplace_back([fd, &listener] {
                if (listener.proxy)
                    serveProxy(fd);
                else
                    serveHttp(fd, listener);
            });
        }
    }
    // Workers notice stopping within their waits and return, so the joins below finish.
    for (Listener &l : listeners)
        ::close(l.fd);
    for (std::thread &t : workers)
        t.join();
    // Credentials are freed only after every worker has been joined, since their TLS sessions use
    // them.
    for (Listener &l : listeners) {
        if (l.tls)
            gnutls_certificate_free_credentials(l.tls);
    }
    gnutls_global_deinit();
    return 0;
}
