// One line to a simulator's control socket (a Unix stream socket that
// answers each line with one line) and the answer, without its newline.
#ifndef HALVANE_CONTROL_SOCKET_H
#define HALVANE_CONTROL_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace halvane::test {

inline std::string controlLine(const std::string &socketPath, const std::string &line)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (s >= 0)
            ::close(s);
        return "error cannot connect";
    }
    const std::string out = line + "\n";
    (void)!::write(s, out.data(), out.size());
    std::string answer;
    char c;
    while (::read(s, &c, 1) == 1 && c != '\n')
        answer.push_back(c);
    ::close(s);
    return answer;
}

}  // namespace halvane::test

#endif
