// The peers of the storage library's tests as child processes: the
// simulated storage server, the simulated key (in a reader or as a network
// key), and the simulated front end (which needs ports 443 and 80, so tests
// that use it run in a network namespace of their own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvane/isolated.h"
#include "halvane/key_rig.h"
#include "halvane/program.h"
#include "netkey_test_support.h"
#include <halvane/reader_rig.h>
#include "session.h"
#include "tarvo_test_support.h"

namespace tarvotest {

// Runs an argument vector to completion (argv[0] looked up in PATH); its
// exit status, -1 when it could not run. stdinText goes to its standard
// input; its output to *output.
inline int runProgram(const std::vector<std::string> &argv, const std::string &stdinText = "",
                      std::string *output = nullptr)
{
    halvane::test::RunOptions run;
    run.stdinText = stdinText;
    run.searchPath = true;
    return halvane::test::runProgram(argv, run, output);
}

// The simulated storage server on a free loopback port, for one test.
class Tarvod {
public:
    explicit Tarvod(std::vector<std::string> extra)
    {
        std::vector<std::string> argv{
            TARVOD_PROGRAM,
            "--state",
            dir_ / "state",
        };
        argv.insert(argv.end(), extra.begin(), extra.end());
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = dir_ / "stderr";
        options.leakCheck = false;
        program_ = std::make_unique<halvane::test::Program>(argv, options);
        // "tls 127.0.0.1:PORT" or "plain 127.0.0.1:PORT", then "ready".
        const std::string text = program_->readStdoutUntil("ready\n", std::chrono::seconds(20));
        program_->closeStdout();
        const size_t colon = text.find(':');
        if (colon == std::string::npos || text.find("ready\n") == std::string::npos)
            throw std::runtime_error("tarvod did not start: " + text);
        port_ = std::to_string(std::stoi(text.substr(colon + 1)));
    }
    ~Tarvod() { program_->terminate(std::chrono::seconds(30)); }
    const std::string &port() const { return port_; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<halvane::test::Program> program_;
    std::string port_;
};

// The simulated front end with the key's user enrolled under accessCode,
// and the key in a reader of this namespace's reader service (with inReader
// false no reader: the test starts a network key with serial() itself).
// Waited for on construction; a peer that did not come up is a failure that
// carries the logs.
class EnrolledKey : public halvane::test::KeyRig {
public:
    explicit EnrolledKey(const std::string &accessCode, bool inReader = true) : KeyRig(options(accessCode, inReader))
    {
        EXPECT_TRUE(ready());
    }
    // The front end's state, against which the storage server checks tickets.
    std::string registry() const { return frontEnd().stateDir(); }

private:
    static Options options(const std::string &accessCode, bool inReader)
    {
        Options options;
        options.accessCode = accessCode;
        options.reader = inReader;
        return options;
    }
};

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
    halvane::test::runWithKeyRig(body, halvane::test::IsolationOptions::Unavailable::Skip);
}

}  // namespace tarvotest
