// The vxauthenticator program as the browser runs it: one request frame on
// standard input, one reply frame on standard output, exit status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../host_test_support.h"
#include "../temp_dir.h"
#include "halvane/isolated.h"
#include "halvane/program.h"
#include "terminal_frontend.h"

namespace {

// Starts the built program as a child process with a private home and a restricted environment,
// writes one request to its standard input, closes it and waits for it to exit; ProgramRun then
// holds the exit status and the captured standard output and error. The tests compare the reply
// frames, split by frames(), with exact strings, and read the program's log under the private home
// to check what it wrote and that tickets never appear in it. Each test gets a fresh TempDir, but
// the cases looped inside one test share that home.
struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

// A missing or unreadable file gives an empty string, because the copy from an unopened stream
// yields no characters.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with an argument vector and a private home, feeding input
// and closing standard input as the browser does after one message.
ProgramRun runProgram(const std::vector<std::string> &args, const std::string &input, const std::string &home,
                      const std::vector<std::string> &extraEnv = {}, int timeoutMs = 60000)
{
    // Only the read end is meant for the child; O_CLOEXEC keeps both ends from passing through
    // exec on their own, so closing the write end here gives the child end of file. If the pipe
    // cannot be made, an empty ProgramRun with status -1 comes back.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return {};
    // Qt's off-screen platform plugin never frees its screen objects; the
    // leak checker (in sanitizer builds) is told so, with whole stacks so the
    // plugin shows in every one of them. Everything else stays checked.
    const std::string suppressions = home + "/lsan-suppressions";
    std::ofstream(suppressions) << "leak:libqoffscreen.so\n";
    const std::string runtime = home + "/runtime";
    // The result is not checked: the folder is already there when several runs share one home, as
    // in the looped cases.
    mkdir(runtime.c_str(), 0700);
    // Every per-user location points into the private home, so the user's own config, cache and
    // runtime folders stay out of the run.
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_CACHE_HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home,
                                    "XDG_RUNTIME_DIR=" + runtime,
                                    "QT_QPA_PLATFORM=offscreen",
                                    "LANG=C.UTF-8",
                                    "PATH=/usr/bin:/bin",
                                    "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0",
                                    "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions,
                                    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    // Extra variables go after the fixed ones, as the network test does with VEXLOR_VADIDI.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> all = args;
    // The program path becomes argv[0], so args hold only the real arguments; empty args run the
    // bare program, as the usage test needs.
    all.insert(all.begin(), VXAUTHENTICATOR_PROGRAM);
    halvane::test::Program::Options options;
    options.environment = env;
    options.stdinFd = in[0];
    options.stdoutFile = home + "/program.out";
    options.stderrFile = home + "/program.err";
    // Killed by its destructor when it overruns the time.
    halvane::test::Program program(all, options);
    // The parent drops its read end so that, if the child exits early, a write fails instead of
    // waiting for a reader that never comes.
    close(in[0]);
    // With no reader left, a write would raise SIGPIPE and end the whole test process; ignored,
    // write returns an error and a failure is recorded instead. It stays ignored for the rest of
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Empty input skips the write, so the child sees end of file at once; a short write is
    // reported, but the run still waits for the child.
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "cannot write the request";
    close(in[1]);

    ProgramRun run;
    // A timeout, a crash or a signal leaves status at -1, which each test's check against 0
    // reports along with standard error.
    const std::optional<int> status = program.wait(std::chrono::milliseconds(timeoutMs));
    if (status && WIFEXITED(*status))
        run.status = WEXITSTATUS(*status);
    // Output is read from files only after the wait, so a full pipe cannot hold back what the
    // child wrote.
    run.out = readFile(home + "/program.out");
    run.err = readFile(home + "/program.err");
    return run;
}

class HostProgram : public ::testing::Test {
protected:
    std::string log() { return readFile(home.path() + "/vexlor/vexlor.log"); }
    TempDir home;
};

TEST_F(HostProgram, TestRequestIsAnswered)
{
    const ProgramRun run = runProgram({kOrigin}, frame("{\"command\":\"test\"}"), home.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(frames(run.out), std::vector<std::string>{"{\"code\":200,\"message\":\"Vexlor native host\"}"});
    // Both banners and the mode line show the program took the stdin/stdout path from start to
    // end.
    const std::string lines = log();
    EXPECT_NE(lines.find("------------------ vxauthenticator started --------------------"), std::string::npos);
    EXPECT_NE(lines.find("------------------ vxauthenticator finished --------------------"), std::string::npos);
    EXPECT_NE(lines.find("Mode: stdin/stdout"), std::string::npos);
}

TEST_F(HostProgram, ExecWithPrivilegedKeysFromAnotherOriginIsRefusedByTheTask)
{
    // The expected reply says these parameters are refused for this https domain; the log must
    // still show the task being built and torn down.
    const std::string request =
        R"({"command":"exec","title":"Shop","input":{"uri":{"protocol":"https:","domain":"shop.example"},)"
        R"("operation":"auth","ticket":"SECRET-TICKET-77","insertDialogText":"Insert your key, please"}})";
    const ProgramRun run = runProgram({"--parent-window=0", kOrigin}, frame(request), home.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(frames(run.out),
              std::vector<std::string>{"{\"code\":500,\"message\":\"some request parameters are prohibited from this "
                                       "domain\"}"});
    const std::string lines = log();
    EXPECT_NE(lines.find("executeTask"), std::string::npos) << lines;
    EXPECT_NE(lines.find("CREATE ExecuteOperationParam"), std::string::npos);
    EXPECT_NE(lines.find("DELETE ExecuteOperationParam"), std::string::npos);
    // The ticket was in the request yet must never reach the log.
    EXPECT_EQ(lines.find("SECRET-TICKET-77"), std::string::npos);
}

TEST_F(HostProgram, RefusalsAndUnreadableRequests)
{
    // An empty replies list means the program must answer nothing and still exit 0: truncated
    // JSON, a frame built with an explicit second argument, and no input at all.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> replies;
    } cases[] = {
        {{kOrigin}, frame("{\"command\":\"nope\"}"), {"{\"code\":501,\"message\":\"Unknown command\"}"}},
        {{"chrome-extension://someoneelse/"},
         frame("{\"command\":\"test\"}"),
         {"{\"code\":500,\"message\":\"Caller not allowed\"}"}},
        {{kOrigin}, frame("{\"command\":"), {}},
        {{kOrigin}, frame("{}", 0xA00001), {}},
        {{kOrigin}, "", {}},
    };
    // All cases share one home, so the log grows across runs; only status and replies are checked
    // here.
    for (const auto &c : cases) {
        const ProgramRun run = runProgram(c.args, c.input, home.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(frames(run.out), c.replies) << c.input;
    }
}

TEST_F(HostProgram, UsageErrorGoesToStandardError)
{
    // With no arguments the usage text goes to standard error and standard output stays empty, so
    // no frame is read from it.
    const ProgramRun run = runProgram({}, "", home.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err,
              "Parameters: {-t ticket [{-n host:port|-b uri}]|chrome-extension://<name>}\n"
              "Chrome-extension - stdin/stdout mode for chrome native messaging\n"
              "Ticket only - no callback\n"
              "-n - TLS callback (to SPFE)\n"
              "-b - Open browser with callback url, printf(uri, result, message) before calling\n");
}

// The network callback mode from the command line: the first message
// announces the ticket, the final one reports the outcome. The front end of
// the key service is unreachable here, so the outcome is that failure.
TEST_F(HostProgram, NetCallbackSendsBothMessagesInOrder)
{
    halvane::test::runIsolated(halvane::test::IsolationOptions{}, [&] {
        // The front end serves TLS with the test server certificate and key; the empty third field
        // sets no record file, and the two false flags neither refuse connections nor close after
        // the first message.
        halvane::testing::TerminalFrontEnd frontEnd({std::string(TEST_PKI_DIR) + "/server.pem",
                                                     std::string(TEST_PKI_DIR) + "/server-key.pem", "", false, false});
        ASSERT_TRUE(frontEnd.start()) << frontEnd.lastError();
        const std::string target = "127.0.0.1:" + std::to_string(frontEnd.port());
        const ProgramRun run =
            runProgram({"-t", "TICKET-5", "-n", target}, "", home.path(), {"VEXLOR_VADIDI=127.0.0.1"});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto records = frontEnd.waitForRecords(2);
        ASSERT_EQ(records.size(), 2u);
        // The first record carries the ticket in hex, status starting and no final part.
        EXPECT_EQ(records[0], "TerminalRequest ticket=" + hexOf("TICKET-5") + " status=starting final=absent");
        // rfind at position 0 tests only a prefix, because the reason after it comes from the
        // failed connection.
        EXPECT_EQ(records[1].rfind("TerminalRequest ticket=" + hexOf("TICKET-5") + " status=error code=503 reason=", 0),
                  0u)
            << records[1];
        EXPECT_NE(records[1].find(" final=present"), std::string::npos);
        EXPECT_NE(log().find("send result to " + target), std::string::npos);
        // The target appears in the log, but the ticket never does.
        EXPECT_EQ(log().find("TICKET-5"), std::string::npos);
    });
}

}  // namespace
