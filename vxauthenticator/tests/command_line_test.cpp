// The command line: options into modes, usage errors, and the start and end
// of the process in the modes without native messaging.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_dialogs.h"
#include "host/CallbackUrl.h"
#include "nm/NativeMessaging.h"
#include "temp_dir.h"
#include "vxlogger.h"

namespace {

// An argument vector that getopt may reorder.
class Args {
public:
    // Every case builds its own argument vector. The pointers refer to the strings' own buffers,
    // which stay in place because strings_ is never changed after construction. Reordering by
    // getopt therefore moves only the entries of pointers_.
    explicit Args(std::vector<std::string> args) : strings_(std::move(args))
    {
        // The program name is prepended so that each case lists only its options; getopt starts
        // reading at index 1.
        strings_.insert(strings_.begin(), "vxauthenticator");
        for (auto &s : strings_)
            pointers_.push_back(s.data());
        // argv must end with a null pointer, which argc does not count.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings_.size()); }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

// Each row gives the state parseCommandLine leaves behind, for usage errors too. Mode is compared
// as a bare number: in the table, 3 goes with ticket-only runs and most errors, 1 with -b, 2 with
// -n, and 0 with a chrome-extension origin.
struct ParseCase {
    std::vector<std::string> args;
    ParseResult result;
    int mode;
    std::string ticket;
    std::string target;  // URL template or host
    // The text after the first colon of the -n argument, so h:1:2 gives host h and port 1:2.
    std::string port;
};

class HostCommandLine : public ::testing::Test {
protected:
    void TearDown() override
    {
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);  // -t, -b and -n mirror the log to standard output
        // ProcessHooks keeps static counters and threads across tests. Resetting joins any thread
        // that was started and clears the counters, so nothing from one test counts in the next.
        ProcessHooks::reset();
    }
};

TEST_F(HostCommandLine, OptionsSelectTheMode)
{
    const std::string ext = "chrome-extension://abc/";
    const ParseCase cases[] = {
        {{}, ParseResult::UsageError, 3, "", "", ""},
        {{"-b", "x?c=%d&m=%s"}, ParseResult::UsageError, 1, "", "x?c=%d&m=%s", ""},
        {{"-t", "T"}, ParseResult::Parsed, 3, "T", "", ""},
        {{"-t", "T", "extra"}, ParseResult::Parsed, 3, "T", "", ""},
        {{"-t", "A", "-t", "B"}, ParseResult::Parsed, 3, "B", "", ""},
        {{"-t", std::string(300, 'x')}, ParseResult::Parsed, 3, std::string(255, 'x'), "", ""},
        {{"-t", "T", "-b", "u"}, ParseResult::Parsed, 1, "T", "u", ""},
        {{"-b", "u", "-t", "T"}, ParseResult::Parsed, 1, "T", "u", ""},
        {{"-t", "T", "-b", "u", "-n", "h:1"}, ParseResult::UsageError, 3, "T", "u", ""},
        {{"-t", "T", "-n", "h:1", "-b", "u"}, ParseResult::UsageError, 3, "T", "h", "1"},
        {{"-t", "T", "-b", "u", "-b", "v"}, ParseResult::UsageError, 3, "T", "u", ""},
        {{"-t", "T", "-n", "h"}, ParseResult::UsageError, 2, "T", "", ""},
        {{"-t", "T", "-n", "h:1:2"}, ParseResult::Parsed, 2, "T", "h", "1:2"},
        {{"-t", "T", "-n", "example.org:443"}, ParseResult::Parsed, 2, "T", "example.org", "443"},
        {{"--parent-window=5", ext}, ParseResult::Parsed, 0, "", "", ""},
        {{"--parent-window", ext}, ParseResult::Parsed, 0, "", "", ""},
        {{ext, "--parent-window=5"}, ParseResult::Parsed, 0, "", "", ""},
        {{"-p", "5", ext}, ParseResult::Parsed, 0, "", "", ""},
        {{"-t", "T", "-b", "u", ext}, ParseResult::Parsed, 0, "T", "u", ""},
        {{"-p"}, ParseResult::UsageError, 3, "", "", ""},
        {{"-t"}, ParseResult::UsageError, 3, "", "", ""},
        {{"-h"}, ParseResult::UsageError, 3, "", "", ""},
        {{"-x", "-t", "T"}, ParseResult::UsageError, 3, "", "", ""},
        {{"chrome-extension:/abc"}, ParseResult::UsageError, 3, "", "", ""},
        {{"Chrome-extension://abc/"}, ParseResult::UsageError, 3, "", "", ""},
    };
    for (const auto &c : cases) {
        // The joined arguments label each expectation, so a failure names its row.
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        FakeDialogs dialogs;
        // A fresh record for each row, so state left by an earlier row cannot make a later one
        // pass.
        ActionPtr action(new vexlor_action_t);
        action->dialogs = &dialogs;
        Args args(c.args);
        EXPECT_EQ(parseCommandLine(*action, args.argc(), args.argv()), c.result) << label;
        EXPECT_EQ(action->mode, c.mode) << label;
        EXPECT_EQ(std::string(action->ticket), c.ticket) << label;
        EXPECT_EQ(action->callbackTarget, c.target) << label;
        EXPECT_EQ(action->port, c.port) << label;
        // A parsed row in MODE_NET_CALLBACK must also have set up its transport.
        if (c.result == ParseResult::Parsed && c.mode == MODE_NET_CALLBACK) {
            EXPECT_NE(action->transport, nullptr) << label;
        }
        // Every origin row uses ext, so the stored origin must equal it.
        if (c.mode == MODE_STDIO) {
            EXPECT_EQ(action->origin, ext) << label;
        }
    }
}

// Standard error of the process, redirected while it lives.
class StderrCapture {
public:
    // Buffered stderr output is flushed before the redirection so that earlier text goes to the
    // real stream, not into the file. File descriptor 2 is then pointed at a file in the temporary
    // folder.
    StderrCapture() : path_(dir_.path() + "/stderr")
    {
        fflush(stderr);
        // Kept so that restore can put the original standard error back.
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Restores standard error even when text() was never called.
    ~StderrCapture() { restore(); }
    std::string text()
    {
        // Restoring first flushes what the code under test wrote and ends the redirection, so the
        // file is complete before it is read.
        restore();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore()
    {
        // saved_ becomes -1 after the first restore, so later calls do nothing.
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    // Declared before path_ because members are built in declaration order, and path_'s
    // initializer calls dir_.path().
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

TEST_F(HostCommandLine, UsageErrorWritesTheUsageTextAndEnds)
{
    // Three usage errors: no arguments at all, -b without a ticket, and -n without a port.
    const std::vector<std::vector<std::string>> commandLines = {{}, {"-b", "x?c=%d&m=%s"}, {"-t", "T", "-n", "h"}};
    for (const auto &argv : commandLines) {
        FakeDialogs dialogs;
        Args args(argv);
        StderrCapture err;
        ActionPtr action = vexlor_action(args.argc(), args.argv(), ProcessHooks::quit, ProcessHooks::createThread,
                                         ProcessHooks::showError, dialogs);
        // A usage error yields no record and only the usage text on stderr: no dialogs instance,
        // no task and no error dialog.
        EXPECT_EQ(action, nullptr);
        EXPECT_EQ(err.text(),
                  "Parameters: {-t ticket [{-n host:port|-b uri}]|chrome-extension://<name>}\n"
                  "Chrome-extension - stdin/stdout mode for chrome native messaging\n"
                  "Ticket only - no callback\n"
                  "-n - TLS callback (to SPFE)\n"
                  "-b - Open browser with callback url, printf(uri, result, message) before calling\n");
        EXPECT_EQ(dialogs.created, 0);
        EXPECT_TRUE(dialogs.tasks.empty());
        EXPECT_TRUE(ProcessHooks::shownErrors.empty());
    }
}

// Globals, because recordLaunch is passed as a plain function. It records each URL and returns
// launchFailure as the launcher's error, where no value means success.
std::vector<std::string> launched;
std::optional<std::string> launchFailure;
std::optional<std::string> recordLaunch(const std::string &url)
{
    launched.push_back(url);
    return launchFailure;
}

class HostModes : public HostCommandLine {
protected:
    void SetUp() override
    {
        launched.clear();
        launchFailure.reset();
    }
    ActionPtr start(std::vector<std::string> argv)
    {
        Args args(std::move(argv));
        return vexlor_action(args.argc(), args.argv(), ProcessHooks::quit, ProcessHooks::createThread,
                             ProcessHooks::showError, dialogs);
    }
    FakeDialogs dialogs;
};

TEST_F(HostModes, NoCallbackEndsWithoutAnyOutput)
{
    ActionPtr action = start({"-t", "TK"});
    ASSERT_NE(action, nullptr);
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    EXPECT_EQ(dialogs.tasks[0].kind, "auth");
    EXPECT_EQ(dialogs.tasks[0].ticket, "TK");
    // No key type was given, so the fake records a null key type as "(null)". The requester origin
    // is never set in this mode.
    EXPECT_EQ(dialogs.tasks[0].keyType, "(null)");
    EXPECT_EQ(dialogs.tasks[0].appName, "");  // set, and empty
    EXPECT_EQ(dialogs.tasks[0].requester, "(unset)");
    // The result makes the action call quit once. At the free, ticket-only mode launches nothing,
    // shows nothing, and releases the instance once.
    dialogs.deliver(200, "NEW");
    EXPECT_EQ(ProcessHooks::quits, 1);
    vexlor_action_process_result_and_free(std::move(action), recordLaunch);
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(ProcessHooks::shownErrors.empty());
    EXPECT_EQ(dialogs.released, 1);
}

TEST_F(HostModes, BrowserCallbackSubstitutesAndEncodes)
{
    struct Case {
        std::string urlTemplate;
        int status;
        const char *text;
        std::string url;
    } cases[] = {
        {"x?c=%d&m=%s", 200, "T", "x?c=200&m=T"},
        {"x?m=%s&c=%d", 603, "no way&c=1", "x?m=no%20way%26c%3D1&c=603"},
        {"x?c=%d&m=%s&again=%s%d", 200, "T", "x?c=200&m=T&again=%s%d"},
        {"%n%x%%%p?m=%s", 5, nullptr, "%n%x%%p?m="},
        {"x?m=%s", 200, "caf\xc3\xa9/\xe2\x82\xac", "x?m=caf%C3%A9%2F%E2%82%AC"},
    };
    for (const auto &c : cases) {
        launched.clear();
        ActionPtr action = start({"-t", "TK", "-b", c.urlTemplate});
        ASSERT_NE(action, nullptr);
        dialogs.deliver(c.status, c.text);
        vexlor_action_process_result_and_free(std::move(action), recordLaunch);
        EXPECT_EQ(launched, std::vector<std::string>{c.url}) << c.urlTemplate;
    }
    EXPECT_TRUE(ProcessHooks::shownErrors.empty());
}

TEST_F(HostModes, CallbackUrlIsCutWithoutHalfAnEscape)
{
    // Each space becomes %20. The 4-character prefix plus 1363 escapes gives 4093 characters, and
    // one more escape would pass 4095, so the URL ends on a whole %20.
    const std::string url = buildCallbackUrl("x?m=%s", 200, std::string(5000, ' '));
    EXPECT_LE(url.size(), 4095u);
    EXPECT_GE(url.size(), 4092u);
    EXPECT_EQ(url.substr(url.size() - 3), "%20");
}

TEST_F(HostModes, LauncherFailureIsShown)
{
    // The launcher's error text reaches show_error exactly once.
    launchFailure = "no browser";
    ActionPtr action = start({"-t", "TK", "-b", "x?c=%d"});
    ASSERT_NE(action, nullptr);
    dialogs.deliver(200, "T");
    vexlor_action_process_result_and_free(std::move(action), recordLaunch);
    EXPECT_EQ(ProcessHooks::shownErrors, std::vector<std::string>{"no browser"});
}

TEST_F(HostModes, FatalErrorsAreShownOnce)
{
    // Three fatal paths, each with a single error shown: instance creation fails, then task start
    // fails (the created instance is still released once), then the network thread cannot start.
    dialogs.failCreate = true;
    EXPECT_EQ(start({"-t", "TK"}), nullptr);
    EXPECT_EQ(ProcessHooks::shownErrors, std::vector<std::string>{"cannot allocate vxtoken_gui instance"});

    // shownErrors accumulates, so it is cleared between the paths.
    ProcessHooks::reset();
    dialogs.failCreate = false;
    dialogs.failStart = true;
    EXPECT_EQ(start({"-t", "TK", "-b", "u"}), nullptr);
    EXPECT_EQ(ProcessHooks::shownErrors, std::vector<std::string>{"cannot start authentication task"});
    EXPECT_EQ(dialogs.released, 1);

    ProcessHooks::reset();
    ProcessHooks::failThreads = true;
    EXPECT_EQ(start({"-t", "TK", "-n", "127.0.0.1:1"}), nullptr);
    EXPECT_EQ(ProcessHooks::shownErrors, std::vector<std::string>{"cannot start network thread"});
}

TEST_F(HostModes, ErrorKeptForTheEndIsShownInsteadOfTheCallback)
{
    ActionPtr action = start({"-t", "TK", "-b", "x?c=%d"});
    ASSERT_NE(action, nullptr);
    // The message is formatted printf-style and kept. quit is called at once; at the free, the
    // kept text is shown and no callback URL is launched.
    report_fatal_error(action.get(), 544, "Cannot connect to %s:%s. %s", "h", "1", "refused");
    EXPECT_EQ(ProcessHooks::quits, 1);
    vexlor_action_process_result_and_free(std::move(action), recordLaunch);
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(ProcessHooks::shownErrors, std::vector<std::string>{"Cannot connect to h:1. refused"});
}

TEST(HostBrowserLauncher, StartsTheProgramWithTheUrlAsOneArgument)
{
    TempDir dir;
    const std::string script = dir.path() + "/launcher";
    const std::string output = dir.path() + "/url";
    {
        std::ofstream s(script);
        // The script writes its argument count and first argument. "1|url" proves that the URL,
        // despite its spaces, quotes and $( ), reached the program as one argument.
        s << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << output << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    const std::string url = "https://x/?m=a b;touch " + dir.path() + "/pwned $(id) `id`";
    EXPECT_EQ(launchBrowser(url, script.c_str()), std::nullopt);
    std::ifstream in(output);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "1|" + url);
    // No pwned file proves that the ; and the command substitutions in the URL were never run by a
    // shell.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));

    // A missing program and one that exits with failure (false) both give an error text.
    EXPECT_NE(launchBrowser(url, (dir.path() + "/missing").c_str()), std::nullopt);
    EXPECT_NE(launchBrowser(url, "false"), std::nullopt);
}

}  // namespace
