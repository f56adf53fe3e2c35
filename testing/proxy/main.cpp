// connect-proxy: an HTTP CONNECT proxy for tests.
//   connect-proxy <address> <port> <mode>
// Port 0 picks a free port; the port in use is printed as "port N". Every
// step is logged to standard error. Ends cleanly on SIGTERM or SIGINT.
// Modes, for the answer to a CONNECT request:
//   tunnel   "200 Connection established", then relays both ways
//   split    the same answer in four pieces, the empty line alone last
//   refuse   "407 Proxy Authentication Required", then closes
//   garbled  a line that is no status line, then closes
//   long     a 200 answer whose head exceeds 8192 bytes, then closes
//   close    the status line only, then closes before the empty line
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serialises log lines so output from the worker threads does not interleave.
std::mutex logMutex;
// Set once by main when a signal arrives; relay checks it on every poll round.
std::atomic<bool> stopping{false};
std::mutex connMutex;
// Client and server sockets still open, guarded by connMutex, so main can shut them all down on
// stop.
std::vector<int> openFds;

__attribute__((format(printf, 1, 2))) void logLine(const char *format, ...)
{
    std::lock_guard<std::mutex> lock(logMutex);
    fprintf(stderr, "connect-proxy: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

void track(int fd)
{
    std::lock_guard<std::mutex> lock(connMutex);
    openFds.push_back(fd);
}

void closeTracked(int fd)
{
    std::lock_guard<std::mutex> lock(connMutex);
    // The descriptor is closed while the lock is held, so main never shuts down a number that has
    // already been closed and reused.
    openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    ::close(fd);
}

bool sendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away show up as an error return instead of
        // raising SIGPIPE in the process.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads the request head (up to the empty line) within 10 seconds.
bool readHead(int fd, std::string &head)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The size is checked before each read, so the head can grow past 8192 by up to one
        // 1024-byte read before the check fails.
        if (head.size() > 8192)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Each poll waits only for the time left out of the 10 seconds, so a client that trickles
        // bytes still hits the overall deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int connectTo(const std::string &host, const std::string &port)
{
    addrinfo hints{};
    // Only IPv4 addresses are looked up, and the first address that accepts the connection is
    // used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    return fd;
}

// Copies bytes both ways until both sides have closed.
void relay(int a, int b)
{
    bool aOpen = true, bOpen = true;
    char buf[16384];
    size_t total = 0;
    // The 500 ms poll timeout lets the loop see stopping even when neither side sends anything.
    while ((aOpen || bOpen) && !stopping) {
        // A side that has closed is given fd -1, which poll ignores, so it stops waking the loop.
        pollfd p[2] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}};
        if (::poll(p, 2, 500) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            // End of stream or a read error on one side is passed on as a write shutdown of the
            // other, so the remaining direction can still finish.
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? aOpen : bOpen) = false;
            } else {
                total += static_cast<size_t>(n);
                if (!sendAll(to, std::string(buf, static_cast<size_t>(n)))) {
                    // A failed send ends both directions at once.
                    aOpen = bOpen = false;
                }
            }
        }
    }
    logLine("tunnel closed after %zu bytes", total);
}

// The pause, together with TCP_NODELAY, makes it likely that each piece reaches the client as a
// separate read.
void breather() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

