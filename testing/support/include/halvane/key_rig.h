// Test helper: the simulated key in the reader of a private pcscd, and the
// simulated front end with the key's user enrolled, for tests of anything
// that signs in with a key in a reader.
//
//   runWithKeyRig([](const std::string &home) {   // namespaces, $HOME, leak check
//       halvane::test::KeyRig rig({.accessCode = "2468"});
//       ASSERT_TRUE(rig.ready());                   // a failure carries the logs
//       rig.reader().eject(); rig.frontEnd().stateDir(); rig.serial(); rig.logs();
//   });
//
// Requires the test target to define KEYSIM_PROGRAM and VADIDI_PROGRAM and
// to link halvane_reader_rig (the reader of halvane/reader_rig.h).
#ifndef HALVANE_TEST_KEY_RIG_H
#define HALVANE_TEST_KEY_RIG_H

#include <halvane/isolated.h>
#include <halvane/program.h>
#include <halvane/random_id.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/reader_rig.h>

namespace halvane::test {

// Runs body in a forked child with network and mount namespaces of its own
// (loopback up, a private /run for the reader service's socket), a fresh
// $HOME, the front end named "localhost" (its ports are 443 and 80) and a
// leak check of the child. Skipped without root or pcscd; namespaces that
// cannot be made skip or fail the test as asked.
inline void runWithKeyRig(const std::function<void(const std::string &home)> &body,
                          IsolationOptions::Unavailable whenUnavailable = IsolationOptions::Unavailable::Fail)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private pcscd and the front end run in namespaces, which needs root";
    if (pcsctest::pcscdProgram().empty())
        GTEST_SKIP() << "pcscd is not installed";
    IsolationOptions options;
    options.privateRun = true;
    options.homeFolder = true;
    options.leakCheck = true;
    options.whenUnavailable = whenUnavailable;
    runIsolated(options, [&](const std::string &home) {
        ::setenv("VEXLOR_VADIDI", "localhost", 1);
        body(home);
    });
}

// The simulated front end on 127.0.0.1:443 (TLS) and :80 of the current
// network namespace, with a state folder of its own; stopped by the
// destructor.
class FrontEndProgram {
public:
    // knobs: vadidi --knob NAME=VALUE each.
    explicit FrontEndProgram(const std::vector<std::string> &knobs = {})
    {
        if (!dir_.ok())
            return;
        std::vector<std::string> argv{VADIDI_PROGRAM, "--state", stateDir()};
        for (const std::string &knob : knobs) {
            argv.push_back("--knob");
            argv.push_back(knob);
        }
        Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = logFile();
        options.leakCheck = false;
        program_ = std::make_unique<Program>(argv, options);
        // The limit only bounds a front end that never comes up.
        std::string seen = program_->readStdoutUntil("ready\n", std::chrono::seconds(90));
        program_->closeStdout();
        ready_ = seen.find("ready\n") != std::string::npos;
    }
    ~FrontEndProgram()
    {
        // Ample for a clean exit under the sanitizers; a hung front end is killed.
        if (program_)
            program_->terminate(std::chrono::seconds(30));
    }
    FrontEndProgram(const FrontEndProgram &) = delete;
    FrontEndProgram &operator=(const FrontEndProgram &) = delete;

    bool ready() const { return ready_; }
    std::string stateDir() const { return dir_ / "state"; }
    // What the front end logged so far.
    std::string log() const { return pcsctest::readFile(logFile()); }
    // Registers the key's user with an access code (the front end may run).
    ::testing::AssertionResult enroll(const std::string &serial, const std::string &code) const
    {
        std::string output;
        if (runProgram({VADIDI_PROGRAM, "--state", stateDir(), "enroll", "--serial", serial, "--code-stdin"},
                       code + "\n", &output) != 0)
            return ::testing::AssertionFailure() << "enrolment failed: " << output;
        return ::testing::AssertionSuccess();
    }

private:
    std::string logFile() const { return dir_ / "vadidi.log"; }

    pcsctest::TempDir dir_;
    std::unique_ptr<Program> program_;
    bool ready_ = false;
};

// The key (keysim) in the reader of a private pcscd and the front end, with
// the key's user enrolled when an access code is given. Use inside
// runWithKeyRig. Without a reader (Options::reader false) the test brings
// the key with serial() itself, a network key for instance.
class KeyRig {
public:
    struct Options {
        std::string serial;                     // a random one when empty
        std::vector<std::string> keysimArgs;    // more keysim arguments ("--ejected": the reader starts empty)
        std::vector<std::string> knobs;         // vadidi --knob NAME=VALUE
        std::optional<std::string> accessCode;  // enrol the key's user with it
        bool reader = true;                     // start pcscd and keysim in its reader
    };

    KeyRig() : KeyRig(Options{}) {}
    explicit KeyRig(const Options &options)
        : serial_(options.serial.empty() ? randomSerial() : options.serial), frontEnd_(options.knobs)
    {
        if (options.reader)
            reader_.emplace(keysimArgs(serial_, options.keysimArgs));
        if (frontEnd_.ready() && options.accessCode)
            enrolled_ = frontEnd_.enroll(serial_, *options.accessCode);
    }
    KeyRig(const KeyRig &) = delete;
    KeyRig &operator=(const KeyRig &) = delete;

    // Waits for the front end, keysim and pcscd (and with keyInReader for
    // the key to show in the reader); a failure names what did not come up
    // and carries the logs. Without a reader only the front end and the
    // enrolment count.
    ::testing::AssertionResult ready(bool keyInReader = true)
    {
        if (!frontEnd_.ready())
            return ::testing::AssertionFailure() << "the front end did not start\n" << logs();
        if (!enrolled_)
            return enrolled_;
        if (!reader_)
            return ::testing::AssertionSuccess();
        return reader_->ready(keyInReader);
    }

    const std::string &serial() const { return serial_; }
    // Only with a reader.
    pcsctest::ReaderRig &reader() { return reader_.value(); }
    FrontEndProgram &frontEnd() { return frontEnd_; }
    const FrontEndProgram &frontEnd() const { return frontEnd_; }
    std::string logs() const { return (reader_ ? reader_->logs() : std::string()) + "--- vadidi\n" + frontEnd_.log(); }

private:
    static std::vector<std::string> keysimArgs(const std::string &serial, const std::vector<std::string> &more)
    {
        std::vector<std::string> args{"--serial", serial};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    std::string serial_;
    FrontEndProgram frontEnd_;
    std::optional<pcsctest::ReaderRig> reader_;
    ::testing::AssertionResult enrolled_ = ::testing::AssertionSuccess();
};

}  // namespace halvane::test

#endif
