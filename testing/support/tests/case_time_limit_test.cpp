// The time limit of a case, seen from outside: this program runs itself
// with a short limit and only the cases below that sleep.
#include <halvane/program.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Run only by the cases below (disabled in a normal run).
TEST(DISABLED_CaseTimeLimitChild, SleepsTwoSeconds) { std::this_thread::sleep_for(2s); }
TEST(DISABLED_CaseTimeLimitChild, SleepsTwoSecondsAgain) { std::this_thread::sleep_for(2s); }
TEST(DISABLED_CaseTimeLimitChild, Hangs) { std::this_thread::sleep_for(60s); }

struct SelfRun {
    int code;
    std::string output;
    std::chrono::steady_clock::duration took;
};

SelfRun runSelf(const std::string &filter, int limitSeconds)
{
    halvane::test::RunOptions options;
    options.environment = halvane::test::environmentWith({"HALVANE_CASE_TIME_LIMIT=" + std::to_string(limitSeconds)});
    options.limit = 90s;
    SelfRun run{};
    const auto start = std::chrono::steady_clock::now();
    run.code = halvane::test::runProgram(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, options, &run.output);
    run.took = std::chrono::steady_clock::now() - start;
    return run;
}

TEST(CaseTimeLimit, ACaseOverItsLimitEndsTheProgramWithItsName)
{
    const SelfRun run = runSelf("DISABLED_CaseTimeLimitChild.Hangs", 1);
    EXPECT_EQ(run.code, -1) << "ended by a signal, not an exit code";
    EXPECT_NE(run.output.find("[ TIME OUT ] DISABLED_CaseTimeLimitChild.Hangs ran longer than 1 s"), std::string::npos)
        << run.output;
    EXPECT_LT(run.took, 50s) << "ended near its limit, not at the end of its sleep";
}

TEST(CaseTimeLimit, EachCaseHasALimitOfItsOwn)
{
    // Each case stays well under the limit; together they pass it.
    const SelfRun run = runSelf("DISABLED_CaseTimeLimitChild.SleepsTwoSeconds*", 3);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 2 tests"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("TIME OUT"), std::string::npos) << run.output;
}

}  // namespace
