// The simulated Xtarvo server: TLS (or plain, for debugging) on loopback, a
// stream of DER `Message` envelopes, the service session's ping, version
// negotiation, and the version-3 handlers the library's operations need.
// Requests without a handler are answered with the error notImplemented.
// Fault switches let a test shape every answer; every request is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "Reply.h"
#include "Request.h"
}

namespace xtarvod {

// How the version negotiation is answered.
enum class Negotiation {
    Accept,        // useversion 3 when offered, else error wrongVersion
    UseVersion,    // useversion `useVersion` whatever was offered
    Error,         // error `negotiationError`
    Silent,        // no answer
    WrongKind,     // a version-1 `ticket` reply
    Version3Reply  // a version-3 `ok` reply
};

// Fault switches for version-3 requests; read at each request.
struct Faults {
    int delayMs = 0;               // before the answer
    int waitReplies = 0;           // `wait` replies before the answer
    int waitIntervalMs = 0;        // pause after each `wait`
    bool silent = false;           // no answer at all
    bool garbage = false;          // an undecodable messageData instead of a Reply
    bool garbageStream = false;    // bytes that are no envelope at all
    int wrongKind = 0;             // answer with this ReplyTarvoV3 alternative (an empty one) instead
    int errorCode = -1;            // answer error with this ErrorCode
    bool version2Reply = false;    // answer with a tarvov2 `ok`
    bool dropConnection = false;   // close the connection instead of answering
    bool serverSession = false;    // also start a session of the server's own (sid >= 0x80000000)
    bool extraUnknownSid = false;  // also send a reply for a sid nobody asked on
};

struct LoggedRequest {
    uint64_t sid;
    int version;      // 1, 2 or 3; 0 for a ping, -1 for an undecodable request
    int alternative;  // the chosen alternative's number within the version
};

// What one connection has done so far: its requests must come in the
// order of a login (negotiation, server options, authentication).
struct ConnectionState {
    bool negotiated = false;
    bool optionsSent = false;
    bool authorized = false;
    std::string user;  // the key of the user who authenticated on it
    // While a handler runs: sends a reply on the request's session ahead of
    // the one the handler fills (the chunks of a history but the last).
    std::function<bool(const ReplyTarvoV3_t &reply)> sendEarlier;
};

struct Options {
    bool tls = true;
    // Refuse requests out of login order: version-3 requests before the
    // negotiation (wrongVersion), authentication before the server options
    // and other requests before authentication (unauthorizedCommand).
    bool requireLogin = true;
    std::string pkiDir;    // server.pem and server-key.pem
    std::string certFile;  // overrides pkiDir/server.pem
    std::string keyFile;   // overrides pkiDir/server-key.pem
    uint16_t port = 0;     // 0: any free port
    std::string clientCa;  // when set: a client certificate under this CA is required
};

// The server options that name storages: "supported storage" (the types,
// separated by blanks, in the order given) and "<type> locations" (that
// type's locations, separated by commas). Each entry is TYPE=LOCATION[,...];
// an entry without "=" or with an empty type is refused (empty result and
// `error` set).
std::vector<std::pair<std::string, std::string>> storageOptions(const std::vector<std::string> &entries,
                                                                std::string *error = nullptr);

class Server {
public:
    // A version-3 handler: fills `reply` (a zeroed ReplyTarvoV3 alternative
    // record) and returns true to send it; false sends nothing. An
    // authentication handler marks the connection authorized.
    using Handler =
        std::function<bool(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection)>;

    explicit Server(Options options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on 127.0.0.1 and serves from a thread of its own.
    bool start();
    void stop();
    uint16_t port() const { return port_; }

    // Replaces or adds the handler of one RequestTarvoV3 alternative.
    void setHandler(int alternative, Handler handler);
    // Answers one version-3 request as a connection does once the login
    // order lets it through: the handler of its alternative, the server
    // options for getsrvoptions, else error notImplemented. False when
    // nothing is to be sent.
    bool dispatch(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection);
    void setFaults(const Faults &faults);
    Faults faults();
    void setNegotiation(Negotiation how, long value = 0);
    // Server options sent in reply to getsrvoptions.
    void setServerOptions(std::vector<std::pair<std::string, std::string>> options);
    // Closes every open connection now.
    void dropConnections();
    std::vector<LoggedRequest> requests();
    size_t connectionCount();
    size_t acceptedCount() const { return accepted_; }

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> c);
    bool handleFrame(Connection &c, uint64_t sid, const long *tid, const uint8_t *data, size_t length);
    bool sendReply(Connection &c, uint64_t sid, const long *tid, asn_TYPE_descriptor_t &type, const void *value);
    bool sendBytes(Connection &c, uint64_t sid, const long *tid, const uint8_t *data, size_t length);
    void log(uint64_t sid, int version, int alternative);

    Options options_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<size_t> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::map<int, Handler> handlers_;
    Faults faults_;
    Negotiation negotiation_ = Negotiation::Accept;
    long negotiationValue_ = 0;
    std::vector<std::pair<std::string, std::string>> serverOptions_;
    std::vector<LoggedRequest> log_;
    void *credentials_ = nullptr;
};

}  // namespace xtarvod
