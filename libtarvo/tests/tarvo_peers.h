// The peers of the storage library's tests as child processes: the
// simulated storage server, the simulated key as a network key, and the
// simulated front end (which needs ports 443 and 80, so tests that use it run
// in a network namespace of their own).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvane/isolated.h"
#include "netkey_test_support.h"
#include "pcsc_test_support.h"
#include "session.h"
#include "tarvo_test_support.h"

namespace tarvotest {

// Runs an argument vector to completion; its exit status, -1 when it could
// not run. stdinText goes to its standard input; its output to *output.
inline int runProgram(const std::vector<std::string> &argv, const std::string &stdinText = "",
                      std::string *output = nullptr)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!stdinText.empty())
        (void)!::write(in[1], stdinText.data(), stdinText.size());
    ::close(in[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv with standard output on a pipe and reads it up to "ready".
// The text read; the process id in *pid.
inline std::string startUntilReady(const std::vector<std::string> &argv, const std::string &stderrFile, pid_t *pid)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    *pid = ::fork();
    if (*pid == 0) {
        ::dup2(out[1], 1);
        if (!stderrFile.empty()) {
            const int e = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (e >= 0)
                ::dup2(e, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char c;
    while (text.find("ready\n") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || ::read(out[0], &c, 1) != 1)
            break;
        text.push_back(c);
    }
    ::close(out[0]);
    return text;
}

inline void stopChild(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// The simulated storage server on a free loopback port, for one test.
class Tarvod {
public:
    explicit Tarvod(std::vector<std::string> extra)
    {
        std::vector<std::string> argv{TARVOD_PROGRAM, "--state", dir_ / "state", };
        argv.insert(argv.end(), extra.begin(), extra.end());
        // "tls 127.0.0.1:PORT" or "plain 127.0.0.1:PORT", then "ready".
        const std::string text = startUntilReady(argv, dir_ / "stderr", &pid_);
        const size_t colon = text.find(':');
        if (colon == std::string::npos || text.find("ready\n") == std::string::npos)
            throw std::runtime_error("tarvod did not start: " + text);
        port_ = std::to_string(std::stoi(text.substr(colon + 1)));
    }
    ~Tarvod()
    {
        stopChild(pid_);
    }
    const std::string &port() const { return port_; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string port_;
};

// The simulated front end on 443 and 80 of the current network namespace.
class FrontEnd {
public:
    FrontEnd()
    {
        const std::string text = startUntilReady({VADIDI_PROGRAM, "--state", stateDir()}, dir_ / "stderr", &pid_);
        if (text.find("ready\n") == std::string::npos)
            throw std::runtime_error("vadidi did not start");
    }
    ~FrontEnd() { stopChild(pid_); }
    std::string stateDir() const { return dir_ / "state"; }
    // Registers the key's user with an access code.
    void enroll(const std::string &serial, const std::string &code)
    {
        std::string output;
        ASSERT_EQ(runProgram({VADIDI_PROGRAM, "--state", stateDir(), "enroll", "--serial", serial, "--code-stdin"},
                             code + "\n", &output),
                  0)
            << output;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// A key serial of its own for each test, so enrolments never meet.
inline std::string randomSerial()
{
    std::random_device device;
    char text[17];
    snprintf(text, sizeof text, "%08X%08X", device(), device());
    return text;
}

// Lets go of what the library holds process-wide for the key: the removal
// watch, the key, the token context and the access-code function. Called
// at a child's end, so its leak check sees none of them.
inline void releaseLibraryKey()
{
    tarvo::stopWatch();
    auto &s = tarvo::session();
    if (s.hToken) {
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
        vxtoken_closeToken(s.hToken);
        s.hToken = nullptr;
    }
    if (s.ctx.refCount)
        vxtoken_releaseContext(s.ctx);
    s.ctx = VXTokenContext{};
    tarvo_set_password_function(nullptr, nullptr);
}

// Runs body in a child with network and mount namespaces (a reader service
// of its own), a home folder and the child's leak check, the front end
// named "localhost". Skipped where the reader service is not installed.
inline void inKeyNamespace(const std::function<void(const std::string &home)> &body)
{
    if (pcsctest::pcscdProgram().empty())
        GTEST_SKIP() << "pcscd is not installed";
    halvane::test::IsolationOptions options;
    options.privateRun = true;
    options.homeFolder = true;
    options.leakCheck = true;
    halvane::test::runIsolated(options, [&](const std::string &home) {
        ::setenv("VEXLOR_VADIDI", "localhost", 1);
        body(home);
    });
}

}  // namespace tarvotest
