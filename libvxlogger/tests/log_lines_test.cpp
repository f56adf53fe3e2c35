// What a message looks like in the log file: prefix, level letters, the
// invalid-level flag, the level filter, the newline rule and wide text.
#include "log_test_support.h"

#include <vxlogger.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vxlogger_test;

// The empty format is a case of its own here.
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// set_param copies the int it points to, so passing the address of this parameter outlives the
// call safely.
void SetThreshold(int level) { vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level); }

std::string ExecutablePath()
{
    char path[4096];
    // One byte is held back so that the terminating zero always fits.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0)
        return {};
    path[n] = '\0';
    return path;
}

// The lines after the start line, which must be the first line of the file.
std::vector<std::string> MessageLines(const std::string &log)
{
    std::vector<std::string> lines = ReadLines(log);
    EXPECT_FALSE(lines.empty());
    if (lines.empty())
        return lines;
    // The first line must be the start line from the set-up. A test whose threshold hides that
    // notice cannot use this helper.
    auto start = ParseLine(lines.front());
    EXPECT_TRUE(start && start->component == "vxlogger") << lines.front();
    lines.erase(lines.begin());
    return lines;
}

TEST(LogLines, EveryLevelHasItsLetterTimeProcessAndThread)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // The default threshold is DEBUG (5); VERBOSE lets all seven levels, 0 to 6, through.
        SetThreshold(VXLOGGER_VERBOSE);
        // NowStamp values bracket each line's stamp. The string comparison only orders them
        // correctly because the stamp's fields are zero-padded and run from the year down to the
        // milliseconds.
        std::string before = NowStamp();
        for (int level = 0; level <= 6; ++level)
            EXPECT_EQ(0, vxlogger_log(level, "component", "message at level %d", level));
        std::string after = NowStamp();

        std::vector<std::string> lines = ReadLines(UserLogPath(dir.path()));
        // One start line plus seven messages.
        ASSERT_EQ(8u, lines.size());
        auto start = ParseLine(lines[0]);
        ASSERT_TRUE(start) << lines[0];
        EXPECT_EQ('N', start->letter);
        EXPECT_EQ("vxlogger", start->component);
        EXPECT_EQ("VXLogger initialized: " + ExecutablePath(), start->text);

        for (int level = 0; level <= 6; ++level) {
            const std::string &raw = lines[static_cast<std::size_t>(level) + 1];
            auto line = ParseLine(raw);
            ASSERT_TRUE(line) << raw;
            EXPECT_FALSE(line->invalid_level);
            // The level indexes the letter table: 0 gives C, 6 gives S.
            EXPECT_EQ("CEWNIDS"[level], line -> letter);
            EXPECT_EQ("component", line->component);
            EXPECT_EQ(PidField(), line->pid);
            EXPECT_EQ(ThreadField(), line->thread);
            EXPECT_EQ("message at level " + std::to_string(level), line->text);
            EXPECT_LE(before, line->stamp);
            EXPECT_GE(after, line->stamp);
        }
    });
}

struct InvalidLevelCase {
    int threshold;
    int level;
};

// Gives gtest a readable name for each case in its failure output.
void PrintTo(const InvalidLevelCase &c, std::ostream *out) { *out << "level " << c.level << " at " << c.threshold; }

class LogInvalidLevel : public ::testing::TestWithParam<InvalidLevelCase> {};

// Levels past the letter table that the threshold lets through are flagged
// and written with the letter of level 0.
TEST_P(LogInvalidLevel, IsFlaggedAndWrittenAsCritical)
{
    const InvalidLevelCase c = GetParam();
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        SetThreshold(c.threshold);
        // The filter compares as unsigned. Threshold 9 therefore passes 7, 8 and 9 (equal passes,
        // since the test is <=). Threshold -1 becomes the largest unsigned value and passes every
        // level, INT_MIN included.
        EXPECT_EQ(0, vxlogger_log(c.level, "comp", "odd level"));
        std::vector<std::string> lines = ReadLines(UserLogPath(dir.path()));
        ASSERT_FALSE(lines.empty());
        const std::string &raw = lines.back();
        // rfind with position 0 only matches at the very start, so the flag must come before the
        // date.
        EXPECT_EQ(0u, raw.rfind("Invalid log level passed: " + std::to_string(c.level), 0)) << raw;
        auto line = ParseLine(raw);
        ASSERT_TRUE(line) << raw;
        ASSERT_TRUE(line->invalid_level);
        EXPECT_EQ(c.level, *line->invalid_level);
        EXPECT_NE("TIMESTAMP ERROR", line->stamp);  // the date follows the flag directly
        EXPECT_EQ('C', line->letter);
        EXPECT_EQ("odd level", line->text);
    });
}

// Case {9, 9} checks that a level equal to the threshold still passes.
INSTANTIATE_TEST_SUITE_P(Levels, LogInvalidLevel,
                         ::testing::Values(InvalidLevelCase{9, 8}, InvalidLevelCase{9, 7}, InvalidLevelCase{9, 9},
                                           // a negative threshold lets every level through
                                           InvalidLevelCase{-1, -2}, InvalidLevelCase{-1, INT_MIN}));

