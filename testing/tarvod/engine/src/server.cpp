// The server: the listening socket, a thread per accepted connection, and
// the TLS credentials they share. What a connection does lives in
// connection.cpp and the handler families beside it.
#include "tarvod/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "connection.h"
#include "server_shared.h"
#include "transport.h"

namespace tarvod {

namespace {

// How long a connection may stay silent before the server drops it.
constexpr int kIdleSeconds = 600;

// Runs on the connection's own thread. The receive and send timeouts make a blocked read or write
// give up after kIdleSeconds, and TCP_NODELAY sends small replies without delay.
void serveSocket(std::shared_ptr<Server::Shared> shared, int fd, unsigned id)
{
    timeval tv{};
    tv.tv_sec = kIdleSeconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_session_t tls = nullptr;
    // TLS is negotiated only when start loaded credentials.
    if (shared->credentials) {
        std::string error;
        tls = engine::acceptTls(shared->credentials, fd, error);
        if (!tls && !error.empty()) {
            shared->log("[conn %u] TLS handshake failed: %s", id, error.c_str());
            std::lock_guard<std::mutex> lock(shared->mutex);
            // The descriptor leaves the shared set before it is closed, under the lock, so the
            // destructor never shuts down a number that has been closed and reused.
            shared->sockets.erase(fd);
            ::close(fd);
            return;
        }
    }
    {
        // The inner scope destroys the connection and its transport before the descriptor is
        // closed below.
        engine::Transport transport(fd, tls);
        engine::Connection connection(*shared, transport, id);
        connection.serve();
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->sockets.erase(fd);
    ::close(fd);
}

}  // namespace

// Refusals are registered with control before start, and so before any connection can reach it.
Server::Server(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>())
{
    shared_->options = options_;
    shared_->vaults = std::make_unique<VaultBook>(options_.stateDir);
    for (const Refusal &r : options_.refusals)
        shared_->control.refuse(r);
}

Control &Server::control() { return shared_->control; }

// Lists a user's files depth first, sorted by name. Directories end with a slash, and files show
// size and realsize, for example "/d/" followed by "/d/f size=3 realsize=none". Starting from ""
// makes every path begin with a slash.
std::string Server::dumpTree(const std::string &user) const
{
    const Storage storage(options_.stateDir + "/users/" + user + "/files");
    std::string out;
    std::function<void(const std::string &)> walk = [&](const std::string &folder) {
        std::vector<Entry> entries;
        // A folder that cannot be listed is skipped without any mark in the output.
        if (storage.list(folder.empty() ? "/" : folder, entries))
            return;
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
        for (const Entry &e : entries) {
            const std::string path = folder + "/" + e.name;
            if (e.attributes.isDir) {
                out += path + "/\n";
                walk(path);
            } else {
                out += path + " size=" + std::to_string(e.attributes.size) + " realsize=" +
                    (e.attributes.realsize ? std::to_string(*e.attributes.realsize) : std::string("none")) + "\n";
            }
        }
    };
    walk("");
    return out;
}

std::vector<HistoryEntry> Server::history(const std::string &user, const std::string &vault) const
{
    std::vector<HistoryEntry> out;
    // The range starts at the smallest time and has no upper bound, so every record of the vault
    // is collected.
    shared_->vaults->history(user, vault, Range{std::numeric_limits<std::int64_t>::min(), std::nullopt}, out);
    // The stable sort orders records by time and keeps their stored order among those with the
    // same time.
    std::stable_sort(out.begin(), out.end(),
                     [](const HistoryEntry &a, const HistoryEntry &b) { return a.time < b.time; });
    return out;
}

Server::~Server()
{
    // The steps run in order: wake run, shut control, shut every live socket so blocked threads
    // return, and join them. Only after that are the descriptors closed and the credentials freed,
    // once no thread can still use them.
    stop();
    shared_->control.shutdown();
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (int fd : shared_->sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : shared_->threads) {
        if (t.joinable())
            t.join();
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeRead_ >= 0)
        ::close(wakeRead_);
    if (wakeWrite_ >= 0)
        ::close(wakeWrite_);
    if (shared_->credentials)
        gnutls_certificate_free_credentials(shared_->credentials);
}

namespace {

// A single path component: not empty, not "." or "..", and free of slashes and NUL bytes.
bool plainComponent(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos;
}

}  // namespace

bool parseSeed(const std::string &text, bool file, Seed &out)
{
    out = Seed{};
    out.file = file;
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        out.name = text;
    } else {
        out.user = text.substr(0, slash);
        out.name = text.substr(slash + 1);
    }
    // Text without a slash leaves user empty, which fails the check, so only the form "user/name"
    // is accepted.
    return plainComponent(out.user) && plainComponent(out.name);
}

bool Server::start(std::string *error)
{
    // Seeds are created before the socket is opened, and any bad seed stops start.
    for (const Seed &seed : options_.seeds) {
        if (!plainComponent(seed.user) || !plainComponent(seed.name)) {
            *error = "bad seed name";
            return false;
        }
        Storage storage(options_.stateDir + "/users/" + seed.user + "/files");
        const std::string path = "/" + seed.name;
        Attributes existing;
        // A false result means the path exists: matching kinds are left as they are, and the other
        // kind is an error.
        if (!storage.attributes(path, existing)) {
            if (existing.isDir == !seed.file)
                continue;
            *error = "the seed " + seed.user + "/" + seed.name + " is there as the other kind";
            return false;
        }
        // A file seed is created empty, and a directory seed as an empty directory.
        const auto failure = seed.file ? storage.create(path, {}, {}, false, std::nullopt) : storage.makeDir(path);
        if (failure) {
            *error = "cannot seed " + seed.user + "/" + seed.name + ": " + failure->message;
            return false;
        }
    }
    if (options_.tls) {
        if (gnutls_certificate_allocate_credentials(&shared_->credentials) < 0 ||
            gnutls_certificate_set_x509_key_file(shared_->credentials, options_.certFile.c_str(),
                                                 options_.keyFile.c_str(), GNUTLS_X509_FMT_PEM) < 0) {
            *error = "cannot load the certificate " + options_.certFile + " and key " + options_.keyFile;
            return false;
        }
    }
    int pipeFds[2];
    // The wake pipe is non-blocking so that stop's write never blocks.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "pipe failed";
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restarted server bind the port while old connections still linger on it.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // A port of 0 lets the system choose one, and the chosen port is read back into port_ after
    // listen.
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.listen.c_str(), &addr.sin_addr) != 1) {
        *error = "bad listen address " + options_.listen;
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        *error = std::string("bind/listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

void Server::run()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake pipe ends the loop. Nothing here reads the pipe, so after stop
        // every later run returns at once.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // A failed accept is ignored and the loop polls again.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The lock orders the ID counter, the socket set and the thread list with serveSocket and
        // the destructor.
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const unsigned id = shared_->nextConnection++;
        shared_->sockets.insert(fd);
        shared_->log("[conn %u] accepted", id);
        // Each thread holds its own reference to the shared state, and the destructor joins every
        // thread in this list.
        shared_->threads.emplace_back(serveSocket, shared_, fd, id);
    }
}

// One byte is enough to wake poll in run. If the pipe is already full, the failed write is
// discarded, since a byte is already waiting.
void Server::stop()
{
    if (wakeWrite_ >= 0) {
        const char c = 'x';
        (void)!::write(wakeWrite_, &c, 1);
    }
}

}  // namespace tarvod
