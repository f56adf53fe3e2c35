// The key as a network key: a TCP server where each APDU and each reply is
// framed as the byte 'w', a 2-byte big-endian length and the data.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "event_loop.h"
#include "keysim/engine.h"
#include "net.h"

namespace keysim {

class NetKeyServer {
public:
    // Throws std::runtime_error when the address cannot be bound.
    NetKeyServer(EventLoop &loop, Engine &engine, const HostPort &listen);
    ~NetKeyServer();
    const HostPort &address() const { return bound_; }

private:
    struct Client {
        Fd sock;
        std::string peer;
        Bytes in;
        std::optional<EventLoop::TimerId> delayedReply;
    };
    void accept();
    void onClient(int fd);
    void process(int fd);
    void drop(int fd, const std::string &why);
    static Bytes frame(ByteView data);

    EventLoop &loop_;
    Engine &engine_;
    Fd listen_;
    HostPort bound_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace keysim
