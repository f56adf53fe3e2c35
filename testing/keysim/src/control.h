// The control channel: a UNIX stream socket that takes one command a line
// and answers one line, "ok ..." or "error ...".
//   eject | insert | status            the PC/SC card (vpcd transport)
//   discovery status N | headers on|off | duplicate on|off | silent on|off |
//             pair-id TEXT             the discovery responder
//   anything else                      the key itself (Engine::control):
//                                      reset, show, fault ..., set ...
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "event_loop.h"
#include "net.h"

namespace keysim {

class ControlServer {
public:
    using Command = std::function<std::string(const std::string &line)>;
    // Throws std::runtime_error when the socket cannot be made.
    ControlServer(EventLoop &loop, std::string path, Command command);
    ~ControlServer();

private:
    void accept();
    void onClient(int fd);
    EventLoop &loop_;
    std::string path_;
    Command command_;
    Fd listen_;
    struct Client {
        Fd sock;
        std::string in;
    };
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace keysim
