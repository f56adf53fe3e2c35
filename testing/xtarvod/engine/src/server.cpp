// The simulated Xtarvo server.
#include "xtarvod/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gnutls/gnutls.h>

#include "asn1_codec.h"
#include "xtarvo_wire.h"

extern "C" {
#include "Message.h"
#include "Option.h"
#include "ReplyTarvoV1.h"
#include "ReplyTarvoV2.h"
#include "ReplyTarvoV3.h"
#include "RequestTarvoV1.h"
}

namespace xtarvod {

using halvane::asn1::berDecode;
using halvane::asn1::derEncode;

// Holds per-connection state shared by its serving thread and any writer. writeLock serialises
// frame writes and keeps tls from being torn down mid-write. closed is set by whichever side ends
// the connection first.
struct Server::Connection {
    int fd = -1;
    gnutls_session_t tls = nullptr;
    std::mutex writeLock;
    std::atomic<bool> closed{false};
    ConnectionState state;  // used by the connection's own thread only
};

namespace {

constexpr int kVersionsAlternative = RequestTarvoV1_PR_versions;

bool writeAll(int fd, gnutls_session_t tls, const uint8_t *data, size_t length)
{
    while (length > 0) {
        // Retries on GnuTLS AGAIN or INTERRUPTED and on EINTR. MSG_NOSIGNAL keeps a vanished peer
        // from raising SIGPIPE on the plain path. Any other error, or a zero-byte write, returns
        // false.
        ssize_t n = tls ? gnutls_record_send(tls, data, length) : ::send(fd, data, length, MSG_NOSIGNAL);
        if (tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
            continue;
        if (!tls && n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void sleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() { stop(); }

bool Server::start()
{
    if (options_.tls) {
        gnutls_global_init();
        gnutls_certificate_credentials_t cred = nullptr;
        if (gnutls_certificate_allocate_credentials(&cred) < 0)
            return false;
        // The certificate and key default to server.pem and server-key.pem in pkiDir when no file
        // is given.
        std::string cert = options_.certFile.empty() ? options_.pkiDir + "/server.pem" : options_.certFile;
        std::string key = options_.keyFile.empty() ? options_.pkiDir + "/server-key.pem" : options_.keyFile;
        if (gnutls_certificate_set_x509_key_file(cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) < 0) {
            gnutls_certificate_free_credentials(cred);
            return false;
        }
        // The trust file call returns the number of certificates loaded, so a file that yields
        // none counts as a failure too.
        if (!options_.clientCa.empty() &&
            gnutls_certificate_set_x509_trust_file(cred, options_.clientCa.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
            gnutls_certificate_free_credentials(cred);
            return false;
        }
        credentials_ = cred;
    }
    // The server listens on loopback only. Port 0 lets the system pick a free port, and
    // getsockname reads it back into port_.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        return false;
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // running_ is set before the thread starts, so acceptLoop does not exit at once.
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void Server::stop()
{
    // If the server was never started or is already stopped, only the TLS credentials are
    // released, and a second stop does nothing to the sockets.
    if (!running_.exchange(false)) {
        if (credentials_) {
            gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
            credentials_ = nullptr;
            gnutls_global_deinit();
        }
        return;
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // The shutdown, together with the 100 ms poll timeout in acceptLoop, lets the accept thread
    // see running_ false and exit before it is joined.
    if (acceptThread_.joinable())
        acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    // Shutting down each connection makes its blocked recv return, so serving threads end. The
    // threads are swapped out under the lock and joined without it, because serving threads take
    // mutex_ when they log.
    dropConnections();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (auto &t : threads)
        t.join();
    if (credentials_) {
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
        credentials_ = nullptr;
        gnutls_global_deinit();
    }
}

void Server::acceptLoop()
{
    while (running_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The timeout makes the loop recheck running_ every 100 ms even when no client connects.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The connection is shared with its serving thread through shared_ptr. Entries stay in
        // connections_ after they close.
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        accepted_++;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

void Server::dropConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &c : connections_) {
        if (!c->closed.exchange(true))
            ::shutdown(c->fd, SHUT_RDWR);
    }
}

size_t Server::connectionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Only connections not yet marked closed are counted.
    for (auto &c : connections_)
        n += c->closed ? 0 : 1;
    return n;
}

void Server::setHandler(int alternative, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A later call for the same alternative replaces the handler. The lookup happens per request,
    // so the change applies to the next request.
    handlers_[alternative] = std::move(handler);
}

void Server::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

Faults Server::faults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void Server::setNegotiation(Negotiation how, long value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    negotiation_ = how;
    negotiationValue_ = value;
}

void Server::setServerOptions(std::vector<std::pair<std::string, std::string>> options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    serverOptions_ = std::move(options);
}

std::vector<LoggedRequest> Server::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Server::log(uint64_t sid, int version, int alternative)
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(LoggedRequest{sid, version, alternative});
}

void Server::serve(std::shared_ptr<Connection> c)
{
    auto session = static_cast<gnutls_session_t>(nullptr);
    if (options_.tls) {
        // A client that goes away must not raise SIGPIPE in the test process.
        gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                               static_cast<gnutls_certificate_credentials_t>(credentials_));
        gnutls_transport_set_int(session, c->fd);
        // With a client CA set, a client certificate is required and verified without any host
        // name.
        if (!options_.clientCa.empty()) {
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
            gnutls_session_set_verify_cert(session, nullptr, 0);
        }
        int rc;
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        if (rc < 0) {
            gnutls_deinit(session);
            c->closed = true;
            ::close(c->fd);
            return;
        }
        c->tls = session;
    }
    std::vector<uint8_t> buffer;
    uint8_t chunk[65536];
    bool open = true;
    while (open && !c->closed) {
        ssize_t n = session ? gnutls_record_recv(session, chunk, sizeof chunk) : ::recv(c->fd, chunk, sizeof chunk, 0);
        if (session && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
            continue;
        if (n <= 0)
            break;
        buffer.insert(buffer.end(), chunk, chunk + n);
        size_t pos = 0;
        // Complete messages are decoded one after another from the buffer. RC_WMORE means the rest
        // is a partial message that waits for the next read; any other decode failure closes the
        // connection.
        while (pos < buffer.size()) {
            auto decoded = berDecode<Message_t>(asn_DEF_Message, buffer.data() + pos, buffer.size() - pos);
            if (decoded.code == RC_WMORE)
                break;
            if (!decoded.ok()) {
                open = false;
                break;
            }
            pos += decoded.consumed;
            const Message_t &m = *decoded.value;
            // transparentID is optional and is passed on as a pointer only when present, so
            // replies echo it only then.
            long tid = m.transparentID ? *m.transparentID : 0;
            if (!handleFrame(*c, static_cast<uint64_t>(m.sessionID), m.transparentID ? &tid : nullptr,
                             m.messageData.buf, static_cast<size_t>(m.messageData.size))) {
                open = false;
                break;
            }
        }
        // Consumed bytes are dropped after each read: if one and a half messages arrived, the half
        // stays for the next recv.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(pos));
    }
    c->closed = true;
    if (session) {
        // tls is cleared under writeLock before deinit. A writer that takes the lock afterwards
        // sees closed already set and does not touch the session.
        std::lock_guard<std::mutex> lock(c->writeLock);
        c->tls = nullptr;
        gnutls_deinit(session);
    }
    ::close(c->fd);
}

bool Server::sendBytes(Connection &c, uint64_t sid, const long *tid, const uint8_t *data, size_t length)
{
    Message_t m{};
    m.sessionID = static_cast<long>(sid);
    long t = tid ? *tid : 0;
    if (tid)
        m.transparentID = &t;
    // The payload buffer is borrowed rather than copied, since DER encoding only reads it.
    m.messageData.buf = const_cast<uint8_t *>(data);
    m.messageData.size = static_cast<int>(length);
    std::vector<uint8_t> out;
    if (!derEncode(asn_DEF_Message, &m, out))
        return false;
    // The closed check and the write share writeLock, so frames from different threads do not
    // interleave and nothing is written after close.
    std::lock_guard<std::mutex> lock(c.writeLock);
    if (c.closed)
        return false;
    return writeAll(c.fd, c.tls, out.data(), out.size());
}

bool Server::sendReply(Connection &c, uint64_t sid, const long *tid, asn_TYPE_descriptor_t &type, const void *value)
{
    std::vector<uint8_t> bytes;
    // An encode failure returns false, which makes serve close the connection.
    if (!derEncode(type, value, bytes))
        return false;
    return sendBytes(c, sid, tid, bytes.data(), bytes.size());
}

bool Server::handleFrame(Connection &c, uint64_t sid, const long *tid, const uint8_t *data, size_t length)
{
    if (sid == xtarvo::wire::kServiceSession) {
        log(0, 0, 0);
        // The service session answers only a one-byte ping, with a pong on the same session. Other
        // service frames are logged as (0, 0, 0) and ignored.
        if (length == 1 && data[0] == xtarvo::wire::kPing) {
            static const uint8_t pong = xtarvo::wire::kPong;
            return sendBytes(c, xtarvo::wire::kServiceSession, tid, &pong, 1);
        }
        return true;
    }
    auto request = berDecode<Request_t>(asn_DEF_Request, data, length);
    // An undecodable Request is logged with version -1 and ignored; the connection stays open.
    if (!request.ok()) {
        log(sid, -1, 0);
        return true;
    }
    Faults faults;
    Negotiation negotiation;
    long negotiationValue;
    {
        // Faults and negotiation settings are copied under the lock, so one request sees one
        // consistent set even if a test changes them meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        faults = faults_;
        negotiation = negotiation_;
        negotiationValue = negotiationValue_;
    }
    const Request_t &r = *request.value;
    if (r.present == Request_PR_tarvov1) {
        log(sid, 1, r.choice.tarvov1.present);
        Reply_t reply{};
        reply.present = Reply_PR_tarvov1;
        ReplyTarvoV1_t &v1 = reply.choice.tarvov1;
        bool offered3 = false;
        if (r.choice.tarvov1.present == kVersionsAlternative) {
            const auto &list = r.choice.tarvov1.choice.versions.list;
            for (int i = 0; i < list.count; ++i)
                offered3 = offered3 || *list.array[i] == xtarvo::wire::kProtocolVersion;
        }
        // The reply depends on the configured mode. Accept answers useversion only if the offered
        // list holds the protocol version, and only then marks the connection negotiated. Silent
        // sends nothing at all.
        switch (negotiation) {
        case Negotiation::Silent:
            return true;
        case Negotiation::Accept:
            if (offered3) {
                v1.present = ReplyTarvoV1_PR_useversion;
                v1.choice.useversion = xtarvo::wire::kProtocolVersion;
                c.state.negotiated = true;
            } else {
                v1.present = ReplyTarvoV1_PR_error;
                v1.choice.error.code = ErrorCode_wrongVersion;
            }
            break;
        case Negotiation::UseVersion:
            v1.present = ReplyTarvoV1_PR_useversion;
            v1.choice.useversion = negotiationValue;
            // A forced version marks the connection negotiated only if it equals the protocol
            // version.
            c.state.negotiated = negotiationValue == xtarvo::wire::kProtocolVersion;
            break;
        case Negotiation::Error:
            v1.present = ReplyTarvoV1_PR_error;
            v1.choice.error.code = negotiationValue;
            break;
        case Negotiation::WrongKind:
            v1.present = ReplyTarvoV1_PR_ticket;
            break;
        case Negotiation::Version3Reply:
            reply.present = Reply_PR_tarvov3;
            reply.choice.tarvov3.present = ReplyTarvoV3_PR_ok;
            break;
        }
        return sendReply(c, sid, tid, asn_DEF_Reply, &reply);
    }
    if (r.present != Request_PR_tarvov3) {
        // Version 2 and any other kind get a V3 wrongVersion error. The log records 2 for V2 and 0
        // otherwise.
        log(sid, r.present == Request_PR_tarvov2 ? 2 : 0, 0);
        Reply_t reply{};
        reply.present = Reply_PR_tarvov3;
        reply.choice.tarvov3.present = ReplyTarvoV3_PR_error;
        reply.choice.tarvov3.choice.error.code = ErrorCode_wrongVersion;
        return sendReply(c, sid, tid, asn_DEF_Reply, &reply);
    }
    const RequestTarvoV3_t &v3 = r.choice.tarvov3;
    log(sid, 3, v3.present);

    // Faults are applied in a fixed order. A drop or silence takes effect before any wait replies.
    // Waits and the delay come before the extra frames. After that, only the first of garbage, V2
    // reply, error code or wrong kind is used. Dropping shuts the socket and returns false, ending
    // serve's loop.
    if (faults.dropConnection) {
        if (!c.closed.exchange(true))
            ::shutdown(c.fd, SHUT_RDWR);
        return false;
    }
    if (faults.silent)
        return true;
    for (int i = 0; i < faults.waitReplies; ++i) {
        Reply_t wait{};
        wait.present = Reply_PR_tarvov3;
        wait.choice.tarvov3.present = ReplyTarvoV3_PR_wait;
        if (!sendReply(c, sid, tid, asn_DEF_Reply, &wait))
            return false;
        sleepMs(faults.waitIntervalMs);
    }
    sleepMs(faults.delayMs);
    if (faults.serverSession) {
        Reply_t note{};
        note.present = Reply_PR_tarvov3;
        note.choice.tarvov3.present = ReplyTarvoV3_PR_ok;
        // The extra frames go out before the real reply, and their send results are ignored.
        sendReply(c, xtarvo::wire::kServerSessionBase | sid, nullptr, asn_DEF_Reply, &note);
    }
    if (faults.extraUnknownSid) {
        Reply_t stray{};
        stray.present = Reply_PR_tarvov3;
        stray.choice.tarvov3.present = ReplyTarvoV3_PR_ok;
        // The stray frame's session id is offset from the request's and masked into the client
        // range, with no transparent id.
        sendReply(c, (sid + 12345) & xtarvo::wire::kClientSidMask, nullptr, asn_DEF_Reply, &stray);
    }
    if (faults.garbageStream) {
        static const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
        std::lock_guard<std::mutex> lock(c.writeLock);
        // The bytes are written raw, outside any Message framing. The connection stays open and no
        // real reply follows.
        writeAll(c.fd, c.tls, junk, sizeof junk);
        return true;
    }
    if (faults.garbage) {
        static const uint8_t junk[] = {0xB6, 0x05, 0xFF, 0xFF};
        // This is a proper frame whose payload is not a valid Reply.
        return sendBytes(c, sid, tid, junk, sizeof junk);
    }
    halvane::asn1::Value<Reply_t> reply = halvane::asn1::Value<Reply_t>::make(asn_DEF_Reply);
    if (faults.version2Reply) {
        reply->present = Reply_PR_tarvov2;
        reply->choice.tarvov2.present = ReplyTarvoV2_PR_ok;
        return sendReply(c, sid, tid, asn_DEF_Reply, reply.get());
    }
    reply->present = Reply_PR_tarvov3;
    ReplyTarvoV3_t &out = reply->choice.tarvov3;
    if (faults.errorCode >= 0) {
        out.present = ReplyTarvoV3_PR_error;
        out.choice.error.code = faults.errorCode;
        return sendReply(c, sid, tid, asn_DEF_Reply, reply.get());
    }
    if (faults.wrongKind > 0) {
        // An empty record of the named kind; its members are all zero.
        out.present = static_cast<ReplyTarvoV3_PR>(faults.wrongKind);
        return sendReply(c, sid, tid, asn_DEF_Reply, reply.get());
    }
    // With requireLogin, the order is enforced: negotiation first, then getsrvoptions before any
    // login-type request, then a login before other commands. Option queries are allowed before
    // login. For example, auth sent before getsrvoptions gives unauthorizedCommand.
    if (options_.requireLogin) {
        const bool beforeLogin =
            v3.present == RequestTarvoV3_PR_getsrvoptions || v3.present == RequestTarvoV3_PR_getusroptions;
        // Requests that carry a ticket of their own.
        const bool login = v3.present == RequestTarvoV3_PR_auth || v3.present == RequestTarvoV3_PR_createuser ||
            v3.present == RequestTarvoV3_PR_admin || v3.present == RequestTarvoV3_PR_deleteuser;
        long refusal = -1;
        if (!c.state.negotiated)
            refusal = ErrorCode_wrongVersion;
        else if (login && !c.state.optionsSent)
            refusal = ErrorCode_unauthorizedCommand;
        else if (!beforeLogin && !login && !c.state.authorized)
            refusal = ErrorCode_unauthorizedCommand;
        if (refusal >= 0) {
            out.present = ReplyTarvoV3_PR_error;
            out.choice.error.code = refusal;
            return sendReply(c, sid, tid, asn_DEF_Reply, reply.get());
        }
    }
    // sendEarlier lets a handler send a reply ahead of its final one on the same session and
    // transparent id. It captures locals by reference, so it is cleared right after dispatch, and
    // a handler must not keep it.
    c.state.sendEarlier = [&](const ReplyTarvoV3_t &early) {
        // A shallow copy: the handler keeps and frees its reply.
        Reply_t wrapper{};
        wrapper.present = Reply_PR_tarvov3;
        std::memcpy(&wrapper.choice.tarvov3, &early, sizeof early);
        return sendReply(c, sid, tid, asn_DEF_Reply, &wrapper);
    };
    const bool answer = dispatch(v3, out, c.state);
    c.state.sendEarlier = nullptr;
    // A handler returning false wants no further reply from here; the connection stays open.
    if (!answer)
        return true;
    return sendReply(c, sid, tid, asn_DEF_Reply, reply.get());
}

bool Server::dispatch(const RequestTarvoV3_t &request, ReplyTarvoV3_t &out, ConnectionState &connection)
{
    Handler handler;
    std::vector<std::pair<std::string, std::string>> serverOptions;
    {
        // The handler and options are copied under the lock, but the handler runs without mutex_
        // held.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(request.present);
        if (it != handlers_.end())
            handler = it->second;
        serverOptions = serverOptions_;
    }
    if (handler) {
        if (!handler(request, out, connection))
            return false;
        // optionsSent is set only when the reply really is an options list, so a handler that
        // answers with an error keeps login requests blocked.
        if (request.present == RequestTarvoV3_PR_getsrvoptions && out.present == ReplyTarvoV3_PR_options)
            connection.optionsSent = true;
    } else if (request.present == RequestTarvoV3_PR_getsrvoptions) {
        connection.optionsSent = true;
        out.present = ReplyTarvoV3_PR_options;
        for (const auto &[name, value] : serverOptions) {
            auto *option = static_cast<Option_t *>(calloc(1, sizeof(Option_t)));
            halvane::asn1::setOctets(option->name, name.data(), name.size());
            halvane::asn1::setOctets(option->value, value.data(), value.size());
            ASN_SEQUENCE_ADD(&out.choice.options.opts.list, option);
        }
    } else {
        out.present = ReplyTarvoV3_PR_error;
        out.choice.error.code = ErrorCode_notImplemented;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> storageOptions(const std::vector<std::string> &entries,
                                                                std::string *error)
{
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> types;
    for (const std::string &entry : entries) {
        const size_t eq = entry.find('=');
        // An entry without =, with an empty type or empty locations, or with a space or comma in
        // the type, makes the whole result empty and puts the reason in *error.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size() || entry.find_first_of(" ,", 0) < eq) {
            if (error)
                *error = "bad storage entry: " + entry;
            return {};
        }
        const std::string type = entry.substr(0, eq);
        const std::string locations = entry.substr(eq + 1);
        // Locations of a repeated type are appended with a comma. For {"a=x", "b=y", "a=z"} the
        // result is supported storage "a b", then a locations "x,z" and b locations "y".
        auto known = std::find(types.begin(), types.end(), type);
        if (known == types.end()) {
            types.push_back(type);
            options.push_back({type + " locations", locations});
        } else {
            for (auto &option : options)
                if (option.first == type + " locations")
                    option.second += "," + locations;
        }
    }
    std::string supported;
    for (const std::string &type : types)
        supported += (supported.empty() ? "" : " ") + type;
    // The types line goes first and lists the types in first-seen order, separated by spaces; no
    // entries give an empty result.
    if (!types.empty())
        options.insert(options.begin(), {"supported storage", supported});
    return options;
}

}  // namespace xtarvod
