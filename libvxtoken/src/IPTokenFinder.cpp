// Discovery of network keys over UDP.
#include "IPTokenFinder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "SSDPReplyParser.h"
#include "log.h"

namespace vxtoken {

// The search is sent exactly as written, without its terminating NUL, so the length below is the
// array size minus one.
const char discoveryRequest[] =
    "m-search * HTTP/1.1\nhost: 239.255.255.250:1900\nman: ssdp:discover\nst: urn:vexlor:token:any\n\n";
const size_t discoveryRequestLength = sizeof discoveryRequest - 1;
static_assert(sizeof discoveryRequest - 1 == 92, "the discovery search is 92 bytes");

namespace {

// Milliseconds of waiting after which findDevice sends the search again on every socket.
const long resendInterval = 1000;
// Bytes read from one datagram; on a datagram socket, whatever a longer reply carries beyond this
// is dropped by recvfrom.
const size_t maxReplySize = 1024;

// A zeroed IPv4 address with the port in network byte order.
struct sockaddr_in ipv4Address(const char *address, unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Milliseconds from the monotonic clock, so a change of the wall-clock time does not stretch or
// shorten a search's wait.
long monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

}  // namespace

IPTokenFinder::IPTokenFinder()
    : broadcastAddress(ipv4Address("255.255.255.255", discoveryPort)),
      multicastAddress(ipv4Address("239.255.255.250", multicastPort)),
      loopbackAddress(ipv4Address("127.0.0.1", discoveryPort))
{}

IPTokenFinder::~IPTokenFinder() { closeSockets(); }

// The read end of the control pair is also listed in sockets, so it is skipped there and closed
// only through control; closing it in both places would close one descriptor twice.
void IPTokenFinder::closeSockets()
{
    for (const SocketInfo &s : sockets) {
        if (s.type != IPTOKEN_SOCKET_CONTROL)
            close(s.descriptor);
    }
    sockets.clear();
    for (int &end : control) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}

// Must run before findDevice: it starts from no discovery sockets, forgets the addresses of
// earlier replies and the resend countdown (so the first findDevice sends at once), and puts the
// control socket in sockets, where a cancelSearch byte wakes the poll.
int IPTokenFinder::prepareSearch()
{
    closeSockets();
    seenAddresses.clear();
    resendCountdown = 0;
    cancelled = false;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        control[0] = control[1] = -1;
        setError("socketpair failed: %s", strerror(errno));
        return -1;
    }
    sockets.push_back(SocketInfo{control[0], std::string(), IPTOKEN_SOCKET_CONTROL});
    return 0;
}

void IPTokenFinder::addSocket(const char *name, const struct sockaddr_in *address, IPTokenSocketType_t type)
{
    // A socket that cannot be made leaves the interface without one; since no socket then carries
    // its name, the next send tries again.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    switch (type) {
    case IPTOKEN_SOCKET_BROADCAST: {
        // Bound to the interface's own address with port 0 (the system picks the port), so that
        // replies to the search come back to this socket.
        struct sockaddr_in local = *address;
        local.sin_port = 0;
        int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);
        int set = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Neither result stops the search: a socket that cannot broadcast
        // simply finds nothing.
        debug("%s: bind returned %d", "addBroadcastSocket", bound);
        debug("%s: setsockopt returned %d", "addBroadcastSocket", set);
        break;
    }
    case IPTOKEN_SOCKET_MULTICAST: {
        // At most five router hops for the search datagram.
        unsigned char ttl = 5;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // Send the group's datagram out of this interface, not wherever the
        // routing table points the group.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address->sin_addr, sizeof address->sin_addr);
        struct sockaddr_in local = *address;
        local.sin_port = 0;
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);
        break;
    }
    default:
        break;
    }
    // If the vector cannot grow, the descriptor is closed here rather than lost.
    try {
        sockets.push_back(SocketInfo{fd, name, type});
    } catch (...) {
        close(fd);
    }
}

// Runs before every send, so an interface that comes up during a search gets its sockets on the
// next resend. An interface is skipped once any discovery socket carries its name, so only the
// first IPv4 address listed for a name is used.
void IPTokenFinder::updateNetworkInterfaces()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (struct ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // Sockets are bound to the interface's IPv4 address, so only IPv4
        // entries count (Linux lists link-layer entries first).
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP))
            continue;
        bool taken = std::any_of(sockets.begin(), sockets.end(), [&](const SocketInfo &s) {
            return s.type != IPTOKEN_SOCKET_CONTROL && s.name == entry->ifa_name;
        });
        if (taken)
            continue;
        auto *address = reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
        // One interface can get up to three sockets, one for each flag it has.
        if (entry->ifa_flags & IFF_BROADCAST)
            addSocket(entry->ifa_name, address, IPTOKEN_SOCKET_BROADCAST);
        if (entry->ifa_flags & IFF_MULTICAST)
            addSocket(entry->ifa_name, address, IPTOKEN_SOCKET_MULTICAST);
        if (entry->ifa_flags & IFF_LOOPBACK)
            addSocket(entry->ifa_name, address, IPTOKEN_SOCKET_LOOPBACK);
    }
    freeifaddrs(list);
}

