/*
 * Carries envelopes between the simulated front end and a client over a connected socket, either
 * raw or inside TLS, and either as a bare stream of envelopes or as one envelope per HTTP POST.
 * The plain and GnuTLS ByteStream implementations supply timed reads, whole writes within a
 * 30-second budget and a half-close, and the channels turn those bytes into Envelope values.
 * Channel::receive keeps ping traffic from the conversation: handleControl answers client pings,
 * consumes the answer to our own ping and drops any other message with session ID 0. HttpChannel
 * pairs each request with exactly one response, so its ping goes out as a response and its answer
 * comes back as the next request.
 */
#include "vadidi/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>

#include <halvane/random_id.h>

namespace vadidi {

namespace {

using Clock = std::chrono::steady_clock;

// Time left until deadline in milliseconds (0 when passed).
int leftMs(Clock::time_point deadline)
{
    // Negative once the deadline has passed. The value is clamped to 2^30 ms so it fits an int for
    // poll: a deadline 3 s away gives 3000, and one 5 ms ago gives 0, which makes poll return at
    // once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Waits for events on fd; 1 ready, 0 time-out, -1 error.
int waitFor(int fd, short events, int timeoutMs)
{
    // revents starts at 0 and only rc is looked at, so error or hang-up conditions also count as
    // ready; the following recv or send then reports them.
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        return rc > 0 ? 1 : 0;
    }
}

// Budget for one whole write call, shared by all of its partial sends rather than given to each
// chunk.
constexpr int kWriteTimeoutMs = 30000;

// Unencrypted stream over a connected socket; it does not own the descriptor and never closes it.
class PlainStream final : public ByteStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    // Returns the byte count, 0 when the peer closed or reset the connection, -1 on another error
    // and -2 when timeoutMs passes without data. MSG_DONTWAIT makes each recv non-blocking
    // whatever the socket's mode, and poll does the waiting.
    long read(std::uint8_t *buffer, std::size_t capacity, int timeoutMs) override
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            // A reset is reported like an orderly close, so callers treat both as the end of the
            // connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return errno == ECONNRESET ? 0 : -1;
            int w = waitFor(fd_, POLLIN, leftMs(deadline));
            if (w < 0)
                return -1;
            if (w == 0)
                return -2;
        }
    }
    // Succeeds only when every byte was handed to the kernel, and a short send is continued from
    // offset done. MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of
    // raising SIGPIPE.
    bool write(ByteView data) override
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Waits only as long as the shared deadline allows; a time-out or poll error
                // abandons the write, possibly after part of the data was sent.
                if (waitFor(fd_, POLLOUT, leftMs(deadline)) != 1)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }
    // Half-close: the client sees end of stream while we can still read what it sends, which
    // Conversation::finishGracefully relies on.
    void finish() override { ::shutdown(fd_, SHUT_WR); }
    int fd() const override { return fd_; }

private:
    int fd_;
};

// TLS stream over a GnuTLS server session in non-blocking mode. It owns the session and frees it
// in the destructor, but it does not own the descriptor.
class TlsStream final : public ByteStream {
public:
    TlsStream(int fd, gnutls_session_t session) : fd_(fd), session_(session) {}
    ~TlsStream() override { gnutls_deinit(session_); }

    // Same return contract as PlainStream::read: bytes, 0 on close, -1 on error, -2 on time-out.
    long read(std::uint8_t *buffer, std::size_t capacity, int timeoutMs) override
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // GnuTLS may already hold decrypted bytes from an earlier record, which poll cannot
            // see; waiting on the socket first could time out while data is in fact ready.
            if (gnutls_record_check_pending(session_) == 0) {
                int w = waitFor(fd_, POLLIN, leftMs(deadline));
                if (w < 0)
                    return -1;
                if (w == 0)
                    return -2;
            }
            ssize_t n = gnutls_record_recv(session_, buffer, capacity);
            if (n >= 0)
                return static_cast<long>(n);
            // The socket was readable but no complete record was there yet, for instance when half
            // a record arrived, so loop and poll again until the deadline.
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                if (leftMs(deadline) == 0)
                    return -2;
                continue;
            }
            // A client that drops the connection without a close notify has
            // closed it all the same.
            if (n == GNUTLS_E_PREMATURE_TERMINATION)
                return 0;
            return -1;
        }
    }
    // Same contract as the plain write: all of the data within one 30-second budget, or false.
    bool write(ByteView data) override
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = gnutls_record_send(session_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                if (waitFor(fd_, POLLOUT, leftMs(deadline)) != 1)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }
    // Sends the close notify, retrying for at most one second while the socket is not writable,
    // then half-closes the socket whether or not the alert went out.
    void finish() override
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(1000);
        for (;;) {
            int rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
            if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)
                break;
            if (waitFor(fd_, POLLOUT, leftMs(deadline)) != 1)
                break;
        }
        ::shutdown(fd_, SHUT_WR);
    }
    int fd() const override { return fd_; }
    // Lets waitPeer count buffered TLS data as something to read.
    bool pending() const { return gnutls_record_check_pending(session_) > 0; }

