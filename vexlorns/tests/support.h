// Fixtures shared by the network session layer's tests: temporary folders,
// environment guards, loopback listeners on free ports, and the test
// programs (proxy, TLS peer) started as child processes.
#ifndef VEXLORNS_TEST_SUPPORT_H
#define VEXLORNS_TEST_SUPPORT_H

#include <halvane/temp_dir.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexlorns.h"

namespace nettest {

struct SessionDeleter {
    void operator()(vexlorns_session *s) const { vexlorns_cleanup(s); }
};
using Session = std::unique_ptr<vexlorns_session, SessionDeleter>;

inline Session makeSession(bool tls) { return Session(vexlorns_init(tls ? 1 : 0)); }

std::string pki(const std::string &file);
bool compiledInRootIsTestRoot();

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vexlorns-test") {}
};

// Sets or unsets an environment variable for the guard's lifetime.
class EnvVar {
public:
    EnvVar(const char *name, const char *value);
    ~EnvVar();

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Every test starts with its own empty preferences folder and no proxy
// variable, so the user's own settings never leak in.
class IsolatedEnv {
public:
    IsolatedEnv();
    const std::string &configDir() const { return dir_.path(); }

private:
    TempDir dir_;
    EnvVar xdg_;
    EnvVar proxy_;
};

// A TCP socket on 127.0.0.1 with a free port.
class Listener {
public:
    explicit Listener(int backlog = 16, bool listening = true);
    ~Listener();
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    int fd() const { return fd_; }
    // Accepts one connection within the time given; -1 on time-out.
    int accept(int timeoutMs = 5000);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Reads until `until` appears or the time runs out; returns what was read.
std::string readUntil(int fd, const std::string &until, int timeoutMs = 5000);
bool writeAll(int fd, const std::string &data);
// Closes with a reset rather than an orderly close.
void closeWithReset(int fd);

// A test program started with an argument vector; its "port N" line is read
// from standard output and its log goes to a file.
class ChildProgram {
public:
    ChildProgram(const std::string &program, const std::vector<std::string> &args, const std::string &logFile);
    ~ChildProgram();
    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Sends SIGTERM and returns the exit status (-1 when it did not exit).
    int terminate();
    std::string log() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logFile_;
};

class ProxyProgram : public ChildProgram {
public:
    ProxyProgram(const std::string &mode, const std::string &logFile);
};

long long msSince(std::chrono::steady_clock::time_point start);

}  // namespace nettest

#endif