void handle(int client, std::string mode)
{
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string head;
    if (!readHead(client, head)) {
        logLine("no request head");
        closeTracked(client);
        return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    logLine("request: %s", line.c_str());
    char target[512] = "", version[32] = "";
    // For example, "CONNECT example.test:443 HTTP/1.1" gives the target "example.test:443" and the
    // version "1.1"; a line with any other shape is answered with 400.
    if (sscanf(line.c_str(), "CONNECT %511s HTTP/%31s", target, version) != 2) {
        sendAll(client, "HTTP/1.0 400 Bad Request\r\n\r\n");
        logLine("answered 400");
        closeTracked(client);
        return;
    }
    const std::string t = target;
    const size_t colon = t.rfind(':');
    // The last colon splits the target, so "example.test:443" gives the host "example.test" and
    // the port "443". A target with no colon keeps the whole text as the host and an empty port.
    const std::string host = t.substr(0, colon), port = colon == std::string::npos ? "" : t.substr(colon + 1);

    if (mode == "refuse") {
        sendAll(client,
                "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n\r\n");
        logLine("answered 407");
    } else if (mode == "garbled") {
        sendAll(client, "SSH-2.0-not a proxy\r\n\r\n");
        logLine("answered garbage");
    } else if (mode == "long") {
        std::string answer = "HTTP/1.0 200 Connection established\r\n";
        // The status line is 37 bytes and each filler line is 112 bytes, so 81 fillers give 9109
        // bytes, and the closing empty line brings the head to 9111 bytes.
        while (answer.size() < 9000)
            answer += "X-Filler: " + std::string(100, 'f') + "\r\n";
        answer += "\r\n";
        sendAll(client, answer);
        logLine("answered a head of %zu bytes", answer.size());
    } else if (mode == "close") {
        sendAll(client, "HTTP/1.0 200 Connection established\r\n");
        logLine("answered the status line only");
    } else {
        // Only tunnel and split reach here, since main rejects any other mode.
        const int server = connectTo(host, port);
        if (server < 0) {
            sendAll(client, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
            logLine("cannot reach %s, answered 502", t.c_str());
            closeTracked(client);
            return;
        }
        // The server socket is tracked so that the shutdown on stop also wakes a relay that is
        // waiting on it.
        track(server);
        if (mode == "split") {
            for (const char *piece :
                 {"HTTP/1.0 20", "0 Connection established\r", "\nProxy-agent: halvane-test\r\n", "\r\n"}) {
                sendAll(client, piece);
                breather();
            }
            logLine("answered 200 in pieces");
        } else {
            sendAll(client, "HTTP/1.0 200 Connection established\r\nProxy-agent: halvane-test\r\n\r\n");
            logLine("answered 200");
        }
        relay(client, server);
        closeTracked(server);
    }
    closeTracked(client);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <address> <port> tunnel|split|refuse|garbled|long|close\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[3];
    const char *modes[] = {"tunnel", "split", "refuse", "garbled", "long", "close"};
    if (std::none_of(std::begin(modes), std::end(modes), [&](const char *m) { return mode == m; })) {
        fprintf(stderr, "connect-proxy: unknown mode %s\n", mode.c_str());
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The signals are blocked before any worker thread starts, so every thread inherits the mask
    // and SIGTERM and SIGINT arrive only through sigFd.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reports below.
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (sigFd < 0 || listenFd < 0 || ::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
        ::bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd, 16) != 0) {
        fprintf(stderr, "connect-proxy: cannot listen on %s:%s: %s\n", argv[1], argv[2], strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    // The port is printed to standard output and flushed at once, so a test can read it before
    // connecting.
    printf("port %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    logLine("listening on %s:%d, mode %s", argv[1], ntohs(addr.sin_port), mode.c_str());

    std::vector<std::thread> workers;
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A signal is checked before new connections, so a stop request wins over a pending
        // accept.
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(sigFd, &info, sizeof info) == sizeof info)
                logLine("signal %u, stopping", info.ssi_signo);
            break;
        }
        if (p[0].revents & POLLIN) {
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            logLine("connection accepted");
            track(client);
            // Each connection gets its own thread with its own copy of the mode; the threads are
            // joined only at shutdown.
            workers.emplace_back(handle, client, mode);
        }
    }
    // Stop order: set the flag, shut down every tracked socket to wake blocked polls and reads,
    // then join the workers before closing the listening socket.
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(connMutex);
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : workers)
        t.join();
    ::close(listenFd);
    logLine("stopped");
    return 0;
}
