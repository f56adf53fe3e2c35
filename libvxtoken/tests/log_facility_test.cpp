// The token library's log facility: what reaches the log file, what reaches
// the host's log function, and the stack of installed functions. The state is
// process-wide, so every case runs in a forked child with its own log folder.
#include <halvane/temp_dir.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "vxlogger.h"
#include "vxtoken/log.h"

namespace {

using vxtoken::LogLevel;

struct TempDir : halvane::test::TempDir {
    // Built with std::nothrow, so a failure to create the folder leaves path() empty, which
    // RunInChild checks, instead of throwing.
    TempDir() : halvane::test::TempDir("vxtoken-log", std::nothrow) {}
};

// Runs body in a child process that logs into a folder of its own; a failed
// expectation in the child fails the test.
template <class Body> void RunInChild(Body body)
{
    // Created in the parent. The child leaves through _exit, which runs no destructors, so only
    // the parent's copy is destroyed after waitpid.
    TempDir cache;
    ASSERT_FALSE(cache.path().empty());
    // Flushed before fork so that output buffered in the parent is not written a second time by
    // the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // A hung child is killed by SIGALRM after 60 seconds, and the parent then reports it as
        // ended by a signal.
        alarm(60);
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        body();
        fflush(stdout);
        // gtest prints the child's failures in the child; the exit status carries them to the
        // parent's WEXITSTATUS check.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

struct Record {
    int level;
    std::string text;
};

// Each child starts from the parent's copy of this map, so records never leak from one case into
// another.
std::map<int, std::vector<Record>> g_records;

std::string Format(const char *format, va_list args)
{
    char buffer[4096];
    // vsnprintf cuts messages at 4095 characters and always terminates the buffer.
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

// Recorder<N> keeps what it receives under N and returns 100 + N.
template <int N> int Recorder(LogLevel level, const char *format, va_list args)
{
    g_records[N].push_back({static_cast<int>(level), Format(format, args)});
    // Because the result is 100 + N, a test can tell from the returned value which recorder the
    // library called.
    return 100 + N;
}

// The format attribute lets the compiler check each call's arguments against its format.
int CallVlog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CallVlog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // vxtoken_vlog takes a plain int level, so out-of-range levels such as -1 or 7 can be passed.
    int result = vxtoken_vlog(level, format, args);
    va_end(args);
    return result;
}

// Level letter of each line of the log file in use whose message contains tag.
std::map<std::string, char> LinesTagged(const std::string &tag)
{
    std::map<std::string, char> letters;
    // The path of the log file in use, as the logger reports it; the file is read anew on each
    // call.
    const char *file = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_LOG_PATH));
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return letters;
    // A line is a millisecond timestamp, one of the letters C E W N I D S, "vxtoken", a number of
    // at least five digits, at least eight hex digits, and then the message. Group 1 is the letter
    // and group 2 the message.
    static const std::regex line_format(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}/([CEWNIDS])/vxtoken/\d{5,}/[0-9a-f]{8,} (.*)$)");
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The tag keeps out lines written for other messages in the same file.
        if (line.find(tag) == std::string::npos)
            continue;
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, line_format)) << line;
        if (!match.empty())
            letters[match[2].str()] = match[1].str()[0];
    }
    return letters;
}

