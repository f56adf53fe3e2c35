// Helpers shared by the simulated key's tests.
#pragma once

#include <halvane/temp_dir.h>
#include <halvane/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "keysim/bytes.h"
#include "keysim/engine.h"

namespace keysim::test {

Bytes hx(const std::string &hex);
std::uint16_t swOf(const Bytes &reply);
Bytes dataOf(const Bytes &reply);

// An engine on a fresh in-memory card, and APDUs given in hex.
class KeyTest : public ::testing::Test {
protected:
    explicit KeyTest(EngineConfig config = {}, NewCardOptions card = {}) : engine_(std::move(config), newCard(card)) {}
    Response send(const std::string &hex) { return engine_.transmit(hx(hex)); }
    Response send(const Bytes &apdu) { return engine_.transmit(apdu); }
    void selectApp() { ASSERT_EQ(send("00A404000AA0000004910000000101").sw, 0x9000); }
    // Places a key with IMPORT and returns the slot the key chose.
    int importKey(std::uint8_t type, std::uint16_t bits, const Bytes &value);
    Engine engine_;
};

// A folder under the system's temporary directory, removed with its content.
struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("keysim-test") {}
};

// A program started with an argument vector; killed (SIGKILL) with the test
// process, and by the destructor if still running.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &stdoutFile, const std::string &stderrFile);
    ~Process();
    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Exit status as waitpid reports it, waiting up to the time given.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::string readFile(const std::string &path);
// Waits until the file holds a line "ready"; returns "name value" lines as a map.
std::optional<std::map<std::string, std::string>> waitReady(const std::string &stdoutFile,
                                                            std::chrono::milliseconds limit);

// Runs `body` in a child process with its own network namespace (loopback
// up) and mount namespace (a private /run); returns false from the parent
// when the body failed. Skips the test when namespaces are not allowed.
void runIsolated(const std::function<void()> &body);

// One request on the key's control socket.
std::string controlCommand(const std::string &socketPath, const std::string &line);

using halvane::test::waitFor;

}  // namespace keysim::test
