// Answers the network-key discovery search: a UDP datagram holding exactly
//   "m-search * HTTP/1.1\nhost: 239.255.255.250:1900\nman: ssdp:discover\n"
//   "st: urn:vexlor:token:any\n\n"
// (92 bytes), sent to port 26003 (broadcast and loopback) and to the
// multicast group 239.255.255.250 port 1900. The reply goes back to the
// sender:
//   HTTP/1.1 200 OK\r\n
//   ST: urn:vexlor:token:<pair id>\r\n
//   AL: <host>:<port>\r\n
//   \r\n
// where the pair id "pairid" means none and AL names the TCP address of the
// network key (for a wildcard listen address, the local address the search
// arrived on).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "net.h"

namespace keysim {

extern const char kDiscoverySearch[];
constexpr std::size_t kDiscoverySearchLength = 92;

struct DiscoveryConfig {
    HostPort listen{"0.0.0.0", 26003};
    std::optional<std::uint16_t> multicastPort;  // join 239.255.255.250 on it
    HostPort key;                                // the TCP address to announce
    std::optional<std::string> advertiseHost;    // overrides key.host in AL
    std::string pairId = "pairid";
    int status = 200;
    bool headers = true;
    bool duplicate = false;  // send every reply twice
    bool silent = false;     // answer nothing
};

class DiscoveryResponder {
public:
    // Throws std::runtime_error when a socket cannot be bound.
    DiscoveryResponder(EventLoop &loop, DiscoveryConfig config);
    ~DiscoveryResponder();
    DiscoveryConfig &config() { return config_; }
    std::uint16_t port() const { return port_; }
    // "discovery status N | headers on|off | duplicate on|off | silent on|off |
    // pair-id TEXT"; "ok" or "error ...".
    std::string control(const std::vector<std::string> &words);
    // The reply text for a search that arrived on the local address `local`.
    std::string replyText(const std::string &local) const;

private:
    void onReadable(int fd);
    EventLoop &loop_;
    DiscoveryConfig config_;
    std::vector<Fd> sockets_;
    std::uint16_t port_ = 0;
};

}  // namespace keysim
