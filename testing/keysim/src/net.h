// Socket helpers of the program.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "keysim/bytes.h"

namespace keysim {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "HOST:PORT" or "PORT" (host then defaultHost). IPv4 literals only.
std::optional<HostPort> parseHostPort(const std::string &text, const std::string &defaultHost);
std::optional<sockaddr_in> ipv4(const std::string &host, std::uint16_t port);
std::string describe(const sockaddr_in &addr);

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

void setNonBlocking(int fd);
// Writes everything (blocking semantics on a non-blocking socket by polling);
// false when the peer is gone.
bool sendAll(int fd, ByteView data);

}  // namespace keysim
