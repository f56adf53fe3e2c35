// The log file is moved aside once, when a process first logs, if it is
// larger than 10 MiB.
#include "log_test_support.h"

#include <vxlogger.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vxlogger_test;

namespace {

// A file strictly larger than this is moved aside; one of exactly this size is not.
constexpr off_t kLimit = 10485760;  // 0xA00000

// A log file of `size` bytes that starts with `marker`.
void MakeLog(const std::string &path, off_t size, const std::string &marker)
{
    WriteFile(path, marker);
    // truncate extends the file with zero bytes past the marker, giving the exact size without
    // writing it out.
    ASSERT_EQ(0, truncate(path.c_str(), size));
}

// The log's size before the process starts, whether a .1 file already exists, and whether the log
// must end up moved to .1.
struct RotationCase {
    const char *name;
    off_t size;
    bool older_generation;  // a ".1" file exists already
    bool moved;
};

void PrintTo(const RotationCase &c, std::ostream *out) { *out << c.name; }

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, OnlyAFileOverTheLimitIsMovedAside)
{
    const RotationCase &c = GetParam();
    TempDir dir;
    const std::string log = UserLogPath(dir.path());
    const std::string aside = log + ".1";
    // The directory and log are made in the parent before the child starts, since the move is
    // decided only when a process first logs.
    ASSERT_EQ(0, mkdir((dir / "vexlor").c_str(), 0700));
    MakeLog(log, c.size, "current");
    if (c.older_generation)
        WriteFile(aside, "older generation");

    RunInChild([&] {
        UseCacheHome(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "first message"));
    });

    // When moved, the .1 file has the old log's size and marker, replacing any older .1. The new
    // log holds just the start line and the message.
    if (c.moved) {
        EXPECT_EQ(c.size, SizeOf(aside));
        EXPECT_EQ("current", ReadFile(aside).substr(0, 7));
        // The new file holds only this process's lines.
        std::vector<std::string> lines = ReadLines(log);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(0u, ParseLine(lines[0])->text.rfind("VXLogger initialized", 0));
        EXPECT_EQ("first message", ParseLine(lines[1])->text);
    } else {
        // When kept, the old file grows by this process's lines, and an existing .1 is left as it
        // was.
        EXPECT_GT(SizeOf(log), c.size);
        EXPECT_EQ("current", ReadFile(log).substr(0, 7));
        if (c.older_generation)
            EXPECT_EQ("older generation", ReadFile(aside));
        else
            EXPECT_FALSE(Exists(aside));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotation,
                         ::testing::Values(RotationCase{"OneByteOver", kLimit + 1, false, true},
                                           RotationCase{"OverReplacesOlder", kLimit + 1, true, true},
                                           RotationCase{"ExactlyTheLimit", kLimit, false, false},
                                           RotationCase{"LimitKeepsOlder", kLimit, true, false},
                                           RotationCase{"Small", 100, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Only a process's first log call checks the size. Growing the file to kLimit + 100 after that
// call moves nothing, but the next process finds it over the limit, moves it, and starts a new
// file with its start line and "three".
TEST(LogRotationOnce, GrowingPastTheLimitWhileRunningIsLeftForTheNextProcess)
{
    TempDir dir;
    const std::string log = UserLogPath(dir.path());
    RunInChild([&] {
        UseCacheHome(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "one"));
        ASSERT_EQ(0, truncate(log.c_str(), kLimit + 100));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "two"));
        EXPECT_FALSE(Exists(log + ".1"));
    });
    RunInChild([&] {
        UseCacheHome(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "three"));
        EXPECT_TRUE(Exists(log + ".1"));
        std::vector<std::string> lines = ReadLines(log);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("three", ParseLine(lines[1])->text);
    });
}

}  // namespace
