// Helpers for the network key tests: a scripted TCP peer speaking (or
// mis-speaking) the key's framing, the keysim program as a network key with
// its discovery responder, and a child process in a network namespace of its
// own, so tests can use the fixed discovery port side by side.
#ifndef VXTOKEN_TESTS_NETKEY_TEST_SUPPORT_H
#define VXTOKEN_TESTS_NETKEY_TEST_SUPPORT_H

#include <halvane/isolated.h>
#include <halvane/loopback.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vxtoken/tokeninfo.h"

namespace netkeytest {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

inline Bytes frame(const Bytes &data)
{
    Bytes out{'w', static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size() & 0xFF)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline bool sendAll(int fd, const Bytes &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes (waiting up to 5 s); false when the peer closed.
inline bool readExactly(int fd, Bytes &out, size_t n)
{
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One request frame from the client; nullopt when it closed or mis-framed.
inline std::optional<Bytes> readFrame(int fd)
{
    Bytes head;
    if (!readExactly(fd, head, 3) || head[0] != 'w')
        return std::nullopt;
    Bytes data;
    if (!readExactly(fd, data, (static_cast<size_t>(head[1]) << 8) | head[2]))
        return std::nullopt;
    return data;
}

// A TCP peer on 127.0.0.1 (any free port) that runs `serve` for every
// connection, one at a time, on a thread of its own.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd, int connection)> serve) : serve_(std::move(serve))
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0)
            ADD_FAILURE() << "cannot listen: " << strerror(errno);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    unsigned short port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    int connections() const { return connections_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int n = ++connections_;
            serve_(fd, n);
            ::close(fd);
        }
    }

    std::function<void(int, int)> serve_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

inline TokenInfo *networkInfo(const std::string &host, const std::string &port)
{
    return vxtoken_tokenInfoFromString(("IP:" + host + ":" + port).c_str());
}

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vxtoken-netkey") {}
};

// The keysim program, started with an argument vector; its "name value"
// lines up to "ready" are kept in endpoints. SIGTERM at the end.
class Keysim {
public:
    explicit Keysim(const std::vector<std::string> &options)
    {
        std::vector<std::string> argv{KEYSIM_PROGRAM, "--state", dir_ / "card", "--quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string out = dir_ / "stdout", err = dir_ / "stderr";
        halvane::test::SpawnOptions spawn;
        spawn.stdoutFile = out;
        spawn.stderrFile = err;
        spawn.leakCheck = false;
        pid_ = halvane::test::spawnProgram(argv, spawn);
        // Only bounds a simulator that never comes up.
        auto until = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(out);
            std::map<std::string, std::string> seen;
            bool ready = false;
            for (std::string line; std::getline(in, line);) {
                if (line == "ready") {
                    ready = true;
                    break;
                }
                auto blank = line.find(' ');
                if (blank != std::string::npos)
                    seen[line.substr(0, blank)] = line.substr(blank + 1);
            }
            if (ready) {
                endpoints = seen;
                return;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::ifstream errors(err);
        std::stringstream text;
        text << errors.rdbuf();
        ADD_FAILURE() << "keysim did not get ready: " << text.str();
    }
    ~Keysim() { stop(); }

    bool ready() const { return !endpoints.empty(); }
    // The port of "net HOST:PORT".
    std::string netPort() const
    {
        auto it = endpoints.find("net");
        return it == endpoints.end() ? std::string() : it->second.substr(it->second.rfind(':') + 1);
    }
    void stop()
    {
        if (pid_ > 0) {
            halvane::test::stopProgram(pid_, kStopGrace);
            pid_ = -1;
        }
    }

    std::map<std::string, std::string> endpoints;

private:
    // Ample for a clean exit under the sanitizers; a hung keysim is killed.
    static constexpr std::chrono::seconds kStopGrace{30};
    TempDir dir_;
    pid_t pid_ = -1;
};

using halvane::test::bringLoopbackUp;

// Runs body in a forked child with a network namespace of its own (only
// loopback, up) and, when privateRun is set, a private /run (no reader
// service of the host is visible). The parent reports the child's failures.
inline void runIsolated(const std::function<void()> &body, bool privateRun = false)
{
    halvane::test::IsolationOptions options;
    options.privateRun = privateRun;
    halvane::test::runIsolated(options, body);
}

}  // namespace netkeytest

#endif
