// The simulated storage server: listens on TCP (TLS with the test
// certificate, or plain), reads `Message` envelopes whose payload is a
// `Request`, and answers each with a `Reply` in an envelope carrying the
// request's session and transparent IDs. A thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvod {

// Deviations the server can be told to make, for testing the client.
enum class Fault {
    Stray,              // a reply under another session ID before the real one
    Split,              // the reply written in 4-byte pieces
    Late,               // the reply held back for lateMs
    WrongVersion,       // a version-2 reply where version 1 was asked
    UnknownAlternative, // a Reply whose alternative is not in the protocol
    Oversize,           // an envelope header announcing more than 64 MiB
    Garbage             // bytes that are no envelope
};

struct FaultRule {
    Fault fault;
    unsigned onlyReply = 0;  // 0: every reply; n: only the n-th reply of a connection
};

// A request the server answers with an error of the test's choice instead
// of running it.
struct Refusal {
    std::string request;  // "ticket" or "auth"
    long code = 0;        // the ErrorCode value sent (any number)
    std::string message;  // empty: the error carries no message
};

struct Options {
    std::string stateDir;
    std::string listen = "127.0.0.1";
    int port = 0;                  // 0: any free port
    bool tls = true;
    std::string certFile;
    std::string keyFile;
    std::string registryDir;       // the front end's state folder (its ticket registry); empty: none
    bool open = false;             // every connection starts authorised (user "default")
    std::vector<FaultRule> faults;
    std::vector<Refusal> refusals;
    int lateMs = 1500;
    bool quiet = false;
};

bool parseFault(const std::string &text, FaultRule &out);

class Server {
public:
    explicit Server(Options options);
    ~Server();

    // Binds and listens; false with a message on failure. boundPort() then
    // tells the port.
    bool start(std::string *error);
    int boundPort() const { return port_; }
    // Accepts until stop() (from a signal-safe context: it writes a pipe).
    void run();
    void stop();

    struct Shared;

private:
    Options options_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvod
