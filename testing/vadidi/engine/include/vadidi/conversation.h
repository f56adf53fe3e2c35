// The front end's side of one operation on one connection: the key's first
// message, the operation's steps (key authentication, access-code proof,
// new verifiers, recovery keys, key replacement, ticket, session key, user
// data) and the final status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vadidi/channel.h"
#include "vadidi/knobs.h"
#include "vadidi/messages.h"
#include "vadidi/operations.h"
#include "vadidi/state.h"

namespace vadidi {

using Logger = std::function<void(const std::string &)>;

// What the connections of one server share.
struct FrontEnd {
    StateStore &store;
    Bytes issuerSecret;
    ChannelCounters &counters;
    Logger log;
    // The key a new verifier travels under when no proof of a code was made in
    // the conversation (a first code); the token library's setting must match.
    Bytes newVerifierKey;
};

// How an operation went, for the log and for tests.
struct OperationRecord {
    long connection = 0;
    std::string operation;  // its name, or "handler N"
    std::int64_t handler = -1;
    std::string serial;                  // the key's identity once known
    std::optional<std::int64_t> status;  // the final status sent, if any
    std::string text;
    std::string end;                 // "final", "closed", "timeout", "fault <kind>", "bad message", ...
    std::vector<std::string> steps;  // steps completed
    bool codeProven = false;
    bool userCommandsOpened = false;
    std::vector<std::string> recordsRead, recordsWritten;
};

class Conversation {
public:
    Conversation(FrontEnd &frontEnd, Channel &channel, Knobs knobs, long connection);
    ~Conversation();
    OperationRecord run();

private:
    struct Fail {
        std::int64_t code;
        std::string text;
    };
    struct Ended {
        std::string why;
        bool abort = false;  // close without an orderly end
    };

    void log(const std::string &line) const;
    std::string knobText(const char *name, const char *fallback) const;
    std::int64_t knobNumber(const char *name, std::int64_t fallback) const;

    // Messages.
    void sendSession(const Session &s);
    Session receiveSession();
    Bytes cardExchange(CardMessage::Kind kind, const Bytes &apdu);
    SrpMessage srpExchange(const SrpMessage &out, SrpMessage::Kind expect);
    void sendFinal(std::int64_t code, const std::string &text);
    bool faultHere(std::int64_t index, const Session &s);
    void finishGracefully(bool abort);

    // Steps.
    void runStep(Step step);
    void keyAuth();
    void ensureKeyAuth();
    User requireUser();
    void proveCode(bool recovery);
    bool srpProof(const Verifier &verifier);
    void newCode(bool recovery);
    void recovery(bool set);
    void replace();
    void ticket();
    void sessionKey();
    void confirm();
    void simpleKeyCommand(std::uint8_t p1, const char *what);
    void userCommands();
    void serveUserRequest(const CardMessage &request, const std::string &mode);

    FrontEnd &fe_;
    Channel &ch_;
    Knobs knobs_;
    long connection_;
    int readTimeoutMs_ = 600000;

    std::optional<Operation> op_;
    std::string opName_;
    std::int64_t sessionId_ = 0;
    std::optional<std::int64_t> transparentId_;
    std::int64_t serverMessages_ = 0;

    CardMessage init_;
    bool display_ = false;
    std::string serial_;
    bool keyAuthenticated_ = false;
    std::string keyTicket_;
    Bytes K_;  // the access-code proof's session key, wiped at the end
    bool codeProven_ = false;
    OperationRecord record_;
};

// The default text of a final status code.
std::string statusText(std::int64_t code);

}  // namespace vadidi
