/*
 * Serves a line-oriented command channel on a UNIX stream socket registered with the EventLoop.
 * The listening handler accepts clients. Each client handler buffers bytes up to a newline, passes
 * the line without a trailing CR to command_, logs it, and writes the answer back followed by a
 * newline. Clients live in clients_, keyed by descriptor, and every removal unwatches the
 * descriptor first so the loop never calls a handler for a closed socket.
 */
#include "control.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"

namespace keysim {

ControlServer::ControlServer(EventLoop &loop, std::string path, Command command)
    : loop_(loop), path_(std::move(path)), command_(std::move(command))
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating NUL.
    if (path_.empty() || path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("control socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        // A socket left behind by an earlier run is replaced; anything else stays.
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path_ + " exists and is not a socket");
        ::unlink(path_.c_str());
    }
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The 0077 mask applies while bind creates the socket file, so only the owner can reach it.
    // The old mask is restored whether or not bind and listen succeed.
    mode_t old = ::umask(0077);
    bool ok = listen_ && ::bind(listen_.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
        ::listen(listen_.get(), 8) == 0;
    ::umask(old);
    if (!ok)
        throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    logLine("control: listening on " + path_);
    // The handler captures this; the destructor removes every watch before the object goes away.
    loop_.watch(listen_.get(), POLLIN, [this](short) { accept(); });
}

ControlServer::~ControlServer()
{
    for (auto &[fd, c] : clients_)
        loop_.unwatch(fd);
    if (listen_) {
        loop_.unwatch(listen_.get());
        ::unlink(path_.c_str());
    }
}

void ControlServer::accept()
{
    int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    auto c = std::make_unique<Client>();
    c->sock.reset(fd);
    clients_[fd] = std::move(c);
    loop_.watch(fd, POLLIN, [this, fd](short) { onClient(fd); });
}

void ControlServer::onClient(int fd)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Transient errors keep the client. End of stream (0) and any other error drop it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        loop_.unwatch(fd);
        clients_.erase(it);
        return;
    }
    std::string &in = it->second->in;
    in.append(buf, static_cast<std::size_t>(n));
    // A client that piles up more than 4096 bytes without enough newlines is dropped.
    if (in.size() > 4096) {
        loop_.unwatch(fd);
        clients_.erase(it);
        return;
    }
    std::size_t eol;
    // Several lines arriving in one read are answered in order, and a partial last line stays
    // buffered.
    while ((eol = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string answer = command_(line);
        logLine("control: " + line + " -> " + answer);
        answer += "\n";
        // If the answer cannot be sent, the client is dropped and any lines still buffered are
        // discarded.
        if (!sendAll(fd, view(answer))) {
            loop_.unwatch(fd);
            clients_.erase(fd);
            return;
        }
    }
}

}  // namespace keysim
