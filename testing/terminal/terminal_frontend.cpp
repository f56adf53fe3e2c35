/*
 * Turns each TLS connection into a stream of BER Message envelopes and records one line per
 * envelope. start hands serve to a TlsPeer, which runs it on a worker thread once the handshake is
 * done. serve buffers records until a whole envelope is there, then describe turns its messageData
 * into a TerminalRequest line. record appends that line under mutex_, also to the record file when
 * one is set, and wakes changed_. The waitFor methods block on changed_ until their count is
 * reached or the time runs out. In refuse mode start only binds a socket and no TLS peer exists.
 */
#include "terminal_frontend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "asn1_codec.h"
#include "platform/hex.h"
#include "tlspeer.h"

extern "C" {
#include "Message.h"
#include "TerminalRequest.h"
}

namespace halvane::testing {

namespace asn1 = halvane::asn1;

namespace {

std::string hex(const unsigned char *data, std::size_t size) { return halvane::hex::encode(data, size); }

// A null buffer is read as empty, so an absent octet string gives an empty hex text.
std::string hex(const OCTET_STRING_t &s) { return hex(s.buf, s.buf ? static_cast<std::size_t>(s.size) : 0); }

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(TerminalFrontEndConfig config) : config_(std::move(config)) {}

TerminalFrontEnd::~TerminalFrontEnd() { stop(); }

bool TerminalFrontEnd::start(const std::string &address, int port)
{
    if (config_.refuse) {
        // Bound, so no one else takes the port, but not listening: every
        // connection attempt is refused.
        refuseFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (refuseFd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
            ::bind(refuseFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastError_ = std::strerror(errno);
            return false;
        }
        // With port 0 the kernel chose the port, so the bound address is read back to learn it.
        socklen_t len = sizeof addr;
        ::getsockname(refuseFd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        return true;
    }
    // serve runs on TlsPeer's worker threads, one per connection, so everything it touches here
    // goes through mutex_ or the atomic closed_.
    peer_ = std::make_unique<TlsPeer>(TlsPeerConfig{config_.certFile, config_.keyFile, ""},
                                      [this](gnutls_session_t session) { serve(session); });
    if (!peer_->start(address, port)) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = peer_->lastError();
        return false;
    }
    port_ = peer_->port();
    return true;
}

// The destructor calls this as well, and resetting refuseFd_ to -1 keeps a second call from
// closing the descriptor again.
void TerminalFrontEnd::stop()
{
    if (peer_)
        peer_->stop();
    if (refuseFd_ >= 0)
        ::close(refuseFd_);
    refuseFd_ = -1;
}

std::string TerminalFrontEnd::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

// The file is written while the lock is held, so the file's lines and records_ keep the same order
// when several connections record at once.
void TerminalFrontEnd::record(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(line);
    if (!config_.recordFile.empty()) {
        std::ofstream out(config_.recordFile, std::ios::app);
        out << line << '\n';
    }
    changed_.notify_all();
}

std::vector<std::string> TerminalFrontEnd::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::string> TerminalFrontEnd::waitForRecords(std::size_t n, int milliseconds) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the predicate is simply false, and the caller gets whatever records exist by
    // then, possibly fewer than n.
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return records_.size() >= n; });
    return records_;
}

int TerminalFrontEnd::waitForClosed(int n, int milliseconds) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // closed_ is atomic, but serve increments it under mutex_, so this wait cannot miss the notify
    // between its check and its sleep.
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return closed_.load() >= n; });
    return closed_.load();
}

std::string TerminalFrontEnd::describe(const unsigned char *data, std::size_t size)
{
    auto decoded = asn1::berDecode<TerminalRequest_t>(asn_DEF_TerminalRequest, data, size);
    // Bytes left over after a decoded request also make the message undecodable.
    if (!decoded.ok() || decoded.consumed != size)
        return "undecodable " + hex(data, size);
    const TerminalRequest_t &r = *decoded.value;
    std::string line = "TerminalRequest ticket=" + hex(r.ticket);
    const OperationStatus_t &s = r.status.status;
    switch (s.present) {
    case OperationStatus_PR_starting:
        line += " status=starting";
        break;
    case OperationStatus_PR_completed:
        line += " status=completed";
        break;
    case OperationStatus_PR_error:
        line += " status=error code=" + std::to_string(s.choice.error.code) + " reason=" + hex(s.choice.error.reason);
        break;
    default:
        line += " status=none";
        break;
    }
    // final is only reported as present or absent; its value is not printed.
    line += r.status.final ? " final=present" : " final=absent";
    return line;
}

void TerminalFrontEnd::serve(gnutls_session_t session)
{
    std::vector<unsigned char> buffer;
    int messages = 0;
    bool open = true;
    while (open) {
        unsigned char chunk[16384];
        const ssize_t n = gnutls_record_recv(session, chunk, sizeof chunk);
        if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN)
            continue;
        if (n <= 0)
            break;
        buffer.insert(buffer.end(), chunk, chunk + n);
        // Every whole envelope buffered so far.
        while (open && !buffer.empty()) {
            // Incomplete waits for more bytes from the socket. Sound is decoded, and any other
            // shape skips decoding and goes to the check below.
            const auto shape = asn1::berShape(buffer.data(), buffer.size());
            if (shape == asn1::BerShape::Incomplete)
                break;
            auto envelope = shape == asn1::BerShape::Sound
                ? asn1::berDecode<Message_t>(asn_DEF_Message, buffer.data(), buffer.size())
                : asn1::Decoded<Message_t>{asn1::Value<Message_t>(asn_DEF_Message)};
            if (!envelope.ok()) {
                record("malformed envelope");
                open = false;
                break;
            }
            const OCTET_STRING_t &data = envelope.value->messageData;
            record(describe(data.buf, data.buf ? static_cast<std::size_t>(data.size) : 0));
            // Only the bytes of this envelope are dropped, so the inner loop moves on to any
            // further envelopes already buffered.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(envelope.consumed));
            if (++messages == 1 && config_.closeAfterFirst) {
                // A reset rather than an orderly close: the client's next send fails.
                const int fd = gnutls_transport_get_int(session);
                // TlsPeer::serve closes the descriptor after this returns, and this zero-timeout
                // linger turns that close into the reset.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::shutdown(fd, SHUT_RD);
                open = false;
            }
        }
    }
    // After a reset no TLS close is sent. With closeAfterFirst and no message received, the close
    // stays orderly.
    if (!config_.closeAfterFirst || messages == 0)
        gnutls_bye(session, GNUTLS_SHUT_WR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closed_;
    }
    changed_.notify_all();
}

}  // namespace halvane::testing