std::string UniqueTag()
{
    // The process id plus steady-clock ticks gives a tag that no other child's log holds.
    return "tag" + std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(LogFacility, LevelsMapOntoTheSinkLettersAndOnlyErrorsReachTheFunctionByDefault)
{
    RunInChild([] {
        vxtoken_setLogFunction(Recorder<1>);
        const std::string tag = UniqueTag();
        struct Case {
            int level;
            char letter;
        } cases[] = {{0, 'E'}, {1, 'W'}, {2, 'N'}, {3, 'I'}, {4, 'D'}, {7, 'W'}, {-1, 'W'}, {5, 'W'}};
        for (const Case &c : cases)
            CallVlog(c.level, "%s level %d", tag.c_str(), c.level);
        vxtoken::error("%s via error", tag.c_str());
        vxtoken::warning("%s via warning", tag.c_str());
        vxtoken::notice("%s via notice", tag.c_str());
        vxtoken::info("%s via info", tag.c_str());
        vxtoken::debug("%s via debug", tag.c_str());
        vxtoken::log(vxtoken::LOG_LEVEL_NOTICE, "%s via log", tag.c_str());

        std::map<std::string, char> letters = LinesTagged(tag);
        for (const Case &c : cases)
            EXPECT_EQ(letters[tag + " level " + std::to_string(c.level)], c.letter) << "level " << c.level;
        EXPECT_EQ(letters[tag + " via error"], 'E');
        EXPECT_EQ(letters[tag + " via warning"], 'W');
        EXPECT_EQ(letters[tag + " via notice"], 'N');
        EXPECT_EQ(letters[tag + " via info"], 'I');
        EXPECT_EQ(letters[tag + " via debug"], 'D');
        EXPECT_EQ(letters[tag + " via log"], 'N');

        // Level 0 by default: errors only; -1 is below every level and passes.
        std::vector<std::string> seen;
        for (const Record &r : g_records[1])
            seen.push_back(r.text);
        // At the default level 0, only level 0, level -1 and vxtoken::error reach the function,
        // and the records keep call order.
        EXPECT_EQ(seen, (std::vector<std::string>{tag + " level 0", tag + " level -1", tag + " via error"}));
    });
}

TEST(LogFacility, ResultIsTheFunctionsWhenCalledElseTheSinks)
{
    RunInChild([] {
        vxtoken_setLogFunction(Recorder<2>);
        // When the function is called, its result, 100 + 2, is what comes back.
        EXPECT_EQ(vxtoken::error("reaches the function"), 102);
        // A warning is filtered out at the default level, so the result comes from the log sink,
        // which is 0 here.
        EXPECT_EQ(vxtoken::warning("stays in the log file"), 0);
    });
}

TEST(LogFacility, RaisedLevelPassesDebugWithItsArgumentsToTheFunction)
{
    RunInChild([] {
        // Setting the level returns the previous one, which by default is ERROR.
        EXPECT_EQ(vxtoken_setLogLevel(vxtoken::LOG_LEVEL_DEBUG), vxtoken::LOG_LEVEL_ERROR);
        vxtoken_setLogFunction(Recorder<1>);
        vxtoken::debug("bytes %s count %d", "0a ff", 2);
        ASSERT_EQ(g_records[1].size(), 1u);
        EXPECT_EQ(g_records[1][0].level, vxtoken::LOG_LEVEL_DEBUG);
        EXPECT_EQ(g_records[1][0].text, "bytes 0a ff count 2");

        EXPECT_EQ(vxtoken_setLogLevel(vxtoken::LOG_LEVEL_WARNING), vxtoken::LOG_LEVEL_DEBUG);
        // set_log_level and vxtoken_setLogLevel share one level: each returns what the other set.
        EXPECT_EQ(vxtoken::set_log_level(vxtoken::LOG_LEVEL_INFO), vxtoken::LOG_LEVEL_WARNING);
        vxtoken::debug("too verbose now");
        vxtoken::info("info passes");
        // Debug is dropped at INFO, so only the info message is added.
        ASSERT_EQ(g_records[1].size(), 2u);
        EXPECT_EQ(g_records[1][1].text, "info passes");
    });
}

TEST(LogFacility, OutOfRangeLevelReachesTheFunctionOnlyAtThatLevel)
{
    // Seven: three past the most verbose level the library names.
    static constexpr int kBeyondDebug = vxtoken::LOG_LEVEL_DEBUG + 3;
    RunInChild([] {
        vxtoken_setLogFunction(Recorder<1>);
        vxtoken_setLogLevel(vxtoken::LOG_LEVEL_DEBUG);
        // At level 4 the message at level 7 is not passed to the function.
        CallVlog(kBeyondDebug, "seven at four");
        EXPECT_TRUE(g_records[1].empty());
        vxtoken_setLogLevel(kBeyondDebug);
        CallVlog(kBeyondDebug, "seven at seven");
        ASSERT_EQ(g_records[1].size(), 1u);
        EXPECT_EQ(g_records[1][0].level, kBeyondDebug);
        // The file still holds the message written at level 4, marked W, even though it was
        // filtered from the function.
        EXPECT_EQ(LinesTagged("seven at")["seven at four"], 'W');
    });
}

// Which recorder received the probe message; 0 for none.
int CurrentFunction()
{
    // Earlier records are cleared so only this probe is counted.
    for (auto &[n, records] : g_records)
        records.clear();
    vxtoken::error("probe");
    int receiver = 0;
    for (auto &[n, records] : g_records) {
        if (!records.empty()) {
            // At most one recorder may receive the probe.
            EXPECT_EQ(receiver, 0) << "more than one function called";
            receiver = n;
        }
    }
    return receiver;
}

TEST(LogFacility, FunctionStackPushesPopsAndRemoves)
{
    RunInChild([] {
        EXPECT_EQ(CurrentFunction(), 0);

        vxtoken_setLogFunction(Recorder<1>);
        vxtoken_setLogFunction(Recorder<2>);
        // Removing 1, which lies below 2 on the stack, leaves 2 current.
        vxtoken_unsetLogFunction(Recorder<1>);
        EXPECT_EQ(CurrentFunction(), 2) << "removing a stacked function keeps the current one";
        vxtoken_unsetLogFunction(Recorder<2>);
        EXPECT_EQ(CurrentFunction(), 0) << "f was removed from the stack, so nothing is left";

        // nullptr pops the stack, but with only nolog left, nolog stays.
        vxtoken_setLogFunction(nullptr);
        EXPECT_EQ(CurrentFunction(), 0) << "popping an empty stack leaves nolog";

        vxtoken_setLogFunction(Recorder<1>);
        vxtoken_setLogFunction(Recorder<2>);
        vxtoken_setLogFunction(nullptr);
        EXPECT_EQ(CurrentFunction(), 1) << "NULL pops back to the previous function";

        vxtoken_unsetLogFunction(Recorder<3>);
        vxtoken_unsetLogFunction(nullptr);
        EXPECT_EQ(CurrentFunction(), 1) << "removing what is not installed changes nothing";

        // Installing 1 again puts a second 1 on top, and each unset removes just one entry.
        vxtoken_setLogFunction(Recorder<1>);
        vxtoken_unsetLogFunction(Recorder<1>);
        EXPECT_EQ(CurrentFunction(), 1) << "a function installed twice is on the stack twice";
        vxtoken_unsetLogFunction(Recorder<1>);
        EXPECT_EQ(CurrentFunction(), 0);
    });
}

TEST(LogFacility, UnsetRemovesTheMostRecentStackEntry)
{
    RunInChild([] {
        vxtoken_setLogFunction(Recorder<1>);
        vxtoken_setLogFunction(Recorder<2>);
        vxtoken_setLogFunction(Recorder<1>);
        vxtoken_setLogFunction(Recorder<3>);
        // Stack: nolog, 1, 2, 1; current 3. Removing 1 drops the later entry.
        vxtoken_unsetLogFunction(Recorder<1>);
        // Popping 3 leaves 2 current because the later 1 is already gone; the next pops reach the
        // first 1 and then nolog.
        vxtoken_setLogFunction(nullptr);
        EXPECT_EQ(CurrentFunction(), 2);
        vxtoken_setLogFunction(nullptr);
        EXPECT_EQ(CurrentFunction(), 1);
        vxtoken_setLogFunction(nullptr);
        EXPECT_EQ(CurrentFunction(), 0);
    });
}

int SwitchingFunction(LogLevel, const char *, va_list)
{
    // A host may unhook itself from inside its own log function.
    vxtoken_unsetLogFunction(SwitchingFunction);
    // The library must cope with the stack changing during a call into the very function it is
    // running.
    vxtoken_setLogFunction(Recorder<4>);
    return 0;
}

TEST(LogFacility, LogFunctionMayChangeTheStackWhileItRuns)
{
    RunInChild([] {
        vxtoken_setLogFunction(SwitchingFunction);
        vxtoken::error("first");
        // After the switch, recorder 4 is current and receives the probe.
        EXPECT_EQ(CurrentFunction(), 4);
    });
}

// Atomic because four logger threads call the counting functions at the same time.
std::atomic<int> g_calls{0};
std::atomic<int> g_other_calls{0};

int CountingFunction(LogLevel, const char *, va_list)
{
    g_calls.fetch_add(1);
    return 0;
}

int OtherCountingFunction(LogLevel, const char *, va_list)
{
    g_other_calls.fetch_add(1);
    return 0;
}

TEST(LogFacility, HostsInstallAndRemoveWhileOtherThreadsLog)
{
    RunInChild([] {
        vxtoken_setLogFunction(CountingFunction);
        // Keep the log file out of the picture: only the hook path is exercised.
        int silent = 0;
        // vxlogger_set_param takes the level through a pointer.
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &silent);
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; ++t) {
            loggers.emplace_back([&stop] {
                while (!stop.load())
                    vxtoken::error("busy %d", 1);
            });
        }
        // On a loaded machine the loggers may not have run yet: let them start
        // so the changes below really race with calls.
        while (g_calls.load() < 100)
            std::this_thread::yield();
        // Each round pushes two functions and removes both, so the stack is the same after every
        // round while the loggers keep calling.
        for (int i = 0; i < 20000; ++i) {
            vxtoken_setLogFunction(OtherCountingFunction);
            vxtoken_setLogFunction(CountingFunction);
            vxtoken_unsetLogFunction(OtherCountingFunction);
            vxtoken_unsetLogFunction(CountingFunction);
        }
        stop.store(true);
        for (std::thread &t : loggers)
            t.join();
        EXPECT_GT(g_calls.load(), 0);
        // Every push was paired with a removal: the first function is current again.
        g_calls.store(0);
        g_other_calls.store(0);
        vxtoken::error("after");
        // One error now reaches CountingFunction exactly once and OtherCountingFunction not at
        // all.
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(g_other_calls.load(), 0);
    });
}

