// Finds network keys: sends the discovery search on every interface that is
// up (broadcast, multicast, loopback) and turns the replies into keys.
#ifndef VXTOKEN_SRC_IPTOKENFINDER_H
#define VXTOKEN_SRC_IPTOKENFINDER_H

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "TokenFinder.h"

namespace vxtoken {

// The discovery search, sent as is (no terminating NUL).
extern const char discoveryRequest[];
extern const size_t discoveryRequestLength;
// Where searches go: broadcast and loopback listeners on 26003, the
// multicast group on 1900.
const unsigned short discoveryPort = 26003;
const unsigned short multicastPort = 1900;

enum IPTokenSocketType_t {
    IPTOKEN_SOCKET_CONTROL = 0,
    IPTOKEN_SOCKET_BROADCAST = 1,
    IPTOKEN_SOCKET_MULTICAST = 2,
    IPTOKEN_SOCKET_LOOPBACK = 3,
};

class IPTokenFinder : public TokenFinder {
public:
    IPTokenFinder();
    ~IPTokenFinder() override;

    int prepareSearch() override;
    TokenInfo *findDevice(long ms) override;
    void cleanupSearch() override;
    void cancelSearch() override;

    struct SocketInfo {
        int descriptor;
        std::string name;
        IPTokenSocketType_t type;
    };
    // The discovery sockets in use (after at least one search request).
    std::vector<SocketInfo> getSockets() const { return sockets; }

private:
    void updateNetworkInterfaces();
    void addSocket(const char *name, const struct sockaddr_in *address, IPTokenSocketType_t type);
    void sendDiscoveryRequest();
    TokenInfo *collectDiscoveryReplies(long wait);
    void closeSockets();

    std::atomic<bool> cancelled{false};
    int control[2] = {-1, -1};
    struct sockaddr_in broadcastAddress;
    struct sockaddr_in multicastAddress;
    struct sockaddr_in loopbackAddress;
    std::vector<SocketInfo> sockets;
    std::vector<std::string> seenAddresses;
    long resendCountdown = 0;
};

}  // namespace vxtoken

#endif
