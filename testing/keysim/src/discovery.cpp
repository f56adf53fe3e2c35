/*
 * Answers discovery searches over UDP. One socket is bound to the configured listen address and,
 * optionally, a second to the any-address on the multicast port, joined to 239.255.255.250. Both
 * are watched through onReadable. A datagram counts only when it matches kDiscoverySearch byte for
 * byte. The reply from replyText goes back to the sender once, twice or not at all, depending on
 * config_. control() edits config_ at runtime, and since each search reads config_ afresh, changes
 * apply from the next search on.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

#include "log.h"

namespace keysim {

const char kDiscoverySearch[] =
    "m-search * HTTP/1.1\nhost: 239.255.255.250:1900\nman: ssdp:discover\nst: urn:vexlor:token:any\n\n";
// Ties the text to the length constant that callers compare against.
static_assert(sizeof kDiscoverySearch - 1 == kDiscoverySearchLength);

namespace {

// Option results are not checked. A failed socket or bind returns an empty Fd, leaving errno for
// the caller's message. IP_PKTINFO makes recvmsg report the local address each datagram was sent
// to, and SO_REUSEPORT is requested only for the multicast socket.
Fd udpSocket(const sockaddr_in &addr, bool reusePort)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s)
        return s;
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reusePort)
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(s.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (::bind(s.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        s.reset();
    return s;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(EventLoop &loop, DiscoveryConfig config)
    : loop_(loop), config_(std::move(config))
{
    auto addr = ipv4(config_.listen.host, config_.listen.port);
    if (!addr)
        throw std::runtime_error("bad discovery address " + config_.listen.host);
    Fd main = udpSocket(*addr, false);
    if (!main)
        throw std::runtime_error("cannot bind discovery to " + config_.listen.host + ":" +
                                 std::to_string(config_.listen.port) + ": " + std::strerror(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(main.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    // With a configured port of 0 the kernel picks one; port_ reads back the real port.
    port_ = ntohs(bound.sin_port);
    sockets_.push_back(std::move(main));
    logLine("discovery: answering on " + config_.listen.host + ":" + std::to_string(port_));

    if (config_.multicastPort) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(*config_.multicastPort);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        Fd m = udpSocket(any, true);
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        // An unbound socket and a failed join both end up here, and both throw.
        if (!m || ::setsockopt(m.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            throw std::runtime_error("cannot join 239.255.255.250:" + std::to_string(*config_.multicastPort) + ": " +
                                     std::strerror(errno));
        logLine("discovery: joined 239.255.255.250:" + std::to_string(*config_.multicastPort));
        sockets_.push_back(std::move(m));
    }
    // Watches are added only after every socket is made, so a throw above leaves nothing
    // registered in the loop.
    for (const Fd &s : sockets_) {
        int fd = s.get();
        loop_.watch(fd, POLLIN, [this, fd](short) { onReadable(fd); });
    }
}

DiscoveryResponder::~DiscoveryResponder()
{
    for (const Fd &s : sockets_)
        loop_.unwatch(s.get());
}

std::string DiscoveryResponder::replyText(const std::string &local) const
{
    std::string host = config_.advertiseHost ? *config_.advertiseHost : config_.key.host;
    if (!config_.advertiseHost && (host.empty() || host == "0.0.0.0"))
        host = local;
    // Only 200 and 404 have their own reason phrase; every other status reads "Error".
    const char *reason = config_.status == 200 ? "OK" : config_.status == 404 ? "Not Found" : "Error";
    std::string text = "HTTP/1.1 " + std::to_string(config_.status) + " " + reason + "\r\n";
    // With headers off, the reply is just the status line and the blank line.
    if (config_.headers) {
        text += "ST: urn:vexlor:token:" + config_.pairId + "\r\n";
        text += "AL: " + host + ":" + std::to_string(config_.key.port) + "\r\n";
    }
    text += "\r\n";
    return text;
}

void DiscoveryResponder::onReadable(int fd)
{
    char data[1500];
    char control[256];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        return;
    // This fallback is used when no IP_PKTINFO control message arrives.
    std::string local = "127.0.0.1";
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof text))
                local = text;
        }
    }
    // Datagrams longer than the 1500-byte buffer are cut short and so never match.
    if (static_cast<std::size_t>(n) != kDiscoverySearchLength ||
        std::memcmp(data, kDiscoverySearch, kDiscoverySearchLength) != 0) {
        logLine("discovery: ignored a datagram of " + std::to_string(n) + " bytes from " + describe(from));
        return;
    }
    if (config_.silent) {
        logLine("discovery: search from " + describe(from) + " left unanswered");
        return;
    }
    std::string reply = replyText(local);
    // The results of sendto are ignored, so a failed copy goes unreported.
    int copies = config_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i)
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    logLine("discovery: answered " + describe(from) + " with status " + std::to_string(config_.status) +
            (copies > 1 ? " (twice)" : ""));
}

std::string DiscoveryResponder::control(const std::vector<std::string> &w)
{
    // w[1] is the knob and w[2] its value; w[0] and any words after the third are not looked at.
    if (w.size() < 3)
        return "error usage: discovery status N|headers on|off|duplicate on|off|silent on|off|pair-id TEXT";
    const std::string &knob = w[1], &value = w[2];
    // Writes through the pointer only for "on" or "off", so any other value leaves the setting
    // unchanged.
    auto onOff = [&](bool *target) {
        if (value == "on")
            *target = true;
        else if (value == "off")
            *target = false;
        else
            return std::string("error expected on or off");
        return std::string("ok");
    };
    if (knob == "status") {
        // Exactly three digits are required, so stoi cannot throw. A value like "099" is stored as
        // 99.
        if (value.size() != 3 || value.find_first_not_of("0123456789") != std::string::npos)
            return "error expected a three-digit status";
        config_.status = std::stoi(value);
        return "ok";
    }
    if (knob == "headers")
        return onOff(&config_.headers);
    if (knob == "duplicate")
        return onOff(&config_.duplicate);
    if (knob == "silent")
        return onOff(&config_.silent);
    if (knob == "pair-id") {
        // The pair id goes into the ST header line, where a CR or LF would break the reply. A
        // colon and anything over 64 characters are refused as well.
        if (value.find_first_of(":\r\n") != std::string::npos || value.size() > 64)
            return "error bad pair id";
        config_.pairId = value;
        return "ok";
    }
    return "error unknown discovery knob " + knob;
}

}  // namespace keysim
