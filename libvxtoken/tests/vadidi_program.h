// The simulated front end `vadidi` started with a command line of the test's
// choosing (ports switched off, another new-verifier key), in the current
// network namespace, with a state folder of its own.
#ifndef VXTOKEN_TESTS_VADIDI_PROGRAM_H
#define VXTOKEN_TESTS_VADIDI_PROGRAM_H

#include <halvane/program.h>

#include <chrono>
#include <memory>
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
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = dir_ / "stderr";
        options.leakCheck = false;
        program_ = std::make_unique<halvane::test::Program>(argv, options);
        if (!program_->started()) {
            ADD_FAILURE() << "vadidi could not be started";
            return;
        }
        const std::string seen = program_->readStdoutUntil("ready\n", std::chrono::seconds(90));
        program_->closeStdout();
        ready_ = seen.find("ready\n") != std::string::npos;
        if (!ready_)
            ADD_FAILURE() << "vadidi did not get ready: " << log();
    }
    ~VadidiProgram()
    {
        // Ample for a clean exit under the sanitizers; a hung front end is killed.
        if (program_)
            program_->terminate(std::chrono::seconds(30));
    }
    VadidiProgram(const VadidiProgram &) = delete;
    VadidiProgram &operator=(const VadidiProgram &) = delete;

    bool ready() const { return ready_; }
    std::string stateDir() const { return dir_ / "state"; }
    std::string log() const { return readFile(dir_ / "stderr"); }

private:
    TempDir dir_;
    std::unique_ptr<halvane::test::Program> program_;
    bool ready_ = false;
};

}  // namespace vadiditest

#endif
