// How envelopes travel between the simulated front end and one client:
// bare DER over TLS, or one envelope per HTTP/1.1 request and response on the
// plain port. Control messages (session ID 0) are handled here: a client's
// ping "I" is answered with "O" at once, and the answer to the front end's
// own ping is recognised by its transparent ID and data "O" (the client
// sends it under a session ID of its own counter).
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vadidi/messages.h"

namespace vadidi {

// Largest envelope the front end accepts (a user-data record of 1 MiB and its
// wrapping fit well).
constexpr std::size_t kMaxEnvelope = 4 * 1024 * 1024;
// Largest HTTP request head.
constexpr std::size_t kMaxHttpHead = 8192;

// One connected socket, plain or under TLS. The socket is non-blocking; every
// read waits at most the given time. The descriptor stays the caller's.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Bytes read (at least 1), 0 when the peer closed, -1 on an error, -2 when
    // the time ran out.
    virtual long read(std::uint8_t *buffer, std::size_t capacity, int timeoutMs) = 0;
    // All of data, or false.
    virtual bool write(ByteView data) = 0;
    // Ends the connection in order (TLS: close notify).
    virtual void finish() = 0;
    virtual int fd() const = 0;
    // Waits until the peer sends or closes, or the time runs out; true when
    // something arrived.
    bool waitPeer(int timeoutMs) const;
};

std::unique_ptr<ByteStream> plainStream(int fd);
// Runs the server handshake; null with *error on failure.
std::unique_ptr<ByteStream> tlsStream(int fd, gnutls_certificate_credentials_t credentials, int timeoutMs,
                                      std::string *error);

// Counters shared by all connections of a server.
struct ChannelCounters {
    std::atomic<long> clientPingsAnswered{0};
    std::atomic<long> pingsSent{0};
    std::atomic<long> pingsAnswered{0};
    std::atomic<long> httpRequests{0};
    std::atomic<long> interimResponses{0};
    std::atomic<long> badRequests{0};
};

class Channel {
public:
    enum class Recv { Message, Closed, Timeout, Bad };

    Channel(std::unique_ptr<ByteStream> stream, ChannelCounters &counters)
        : stream_(std::move(stream)), counters_(counters)
    {}
    virtual ~Channel() = default;

    // The next envelope of the conversation; control messages are handled on
    // the way.
    Recv receive(Envelope &out, int timeoutMs);
    // One envelope of the conversation.
    bool send(const Envelope &e);
    // Raw bytes where an envelope belongs (for the garbage fault).
    bool sendRaw(ByteView bytes);
    // The front end's own ping: a control envelope with data "I".
    virtual bool ping(int timeoutMs);
    void finish() { stream_->finish(); }
    bool waitPeer(int timeoutMs) const { return stream_->waitPeer(timeoutMs); }

    // Whether the last ping has been answered.
    bool pingOutstanding() const { return outstandingPing_.has_value(); }
    const std::string &lastError() const { return lastError_; }
    virtual bool http() const = 0;
    // HTTP only: an interim 100 Continue before every response.
    void setInterim(bool on) { interim_ = on; }

protected:
    virtual Recv readEnvelope(Envelope &out, int timeoutMs) = 0;
    virtual bool writeBytes(ByteView bytes) = 0;
    // A control envelope or the answer to our ping: handled, true.
    bool handleControl(const Envelope &e);

    std::unique_ptr<ByteStream> stream_;
    ChannelCounters &counters_;
    Bytes buffer_;
    std::optional<std::int64_t> outstandingPing_;
    std::optional<Envelope> stashed_;
    std::string lastError_;
    bool interim_ = false;
};

// Bare DER envelopes back to back (the TLS port).
class StreamChannel final : public Channel {
public:
    using Channel::Channel;
    bool http() const override { return false; }

protected:
    Recv readEnvelope(Envelope &out, int timeoutMs) override;
    bool writeBytes(ByteView bytes) override;
};

// One envelope per request and per response (the plain port).
class HttpChannel final : public Channel {
public:
    using Channel::Channel;
    bool http() const override { return true; }
    bool ping(int timeoutMs) override;
    // The request target of the last request (origin or absolute form).
    const std::string &lastTarget() const { return lastTarget_; }

protected:
    Recv readEnvelope(Envelope &out, int timeoutMs) override;
    bool writeBytes(ByteView bytes) override;

private:
    void refuse(int code, const char *reason);
    int pending_ = 0;
    bool refused_ = false;  // a refusal ends the connection's requests
    std::string lastTarget_;
};

}  // namespace vadidi