private:
    int fd_;
    gnutls_session_t session_;
};

// A ping carries exactly one octet of data: 'I' asks and 'O' answers.
bool isPingData(const Bytes &d, char c) { return d.size() == 1 && d[0] == static_cast<std::uint8_t>(c); }

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips only spaces and tabs, the whitespace allowed around an HTTP field value.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Non-empty and made only of printable ASCII other than space.
bool visible(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// "/path" (origin form) or "http://host[:port]/path" (absolute form, used
// through a proxy).
bool validTarget(std::string_view t)
{
    if (!visible(t))
        return false;
    if (t.front() == '/')
        return true;
    if (lower(t.substr(0, 7)) != "http://")
        return false;
    std::string_view rest = t.substr(7);
    auto slash = rest.find('/');
    return slash != std::string_view::npos && slash > 0;
}

}  // namespace

// ------------------------------------------------------------- byte streams

bool ByteStream::waitPeer(int timeoutMs) const
{
    // A TLS stream may have a whole record buffered while the socket is quiet. Returns true on
    // data and also on a poll error (waitFor gives -1), and false only on a time-out.
    if (auto *tls = dynamic_cast<const TlsStream *>(this); tls != nullptr && tls->pending())
        return true;
    return waitFor(fd(), POLLIN, timeoutMs) != 0;
}

std::unique_ptr<ByteStream> plainStream(int fd) { return std::make_unique<PlainStream>(fd); }

// Runs the server handshake on fd within timeoutMs and returns the stream, or nullptr with the
// GnuTLS error text. After gnutls_init succeeds, each failure path frees the session, and on
// success the session passes to the TlsStream.
std::unique_ptr<ByteStream> tlsStream(int fd, gnutls_certificate_credentials_t credentials, int timeoutMs,
                                      std::string *error)
{
    gnutls_session_t session = nullptr;
    // Non-blocking so that the handshake and every later read and write can be bounded by poll
    // deadlines; no-signal so that writes to a closed peer do not raise SIGPIPE.
    int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    if (rc < 0) {
        if (error)
            *error = gnutls_strerror(rc);
        return nullptr;
    }
    auto fail = [&](int code) -> std::unique_ptr<ByteStream> {
        if (error)
            *error = gnutls_strerror(code);
        gnutls_deinit(session);
        return nullptr;
    };
    if ((rc = gnutls_priority_set_direct(session, "NORMAL", nullptr)) < 0)
        return fail(rc);
    if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials)) < 0)
        return fail(rc);
    // GnuTLS reads and writes this descriptor itself, so it must already be connected.
    gnutls_transport_set_int(session, fd);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        rc = gnutls_handshake(session);
        if (rc >= 0)
            break;
        if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)
            return fail(rc);
        // GnuTLS reports whether the stalled handshake wants to read (0) or to write, so the wait
        // is on the matching event. A poll time-out or error is reported as GNUTLS_E_TIMEDOUT.
        short events = gnutls_record_get_direction(session) == 0 ? POLLIN : POLLOUT;
        if (waitFor(fd, events, leftMs(deadline)) != 1)
            return fail(GNUTLS_E_TIMEDOUT);
    }
    return std::make_unique<TlsStream>(fd, session);
}

// ---------------------------------------------------------------- channels

bool Channel::handleControl(const Envelope &e)
{
    // The client answers our ping under a session ID of its own counter, so
    // the answer is known by its transparent ID and its data alone.
    if (outstandingPing_ && e.transparentId == *outstandingPing_ && isPingData(e.data, 'O')) {
        outstandingPing_.reset();
        ++counters_.pingsAnswered;
        return true;
    }
    // Returns true when the message was control traffic and has been consumed. Apart from the ping
    // answer above, only session 0 carries control traffic; everything else goes to the
    // conversation.
    if (e.sessionId != 0)
        return false;
    // A client ping without a transparent ID gets no answer. A failed answer write is not
    // reported; it only leaves the counter unchanged.
    if (isPingData(e.data, 'I') && e.transparentId) {
        Envelope answer{0, e.transparentId, Bytes{'O'}};
        if (writeBytes(encodeEnvelope(answer)))
            ++counters_.clientPingsAnswered;
    }
    // Any other control message is dropped.
    return true;
}