void IPTokenFinder::sendDiscoveryRequest()
{
    updateNetworkInterfaces();
    for (const SocketInfo &s : sockets) {
        const struct sockaddr_in *to = nullptr;
        switch (s.type) {
        case IPTOKEN_SOCKET_BROADCAST:
            to = &broadcastAddress;
            break;
        case IPTOKEN_SOCKET_MULTICAST:
            to = &multicastAddress;
            break;
        case IPTOKEN_SOCKET_LOOPBACK:
            to = &loopbackAddress;
            break;
        default:
            continue;
        }
        // Failures only mean that nothing answers on that interface.
        (void)sendto(s.descriptor, discoveryRequest, discoveryRequestLength, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    }
}

TokenInfo *IPTokenFinder::collectDiscoveryReplies(long wait)
{
    // watched is built in the order of sockets, so index i names the same socket in both vectors.
    std::vector<struct pollfd> watched;
    watched.reserve(sockets.size());
    for (const SocketInfo &s : sockets)
        watched.push_back(pollfd{s.descriptor, POLLIN, 0});
    // poll takes an int: a negative wait becomes 0 and one above INT_MAX is capped.
    int timeout = wait < 0 ? 0 : (wait > 0x7fffffff ? 0x7fffffff : static_cast<int>(wait));
    int ready = poll(watched.data(), watched.size(), timeout);
    // Both the time-out (0) and a failed poll (-1) count as no key found.
    if (ready <= 0)
        return nullptr;
    for (size_t i = 0; i < watched.size(); ++i) {
        // Sockets flagged only with an error or hang-up also reach recvfrom, which then fails and
        // the socket is passed over.
        if (!(watched[i].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;
        if (sockets[i].type == IPTOKEN_SOCKET_CONTROL) {
            // Woken by cancelSearch: take the byte off so that the next
            // search does not end at once.
            char wake[16];
            (void)recv(sockets[i].descriptor, wake, sizeof wake, MSG_DONTWAIT);
            return nullptr;
        }
        char reply[maxReplySize];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        memset(&from, 0, sizeof from);
        ssize_t n = recvfrom(sockets[i].descriptor, reply, sizeof reply, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        if (n <= 0 || from.sin_family != AF_INET)
            continue;
        char source[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        // The first reply that yields a key ends this call; replies waiting on other sockets are
        // read by the next call.
        TokenInfo *info = tokenInfoFromReply(reply, static_cast<size_t>(n), source, seenAddresses);
        if (info)
            return info;
    }
    return nullptr;
}

// Example: ms 2500 with no replies sends at once, waits 1000, sends again, waits 1000, sends again
// and waits 500. The countdown survives between calls, so calling findDevice repeatedly with short
// ms does not send more than once per resendInterval.
TokenInfo *IPTokenFinder::findDevice(long ms)
{
    long remaining = ms;
    while (remaining > 0) {
        if (resendCountdown <= 0) {
            sendDiscoveryRequest();
            resendCountdown = resendInterval;
        }
        long wait = std::min(remaining, resendCountdown);
        long started = monotonicMs();
        TokenInfo *info = collectDiscoveryReplies(wait);
        // Time actually spent: a datagram that names no key ends the wait
        // early, and the search must not give up before ms have passed.
        long spent = std::min(std::max(monotonicMs() - started, 0L), wait);
        // exchange clears the flag, so the next search is not cancelled at once; a key found in
        // the same round is freed, not returned.
        if (cancelled.exchange(false)) {
            vxtoken_freeTokenInfo(info);
            return nullptr;
        }
        resendCountdown -= spent;
        if (info)
            return info;
        remaining -= spent;
    }
    return nullptr;
}

void IPTokenFinder::cleanupSearch()
{
    closeSockets();
    seenAddresses.clear();
}

// The flag alone would only be seen after poll returns; the byte on the pair wakes the poll of a
// search in progress. Before prepareSearch (no pair yet) only the flag is set.
void IPTokenFinder::cancelSearch()
{
    cancelled = true;
    int wake = control[1];
    if (wake >= 0) {
        const char byte = 'U';
        (void)send(wake, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

TokenFinder *newIPTokenFinder() { return new IPTokenFinder(); }

}  // namespace vxtoken
