// xtarvo_init and xtarvo_deinit against the simulated server as a program
// of its own, as the demo and other suites start it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "halvane/program.h"
#include "protocol/basic_session.h"
#include "keys/login.h"
#include "xtarvo.h"
#include "xtarvod/server.h"

using namespace std::chrono_literals;

// Starts the simulator as a child process with port 0, reads the port it reports on its first line
// of output, then runs one init and deinit against it before stopping the child.
TEST(XtarvoProgram, InitAndDeinitAgainstTheSimulatorProgram)
{
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of anything else spawned; the spawn options pass the
    // write end to the child as its standard output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    halvane::test::SpawnOptions options;
    options.stdoutFd = out[1];
    pid_t pid = halvane::test::spawnProgram({XTARVOD_PROGRAM, "--port", "0", "--pki", TEST_PKI_DIR}, options);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    // The parent's write end is closed before reading, so the child holds the only write end and
    // an early exit ends the read instead of leaving it open.
    std::string line = halvane::test::readUntil(out[0], "\n", 10000ms);
    ::close(out[0]);
    const std::string prefix = "xtarvod listening on 127.0.0.1:";
    // rfind with position 0 can only match at the start, so this is a starts-with check; the line
    // is printed on failure.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string port = line.substr(prefix.size());
    port.erase(port.find_last_not_of("\r\n") + 1);

    // A lambda without captures converts to the plain function pointer the C interface expects;
    // this one ignores the session it is given.
    EXPECT_EQ(xtarvo_init("localhost", port.c_str(), [](xtarvo_session *) {}), 0);
    EXPECT_EQ(xtarvo_deinit(), 0);
    // Waits up to five seconds for the child to stop, and expects a zero result.
    EXPECT_EQ(halvane::test::stopProgram(pid, 5000ms), 0);
}

// Each entry has the form name=locations. Names are joined by spaces in first-seen order, and the
// locations of a repeated name are joined by commas. An entry is refused when it has no '=', an
// empty name, empty locations, or a space in the name; a refusal leaves the options empty and the
// error text non-empty.
TEST(XtarvoProgram, StorageEntriesBecomeTheServerOptionsThatNameStorages)
{
    using Options = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::vector<std::string> entries;
        Options expected;  // empty with an error for a refused entry
        bool refused;
    };
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{"stfe=127.0.0.1:4433"}, {{"supported storage", "stfe"}, {"stfe locations", "127.0.0.1:4433"}}, false},
        {{"stfe=a:1", "azure=b:2,c:3", "stfe=d:4"},
         {{"supported storage", "stfe azure"}, {"stfe locations", "a:1,d:4"}, {"azure locations", "b:2,c:3"}},
         false},
        {{"stfe"}, {}, true},
        {{"=a:1"}, {}, true},
        {{"stfe="}, {}, true},
        {{"st fe=a:1"}, {}, true},
    };
    for (const Case &k : cases) {
        std::string error;
        EXPECT_EQ(xtarvod::storageOptions(k.entries, &error), k.expected) << testing::PrintToString(k.entries);
        EXPECT_EQ(!error.empty(), k.refused) << testing::PrintToString(k.entries);
    }
}

// Same startup as the first test, but with an option and a storage passed on the command line, so
// the test can check that the server options the client receives carry them.
TEST(XtarvoProgram, OptionsGivenOnTheCommandLineReachTheClient)
{
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    halvane::test::SpawnOptions options;
    options.stdoutFd = out[1];
    pid_t pid = halvane::test::spawnProgram({XTARVOD_PROGRAM, "--port", "0", "--pki", TEST_PKI_DIR, "--option",
                                             "sp name=from-the-command-line", "--storage", "stfe=127.0.0.1:9"},
                                            options);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    std::string line = halvane::test::readUntil(out[0], "\n", 10000ms);
    ::close(out[0]);
    const std::string prefix = "xtarvod listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string port = line.substr(prefix.size());
    port.erase(port.find_last_not_of("\r\n") + 1);

    // The login reads the server options and asks the dialogs for the
    // service name they carry; this program knows no users, so it ends
    // there.
    static std::mutex askedLock;
    // This is static because the authenticator must be a capture-less lambda to become a function
    // pointer; the mutex covers the case where the callback runs on a thread other than the
    // test's.
    static std::string askedName;
    xtarvo_set_authenticator([](vxtoken_gui_instance *, const char *name, const char *,
                                void (*callback)(int, const char *, void *), void *userData) {
        {
            std::lock_guard<std::mutex> guard(askedLock);
            askedName = name;
        }
        // Answering 401 through the callback ends the login without a user; the session then
        // completes with XTARVO_E_AUTH.
        callback(401, "no", userData);
        return 0;
    });
    ASSERT_EQ(xtarvo_init("localhost", port.c_str(), [](xtarvo_session *) {}), 0);
    xtarvo_session *s = nullptr;
    // The login runs asynchronously; wait_completion blocks until the authenticator above has
    // answered and the session holds its final code.
    ASSERT_EQ(xtarvo_login(&s, nullptr), 0);
    EXPECT_EQ(xtarvo_wait_completion(s), 0);
    EXPECT_EQ(s->code, XTARVO_E_AUTH);
    xtarvo_free(s);
    {
        std::lock_guard<std::mutex> guard(askedLock);
        EXPECT_EQ(askedName, "from-the-command-line");
    }
    EXPECT_EQ(xtarvo_deinit(), 0);
    // The authenticator is reset so that later tests in the same process do not inherit this one.
    xtarvo_set_authenticator(nullptr);
    EXPECT_EQ(halvane::test::stopProgram(pid, 5000ms), 0);
}
