/*
 * Runs the simulated service over TCP. start opens the state store and front end, loads TLS
 * credentials when a TLS port is configured, opens the listening sockets and an eventfd, and then
 * starts one accept thread. Each accepted connection gets a Worker with its own thread, which runs
 * one Conversation over a TLS stream channel or an HTTP channel and appends the resulting record.
 * mutex_ guards workers_, records_ and each worker's fd and done flag. stop wakes the accept loop
 * through the eventfd, shuts down live sockets and joins every thread.
 */
#include "vadidi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vadidi/codes.h"

namespace vadidi {

namespace {
constexpr int kHandshakeTimeoutMs = 10000;
constexpr std::size_t kScriptLimit = 64 * 1024;
}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server()
{
    // Stopping first ensures no worker thread still uses the credentials when they are freed.
    stop();
    if (credentials_ != nullptr)
        gnutls_certificate_free_credentials(credentials_);
}

void Server::log(const std::string &line) const
{
    if (config_.log)
        config_.log(line);
}

// Opens an IPv4 listener on the configured address. Port 0 lets the system choose, and the port
// actually bound is read back with getsockname into bound. On failure the message goes to error,
// and fd may stay open until stop closes it.
bool Server::listenOn(std::uint16_t port, int &fd, std::uint16_t &bound, std::string *error)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1) {
        if (error)
            *error = "bad listen address " + config_.address;
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        if (error)
            *error = "cannot listen on " + config_.address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return true;
}

// Setup runs in order: key check, state store, front end, TLS, listeners, eventfd, and only then
// the accept thread. A failure returns false before the thread exists. Any sockets already opened
// stay in their fields and are closed by stop.
bool Server::start(std::string *error)
{
    // An empty key means the default new-verifier key is used; any other key must be exactly 32
    // octets.
    if (!config_.newVerifierKey.empty() && config_.newVerifierKey.size() != 32) {
        if (error)
            *error = "the new-verifier key must be 32 octets";
        return false;
    }
    store_ = StateStore::open(config_.stateDir, error);
    if (!store_)
        return false;
    frontEnd_ = std::make_unique<FrontEnd>(
        FrontEnd{*store_, config_.issuerSecret, counters_, config_.log,
                 config_.newVerifierKey.empty() ? defaultNewVerifierKey() : config_.newVerifierKey});
    if (config_.tlsPort) {
        int rc = gnutls_certificate_allocate_credentials(&credentials_);
        if (rc >= 0)
            rc = gnutls_certificate_set_x509_key_file(credentials_, config_.certFile.c_str(), config_.keyFile.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
        if (rc < 0) {
            if (error)
                *error = "cannot load the certificate " + config_.certFile + ": " + gnutls_strerror(rc);
            return false;
        }
        if (!listenOn(*config_.tlsPort, tlsFd_, tlsPort_, error))
            return false;
    }
    if (config_.httpPort && !listenOn(*config_.httpPort, httpFd_, httpPort_, error))
        return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        if (error)
            *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

// Safe to call more than once: the exchange lets only the first call do the shutdown. The acceptor
// is joined before the workers are touched, so no new worker can be added while they are shut down
// and joined.
void Server::stop()
{
    if (stopping_.exchange(true))
        return;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // Writing to the eventfd wakes the accept loop's poll at once instead of waiting for its
        // one-second timeout.
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every blocking read and wait of a connection returns at once.
        for (auto &w : workers_) {
            if (!w->done && w->fd >= 0)
                ::shutdown(w->fd, SHUT_RDWR);
        }
    }
    // Joins every worker, finished or not; the shutdowns above make their blocking calls return.
    reapFinished(true);
    for (int *fd : {&tlsFd_, &httpFd_, &wakeFd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Finished workers are moved out under the lock but joined after it is released. A worker takes
// mutex_ at the end of serve, so joining it while holding the lock could deadlock.
void Server::reapFinished(bool all)
{
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &w : finished) {
        if (w->thread.joinable())
            w->thread.join();
    }
}

void Server::acceptLoop()
{
    std::vector<pollfd> fds;
    // Entry 0 is the wake eventfd, which is never read; the loop below starts at 1 so it never
    // calls accept on it.
    fds.push_back({wakeFd_, POLLIN, 0});
    if (tlsFd_ >= 0)
        fds.push_back({tlsFd_, POLLIN, 0});
    if (httpFd_ >= 0)
        fds.push_back({httpFd_, POLLIN, 0});
    while (!stopping_) {
        // The one-second timeout means finished workers are reaped at least that often even when
        // no connection arrives.
        int rc = ::poll(fds.data(), fds.size(), 1000);
        if (rc < 0 && errno != EINTR) {
            log("accept loop: " + std::string(std::strerror(errno)));
            return;
        }
        reapFinished(false);
        if (rc <= 0 || stopping_)
            continue;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const bool tls = fds[i].fd == tlsFd_;
            const long id = nextId_++;
            std::lock_guard<std::mutex> lock(mutex_);
            auto worker = std::make_unique<Worker>();
            worker->fd = fd;
            Worker *w = worker.get();
            workers_.push_back(std::move(worker));
            // The raw pointer stays valid for the thread's life because the Worker is removed from
            // workers_ only once it is done or when stop joins it.
            w->thread = std::thread([this, w, tls, id] { serve(w, tls, id); });
        }
    }
}

void Server::serve(Worker *worker, bool tls, long id)
{
    const int fd = worker->fd;
    // The script file is read again for every connection, so edits apply from the next connection
    // on. Its knobs override the configured ones. A failure that gives no reason is not logged.
    Knobs knobs = config_.knobs;
    if (!config_.scriptFile.empty()) {
        std::string why;
        auto text = files::readAll(config_.scriptFile, kScriptLimit, &why);
        Knobs script;
        if (text && script.load(std::string(text->begin(), text->end()), &why)) {
            knobs = script.over(config_.knobs);
        } else if (!why.empty()) {
            log("[conn " + std::to_string(id) + "] script " + config_.scriptFile + " not used: " + why);
        }
    }
    log("[conn " + std::to_string(id) + "] connection on the " + (tls ? "TLS" : "HTTP") + " port");
    OperationRecord record;
    record.connection = id;
    std::string why;
    std::unique_ptr<ByteStream> stream = tls ? tlsStream(fd, credentials_, kHandshakeTimeoutMs, &why) : plainStream(fd);
    if (!stream) {
        record.end = "handshake failed: " + why;
        log("[conn " + std::to_string(id) + "] TLS handshake failed: " + why);
    } else {
        std::unique_ptr<Channel> channel;
        if (tls) {
            channel = std::make_unique<StreamChannel>(std::move(stream), counters_);
        } else {
            channel = std::make_unique<HttpChannel>(std::move(stream), counters_);
            // Only the HTTP channel takes the http-continue knob, which defaults to off.
            channel->setInterim(knobs.flag("", "http-continue", false));
        }
        Conversation conversation(*frontEnd_, *channel, knobs, id);
        record = conversation.run();
    }
    {
        // The record, the closed socket and the done flag are published together under the lock.
        // Because stop checks fd under the same lock, it never shuts down a descriptor that has
        // already been closed here.
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        ::close(fd);
        worker->fd = -1;
        worker->done = true;
    }
    changed_.notify_all();
}

std::vector<OperationRecord> Server::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// Returns true once at least n records exist, or false if the timeout passes first. It is woken by
// the notify at the end of serve.
bool Server::waitForRecords(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

}  // namespace vadidi
