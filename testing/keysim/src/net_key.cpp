/*
 * Runs the network key: a non-blocking TCP listener on the event loop accepts clients, each with
 * its own input buffer. onClient appends the received bytes and calls process, which takes
 * complete 'w'-framed APDUs one at a time, passes each to the shared engine and sends the reply
 * framed the same way. A reply that carries a delay is sent from a loop timer, and that client's
 * later frames wait in its buffer until the timer fires. drop cancels the timer, unwatches the
 * socket and erases the client, whose Fd then closes it.
 */
#include "net_key.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

#include "log.h"

namespace keysim {

namespace {
constexpr std::uint8_t kFrameMark = 'w';
}

NetKeyServer::NetKeyServer(EventLoop &loop, Engine &engine, const HostPort &listen) : loop_(loop), engine_(engine)
{
    auto addr = ipv4(listen.host, listen.port);
    if (!addr)
        throw std::runtime_error("bad network key address " + listen.host);
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!listen_ || ::bind(listen_.get(), reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr) != 0 ||
        ::listen(listen_.get(), 16) != 0)
        throw std::runtime_error("cannot listen on " + listen.host + ":" + std::to_string(listen.port) + ": " +
                                 std::strerror(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    bound_ = HostPort{listen.host, ntohs(bound.sin_port)};
    logLine("network key: listening on " + bound_.host + ":" + std::to_string(bound_.port));
    loop_.watch(listen_.get(), POLLIN, [this](short) { accept(); });
}

NetKeyServer::~NetKeyServer()
{
    for (auto &[fd, c] : clients_) {
        if (c->delayedReply)
            loop_.cancel(*c->delayedReply);
        loop_.unwatch(fd);
    }
    if (listen_)
        loop_.unwatch(listen_.get());
}

void NetKeyServer::accept()
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_.get(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    auto c = std::make_unique<Client>();
    c->sock.reset(fd);
    c->peer = describe(peer);
    logLine("network key: connection from " + c->peer);
    clients_[fd] = std::move(c);
    // The handler captures the fd rather than the Client. Each event looks the client up again, so
    // events after a drop are ignored.
    loop_.watch(fd, POLLIN, [this, fd](short) { onClient(fd); });
}

void NetKeyServer::drop(int fd, const std::string &why)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    logLine("network key: " + it->second->peer + " " + why);
    if (it->second->delayedReply)
        loop_.cancel(*it->second->delayedReply);
    loop_.unwatch(fd);
    // Erasing destroys the Client; its Fd closes the socket after the loop has stopped watching
    // it.
    clients_.erase(it);
}

Bytes NetKeyServer::frame(ByteView data)
{
    Bytes out{kFrameMark};
    putBe16(out, static_cast<unsigned>(data.size()));
    append(out, data);
    return out;
}

void NetKeyServer::onClient(int fd)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    std::uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        drop(fd, n == 0 ? "closed the connection" : std::string("receive failed: ") + std::strerror(errno));
        return;
    }
    it->second->in.insert(it->second->in.end(), buf, buf + n);
    process(fd);
}

void NetKeyServer::process(int fd)
{
    for (;;) {
        // The client is looked up again on every pass, since a failed send on an earlier pass may
        // already have dropped and erased it.
        auto it = clients_.find(fd);
        if (it == clients_.end())
            return;
        Client &c = *it->second;
        if (c.delayedReply || c.in.empty())
            return;
        if (c.in[0] != kFrameMark) {
            drop(fd, "sent a frame without the 'w' mark; connection closed");
            return;
        }
        if (c.in.size() < 3)
            return;
        // Example: the bytes 'w' 00 05 followed by five APDU bytes give len 5. The frame is
        // handled once the buffer holds 3 + 5 = 8 bytes.
        std::size_t len = be16(c.in.data() + 1);
        if (c.in.size() - 3 < len)
            return;
        Bytes apdu(c.in.begin() + 3, c.in.begin() + 3 + static_cast<std::ptrdiff_t>(len));
        c.in.erase(c.in.begin(), c.in.begin() + 3 + static_cast<std::ptrdiff_t>(len));
        Response r = engine_.transmit(apdu);
        Bytes out = frame(r.bytes());
        if (r.delay.count() <= 0) {
            if (!sendAll(fd, out)) {
                drop(fd, "went away");
                return;
            }
            continue;
        }
        // The framed reply is copied into the timer. When it fires, the timer checks that the
        // client still exists and clears delayedReply before process runs, so the next buffered
        // frame is not held back.
        c.delayedReply = loop_.after(r.delay, [this, fd, out] {
            auto again = clients_.find(fd);
            if (again == clients_.end())
                return;
            again->second->delayedReply.reset();
            if (!sendAll(fd, out)) {
                drop(fd, "went away");
                return;
            }
            process(fd);
        });
        return;
    }
}

}  // namespace keysim
