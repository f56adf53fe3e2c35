/*
 * Acts as the card in a vpcd reader: it connects out to vpcd over TCP and answers vpcd's messages,
 * each a 2-byte big-endian length plus body, with the shared engine. wantInserted_ records whether
 * the card should be in the reader. While it is set, a failed connect or a lost connection
 * schedules a new attempt after 200 ms. Ejecting clears it, cancels the retry and disconnects.
 * One-byte messages are power, reset or ATR requests and longer ones are APDUs. A delayed reply is
 * sent from a timer while later messages stay buffered.
 */
#include "vpcd_card.h"

#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"

namespace keysim {

VpcdCard::VpcdCard(EventLoop &loop, Engine &engine, HostPort vpcd, bool inserted)
    : loop_(loop), engine_(engine), vpcd_(std::move(vpcd)), wantInserted_(inserted)
{
    logLine("card: vpcd at " + vpcd_.host + ":" + std::to_string(vpcd_.port) +
            (inserted ? "" : " (card starts ejected)"));
    if (wantInserted_)
        tryConnect();
}

VpcdCard::~VpcdCard()
{
    if (retry_)
        loop_.cancel(*retry_);
    if (delayedReply_)
        loop_.cancel(*delayedReply_);
    if (sock_)
        loop_.unwatch(sock_.get());
}

void VpcdCard::insert()
{
    if (wantInserted_)
        return;
    wantInserted_ = true;
    logLine("card: inserted");
    tryConnect();
}

void VpcdCard::eject()
{
    if (!wantInserted_)
        return;
    wantInserted_ = false;
    if (retry_) {
        loop_.cancel(*retry_);
        retry_.reset();
    }
    disconnect("ejected");
}

void VpcdCard::scheduleRetry()
{
    // At most one retry timer is pending at a time, and none while the card is ejected.
    if (retry_ || !wantInserted_)
        return;
    retry_ = loop_.after(std::chrono::milliseconds(200), [this] {
        retry_.reset();
        tryConnect();
    });
}

void VpcdCard::tryConnect()
{
    if (sock_ || !wantInserted_)
        return;
    auto addr = ipv4(vpcd_.host, vpcd_.port);
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s || !addr) {
        scheduleRetry();
        return;
    }
    int rc = ::connect(s.get(), reinterpret_cast<const sockaddr *>(&*addr), sizeof *addr);
    // The socket is non-blocking, so connect usually reports EINPROGRESS. This waits up to 2
    // seconds, blocking the whole loop, then reads SO_ERROR for the outcome.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s.get(), POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 2000) == 1 && ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
    }
    if (rc != 0) {
        scheduleRetry();
        return;
    }
    sock_ = std::move(s);
    const int one = 1;
    ::setsockopt(sock_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    quickAck();
    // Bytes left over from an earlier connection are discarded so framing starts at a length
    // prefix.
    in_.clear();
    logLine("card: connected to vpcd");
    loop_.watch(sock_.get(), POLLIN, [this](short ev) { onEvent(ev); });
}

void VpcdCard::disconnect(const std::string &why)
{
    if (delayedReply_) {
        loop_.cancel(*delayedReply_);
        delayedReply_.reset();
    }
    if (sock_) {
        loop_.unwatch(sock_.get());
        sock_.reset();
        logLine("card: disconnected from vpcd (" + why + ")");
    }
    // The engine is reset on every disconnect, also when no socket was open, for example an eject
    // while attempts were still being retried.
    engine_.reset();
    in_.clear();
    if (wantInserted_)
        scheduleRetry();
}

// vpcd writes a frame's length and its body separately; with Nagle on its
// side the body waits for our acknowledgement of the length, which Linux
// delays by up to 40 ms. Acknowledging at once keeps an APDU round trip short.
// The kernel clears the option again after a while, so it is set before
// every read.
void VpcdCard::quickAck()
{
    const int one = 1;
    ::setsockopt(sock_.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void VpcdCard::onEvent(short revents)
{
    if (!sock_)
        return;
    std::uint8_t buf[4096];
    ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    quickAck();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        disconnect(n == 0 ? "closed by vpcd" : std::string("receive failed: ") + std::strerror(errno));
        return;
    }
    (void)revents;
    in_.insert(in_.end(), buf, buf + n);
    processBuffered();
}

void VpcdCard::processBuffered()
{
    // One message at a time; while a reply waits out its delay the rest stays
    // buffered (vpcd itself waits for that reply).
    while (!delayedReply_ && in_.size() >= 2) {
        // Example: 00 05 followed by five bytes is one five-byte APDU. A length of 0 yields an
        // empty payload, which handleFrame ignores.
        std::size_t len = be16(in_.data());
        if (in_.size() - 2 < len)
            break;
        Bytes payload(in_.begin() + 2, in_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        in_.erase(in_.begin(), in_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        handleFrame(payload);
        // handleFrame may have disconnected after a failed send, which also cleared in_, so the
        // loop must stop.
        if (!sock_)
            return;
    }
}

void VpcdCard::sendFrame(ByteView payload)
{
    Bytes frame;
    putBe16(frame, static_cast<unsigned>(payload.size()));
    append(frame, payload);
    if (!sendAll(sock_.get(), frame))
        disconnect("send failed");
}

void VpcdCard::handleFrame(const Bytes &payload)
{
    if (payload.empty())
        return;
    if (payload.size() == 1) {
        switch (payload[0]) {
        case 0:
            logLine("card: power off");
            engine_.reset();
            return;
        case 1:
            logLine("card: power on");
            engine_.reset();
            return;
        case 2:
            logLine("card: reset");
            engine_.reset();
            return;
        // Byte 4 asks for the ATR and is the only control byte that gets a reply. 0, 1 and 2 only
        // reset the engine.
        case 4:
            sendFrame(engine_.atr());
            return;
        default:
            logLine("card: unknown control " + std::to_string(payload[0]));
            return;
        }
    }
    Response r = engine_.transmit(payload);
    if (r.delay.count() <= 0) {
        sendFrame(r.bytes());
        return;
    }
    Bytes reply = r.bytes();
    delayedReply_ = loop_.after(r.delay, [this, reply] {
        // Cleared before sending so processBuffered can take the next buffered message.
        delayedReply_.reset();
        if (!sock_)
            return;
        sendFrame(reply);
        if (sock_)
            processBuffered();  // what arrived meanwhile
    });
}

}  // namespace keysim