std::vector<std::string> g_output;

int CaptureOutput(const char *line)
{
    g_output.push_back(line);
    return 0;
}

int CallStdvlog(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CallStdvlog(LogLevel level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vxtoken::stdvlog(level, format, args);
    va_end(args);
    return result;
}

int OtherOutput(const char *) { return 0; }

TEST(LogFacility, StdvlogWritesTimestampedLinesOfAtMost1999Characters)
{
    RunInChild([] {
        vxtoken::set_log_output_function(CaptureOutput);
        // nullptr is ignored rather than clearing CaptureOutput, as the size check below shows.
        vxtoken::set_log_output_function(nullptr);
        // stdvlog formats each message, prefixes a millisecond timestamp and hands the line to the
        // output function.
        vxtoken_setLogFunction(vxtoken::stdvlog);
        vxtoken_setLogLevel(vxtoken::LOG_LEVEL_INFO);
        vxtoken::info("hello %d", 42);
        vxtoken::debug("filtered");
        ASSERT_EQ(g_output.size(), 1u) << "NULL must not replace the output function";
        EXPECT_TRUE(std::regex_match(g_output[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} hello 42)")))
            << g_output[0];

        std::string long_text(3000, 'x');
        // A 3000-character message comes out as a line of 1999 characters.
        vxtoken::info("%s", long_text.c_str());
        ASSERT_EQ(g_output.size(), 2u);
        EXPECT_EQ(g_output[1].size(), 1999u);

        // Lines now go to OtherOutput, so g_output stays at two.
        vxtoken::set_log_output_function(OtherOutput);
        vxtoken::info("to the other output");
        EXPECT_EQ(g_output.size(), 2u);

        // Installed or called directly, stdvlog applies the level itself.
        vxtoken::set_log_output_function(CaptureOutput);
        vxtoken_setLogLevel(vxtoken::LOG_LEVEL_ERROR);
        // Called directly, stdvlog drops the INFO message at level ERROR and passes the ERROR one.
        CallStdvlog(vxtoken::LOG_LEVEL_INFO, "above the level");
        CallStdvlog(vxtoken::LOG_LEVEL_ERROR, "at the level");
        ASSERT_EQ(g_output.size(), 3u);
        EXPECT_NE(g_output[2].find(" at the level"), std::string::npos);
    });
}

TEST(LogFacility, HexlifyWritesEachByteAsTwoDigitsAndABlank)
{
    const struct {
        std::vector<unsigned char> bytes;
        // length, not bytes.size(), limits how many bytes are written; 0 or a negative length
        // gives an empty string.
        int length;
        std::string text;
    } cases[] = {
        {{0x0a, 0xff}, 2, "0a ff "}, {{0x00}, 1, "00 "}, {{0x10, 0xab, 0x7f}, 3, "10 ab 7f "},
        {{0x0a, 0xff}, 1, "0a "},    {{0x0a}, 0, ""},    {{0x0a}, -3, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vxtoken::hexlify(c.bytes.data(), c.length), c.text);
}

TEST(LogFacility, TimefloatAndSleep)
{
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    // Wall-clock seconds since the epoch, as a double, to compare timefloat against within one
    // second.
    double now = std::chrono::duration<double>(wall).count();
    EXPECT_NEAR(vxtoken::timefloat(), now, 1.0);

    double before = vxtoken::timefloat();
    auto start = std::chrono::steady_clock::now();
    vxtoken::SleepMS(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    double slept = vxtoken::timefloat() - before;
    // The bound is 0.025 rather than 0.030 to leave room between the two clocks.
    EXPECT_GT(slept, 0.025) << "timefloat carries sub-second precision";
}

}  // namespace