TEST(LogLines, FilterComparesLevelsUnsigned)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // The first call is filtered out and still sets the library up.
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_VERBOSE, "comp", "too verbose"));
        std::string log = UserLogPath(dir.path());
        // The default threshold DEBUG drops VERBOSE, yet init already ran, so the file holds only
        // the start line.
        ASSERT_EQ(1u, ReadLines(log).size());
        // Negative levels become huge unsigned values and are filtered, like VERBOSE + 1 (7) under
        // threshold 5.
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_CRITICAL - 1, "comp", "negative"));
        EXPECT_EQ(0, vxlogger_log(INT_MIN, "comp", "most negative"));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_VERBOSE + 1, "comp", "invalid and above 5"));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_DEBUG, "comp", "debug passes"));
        SetThreshold(VXLOGGER_WARNING);
        // At threshold WARNING (2), a notice (3) is dropped.
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "notice filtered at 2"));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_WARNING, "comp", "warning passes at 2"));

        std::vector<std::string> lines = MessageLines(log);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("debug passes", ParseLine(lines[0])->text);
        EXPECT_EQ("warning passes at 2", ParseLine(lines[1])->text);
    });
}

TEST(LogLines, StartLinesFollowTheThreshold)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // The start line goes through the same filter as any message. At WARNING the notice is
        // dropped and "first" becomes line one.
        SetThreshold(VXLOGGER_WARNING);  // the start line is a notice
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_ERROR, "comp", "first"));
        std::vector<std::string> lines = ReadLines(UserLogPath(dir.path()));
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("first", ParseLine(lines[0])->text);
    });
}

// The newline rule looks at the format, not at the formatted text.
TEST(LogLines, NewlineIsAddedOnlyWhenTheFormatLacksOne)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        vxlogger_log(VXLOGGER_NOTICE, "comp", "plain");
        vxlogger_log(VXLOGGER_NOTICE, "comp", "own newline\n");
        // The format "%s" does not end in a newline, so one is added after the argument's own.
        // That leaves the empty line checked below.
        vxlogger_log(VXLOGGER_NOTICE, "comp", "%s", "argument ends in a newline\n");
        // The format is not empty, so a newline follows even though the text is.
        vxlogger_log(VXLOGGER_NOTICE, "comp", "%s", "");
        vxlogger_log(VXLOGGER_NOTICE, "comp", "after an empty argument");
        // newline_due is false for an empty format, so no newline is written. The next message's
        // prefix then lands on this same line, which is why it is parsed twice.
        vxlogger_log(VXLOGGER_NOTICE, "comp", "");
        vxlogger_log(VXLOGGER_NOTICE, "comp", "continues the empty line");

        std::vector<std::string> lines = MessageLines(UserLogPath(dir.path()));
        // Seven lines from seven calls, because the empty-format call and the one after it share a
        // line and the argument newline adds one.
        ASSERT_EQ(7u, lines.size());
        EXPECT_EQ("plain", ParseLine(lines[0])->text);
        EXPECT_EQ("own newline", ParseLine(lines[1])->text);
        EXPECT_EQ("argument ends in a newline", ParseLine(lines[2])->text);
        EXPECT_EQ("", lines[3]);  // the empty line the added newline leaves
        EXPECT_EQ("", ParseLine(lines[4])->text);
        EXPECT_EQ("after an empty argument", ParseLine(lines[5])->text);
        // The empty format: its prefix, then directly the next message's prefix.
        auto first = ParseLine(lines[6]);
        ASSERT_TRUE(first) << lines[6];
        auto second = ParseLine(first->text);
        ASSERT_TRUE(second) << first->text;
        EXPECT_EQ("continues the empty line", second->text);
    });
}

TEST(LogLines, WideTextIsWrittenInTheLocaleEncoding)
{
    TempDir dir;
    RunInChild([&] {
        // Under C.UTF-8, append_wide encodes the wide text as UTF-8, which is what the expected
        // bytes below hold.
        ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
        UseCacheHome(dir.path());
        // In a wide format, %ls takes a wide string and %s a narrow one.
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "wide", L"Gr\u00fc\u00dfe %ls %d %s", L"\u20ac", 42, "bytes"));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_INFO, "wide", L"own newline\n"));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_INFO, "wide", L"%ls", L"argument newline\n"));
        // An empty wide format, like an empty narrow one, gets no newline; the byte line continues
        // it.
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_INFO, "wide", L""));
        // Filtered at the default DEBUG threshold, so only five message lines exist.
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_VERBOSE, "wide", L"filtered"));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_INFO, "bytes", "byte line after wide ones"));

        std::vector<std::string> lines = MessageLines(UserLogPath(dir.path()));
        ASSERT_EQ(5u, lines.size());
        auto line = ParseLine(lines[0]);
        ASSERT_TRUE(line) << lines[0];
        EXPECT_EQ('N', line->letter);
        EXPECT_EQ("wide", line->component);
        EXPECT_EQ(ThreadField(), line->thread);
        EXPECT_EQ("Gr\xc3\xbc\xc3\x9f"
                  "e \xe2\x82\xac 42 bytes",
                  line->text);
        EXPECT_EQ("own newline", ParseLine(lines[1])->text);
        EXPECT_EQ("argument newline", ParseLine(lines[2])->text);
        EXPECT_EQ("", lines[3]);
        auto empty = ParseLine(lines[4]);
        ASSERT_TRUE(empty) << lines[4];
        auto next = ParseLine(empty->text);
        ASSERT_TRUE(next) << empty->text;
        EXPECT_EQ("byte line after wide ones", next->text);
    });
}

