/*
 * Test support for the front end: a server fixture that captures its log, simulated keys,
 * enrollment, a raw client and a scripted client. RawClient carries envelopes over TLS or as HTTP
 * POST bodies. Both its HTTP and its TLS reading share buffer_, so bytes read past one message
 * wait for the next. ScriptedClient::start writes the ticket onto the key and sends Init. run then
 * loops receive, parse, reply: it answers session-key and access-code steps itself and forwards
 * card commands to the simulated key. It stops on a final status, a user-commands end, or a
 * failure. libraryAllows marks forwarded commands that the library would refuse.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "SRPError.h"
#include "SRPUser.h"
#include "keysim/card_state.h"
#include "keysim/engine.h"
#include "vadidi/codes.h"

namespace vadidi::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, floored at 0, so poll gets a zero wait rather than a
// negative (endless) one.
int leftMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::uint16_t sw(const Bytes &reply)
{
    // Status word from the last two bytes, high byte first: a reply ending 0x90 0x00 gives 0x9000.
    // A reply under two bytes gives 0.
    return reply.size() < 2 ? 0 : static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
}

}  // namespace

// The log callback captures copies of the shared pointers, not this, so it keeps its own storage
// alive.
FrontEndFixture::FrontEndFixture(std::vector<std::string> knobs, std::string scriptFile)
    : state_(dir_.path() + "/state"), log_(std::make_shared<std::vector<std::string>>()),
      logMutex_(std::make_shared<std::mutex>())
{
    ServerConfig c;
    c.address = "127.0.0.1";
    // Port 0 lets the system choose a free port for each listener.
    c.tlsPort = 0;
    c.httpPort = 0;
    c.certFile = std::string(TEST_PKI_DIR) + "/server.pem";
    c.keyFile = std::string(TEST_PKI_DIR) + "/server-key.pem";
    c.stateDir = state_;
    c.issuerSecret = *fromHex(keysim::kDefaultIssuerSecretHex);
    for (const std::string &k : knobs) {
        std::string why;
        // Knobs are applied in order. The first bad one throws its reason before the server
        // starts.
        if (!c.knobs.set(k, &why))
            throw std::invalid_argument(why);
    }
    c.scriptFile = std::move(scriptFile);
    auto log = log_;
    auto mutex = logMutex_;
    c.log = [log, mutex](const std::string &line) {
        std::lock_guard<std::mutex> lock(*mutex);
        log->push_back(line);
    };
    server_ = std::make_unique<Server>(c);
    std::string why;
    if (!server_->start(&why))
        throw std::runtime_error("front end did not start: " + why);
}

// Stops the server while the fixture's members still exist.
FrontEndFixture::~FrontEndFixture() { server_->stop(); }

std::vector<std::string> FrontEndFixture::logLines() const
{
    std::lock_guard<std::mutex> lock(*logMutex_);
    return *log_;
}

// Waits up to 30 seconds until n operation records exist, then returns the n-th, counting from 1.
OperationRecord FrontEndFixture::record(std::size_t n)
{
    if (!server_->waitForRecords(n, std::chrono::seconds(30)))
        throw std::runtime_error("operation did not end");
    return server_->records().at(n - 1);
}

std::unique_ptr<keysim::InProcessKey> makeKey(const std::string &serialHex, bool display,
                                              std::optional<Bytes> issuerSecret)
{
    keysim::EngineConfig config;
    config.display = display;
    keysim::NewCardOptions card;
    card.serial = *fromHex(serialHex);
    // Without an issuerSecret, the card keeps keysim's own default.
    if (issuerSecret)
        card.issuerSecret = keysim::secure(*issuerSecret);
    return std::make_unique<keysim::InProcessKey>(config, card);
}

void enroll(StateStore &store, const std::string &serial, const std::string &code,
            const std::optional<std::string> &recoveryCode)
{
    User u;
    u.serial = serial;
    // Each verifier gets a fresh 16-byte salt, so the code and the recovery code never share one.
    Bytes salt = randomBytes(16);
    u.code = Verifier{salt, makeVerifier(code, salt)};
    if (recoveryCode) {
        Bytes rsalt = randomBytes(16);
        u.recoveryCode = Verifier{rsalt, makeVerifier(*recoveryCode, rsalt)};
    }
    std::string why;
    if (!store.saveUser(u, &why))
        throw std::runtime_error(why);
}

// ------------------------------------------------------------------ client

std::unique_ptr<RawClient> RawClient::connect(Mode mode, std::uint16_t port)
{
    std::unique_ptr<RawClient> c(new RawClient());
    c->mode_ = mode;
    c->port_ = port;
    c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket or connect failure gives nullptr.
    if (c->fd_ < 0 || ::connect(c->fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return nullptr;
    const int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // HTTP mode ends here with tls_ null. readSome and writeAll use that null to choose plain
    // socket calls.
    if (mode == Mode::Http)
        return c;
    gnutls_certificate_allocate_credentials(&c->credentials_);
    std::string ca = std::string(TEST_PKI_DIR) + "/ca.pem";
    // The call returns the number of certificates loaded, so 0 or less means no CA was read.
    if (gnutls_certificate_set_x509_trust_file(c->credentials_, ca.c_str(), GNUTLS_X509_FMT_PEM) <= 0)
        return nullptr;
    gnutls_init(&c->tls_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(c->tls_);
    gnutls_credentials_set(c->tls_, GNUTLS_CRD_CERTIFICATE, c->credentials_);
    // 9 is the length of "localhost". The certificate is checked against that name, so the
    // handshake fails for any other.
    gnutls_server_name_set(c->tls_, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(c->tls_, "localhost", 0);
    gnutls_transport_set_int(c->tls_, c->fd_);
    int rc;
    do {
        rc = gnutls_handshake(c->tls_);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0)
        return nullptr;
    return c;
}

RawClient::~RawClient()
{
    // close sends the TLS close and shuts the socket before the session and its credentials are
    // freed.
    close();
    if (tls_ != nullptr)
        gnutls_deinit(tls_);
    if (credentials_ != nullptr)
        gnutls_certificate_free_credentials(credentials_);
}

// fd_ of -1 marks the client closed, so repeated calls and the destructor do nothing. SHUT_WR
// sends close-notify without waiting for the peer's.
void RawClient::close()
{
    if (fd_ < 0)
        return;
    if (tls_ != nullptr)
        gnutls_bye(tls_, GNUTLS_SHUT_WR);
    ::close(fd_);
    fd_ = -1;
}

// Returns the byte count, 0 for end of stream, -1 for an error and -2 for a time-out. Records
// already decrypted inside gnutls skip the poll, because the socket may be empty while data waits.
long RawClient::readSome(std::uint8_t *buf, std::size_t n, int timeoutMs)
{
    if (fd_ < 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (tls_ == nullptr || gnutls_record_check_pending(tls_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, leftMs(deadline));
            // An interrupted poll retries against the same deadline.
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc == 0)
                return -2;
            if (rc < 0)
                return -1;
        }
        if (tls_ == nullptr) {
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return errno == ECONNRESET ? 0 : -1;
            return r;
        }
        ssize_t r = gnutls_record_recv(tls_, buf, n);
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
            continue;
        // A TLS stream that ends without close-notify also counts as end of stream.
        if (r == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        if (r < 0)
            return -1;
        return r;
    }
}

bool RawClient::writeAll(ByteView data)
{
    if (fd_ < 0)
        return false;
    std::size_t done = 0;
    // Loops over partial writes until every byte is out. MSG_NOSIGNAL stops a closed peer from
    // raising SIGPIPE in the test.
    while (done < data.size()) {
        ssize_t n = tls_ != nullptr ? gnutls_record_send(tls_, data.data() + done, data.size() - done)
                                    : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::sendRaw(ByteView bytes) { return writeAll(bytes); }

bool RawClient::send(const Envelope &e)
{
    Bytes body = encodeEnvelope(e);
    if (mode_ == Mode::Tls)
        return writeAll(body);
    // The request exactly as the network session layer writes it.
    char path[16];
    // A random hex path for each request. With absoluteForm the request line carries the full URL.
    // Example with a 20-byte body: "POST /1a2b
    // HTTP/1.1\r\nHost:localhost\r\nContent-length:20\r\n\r\n".
    std::snprintf(path, sizeof path, "%x", static_cast<unsigned>(std::rand()));
    std::string head = std::string("POST ") + (absoluteForm ? "http://localhost:" + std::to_string(port_) : "") + "/" +
        path + " HTTP/1.1\r\nHost:localhost\r\nContent-length:" + std::to_string(body.size()) + "\r\n\r\n";
    Bytes whole(head.begin(), head.end());
    whole.insert(whole.end(), body.begin(), body.end());
    return writeAll(whole);
}

// Reads until a blank line ends the head, then reads as many body bytes as Content-Length gives.
// The head excludes the blank line, and bytes past the body stay in buffer_.
bool RawClient::receiveHttp(std::string &head, Bytes &body, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t chunk[16384];
    static const std::string kEnd = "\r\n\r\n";
    for (;;) {
        auto it = std::search(buffer_.begin(), buffer_.end(), kEnd.begin(), kEnd.end());
        if (it != buffer_.end()) {
            head.assign(buffer_.begin(), it);
            buffer_.erase(buffer_.begin(), it + 4);
            break;
        }
        long n = readSome(chunk, sizeof chunk, leftMs(deadline));
        if (n <= 0)
            return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    // The header name is matched in lower case, and 15 is its length. With no such header the body
    // is empty.
    auto cl = lower.find("content-length:");
    if (cl != std::string::npos)
        length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    while (buffer_.size() < length) {
        long n = readSome(chunk, sizeof chunk, leftMs(deadline));
        if (n <= 0)
            return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    body.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    return true;
}

// In HTTP mode each response holds one envelope: interim 100 responses are counted and skipped,
// and any status other than 200 is Bad. In TLS mode envelopes are decoded from buffer_, reading
// more only when decoding needs more bytes.
RawClient::Got RawClient::readEnvelope(Envelope &out, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (mode_ == Mode::Http) {
        for (;;) {
            std::string head;
            Bytes body;
            if (!receiveHttp(head, body, leftMs(deadline)))
                return fd_ < 0 ? Got::Closed : (leftMs(deadline) ? Got::Closed : Got::Timeout);
            // lastHead also keeps interim heads.
            lastHead = head;
            if (head.rfind("HTTP/1.1 100 ", 0) == 0) {
                ++interimResponses;
                continue;
            }
            if (head.rfind("HTTP/1.1 200 ", 0) != 0)
                return Got::Bad;
            std::size_t consumed = 0;
            if (decodeEnvelope(body, out, consumed) != DecodeResult::Ok)
                return Got::Bad;
            return Got::Envelope;
        }
    }
    std::uint8_t chunk[65536];
    for (;;) {
        if (!buffer_.empty()) {
            std::size_t consumed = 0;
            switch (decodeEnvelope(buffer_, out, consumed)) {
            case DecodeResult::Ok:
                // Only the decoded envelope's bytes are dropped; a following envelope stays for
                // the next call.
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
                return Got::Envelope;
            case DecodeResult::Bad:
                return Got::Bad;
            case DecodeResult::More:
                break;
            }
        }
        long n = readSome(chunk, sizeof chunk, leftMs(deadline));
        if (n == -2)
            return Got::Timeout;
        if (n <= 0)
            return Got::Closed;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
}

// Envelopes with session ID 0 are control traffic and each is kept in controlReceived. When
// answerPings is set, a ping (data "I" with a nonzero transparent ID) is answered and reading goes
// on with a fresh timeoutMs. Any other control envelope goes back to the caller.
RawClient::Got RawClient::receive(Envelope &out, int timeoutMs)
{
    for (;;) {
        Got g = readEnvelope(out, timeoutMs);
        if (g != Got::Envelope || out.sessionId != 0)
            return g;
        controlReceived.push_back(out);
        if (answerPings && out.data == Bytes{'I'} && out.transparentId) {
            // As the library answers: "O" under the next value of its own
            // session-ID counter, with the ping's transparent ID.
            if (!send(Envelope{pingCounter_++, out.transparentId, Bytes{'O'}}))
                return Got::Closed;
            ++pingsAnswered;
            continue;
        }
        return g;
    }
}

// ------------------------------------------------------------ the library

bool libraryAllows(CardMessage::Kind kind, ByteView a)
{
    // Commands under 4 bytes are refused. After that, a few instruction values are always refused,
    // some class-byte patterns are always allowed, and the rest depend on the message kind.
    if (a.size() < 4)
        return false;
    const std::uint8_t cla = a[0], ins = a[1], p1 = a[2], p2 = a[3];
    auto in = [](std::uint8_t v, std::initializer_list<std::uint8_t> set) {
        return std::find(set.begin(), set.end(), v) != set.end();
    };
    if (ins == 0xF0 || ins == 0xF2 || ins == 0xF4)
        return false;
    if (ins == 0xDA && p1 == 0x02)
        return false;
    // Allowed for every kind: class bits 0x60 both set, or 0x40 clear with any 0x0C bit set.
    // Example: class 0x0C passes here, while class 0x00 goes on to the kind checks.
    if ((cla & 0x60) == 0x60)
        return true;
    if ((cla & 0x40) == 0 && (cla & 0x0C) != 0)
        return true;
    using CK = CardMessage::Kind;
    // Only these four kinds may carry commands to the key.
    if (kind != CK::MessageToCard && kind != CK::SaveCardReply && kind != CK::SendSavedData &&
        kind != CK::GetRecoveryKey)
        return false;
    if (kind == CK::MessageToCard && ins == 0xD8 && in(p1, {0x11, 0x21, 0x22, 0x24, 0x25}))
        return false;
    if (kind == CK::SaveCardReply && ins == 0xD8 && in(p1, {0x11, 0x22, 0x25}))
        return false;
    if (kind == CK::SendSavedData && ins == 0xD8 && in(p1, {0x11, 0x21, 0x24}))
        return false;
    if (kind == CK::GetRecoveryKey && ins == 0xD8 && in(p1, {0x21, 0x22, 0x24, 0x25}))
        return false;
    if (kind == CK::GetRecoveryKey && p1 == 0x11 && p2 == 0x00)
        return false;
    return true;
}

// Keeps the SRP user on the default group and the host's salt across the steps of one code proof.
class SrpClientState {
public:
    SrpClientState()
        : user(vxtoken::defaultModulus(), CryptoPP::Integer(static_cast<long>(vxtoken::defG)), vxtoken::defExponentBits)
    {}
    vxtoken::SRPUser user;
    Bytes salt;
};

ScriptedClient::ScriptedClient(RawClient &connection, keysim::InProcessKey &key) : conn_(connection), key_(&key) {}
ScriptedClient::~ScriptedClient() = default;

Bytes ScriptedClient::transmit(ByteView apdu) { return key_->transmit(apdu); }

bool ScriptedClient::sendSession(const Session &s)
{
    return conn_.send(Envelope{sessionId, transparentId, encodeSession(s)});
}

bool ScriptedClient::sendCard(std::int64_t handlerType, const CardMessage &m)
{
    return sendSession(Session{ssid::kKey, handlerType, encodeCard(m), {}, {}, {}});
}

void ScriptedClient::sendInit()
{
    // The select command for the AID kCurrentAid, which is 10 bytes long.
    Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0A};
    select.insert(select.end(), keysim::kCurrentAid, keysim::kCurrentAid + 10);
    Bytes reply = transmit(select);
    CardMessage init;
    init.kind = CardMessage::Kind::Init;
    init.atr = key_->atr();
    // The select reply goes along only when it ended with 0x9000. sendInit runs at start and again
    // after a token replacement.
    if (sw(reply) == 0x9000)
        init.selectReply = reply;
    init.param = param_;
    sendCard(handler_, init);
}

std::string ScriptedClient::keyTicket()
{
    Bytes r = transmit(Bytes{0x00, 0xDC, 0x00, 0x00});
    if (sw(r) != 0x9000)
        return "";
    // The ticket is the reply without its two-byte status word; a status other than 0x9000 gives
    // "".
    return std::string(r.begin(), r.end() - 2);
}

ScriptedClient::Result ScriptedClient::start(std::int64_t handler, const std::optional<std::string> &ticket,
                                             const std::optional<Bytes> &param)
{
    // Resets the result and remembers the handler and param so later Inits reuse them.
    result_ = Result{};
    handler_ = handler;
    param_ = param;
    if (ticket) {
        Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0A};
        select.insert(select.end(), keysim::kCurrentAid, keysim::kCurrentAid + 10);
        transmit(select);
        // P1 is 2 for a ticket containing '@' and 1 otherwise. The ticket length goes in a single
        // byte.
        Bytes put{0x00, 0xDA, static_cast<std::uint8_t>(ticket->find('@') != std::string::npos ? 2 : 1), 0x01,
                  static_cast<std::uint8_t>(ticket->size())};
        put.insert(put.end(), ticket->begin(), ticket->end());
        if (sw(transmit(put)) != 0x9000)
            throw std::runtime_error("the key refused the ticket");
    }
    sendInit();
    return run();
}

ScriptedClient::Result ScriptedClient::getUserData(std::string_view name)
{
    // Continues on the current connection: the name goes in octets and the answer arrives as
    // UserData.
    result_ = Result{};
    CardMessage m;
    m.kind = CardMessage::Kind::GetUserData;
    m.octets.assign(name.begin(), name.end());
    sendCard(handler::kUserCommands, m);
    return run();
}

ScriptedClient::Result ScriptedClient::setUserData(std::string_view name, ByteView data)
{
    result_ = Result{};
    CardMessage m;
    m.kind = CardMessage::Kind::SetUserData;
    // The record name goes in key and its content in data.
    m.key.assign(name.begin(), name.end());
    m.data.assign(data.begin(), data.end());
    sendCard(handler::kUserCommands, m);
    return run();
}

bool ScriptedClient::closeUserCommands()
{
    // Sends OK with status kOk to end the user-commands conversation. No reply is read.
    return sendSession(Session{ssid::kKey, handler::kUserCommands, Bytes{'O', 'K'}, status::kOk, {}, 0});
}

// Answers each received envelope under its ssid until one ends the conversation, and records why
// in result_.end. Session-key and access-code steps are handled first. Any other message must be a
// card message on ssid::kKey.
ScriptedClient::Result ScriptedClient::run()
{
    using End = Result::End;
    using CK = CardMessage::Kind;
    using SK = SrpMessage::Kind;
    Result &r = result_;
    for (;;) {
        Envelope e;
        switch (conn_.receive(e, timeoutMs)) {
        case RawClient::Got::Envelope:
            break;
        case RawClient::Got::Closed:
            r.end = End::Closed;
            return r;
        case RawClient::Got::Timeout:
            r.end = End::Timeout;
            return r;
        case RawClient::Got::Bad:
            r.end = End::Bad;
            return r;
        }
        // Each envelope's data is kept even when it then fails to parse.
        r.raw.push_back(e.data);
        ParsedSession p = parseSession(e.data);
        if (p.kind == SessionKind::V2) {
            r.end = End::NotV1;
            return r;
        }
        if (p.kind == SessionKind::NoAlternative) {
            r.end = End::NoAlternative;
            return r;
        }
        if (p.kind != SessionKind::V1) {
            r.end = End::Undecodable;
            return r;
        }
        const Session s = p.v1;
        r.received.push_back(s);
        // A status or a missing payload ends the run; any payload becomes text.
        if (s.status || !s.payload) {
            r.end = End::Final;
            r.status = s.status;
            r.statusCode = s.statusCode;
            if (s.payload)
                r.text = std::string(s.payload->begin(), s.payload->end());
            return r;
        }
        if (s.handlerType == handler::kSessionKey) {
            auto k = parseSessionKey(*s.payload);
            if (!k || k->kind != SessionKeyMessage::Kind::SessionKey) {
                r.end = End::Undecodable;
                return r;
            }
            r.sessionKey = k->key;
            SessionKeyMessage ok;
            ok.kind = SessionKeyMessage::Kind::Ok;
            // Acknowledges the session key with Ok.
            sendSession(Session{s.ssid, handler::kSessionKey, encodeSessionKey(ok), {}, {}, {}});
            continue;
        }
        if (s.handlerType == handler::kAccessCode) {
            auto m = parseSrp(*s.payload);
            if (!m) {
                r.end = End::Undecodable;
                return r;
            }
            SrpMessage reply;
            try {
                switch (m->kind) {
                case SK::Init: {
                    // Init starts a new SRP state, dropping any earlier one. forcedA replaces the
                    // computed challenge.
                    srp_ = std::make_unique<SrpClientState>();
                    auto A = srp_->user.getChallenge();
                    reply.kind = SK::ClientChallenge;
                    reply.octets = forcedA ? *forcedA : Bytes(A.begin(), A.end());
                    break;
                }
                case SK::HostChallenge: {
                    // Counts host challenges, so each attempt to prove the code counts once.
                    ++r.codeProofs;
                    srp_->salt = m->salt;
                    auto M1 = srp_->user.getAuthCryptogram({}, view(code), m->salt, m->challenge);
                    reply.kind = SK::ClientCryptogram;
                    reply.octets.assign(M1.begin(), M1.end());
                    break;
                }
                case SK::HostCryptogram:
                    // A host proof that fails verification closes the connection.
                    if (!srp_->user.authenticate(m->octets)) {
                        conn_.close();
                        r.end = End::Closed;
                        return r;
                    }
                    r.hostProofAccepted = true;
                    reply.kind = SK::Ok;
                    break;
                // Uses the salt sent with the request, else the one from the host challenge. The
                // verifier is sealed with the SRP session key once the host is authenticated,
                // otherwise with newVerifierKey.
                case SK::NewVerifierRequest: {
                    if (!srp_)
                        srp_ = std::make_unique<SrpClientState>();
                    if (!m->octets.empty())
                        srp_->salt = m->octets;
                    auto v = srp_->user.createVerifier(view(newCode), srp_->salt);
                    Bytes key;
                    if (srp_->user.isHostAuthenticated()) {
                        auto K = srp_->user.getKey();
                        key.assign(K.begin(), K.end());
                    } else {
                        key = newVerifierKey;
                    }
                    reply.kind = SK::NewVerifier;
                    reply.octets = sealNewVerifier(Bytes(v.begin(), v.end()), key);
                    if (corruptVerifier)
                        reply.octets[15] ^= 0x01;
                    ++r.newVerifiers;
                    break;
                }
                default:
                    r.end = End::Undecodable;
                    return r;
                }
            } catch (const vxtoken::SRPError &) {
                conn_.close();
                r.end = End::Closed;
                return r;
            }
            sendSession(Session{s.ssid, handler::kAccessCode, encodeSrp(reply), {}, {}, {}});
            continue;
        }
        if (s.ssid != ssid::kKey) {
            r.end = End::Undecodable;
            return r;
        }
        auto card = parseCard(*s.payload);
        if (!card) {
            r.end = End::Undecodable;
            return r;
        }
        // Every forwarded command is logged in apdus; its spaced hex also goes to refusedApdus
        // when libraryAllows says no.
        auto note = [&](CardMessage::Kind kind, const Bytes &apdu) {
            r.apdus.emplace_back(kind, apdu);
            if (!libraryAllows(kind, apdu))
                r.refusedApdus.push_back(spacedHex(apdu));
        };
        CardMessage reply;
        reply.kind = CK::MessageFromCard;
        switch (card->kind) {
        case CK::MessageToCard:
            note(CK::MessageToCard, card->octets);
            reply.octets = transmit(card->octets);
            break;
        case CK::SaveCardReply: {
            note(CK::SaveCardReply, card->octets);
            Bytes answer = transmit(card->octets);
            // The key's data is kept in saved_ and only the two-byte status word goes back. A
            // reply under two bytes sends empty octets.
            if (answer.size() >= 2) {
                saved_.assign(answer.begin(), answer.end() - 2);
                reply.octets.assign(answer.end() - 2, answer.end());
            }
            break;
        }
        case CK::SendSavedData: {
            Bytes apdu = card->octets;
            // Appends a one-byte length and the saved data, then clears saved_. Example: 20 saved
            // bytes add 0x14 and those 20 bytes.
            apdu.push_back(static_cast<std::uint8_t>(saved_.size() & 0xFF));
            apdu.insert(apdu.end(), saved_.begin(), saved_.end());
            saved_.clear();
            note(CK::SendSavedData, apdu);
            reply.octets = transmit(apdu);
            break;
        }
        case CK::ReplaceToken: {
            ++r.replacements;
            // With no replacement key left, the connection closes. Otherwise the next key takes
            // over and a new Init restarts the conversation.
            if (replacementKeys.empty()) {
                conn_.close();
                r.end = End::Closed;
                return r;
            }
            key_ = replacementKeys.front();
            replacementKeys.erase(replacementKeys.begin());
            sendInit();
            continue;
        }
        case CK::GetRecoveryKey: {
            if (card->recoveryVersion != 1) {
                r.end = End::Undecodable;
                return r;
            }
            r.recovery = card->recovery;
            // Only key lengths from 0 to 264 are derived; any other closes the connection.
            if (card->recovery.keyLength >= 265 || card->recovery.keyLength < 0) {
                conn_.close();
                r.end = End::Closed;
                return r;
            }
            // The setup-recovery handler derives from newCode, every other handler from code. The
            // derived key is appended to the command data.
            const std::string &c = handler_ == handler::kSetupRecovery ? newCode : code;
            Bytes key = deriveRecoveryKey(c, card->recovery.salt, card->recovery.numIterations,
                                          static_cast<std::size_t>(card->recovery.keyLength));
            Bytes apdu = card->recovery.data;
            apdu.insert(apdu.end(), key.begin(), key.end());
            note(CK::GetRecoveryKey, apdu);
            reply.octets = transmit(apdu);
            break;
        }
        case CK::UserData:
            // UserData and Ok are accepted only on the user-commands handler, and they end the run
            // without a reply.
            if (s.handlerType != handler::kUserCommands) {
                r.end = End::Undecodable;
                return r;
            }
            r.userData = card->octets;
            r.end = End::UserData;
            return r;
        case CK::Ok:
            if (s.handlerType != handler::kUserCommands) {
                r.end = End::Undecodable;
                return r;
            }
            r.end = End::UserCommandsOk;
            return r;
        default:
            r.end = End::Undecodable;
            return r;
        }
        // The reply goes under handler_, the handler given to start, not the received handler
        // type.
        sendCard(handler_, reply);
    }
}

}  // namespace vadidi::test