Channel::Recv Channel::receive(Envelope &out, int timeoutMs)
{
    // A message kept by HttpChannel::ping is delivered before anything still unread on the wire.
    if (stashed_) {
        out = std::move(*stashed_);
        stashed_.reset();
        return Recv::Message;
    }
    for (;;) {
        Envelope e;
        // Control messages do not use up the time-out, because each readEnvelope call gets the
        // full timeoutMs again.
        Recv r = readEnvelope(e, timeoutMs);
        if (r != Recv::Message)
            return r;
        if (handleControl(e))
            continue;
        out = std::move(e);
        return Recv::Message;
    }
}

bool Channel::send(const Envelope &e) { return writeBytes(encodeEnvelope(e)); }

bool Channel::sendRaw(ByteView bytes) { return writeBytes(bytes); }

// The time-out is unused here, because handleControl takes the answer off the wire later, inside
// receive. A new ping replaces the ID of any ping still unanswered.
bool Channel::ping(int)
{
    const std::int64_t tid = halvane::test::randomId31();
    if (!writeBytes(encodeEnvelope(Envelope{0, tid, Bytes{'I'}})))
        return false;
    outstandingPing_ = tid;
    ++counters_.pingsSent;
    return true;
}

// Decodes one envelope from buffer_, reading more as needed. Bytes after that envelope stay in
// buffer_ for the next call, so a read that brought two envelopes yields both.
Channel::Recv StreamChannel::readEnvelope(Envelope &out, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t chunk[65536];
    for (;;) {
        if (!buffer_.empty()) {
            std::size_t consumed = 0;
            auto total = envelopeLength(buffer_);
            // When the header already gives the envelope's length, an oversized envelope is
            // refused before its body arrives.
            if (total && *total > kMaxEnvelope) {
                lastError_ = "envelope of " + std::to_string(*total) + " bytes is too large";
                return Recv::Bad;
            }
            switch (decodeEnvelope(buffer_, out, consumed)) {
            case DecodeResult::Ok:
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
                return Recv::Message;
            case DecodeResult::Bad:
                lastError_ = "malformed envelope";
                return Recv::Bad;
            case DecodeResult::More:
                // The length cannot be decoded yet, so stop once the buffer alone holds more than
                // any allowed envelope.
                if (buffer_.size() > kMaxEnvelope) {
                    lastError_ = "envelope too large";
                    return Recv::Bad;
                }
                break;
            }
        }
        // Each read gets only the time left until the single deadline for this call.
        long n = stream_->read(chunk, sizeof chunk, leftMs(deadline));
        if (n == -2)
            return Recv::Timeout;
        // Both 0 (closed or reset) and -1 (error) end the channel.
        if (n <= 0) {
            if (!buffer_.empty())
                lastError_ = "connection ended inside an envelope";
            return Recv::Closed;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
}

bool StreamChannel::writeBytes(ByteView bytes) { return stream_->write(bytes); }

// Sends an empty error response with Connection: close and marks the channel as refused, so later
// reads report Closed. Clearing buffer_ discards any pipelined data.
void HttpChannel::refuse(int code, const char *reason)
{
    refused_ = true;
    buffer_.clear();
    ++counters_.badRequests;
    lastError_ = "HTTP " + std::to_string(code) + " " + reason;
    std::string text =
        "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    stream_->write(view(text));
}

// Reads one HTTP/1.x POST request whose body is exactly one envelope. The head must end with an
// empty line within kMaxHttpHead bytes, and the body length must come from Content-Length because
// transfer encodings are refused. Each accepted request raises pending_, and the next writeBytes
// answers it.
Channel::Recv HttpChannel::readEnvelope(Envelope &out, int timeoutMs)
{
    if (refused_)
        return Recv::Closed;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t chunk[65536];
    auto more = [&]() -> long {
        long n = stream_->read(chunk, sizeof chunk, leftMs(deadline));
        if (n > 0)
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        return n;
    };

    // The head.
    static const std::string_view kEnd = "\r\n\r\n";
    std::size_t headEnd;
    for (;;) {
        auto it = std::search(buffer_.begin(), buffer_.end(), kEnd.begin(), kEnd.end());
        if (it != buffer_.end()) {
            headEnd = static_cast<std::size_t>(it - buffer_.begin());
            break;
        }
        // This check runs only while no head end has been found; the check after the loop catches
        // a head end found past the limit within a single large read.
        if (buffer_.size() > kMaxHttpHead) {
            refuse(431, "Request Header Fields Too Large");
            return Recv::Bad;
        }
        long n = more();
        if (n == -2)
            return Recv::Timeout;
        if (n <= 0) {
            if (!buffer_.empty())
                lastError_ = "connection ended inside a request";
            return Recv::Closed;
        }
    }
    if (headEnd > kMaxHttpHead) {
        refuse(431, "Request Header Fields Too Large");
        return Recv::Bad;
    }
    std::string head(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(headEnd));

    // Request line: POST <target> HTTP/1.x
    auto eol = head.find("\r\n");
    std::string_view line = std::string_view(head).substr(0, eol);
    auto sp1 = line.find(' ');
    // The request line needs exactly two spaces, so "POST /x HTTP/1.1" splits into method, target
    // and version; a missing or third space is refused.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        line.find(' ', sp2 + 1) != std::string_view::npos) {
        refuse(400, "Bad Request");
        return Recv::Bad;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        refuse(505, "HTTP Version Not Supported");
        return Recv::Bad;
    }
    if (method != "POST") {
        refuse(405, "Method Not Allowed");
        return Recv::Bad;
    }
    if (!validTarget(target)) {
        refuse(400, "Bad Request");
        return Recv::Bad;
    }
    lastTarget_ = std::string(target);

    // Header fields: only the body length matters here.
    std::optional<std::size_t> length;
    // Without a CRLF the request line was the whole head, and there are no fields.
    std::string_view rest = eol == std::string::npos ? std::string_view{} : std::string_view(head).substr(eol + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto colon = field.find(':');
        // A field must have a name before its colon. A line that starts with a space or tab, a
        // folded continuation, is refused rather than joined to the previous field.
        if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t') {
            refuse(400, "Bad Request");
            return Recv::Bad;
        }
        std::string name = lower(field.substr(0, colon));
        std::string_view value = trim(field.substr(colon + 1));
        if (name == "transfer-encoding") {
            refuse(501, "Not Implemented");
            return Recv::Bad;
        }
        if (name == "content-length") {
            // At most ten digits, so stoull cannot throw; leading zeros are allowed, and "0010"
            // means 10.
            if (value.empty() || value.size() > 10 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                refuse(400, "Bad Request");
                return Recv::Bad;
            }
            std::size_t n = std::stoull(std::string(value));
            // Repeated Content-Length fields are accepted only when they all give the same value.
            if (length && *length != n) {
                refuse(400, "Bad Request");
                return Recv::Bad;
            }
            length = n;
        }
    }
    if (!length) {
        refuse(411, "Length Required");
        return Recv::Bad;
    }
    if (*length > kMaxEnvelope) {
        refuse(413, "Payload Too Large");
        return Recv::Bad;
    }
    // The head and its blank line are removed so that buffer_ starts at the body; bytes beyond the
    // body stay for the next request.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(headEnd + kEnd.size()));

    // The body: exactly one envelope.
    while (buffer_.size() < *length) {
        long n = more();
        if (n == -2)
            return Recv::Timeout;
        if (n <= 0) {
            lastError_ = "connection ended inside a request body";
            return Recv::Closed;
        }
    }
    Bytes body(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*length));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*length));
    ++counters_.httpRequests;
    std::size_t consumed = 0;
    // The body must hold one whole envelope and nothing after it; a 40-byte body whose envelope
    // takes 38 bytes is refused.
    if (decodeEnvelope(body, out, consumed) != DecodeResult::Ok || consumed != body.size()) {
        refuse(400, "Bad Request");
        lastError_ = "request body is not one envelope";
        return Recv::Bad;
    }
    ++pending_;
    return Recv::Message;
}

