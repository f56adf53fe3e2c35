// The simulated storage server: listens on TCP (TLS with the test
// certificate, or plain), reads `Message` envelopes whose payload is a
// `Request`, and answers each with a `Reply` in an envelope carrying the
// request's session and transparent IDs. A thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvod/vaults.h"

namespace tarvod {

// Deviations the server can be told to make, for testing the client.
enum class Fault {
    Stray,               // a reply under another session ID before the real one
    Split,               // the reply written in 4-byte pieces
    Late,                // the reply held back for lateMs
    WrongVersion,        // a version-2 reply where version 1 was asked
    UnknownAlternative,  // a Reply whose alternative is not in the protocol
    Oversize,            // an envelope header announcing more than 64 MiB
    Garbage              // bytes that are no envelope
};

struct FaultRule {
    Fault fault;
    unsigned onlyReply = 0;  // 0: every reply; n: only the n-th reply of a connection
};

// A request the server answers with an error of the test's choice instead
// of running it.
struct Refusal {
    // What the server does in place of the request's answer.
    enum class Action {
        Error,    // answers the error code
        Drop,     // closes the connection without an answer
        Silence,  // sends no answer and reads on
        Short     // runs a read and answers one byte less than it read
    };
    std::string request;  // the command's name ("ticket", "auth", "getdir", "rename", ...)
    long code = 0;        // the ErrorCode value sent (any number)
    std::string message;  // empty: the error carries no message
    std::string path;     // only requests on this path ("/a/b"; "" any)
    unsigned times = 0;   // answered so this many times, then run again; 0: every time
    Action action = Action::Error;
};

// One request as the server received it.
struct RequestRecord {
    unsigned connection = 0;
    long sid = 0;
    std::string command;  // its name, as a Refusal names it
    std::string path;     // "" for commands without one
    std::string target;   // the new path of a rename
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> length;  // the bytes asked for (reads) or sent (writes)
};

// What a test changes in, and reads of, a running server: errors for chosen
// commands and paths, pause points that hold a request until the test lets
// it go, the clock the history is kept by, and the log of every request.
// Paths are compared with repeated and closing "/" left out.
class Control {
public:
    void refuse(Refusal refusal);
    void clearRefusals();
    // Requests of command (on path, when not "") wait before they are run
    // until release().
    void pauseAt(std::string command, std::string path = {});
    // Waits until a request is held at a pause point; false after limit.
    bool waitHeld(std::chrono::milliseconds limit);
    unsigned heldCount() const;
    // Removes every pause point and lets every held request run.
    void release();
    // The time the history records (seconds since 1970); the system clock
    // until set.
    void setTime(std::int64_t seconds);
    void advance(std::int64_t seconds);
    void useSystemClock();
    std::int64_t now() const;
    std::vector<RequestRecord> requests() const;
    void clearRequests();

    // --- used by the connections ---
    // Logs the request, holds it while a pause point matches, and tells the
    // refusal it gets, if any.
    std::optional<Refusal> admit(const RequestRecord &request);
    // Lets every held request go and holds none again (the server stops).
    void shutdown();

private:
    static std::string normal(const std::string &path);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Refusal> refusals_;
    std::vector<std::pair<std::string, std::string>> pauses_;
    unsigned held_ = 0;
    std::uint64_t releases_ = 0;
    bool shutDown_ = false;
    std::optional<std::int64_t> time_;
    std::vector<RequestRecord> requests_;
};

// A vault (a top-level folder) or a file in the root of a user's storage,
// made when the server starts if it is not there yet.
struct Seed {
    std::string user = "default";
    std::string name;   // one component: not empty, not "." or "..", no "/" or NUL
    bool file = false;  // an empty file in the root instead of a vault
};

// "[USER/]NAME" as a seed of the given kind; false for a name or user that
// is not one plain component.
bool parseSeed(const std::string &text, bool file, Seed &out);

struct Options {
    std::string stateDir;
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: any free port
    bool tls = true;
    std::string certFile;
    std::string keyFile;
    std::string registryDir;  // the front end's state folder (its ticket registry); empty: none
    bool open = false;        // every connection starts authorised (user "default")
    std::vector<FaultRule> faults;
    std::vector<Refusal> refusals;
    int lateMs = 1500;
    bool quiet = false;
    std::vector<Seed> seeds;
};

bool parseFault(const std::string &text, FaultRule &out);

class Server {
public:
    explicit Server(Options options);
    ~Server();

    // Makes the seeds, binds and listens; false with a message on failure.
    // boundPort() then tells the port.
    bool start(std::string *error);
    int boundPort() const { return port_; }
    // Accepts until stop() (from a signal-safe context: it writes a pipe).
    void run();
    void stop();

    // The test's handle on the running server.
    Control &control();
    // Every object of the user's tree, one line each in path order:
    // "<path>/" for a folder, "<path> size=<stored> realsize=<n|none>" for a
    // file.
    std::string dumpTree(const std::string &user) const;
    // The history of the user's vault, oldest first.
    std::vector<HistoryEntry> history(const std::string &user, const std::string &vault) const;
    // One line of the program's control input (refuse, clear-refusals,
    // pause, wait-held, release, time, advance, system-clock, requests,
    // clear-requests, tree, history); the answer's lines, closed by "ok" or
    // "error <reason>".
    std::string command(const std::string &line);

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
