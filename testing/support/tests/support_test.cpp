/*
 * Tests the process and isolation helpers the suites build on: runProgram and its options,
 * environmentWith, the sanitizer options spawnProgram hands a child, the Program class for
 * children that run alongside a test, and runIsolated, which runs a body in a child with its own
 * network, /run and home folder. Network checks keep a loopback port busy in the test and see
 * whether the body can bind it, which tells whether the body shares the host's network. The cases
 * of a suite share one process, so a test that sets a variable of its own environment unsets it
 * again.
 */
#include <halvane/file_bytes.h>
#include <halvane/isolated.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using halvane::test::IsolationOptions;
using halvane::test::Program;
using halvane::test::runIsolated;
using halvane::test::runProgram;

namespace {

TEST(RunProgram, PassesInputAndCapturesBothStreamsAndExitCode)
{
    std::string output;
    // The child's stdout and stderr both land in output, and its exit code is what runProgram
    // returns.
    EXPECT_EQ(runProgram({"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, "hello\n", &output),
              3);
    EXPECT_NE(output.find("out:hello\n"), std::string::npos) << output;
    EXPECT_NE(output.find("err\n"), std::string::npos) << output;
}

TEST(RunProgram, FailuresToRunAndSignalsAreNotExitCodes)
{
    std::string output = "untouched";
    // A program that cannot be started gives 127, the shell's code for a command not found.
    EXPECT_EQ(runProgram({"/nonexistent/program"}, "", &output), 127);
    EXPECT_EQ(runProgram({}), -1);
    // An empty argument list and a death by signal both give -1: there is no exit code.
    EXPECT_EQ(runProgram({"/bin/sh", "-c", "kill -9 $$"}), -1);
}

TEST(RunProgram, InputThatIsNeverReadDoesNotEndTheTest)
{
    // Far more than a pipe holds, to a program that is gone.
    EXPECT_EQ(runProgram({"/bin/true"}, std::string(1 << 20, 'x')), 0);
}

TEST(RunProgram, OverrunningTheLimitKillsTheProgram)
{
    auto start = std::chrono::steady_clock::now();
    // 300 ms against a 30 s sleep: -1 shows the program was killed, and the 10 s bound only
    // catches a limit that was ignored.
    EXPECT_EQ(runProgram({"/bin/sleep", "30"}, "", nullptr, 300ms), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProgram, OptionsChooseLookupEnvironmentInputAndLimit)
{
    // Prints the input line, GIVEN and the inherited variable or unset, so each option shows in
    // one line: in:1:unset means the input came through, GIVEN was set and the test's own
    // environment was dropped.
    const std::vector<std::string> show{"sh", "-c",
                                        "read line; echo \"$line:$GIVEN:${HALVANE_SUPPORT_TEST_INHERITED-unset}\""};
    ::setenv("HALVANE_SUPPORT_TEST_INHERITED", "yes", 1);
    halvane::test::RunOptions run;
    run.stdinText = "in\n";
    std::string output;
    // A bare name is a path of its own unless the lookup is asked for.
    EXPECT_EQ(runProgram(show, run, &output), 127);
    run.searchPath = true;
    // With the lookup on, sh is found; the environment is still the test's own, so GIVEN is empty
    // and the inherited variable reads yes.
    EXPECT_EQ(runProgram(show, run, &output), 0);
    EXPECT_EQ(output, "in::yes\n");
    // PATH is given along with GIVEN: the test's own environment is not passed on, as unset in the
    // output shows.
    run.environment = std::vector<std::string>{"GIVEN=1", "PATH=/usr/bin:/bin"};
    EXPECT_EQ(runProgram(show, run, &output), 0);
    EXPECT_EQ(output, "in:1:unset\n");
    ::unsetenv("HALVANE_SUPPORT_TEST_INHERITED");

    // The limit of the fourth argument above, now set through the options; the lookup stays on, so
    // the bare name sleep is found.
    run.limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runProgram({"sleep", "30"}, run, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A stand-in peer started without the leak check gets it switched off in the
// sanitizer options it reads, and only that: the rest of its environment and
// the options already set reach it unchanged.
// The given entries come first and stand in for the test's own of the same
// name; a name that only begins like a given one is another name; nothing
// else of the test's own is lost or doubled.
TEST(EnvironmentWith, GivenEntriesComeFirstInPlaceOfTheTestsOwnOfTheSameName)
{
    ::setenv("HALVANE_SUPPORT_ENV", "own", 1);
    ::setenv("HALVANE_SUPPORT_ENV_LONGER", "own-longer", 1);
    // Counted after both variables are set, so the expected size is own plus one:
    // HALVANE_SUPPORT_ENV is replaced, HALVANE_SUPPORT_ENV_NEW is added.
    size_t own = 0;
    for (char **e = environ; *e; ++e)
        ++own;
    const std::vector<std::string> environment =
        halvane::test::environmentWith({"HALVANE_SUPPORT_ENV=given", "HALVANE_SUPPORT_ENV_NEW=new"});
    ASSERT_GE(environment.size(), 2u);
    EXPECT_EQ(environment[0], "HALVANE_SUPPORT_ENV=given");
    EXPECT_EQ(environment[1], "HALVANE_SUPPORT_ENV_NEW=new");
    EXPECT_EQ(std::count(environment.begin(), environment.end(), "HALVANE_SUPPORT_ENV=own"), 0);
    // A shared prefix is no match: the longer name survives, once.
    EXPECT_EQ(std::count(environment.begin(), environment.end(), "HALVANE_SUPPORT_ENV_LONGER=own-longer"), 1);
    EXPECT_EQ(environment.size(), own + 1);
    // No entries given leaves the test's environment as it is, entry for entry.
    EXPECT_EQ(halvane::test::environmentWith({}).size(), own);
    ::unsetenv("HALVANE_SUPPORT_ENV");
    ::unsetenv("HALVANE_SUPPORT_ENV_LONGER");
}

TEST(SpawnProgram, WithoutTheLeakCheckThePeersSanitizerOptionsSwitchItOff)
{
    struct Case {
        std::optional<std::vector<std::string>> environment;
        bool leakCheck;
        std::string seen;  // ASAN_OPTIONS, then OTHER
    };
    ::setenv("HALVANE_SUPPORT_TEST_OWN", "own", 1);
    const char *ownOptions = ::getenv("ASAN_OPTIONS");
    // The test's own ASAN_OPTIONS with a colon after it when not empty, so the amended value reads
    // those options then detect_leaks=0; unset or empty, it is empty and detect_leaks=0 stands
    // alone.
    const std::string own = ownOptions ? std::string(ownOptions) + (*ownOptions ? ":" : "") : "";
    // With the leak check off, detect_leaks=0 follows the given options after a colon, or stands
    // alone when ASAN_OPTIONS is empty or absent; with the check on the options pass unchanged.
    const std::vector<Case> cases{
        {std::vector<std::string>{"ASAN_OPTIONS=abort_on_error=1", "OTHER=1"}, false,
         "abort_on_error=1:detect_leaks=0|1"},
        {std::vector<std::string>{"ASAN_OPTIONS=", "OTHER=2"}, false, "detect_leaks=0|2"},
        {std::vector<std::string>{"OTHER=3"}, false, "detect_leaks=0|3"},
        {std::vector<std::string>{"ASAN_OPTIONS=abort_on_error=1", "OTHER=4"}, true, "abort_on_error=1|4"},
        // The test's own environment, amended.
        {std::nullopt, false, own + "detect_leaks=0|own"},
    };
    for (const Case &c : cases) {
        halvane::test::TempDir dir;
        halvane::test::SpawnOptions options;
        options.environment = c.environment;
        options.leakCheck = c.leakCheck;
        options.stdoutFile = dir / "out";
        // With no environment given the child sees the test's own, and HALVANE_SUPPORT_TEST_OWN
        // shows its other entries came through.
        const std::string other = c.environment ? "$OTHER" : "$HALVANE_SUPPORT_TEST_OWN";
        pid_t pid = halvane::test::spawnProgram({"/bin/sh", "-c", "echo \"$ASAN_OPTIONS|" + other + "\""}, options);
        ASSERT_GT(pid, 0);
        std::optional<int> status = halvane::test::waitProgram(pid, 30s);
        // An empty result or a non-zero exit fails the case before the output is read.
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        std::string seen;
        ASSERT_TRUE(halvane::test::appendFile(dir / "out", seen));
        // seen started empty, so it holds just the echo's line, its newline included.
        EXPECT_EQ(seen, c.seen + "\n");
    }
    ::unsetenv("HALVANE_SUPPORT_TEST_OWN");
}

TEST(Program, ReadsStdoutAndReportsHowItEnded)
{
    Program::Options options;
    options.pipeStdout = true;
    // exec makes sleep the process itself, so SIGTERM ends sleep by a signal and terminate returns
    // -1.
    Program ready({"/bin/sh", "-c", "echo ready; exec sleep 30"}, options);
    ASSERT_TRUE(ready.started());
    // ready must show within 10 s, so terminate acts on a child that has started.
    EXPECT_EQ(ready.readStdoutUntil("ready\n", 10s), "ready\n");
    EXPECT_TRUE(ready.running());
    EXPECT_EQ(ready.terminate(5s), -1) << "ended by SIGTERM, not by itself";
    EXPECT_FALSE(ready.running());

    // The TERM trap turns SIGTERM into exit 7; the short sleeps let the shell run its trap within
    // 0.05 s, so terminate returns that exit code.
    Program quits({"/bin/sh", "-c", "trap 'exit 7' TERM; echo up; while :; do sleep 0.05; done"}, options);
    EXPECT_EQ(quits.readStdoutUntil("up\n", 10s), "up\n");
    EXPECT_EQ(quits.terminate(10s), 7);

    // No pipe: wait returns the raw status, read with WIFEXITED and WEXITSTATUS.
    Program ends({"/bin/sh", "-c", "exit 4"});
    std::optional<int> status = ends.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4);
}

TEST(Program, EnvironmentReplacesTheTestsOwn)
{
    ::setenv("HALVANE_SUPPORT_TEST_INHERITED", "yes", 1);
    // With and without the lookup, the given environment replaces the test's own.
    for (bool searchPath : {false, true}) {
        Program::Options options;
        options.pipeStdout = true;
        options.searchPath = searchPath;
        options.environment = std::vector<std::string>{"GIVEN=1"};
        Program shown({searchPath ? "sh" : "/bin/sh", "-c", "echo \"$GIVEN:${HALVANE_SUPPORT_TEST_INHERITED-unset}\""},
                      options);
        ASSERT_TRUE(shown.started());
        // 1:unset: GIVEN came through, the inherited variable did not.
        EXPECT_EQ(shown.readStdoutUntil("", 10s), "1:unset\n") << "searchPath=" << searchPath;
        std::optional<int> status = shown.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    ::unsetenv("HALVANE_SUPPORT_TEST_INHERITED");
}

TEST(Program, HungProgramIsKilledAfterGrace)
{
    // trap '' TERM ignores SIGTERM, so only the kill after the 300 ms grace ends the shell; -1
    // shows it died of a signal.
    Program stubborn({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, [] {
        Program::Options o;
        o.pipeStdout = true;
        return o;
    }());
    // An assert: a SIGTERM sent before the trap is set would end the shell at once and prove
    // nothing.
    ASSERT_EQ(stubborn.readStdoutUntil("up\n", 10s), "up\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.terminate(300ms), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(stubborn.running());
}

// Binding a fixed port only works side by side when each body has a network
// namespace of its own.
bool bindFixedPort()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(s, 1) == 0;
    ::close(s);
    return ok;
}

// A socket listening on a free loopback port of the caller's network, its
// address in *a; -1 when that failed.
int listenOnLoopback(sockaddr_in *a)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(a), sizeof *a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(a), &length) != 0 || ::listen(s, 1) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    return s;
}

bool canBind(const sockaddr_in &a)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // True when the address is free in the caller's network: a port another socket listens on
    // refuses the bind.
    bool ok = ::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

TEST(RunIsolated, BodyGetsPrivateNetworkRunAndHome)
{
    IsolationOptions options;
    options.privateRun = true;
    options.homeFolder = true;
    // The parent keeps the port busy; the body must still get it.
    sockaddr_in a;
    int busy = listenOnLoopback(&a);
    ASSERT_GE(busy, 0);
    // Named by this process's pid, so test programs run side by side use different markers.
    const std::string marker = "/run/halvane-isolated-" + std::to_string(::getpid());
    runIsolated(options, [&](const std::string &home) {
        EXPECT_TRUE(bindFixedPort());
        // Bound and listening in the parent; free in the body only if the body's loopback is
        // another one.
        EXPECT_TRUE(canBind(a)) << "the parent's port shows";
        ASSERT_FALSE(home.empty());
        EXPECT_STREQ(std::getenv("HOME"), home.c_str());
        EXPECT_EQ(std::string(std::getenv("XDG_CACHE_HOME")), home + "/cache");
        struct stat st;
        EXPECT_EQ(::stat((home + "/cache").c_str(), &st), 0);
        // Made in the body's /run; the check after runIsolated shows it never reached the host's.
        EXPECT_EQ(::mkdir(marker.c_str(), 0700), 0);
    });
    ::close(busy);
    // A skipped body leaves nothing to check.
    if (IsSkipped())
        return;
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the body's /run must not reach the host";
}

TEST(RunIsolated, HomeFolderIsRemovedAfterTheBody)
{
    IsolationOptions options;
    options.homeFolder = true;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The body runs in another process, so its home path comes back through a pipe.
    runIsolated(options, [&](const std::string &home) { (void)!::write(pipefd[1], home.data(), home.size()); });
    ::close(pipefd[1]);
    // One byte is kept back, so the zeroed buffer always ends the path with a NUL.
    char path[512] = {};
    ssize_t n = ::read(pipefd[0], path, sizeof path - 1);
    ::close(pipefd[0]);
    if (IsSkipped())
        return;
    ASSERT_GT(n, 0);
    struct stat st;
    // The home folder must be gone once runIsolated has returned.
    EXPECT_NE(::stat(path, &st), 0) << path;
}

TEST(RunIsolated, WithoutPrivateNetworkTheHostsNetworkShowsAndNoRootIsNeeded)
{
    IsolationOptions options;
    options.privateNetwork = false;
    options.homeFolder = true;
    sockaddr_in a;
    int busy = listenOnLoopback(&a);
    ASSERT_GE(busy, 0);
    bool ran = false;
    runIsolated(options, [&](const std::string &home) {
        ran = true;
        EXPECT_FALSE(canBind(a)) << "the parent's port must show";
        ASSERT_FALSE(home.empty());
        EXPECT_STREQ(std::getenv("HOME"), home.c_str());
    });
    ::close(busy);
    // Without a private network no root is needed, so the body runs instead of being skipped.
    EXPECT_FALSE(IsSkipped());
    EXPECT_FALSE(ran) << "the body runs in the child only";
}

// What the calling test reads as after runIsolated with the given body,
// found in a forked child so that a failure or skip does not count here.
enum class Outcome { Passed, Failed, Skipped };

// gtest calls this to name an Outcome in a failed EXPECT_EQ instead of printing its bytes.
void PrintTo(Outcome o, std::ostream *os)
{
    *os << (o == Outcome::Passed ? "passed" : o == Outcome::Failed ? "failed" : "skipped");
}

Outcome outcomeOf(const IsolationOptions &options, const std::function<void()> &body)
{
    // The fork keeps the body's failure or skip in the child: the child reports it through its
    // exit code, 1 failed, 2 skipped, 0 passed, and the parent maps the code back.
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return Outcome::Failed;
    }
    if (pid == 0) {
        runIsolated(options, body);
        ::_exit(::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? 2 : 0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code and counts as failed.
    if (!WIFEXITED(status))
        return Outcome::Failed;
    // The crashing body's exit 9 is neither 0 nor 2, so it reads failed.
    return WEXITSTATUS(status) == 0 ? Outcome::Passed : WEXITSTATUS(status) == 2 ? Outcome::Skipped : Outcome::Failed;
}

// A failing or crashing body fails the calling test; a body that skips
// itself skips it (it must not read as a pass: its checks after the skip
// never ran); only a body that ran through passes it.
TEST(RunIsolated, CallingTestTakesTheBodysOutcome)
{
    struct Case {
        const char *name;
        std::function<void()> body;
        Outcome expected;
    };
    const Case cases[] = {
        {"passing", [] { EXPECT_EQ(1 + 1, 2); }, Outcome::Passed},
        {"failing", [] { ADD_FAILURE() << "expected failure inside the isolated body"; }, Outcome::Failed},
        {"crashing", [] { ::_exit(9); }, Outcome::Failed},
        {"skipping", [] { GTEST_SKIP() << "expected skip inside the isolated body"; }, Outcome::Skipped},
        {"failing then skipping",
         [] {
             // A failure before a skip still fails: the child checks HasFailure before IsSkipped.
             ADD_FAILURE() << "expected failure inside the isolated body";
             GTEST_SKIP() << "expected skip inside the isolated body";
         },
         Outcome::Failed},
    };
    IsolationOptions plain;
    plain.privateNetwork = false;
    std::vector<std::pair<const char *, IsolationOptions>> variants{{"no namespaces", plain}};
    // The private network variant needs root; run as another user, only the plain variant is
    // checked.
    if (::geteuid() == 0)
        variants.emplace_back("private network", IsolationOptions{});
    for (const auto &[variant, options] : variants) {
        for (const Case &c : cases)
            EXPECT_EQ(outcomeOf(options, c.body), c.expected) << c.name << " body, " << variant;
    }
}

}  // namespace
