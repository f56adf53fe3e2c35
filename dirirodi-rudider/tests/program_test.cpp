// The vexlordashboard program: one instance per user, "raise" and "exit".
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support.h"

using dashboard::test::readFile;
using halvane::test::Program;
using halvane::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Each test gets a scratch home holding its runtime and cache folders, and every started dashboard
// runs with that home.
class DashboardProgramTest : public ::testing::Test {
protected:
    // Both folders are made with mode 0700, which the XDG specification requires for a runtime
    // folder.
    void SetUp() override
    {
        ::mkdir((home / "runtime").c_str(), 0700);
        ::mkdir((home / "cache").c_str(), 0700);
    }

    // The process gets only these variables, so that every path it uses points into the scratch
    // home. The runtime folder can be chosen, which lets a test play a second user. ASAN_OPTIONS
    // is passed on, and is empty when unset.
    std::vector<std::string> environment(const std::string &runtime) const
    {
        return {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime, "XDG_CACHE_HOME=" + home / "cache",
                "XDG_CONFIG_HOME=" + home / "config", "QT_QPA_PLATFORM=offscreen",
                // The maker's services on a loopback port nothing listens on.
                "VEXLOR_DASHBOARD_API=https://127.0.0.1:9/api/", "VEXLOR_DASHBOARD_CHANGELOG=https://127.0.0.1:9/",
                "VEXLOR_DASHBOARD_KEYSERVICE=https://127.0.0.1:9/", "PATH=/usr/bin:/bin",
                std::string("LSAN_OPTIONS=suppressions=") + DASHBOARD_LSAN_SUPPRESSIONS,
                "ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "")};
    }

    std::unique_ptr<Program> start(const std::vector<std::string> &arguments, const std::string &runtime)
    {
        std::vector<std::string> argv{DASHBOARD_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Program::Options options;
        options.environment = environment(runtime);
        options.stdoutFile = home / "stdout";
        // Each start writes its own stderr file, numbered by start: the first program writes
        // stderr-1. All programs share one stdout file.
        options.stderrFile = home / ("stderr-" + std::to_string(++started));
        return std::make_unique<Program>(argv, options);
    }
    std::unique_ptr<Program> start(const std::vector<std::string> &arguments)
    {
        return start(arguments, home / "runtime");
    }

    // Runs one more dashboard to its end; its exit code.
    int run(const std::vector<std::string> &arguments, const std::string &runtime = std::string())
    {
        // An empty runtime argument means this test's default runtime folder.
        auto program = start(arguments, runtime.empty() ? home / "runtime" : runtime);
        auto status = program->wait(60s);
        // Returns -100 if the program has not ended within 60 s, and -1 if a signal ended it.
        if (!status)
            return -100;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // The log sits under XDG_CACHE_HOME, which the environment set to the home's "cache" folder.
    std::string log() const { return readFile(home / "cache/vexlor/vexlor.log"); }
    // Whether the process wrote a line holding text.
    bool logged(pid_t pid, const std::string &text) const
    {
        char tag[32];
        // The process id is padded to five digits, so pid 42 gives "/dashboard/00042/". A line
        // counts only if it holds both the tag and the text.
        snprintf(tag, sizeof tag, "/dashboard/%05ld/", static_cast<long>(pid));
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    size_t count(const std::string &text) const
    {
        const std::string all = log();
        size_t n = 0;
        // The search restarts one character past each hit, so overlapping occurrences are counted
        // too.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Rereads the whole log every 50 ms until text appears at least the given number of times, or
    // returns false once the limit has passed.
    bool waitForLog(const std::string &text, size_t times = 1, std::chrono::milliseconds limit = 60s) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (count(text) < times) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    bool waitForLoggedBy(pid_t pid, const std::string &text, std::chrono::milliseconds limit = 60s) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!logged(pid, text)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    TempDir home{"dashboard-home"};
    int started = 0;
};

TEST_F(DashboardProgramTest, SecondStartRaisesTheFirstAndExitEndsIt)
{
    auto first = start({"--tray"});
    ASSERT_TRUE(waitForLog("Updating applications")) << log();
    EXPECT_EQ(count("Raising Dashboard"), 0u) << "started in the tray";

    // The second start finds the first one, asks it to raise its window, and exits with 1.
    EXPECT_EQ(run({"--tray"}), 1);
    EXPECT_TRUE(waitForLog("SingleApplication command 'raise' ")) << log();
    EXPECT_TRUE(waitForLog("Dashboard window raised"));
    EXPECT_TRUE(waitForLog("Raising Dashboard"));
    EXPECT_TRUE(logged(first->pid(), "Raising Dashboard")) << "the first dashboard's window came up";
    // Only the second start reports finding a running instance.
    EXPECT_EQ(count("VEXLOR Dashboard instance found"), 1u);
    EXPECT_TRUE(first->running());

    // "--exit" ends with 0 and makes the first dashboard quit with 0. The long wait allows for its
    // threads ending.
    EXPECT_EQ(run({"--exit"}), 0);
    auto status = first->wait(90s);
    ASSERT_TRUE(status) << "the running dashboard did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(home / "stderr-1");
    EXPECT_EQ(count("Close command"), 1u);
    EXPECT_EQ(count("DashboardWindow::slotQuit END"), 1u);
    EXPECT_TRUE(logged(first->pid(), "VEXLOR Dashboard application finished"));
}

TEST_F(DashboardProgramTest, ExitWithNothingRunningEndsAtOnce)
{
    const auto before = std::chrono::steady_clock::now();
    // With no dashboard running, "--exit" returns 0 and must finish well within 30 s.
    EXPECT_EQ(run({"--exit"}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

TEST_F(DashboardProgramTest, InstanceOfAKilledDashboardIsTakenOver)
{
    auto first = start({"--tray"});
    ASSERT_TRUE(waitForLog("Updating applications")) << log();
    // The killed dashboard cannot release its instance, so the second start must still become the
    // running one.
    first->signal(SIGKILL);
    first->wait(10s);

    auto second = start({"--tray"});
    ASSERT_TRUE(waitForLoggedBy(second->pid(), "Updating applications")) << log();
    EXPECT_TRUE(second->running());
    EXPECT_EQ(run({"--exit"}), 0);
    ASSERT_TRUE(second->wait(90s));
}

// A quitting dashboard may wait up to 10 s each for its update check and its
// component run before its threads end, so the waits for an end are long.
TEST_F(DashboardProgramTest, InstancesAreKeptPerUserFolder)
{
    // Another user's runtime folder: a dashboard there does not see ours.
    const std::string other = home / "other-runtime";
    ::mkdir(other.c_str(), 0700);
    // Two dashboards in different runtime folders both keep running. An exit in one folder ends
    // only the dashboard of that folder.
    auto first = start({"--tray"});
    ASSERT_TRUE(waitForLog("Updating applications")) << log();
    auto second = start({"--tray"}, other);
    // The second one's own line: the first may log the same text again.
    ASSERT_TRUE(waitForLoggedBy(second->pid(), "Updating applications")) << log();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(run({"--exit"}, other), 0);
    ASSERT_TRUE(second->wait(90s));
    EXPECT_TRUE(first->running());
    EXPECT_EQ(run({"--exit"}), 0);
    ASSERT_TRUE(first->wait(90s));
}

}  // namespace