// Each response answers one earlier request. With none pending the write fails and nothing is
// sent, since HTTP allows no unsolicited response.
bool HttpChannel::writeBytes(ByteView bytes)
{
    if (pending_ == 0) {
        lastError_ = "no request to answer";
        return false;
    }
    --pending_;
    // When interim_ is set, every response is preceded by a 100 Continue interim response.
    if (interim_) {
        static const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!stream_->write(view(kContinue)))
            return false;
        ++counters_.interimResponses;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes.size()) +
        "\r\n\r\n";
    // Head and body are joined into one write call so that both fall under one time budget.
    Bytes whole(head.begin(), head.end());
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    return stream_->write(whole);
}

bool HttpChannel::ping(int timeoutMs)
{
    // The ping is the response to the pending request; its answer comes as
    // the next request, which the next message of the conversation answers.
    if (!Channel::ping(timeoutMs))
        return false;
    // Reads requests until the answer arrives. Each client ping met on the way is answered, and
    // that uses up its request; a closed, timed-out or bad read makes the ping fail.
    while (outstandingPing_) {
        Envelope e;
        Recv r = readEnvelope(e, timeoutMs);
        if (r != Recv::Message)
            return false;
        if (!handleControl(e)) {
            // A conversation message instead of the answer: keep it for the
            // conversation; the ping stays unanswered.
            stashed_ = std::move(e);
            // Returns true although the ping is unanswered; outstandingPing_ stays set, so a later
            // answer is still recognised inside receive.
            return true;
        }
    }
    return true;
}

}  // namespace vadidi
