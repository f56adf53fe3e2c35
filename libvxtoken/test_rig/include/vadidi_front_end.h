// The simulated front end `vadidi` as a program a test starts in its own
// network namespace (the token library only ever connects to ports 443 and
// 80), with a state folder of its own; and fresh key identities. Program
// helpers only: tests that run against the shared token library use them.
#ifndef VXTOKEN_TEST_RIG_VADIDI_FRONT_END_H
#define VXTOKEN_TEST_RIG_VADIDI_FRONT_END_H

#include <halvane/loopback.h>
#include <halvane/program.h>
#include <halvane/random_id.h>
#include <halvane/temp_dir.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vadiditest {

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vxtoken-vadidi") {}
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using halvane::test::bringLoopbackUp;

// Runs a program with an argument vector; its exit status, -1 when it could
// not run. stdinText is written to its standard input.
inline int runProgram(const std::vector<std::string> &argv, const std::string &stdinText = "",
                      std::string *output = nullptr)
{
    return halvane::test::runProgram(argv, stdinText, output);
}

// The simulated front end on 127.0.0.1:443 (TLS) and :80 (HTTP) of the
// current network namespace, with a state folder of its own.
class FrontEnd {
public:
    explicit FrontEnd(const std::vector<std::string> &knobs = {})
    {
        std::vector<std::string> argv{VADIDI_PROGRAM, "--state", dir_ / "state"};
        for (const std::string &knob : knobs) {
            argv.push_back("--knob");
            argv.push_back(knob);
        }
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = dir_ / "stderr";
        options.leakCheck = false;
        program_ = std::make_unique<halvane::test::Program>(argv, options);
        if (!program_->started()) {
            ADD_FAILURE() << "vadidi could not be started";
            return;
        }
        // Lines up to "ready", read as they come.
        // The limit only bounds a front end that never comes up.
        std::string seen = program_->readStdoutUntil("ready\n", std::chrono::seconds(90));
        program_->closeStdout();
        ready_ = seen.find("ready\n") != std::string::npos;
        if (!ready_)
            ADD_FAILURE() << "vadidi did not get ready: " << readFile(dir_ / "stderr");
    }
    ~FrontEnd() { stop(); }
    FrontEnd(const FrontEnd &) = delete;
    FrontEnd &operator=(const FrontEnd &) = delete;

    bool ready() const { return ready_; }
    void stop()
    {
        // Ample for a clean exit under the sanitizers; a hung front end is killed.
        if (program_)
            program_->terminate(std::chrono::seconds(30));
        program_.reset();
    }
    // Registers the key's user with an access code (and a recovery code).
    void enroll(const std::string &serial, const std::string &code,
                const std::optional<std::string> &recoveryCode = std::nullopt)
    {
        std::vector<std::string> argv{VADIDI_PROGRAM, "--state", dir_ / "state", "enroll",
                                      "--serial",     serial,    "--code-stdin"};
        if (recoveryCode) {
            argv.push_back("--recovery-code");
            argv.push_back(*recoveryCode);
        }
        std::string output;
        ASSERT_EQ(runProgram(argv, code + "\n", &output), 0) << output;
    }
    // What the front end logged so far.
    std::string log() const { return readFile(dir_ / "stderr"); }
    // Waits until the front end has logged text (it logs as it goes).
    bool waitForLog(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string stateDir() const { return dir_ / "state"; }

private:
    TempDir dir_;
    std::unique_ptr<halvane::test::Program> program_;
    bool ready_ = false;
};

// A fresh key identity (16 upper-case hex digits).
using halvane::test::randomSerial;

}  // namespace vadiditest

#endif