// A wide stream stops at a character the locale cannot encode; so does the
// library, and the line still ends.
TEST(LogLines, WideTextStopsAtAnUnencodableCharacter)
{
    TempDir dir;
    RunInChild([&] {
        // In the C locale the first non-ASCII character has no multibyte form. append_wide stops
        // there, dropping " and more", yet the newline is still added because the format lacks
        // one.
        ASSERT_TRUE(setlocale(LC_ALL, "C"));
        UseCacheHome(dir.path());
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "wide", L"ascii then \u00fc and more"));
        // Appearing as its own line, this message proves the cut wide line still ended.
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "bytes", "next"));
        std::vector<std::string> lines = MessageLines(UserLogPath(dir.path()));
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("ascii then ", ParseLine(lines[0])->text);
        EXPECT_EQ("next", ParseLine(lines[1])->text);
    });
}

TEST(LogLines, LongComponentAndMessageStayOnOneLine)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // A 1500-byte component already exceeds the inline buffer while the prefix is built. The
        // lone 'y' in the middle of the 200000-byte text shows no piece was dropped or repeated.
        std::string component(1500, 'c');
        std::string text(200000, 'x');
        text[100000] = 'y';
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, component.c_str(), "<%s>", text.c_str()));
        std::wstring wide(50000, L'w');
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, component.c_str(), L"<%ls>", wide.c_str()));
        std::vector<std::string> lines = MessageLines(UserLogPath(dir.path()));
        ASSERT_EQ(2u, lines.size());
        auto line = ParseLine(lines[0]);
        ASSERT_TRUE(line);
        EXPECT_EQ(component, line->component);
        EXPECT_EQ("<" + text + ">", line->text);
        auto wide_line = ParseLine(lines[1]);
        ASSERT_TRUE(wide_line);
        EXPECT_EQ("<" + std::string(50000, 'w') + ">", wide_line->text);
    });
}

// A process made by fork after the set-up writes its own id.
TEST(LogLines, ForkedChildWritesItsOwnProcessId)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "parent"));
        std::string parent = PidField();
        // The child is forked after the set-up, yet its line must carry its own pid, not the
        // parent's.
        RunInChild([&] { EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "child %s", PidField().c_str())); });
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "parent again"));

        std::vector<std::string> lines = MessageLines(UserLogPath(dir.path()));
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ(parent, ParseLine(lines[0])->pid);
        auto child = ParseLine(lines[1]);
        ASSERT_TRUE(child);
        EXPECT_EQ("child " + child->pid, child->text);
        EXPECT_NE(parent, child->pid);
        EXPECT_EQ(parent, ParseLine(lines[2])->pid);
    });
}

TEST(LogLines, NullFormatWritesNothingAndNullComponentPrintsNull)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // A null format returns 0 after the set-up and writes nothing, so only the two
        // null-component calls leave lines.
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", nullptr));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "comp", nullptr));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, nullptr, "no component"));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, nullptr, L"no component, wide"));
        std::vector<std::string> lines = MessageLines(UserLogPath(dir.path()));
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("(null)", ParseLine(lines[0])->component);
        EXPECT_EQ("no component", ParseLine(lines[0])->text);
        EXPECT_EQ("(null)", ParseLine(lines[1])->component);
        EXPECT_EQ("no component, wide", ParseLine(lines[1])->text);
    });
}

TEST(LogLines, CallerErrnoIsKept)
{
    TempDir dir;
    RunInChild([&] {
        // The missing parent makes mkdir fail with ENOENT, and vxlogger_vlog returns that value.
        UseCacheHome(dir.path() + "/missing/parent");  // set-up fails with ENOENT
        errno = EDOM;
        EXPECT_EQ(ENOENT, vxlogger_log(VXLOGGER_NOTICE, "comp", "dropped"));
        EXPECT_EQ(EDOM, errno);
        errno = ERANGE;
        // Returns 0 because init_flag is set even after a failed set-up. log_file_name stays
        // empty, so the message is dropped without a retry, while ErrnoKeeper still restores
        // ERANGE.
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "comp", L"dropped"));
        EXPECT_EQ(ERANGE, errno);
    });
}

}  // namespace
