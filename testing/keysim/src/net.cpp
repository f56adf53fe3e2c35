/*
 * Provides the socket helpers the transports share: IPv4 address parsing and printing, descriptor
 * ownership and a send that delivers every byte. parseHostPort splits off the port, checks it as
 * at most five decimal digits up to 65535, and accepts the host only if ipv4 can turn it into a
 * dotted IPv4 literal through inet_pton.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keysim {

void Fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::optional<HostPort> parseHostPort(const std::string &text, const std::string &defaultHost)
{
    HostPort hp;
    std::string portText = text;
    auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        hp.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        hp.host = defaultHost;
    }
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long port = std::stoul(portText);
    if (port > 65535)
        return std::nullopt;
    hp.port = static_cast<std::uint16_t>(port);
    if (!ipv4(hp.host, hp.port))
        return std::nullopt;
    return hp;
}

std::optional<sockaddr_in> ipv4(const std::string &host, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        return std::nullopt;
    return a;
}

std::string describe(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

void setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool sendAll(int fd, ByteView data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the error comes back through
        // errno instead.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // When the socket buffer is full, this waits up to 5 seconds for space. A timeout, a
            // poll error or any other send error returns false.
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace keysim
