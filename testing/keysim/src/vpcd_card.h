// The key as a smart card in a PC/SC reader: keysim connects to the vpcd
// reader driver of pcscd as its virtual card. Each message in both
// directions is a 2-byte big-endian length and the payload; a 1-byte payload
// from vpcd is a control (0 power off, 1 power on, 2 reset, 4 send the ATR),
// anything longer an APDU, answered with the reply and its status word.
// Ejecting the card closes the connection; inserting it connects again.
#pragma once

#include <optional>
#include <string>

#include "event_loop.h"
#include "keysim/engine.h"
#include "net.h"

namespace keysim {

class VpcdCard {
public:
    VpcdCard(EventLoop &loop, Engine &engine, HostPort vpcd, bool inserted);
    ~VpcdCard();
    void insert();
    void eject();
    bool inserted() const { return wantInserted_; }
    bool connected() const { return static_cast<bool>(sock_); }

private:
    void tryConnect();
    void scheduleRetry();
    void onEvent(short revents);
    void quickAck();
    void processBuffered();
    void handleFrame(const Bytes &payload);
    void sendFrame(ByteView payload);
    void disconnect(const std::string &why);

    EventLoop &loop_;
    Engine &engine_;
    HostPort vpcd_;
    bool wantInserted_;
    Fd sock_;
    Bytes in_;
    std::optional<EventLoop::TimerId> retry_;
    std::optional<EventLoop::TimerId> delayedReply_;
};

}  // namespace keysim
