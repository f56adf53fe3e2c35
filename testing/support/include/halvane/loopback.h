// Test helper: brings the loopback interface up, as a fresh network
// namespace leaves it down. Tests that run peers on fixed ports (discovery,
// vpcd, the front end's 443/80) each take a namespace of their own.
#ifndef HALVANE_TEST_LOOPBACK_H
#define HALVANE_TEST_LOOPBACK_H

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace halvane::test {

inline bool bringLoopbackUp()
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
    ::close(s);
    return ok;
}

}  // namespace halvane::test

#endif
