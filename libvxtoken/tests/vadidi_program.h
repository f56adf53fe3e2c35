// The simulated front end `vadidi` started with a command line of the test's
// choosing (ports switched off, another new-verifier key), in the current
// network namespace, with a state folder of its own.
#ifndef VXTOKEN_TESTS_VADIDI_PROGRAM_H
#define VXTOKEN_TESTS_VADIDI_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vadidi_test_support.h"

namespace vadiditest {

class VadidiProgram {
public:
    explicit VadidiProgram(const std::vector<std::string> &extraArgs)
    {
        std::vector<std::string> argv{VADIDI_PROGRAM, "--state", stateDir()};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        const std::string err = dir_ / "stderr";
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out[1], 1);
            if (e >= 0)
                ::dup2(e, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find("ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[512];
            ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            seen.append(chunk, static_cast<size_t>(n));
        }
        ::close(out[0]);
        ready_ = seen.find("ready\n") != std::string::npos;
        if (!ready_)
            ADD_FAILURE() << "vadidi did not get ready: " << readFile(err);
    }
    ~VadidiProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    VadidiProgram(const VadidiProgram &) = delete;
    VadidiProgram &operator=(const VadidiProgram &) = delete;

    bool ready() const { return ready_; }
    std::string stateDir() const { return dir_ / "state"; }
    std::string log() const { return readFile(dir_ / "stderr"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace vadiditest

#endif
