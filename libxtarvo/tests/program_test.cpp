// xtarvo_init and xtarvo_deinit against the simulated server as a program
// of its own, as the demo and other suites start it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "halvane/program.h"
#include "xtarvo.h"

using namespace std::chrono_literals;

TEST(XtarvoProgram, InitAndDeinitAgainstTheSimulatorProgram)
{
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    halvane::test::SpawnOptions options;
    options.stdoutFd = out[1];
    pid_t pid = halvane::test::spawnProgram({XTARVOD_PROGRAM, "--port", "0", "--pki", TEST_PKI_DIR}, options);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    std::string line = halvane::test::readUntil(out[0], "\n", 10000ms);
    ::close(out[0]);
    const std::string prefix = "xtarvod listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string port = line.substr(prefix.size());
    port.erase(port.find_last_not_of("\r\n") + 1);

    EXPECT_EQ(xtarvo_init("localhost", port.c_str(), [](xtarvo_session *) {}), 0);
    EXPECT_EQ(xtarvo_deinit(), 0);
    EXPECT_EQ(halvane::test::stopProgram(pid, 5000ms), 0);
}
