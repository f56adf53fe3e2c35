// Test support: a temporary folder, a front end running in the test process,
// a raw client (TLS with bare envelopes, or HTTP framing) and a scripted
// client that plays the token library's side of a conversation with a
// simulated key in the test process.
#pragma once

#include <halvane/hex_text.h>
#include <halvane/temp_dir.h>

#include <gnutls/gnutls.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keysim/in_process_key.h"
#include "vadidi/codes.h"
#include "vadidi/messages.h"
#include "vadidi/server.h"

namespace vadidi::test {

using halvane::test::hexBytes;   // blanks ignored
using halvane::test::spacedHex;  // "A5 0C 30"

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vadidi-test") {}
};

// A front end on ephemeral loopback ports with a state folder of its own.
class FrontEndFixture {
public:
    explicit FrontEndFixture(std::vector<std::string> knobs = {}, std::string scriptFile = "");
    ~FrontEndFixture();
    Server &server() { return *server_; }
    StateStore &store() { return server_->store(); }
    const std::string &stateDir() const { return state_; }
    std::vector<std::string> logLines() const;
    // Waits for the n-th operation to end and returns its record.
    OperationRecord record(std::size_t n);

private:
    TempDir dir_;
    std::string state_;
    std::unique_ptr<Server> server_;
    std::shared_ptr<std::vector<std::string>> log_;
    std::shared_ptr<std::mutex> logMutex_;
};

// A simulated key in memory with a given identity.
std::unique_ptr<keysim::InProcessKey> makeKey(const std::string &serialHex, bool display = false,
                                              std::optional<Bytes> issuerSecret = std::nullopt);

// Enrolls a key's user with an access code (and a recovery code).
void enroll(StateStore &store, const std::string &serial, const std::string &code,
            const std::optional<std::string> &recoveryCode = std::nullopt);

// A connection as the token library opens it, without any of its logic.
class RawClient {
public:
    enum class Mode { Tls, Http };
    enum class Got { Envelope, Closed, Timeout, Bad };

    static std::unique_ptr<RawClient> connect(Mode mode, std::uint16_t port);
    ~RawClient();

    bool send(const Envelope &e);
    // Bytes as they are (no HTTP framing even in HTTP mode).
    bool sendRaw(ByteView bytes);
    // The next envelope of the conversation; a ping (session 0, "I") is
    // answered as the library answers it: "O" under a session ID of its own
    // counter, unless answerPings is off.
    Got receive(Envelope &out, int timeoutMs = 10000);
    // One raw HTTP response head and body (HTTP mode): for refusals.
    bool receiveHttp(std::string &head, Bytes &body, int timeoutMs = 10000);
    void close();

    Mode mode() const { return mode_; }
    bool answerPings = true;
    bool absoluteForm = false;  // HTTP request targets as through a proxy
    int pingsAnswered = 0;
    int interimResponses = 0;
    std::vector<Envelope> controlReceived;
    std::string lastHead;

private:
    RawClient() = default;
    long readSome(std::uint8_t *buf, std::size_t n, int timeoutMs);
    bool writeAll(ByteView data);
    Got readEnvelope(Envelope &out, int timeoutMs);

    Mode mode_ = Mode::Tls;
    int fd_ = -1;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    Bytes buffer_;
    std::uint16_t port_ = 0;
    std::int64_t pingCounter_ = 7000;
};

class SrpClientState;

// The library's side of a conversation, scripted: relays card messages to
// the simulated key, answers the access-code proof with SRPUser, seals new
// verifiers under K, derives recovery keys, acknowledges session keys.
class ScriptedClient {
public:
    struct Result {
        enum class End { Final, UserCommandsOk, UserData, Closed, Timeout, Bad, NotV1, NoAlternative, Undecodable };
        End end = End::Closed;
        std::optional<std::int64_t> status;  // ok 0 / fail 1
        std::optional<std::int64_t> statusCode;
        std::optional<std::string> text;
        Bytes userData;
        Bytes sessionKey;
        int codeProofs = 0;    // hostChallenge answered
        int newVerifiers = 0;  // newVerifier sent
        int replacements = 0;
        std::vector<std::pair<CardMessage::Kind, Bytes>> apdus;  // (kind, APDU) the front end sent to the key
        std::vector<std::string> refusedApdus;                   // APDUs the library's allow-list would refuse
        std::optional<RecoveryRequestV1> recovery;
        std::vector<Session> received;
        std::vector<Bytes> raw;  // the data of every envelope received
        bool hostProofAccepted = false;
    };

    ScriptedClient(RawClient &connection, keysim::InProcessKey &key);
    ~ScriptedClient();

    // Operation start: SELECT, PUT TICKET (when a ticket is given), init.
    Result start(std::int64_t handler, const std::optional<std::string> &ticket = std::nullopt,
                 const std::optional<Bytes> &param = std::nullopt);
    Result getUserData(std::string_view name);
    Result setUserData(std::string_view name, ByteView data);
    bool closeUserCommands();
    // The ticket the key holds now.
    std::string keyTicket();

    std::string code;     // the code for "enter your code" questions
    std::string newCode;  // the code for "choose a new code" questions
    std::vector<keysim::InProcessKey *> replacementKeys;
    std::optional<Bytes> forcedA;  // sent as the client challenge instead of A
    bool corruptVerifier = false;  // flips a bit of the sealed verifier
    // Seals a new verifier under this key when no K exists (as the library
    // does with its setting).
    Bytes newVerifierKey = defaultNewVerifierKey();
    std::int64_t sessionId = 0x1234;
    std::int64_t transparentId = 0x99;
    int timeoutMs = 15000;

private:
    Result run();
    bool sendSession(const Session &s);
    bool sendCard(std::int64_t handlerType, const CardMessage &m);
    Bytes transmit(ByteView apdu);
    void sendInit();

    RawClient &conn_;
    keysim::InProcessKey *key_;
    std::int64_t handler_ = 0;
    std::optional<Bytes> param_;
    Bytes saved_;
    std::unique_ptr<SrpClientState> srp_;
    Result result_;
};

// Whether the token library's allow-list lets an APDU through, by the kind of
// card message that carried it.
bool libraryAllows(CardMessage::Kind kind, ByteView apdu);

}  // namespace vadidi::test
