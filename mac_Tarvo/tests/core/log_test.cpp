#include "TarvoLog.h"

#include "tarvo_core_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using halvane::applog::Record;
using tarvotest::CoreTest;

namespace {

Record record(int level, int context, std::string text, const char *file = "/src/mac_Tarvo/TarvoCore/TarvoLib.cpp",
              int line = 7)
{
    Record r;
    r.level = level;
    r.context = context;
    r.file = file;
    r.line = line;
    r.thread = 0x1a2b;
    std::tm t{};
    t.tm_year = 2014 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    t.tm_isdst = -1;
    r.time = std::chrono::system_clock::from_time_t(std::mktime(&t));
    r.text = std::move(text);
    return r;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(TarvoLogFormat, LinesOfBothContexts)
{
    TarvoLogFormatter f;
    struct Row {
        Record r;
        std::string line;
    };
    const Row rows[] = {
        {record(TARVO_LOG_INFO, 0, "hello"), "       [1a2b] 2014/03/07 09:05:03 TarvoLib:007 # hello"},
        {record(TARVO_LOG_INFO, 1, "hello"), "INFO   [1a2b] 2014/03/07 09:05:03 libtarvo # hello"},
        {record(TARVO_LOG_ERROR, 0, "bad", "Foo.cpp", 1234), "ERROR  [1a2b] 2014/03/07 09:05:03 Foo:1234 # bad"},
        {record(TARVO_LOG_TEST, 1, "tarvo_TokenCb_function"),
         "TEST   [1a2b] 2014/03/07 09:05:03 libtarvo # tarvo_TokenCb_function"},
        {record(TARVO_LOG_INFO, 0, ""), "------ [1a2b] 2014/03/07 09:05:03 "},
        {record(TARVO_LOG_ERROR, 1, ""), "------ [1a2b] 2014/03/07 09:05:03 "},
        {record(3, 0, "odd level"), "       [1a2b] 2014/03/07 09:05:03 TarvoLib:007 # odd level"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(f.formatLogMessage(row.r), row.line);
    // the thread takes at least four hexadecimal digits
    Record small = record(TARVO_LOG_WARN, 0, "x");
    small.thread = 0x2f;
    EXPECT_EQ(f.formatLogMessage(small).substr(0, 14), "WARN   [002f] ");
}

// The log formats one record after another; a record that differs from
// the one before in any field the line shows must get its own line, never
// the one before.
TEST(TarvoLogFormat, ARecordDifferingInOneFieldGetsItsOwnLine)
{
    TarvoLogFormatter f;
    const Record base = record(TARVO_LOG_NOTICE, 0, "Added object: a.txt (1 bytes)");
    const std::string baseLine = "NOTICE [1a2b] 2014/03/07 09:05:03 TarvoLib:007 # Added object: a.txt (1 bytes)";
    struct Row {
        const char *what;
        void (*change)(Record &);
        std::string line;
    };
    const Row rows[] = {
        {"text", [](Record &r) { r.text = "Added object: b.txt (1 bytes)"; },
         "NOTICE [1a2b] 2014/03/07 09:05:03 TarvoLib:007 # Added object: b.txt (1 bytes)"},
        {"second", [](Record &r) { r.time += std::chrono::seconds(1); },
         "NOTICE [1a2b] 2014/03/07 09:05:04 TarvoLib:007 # Added object: a.txt (1 bytes)"},
        {"line", [](Record &r) { r.line = 8; },
         "NOTICE [1a2b] 2014/03/07 09:05:03 TarvoLib:008 # Added object: a.txt (1 bytes)"},
        {"file", [](Record &r) { r.file = "/src/TarvoTree.cpp"; },
         "NOTICE [1a2b] 2014/03/07 09:05:03 TarvoTree:007 # Added object: a.txt (1 bytes)"},
        {"level", [](Record &r) { r.level = TARVO_LOG_WARN; },
         "WARN   [1a2b] 2014/03/07 09:05:03 TarvoLib:007 # Added object: a.txt (1 bytes)"},
        {"context", [](Record &r) { r.context = 1; },
         "NOTICE [1a2b] 2014/03/07 09:05:03 libtarvo # Added object: a.txt (1 bytes)"},
        {"thread", [](Record &r) { r.thread = 0x77; },
         "NOTICE [0077] 2014/03/07 09:05:03 TarvoLib:007 # Added object: a.txt (1 bytes)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // the same record three times, then one changed in one field
        for (int sink = 0; sink < 3; ++sink)
            EXPECT_EQ(f.formatLogMessage(base), baseLine);
        Record changed = base;
        row.change(changed);
        EXPECT_EQ(f.formatLogMessage(changed), row.line);
        EXPECT_EQ(f.formatLogMessage(base), baseLine);
    }
}

TEST(TarvoLogFormat, TagsOfEveryLevel)
{
    const std::pair<int, const char *> tags[] = {
        {TARVO_LOG_FATAL, "FATAL "},  {TARVO_LOG_ALERT, "ALERT "}, {TARVO_LOG_CRITIC, "CRITIC"},
        {TARVO_LOG_ERROR, "ERROR "},  {TARVO_LOG_WARN, "WARN  "},  {TARVO_LOG_ACTION, "ACTION"},
        {TARVO_LOG_NOTICE, "NOTICE"}, {TARVO_LOG_MSG, "MSG   "},   {TARVO_LOG_DEBUG, "DEBUG "},
        {TARVO_LOG_TEST, "TEST  "},
    };
    for (const auto &[level, tag] : tags) {
        EXPECT_STREQ(TarvoLogFormatter::tag(level, 0), tag);
        EXPECT_STREQ(TarvoLogFormatter::tag(level, 1), tag);
    }
    EXPECT_STREQ(TarvoLogFormatter::tag(TARVO_LOG_INFO, 0), "      ");
    EXPECT_STREQ(TarvoLogFormatter::tag(TARVO_LOG_INFO, 1), "INFO  ");
}

TEST_F(CoreTest, LogFileSettingsKeepTheirValuesWhenGivenNoUsableOnes)
{
    TarvoLog &log = TarvoLog::sharedInstance();
    log.logToFolder("", -1, -1, 0);
    EXPECT_EQ(log.logFolderName(), "Tarvoapp");
    EXPECT_EQ(log.maxFileSize(), 0);
    EXPECT_EQ(log.rollingFrequency(), 86400);
    EXPECT_EQ(log.maxNumberOfLogFiles(), 7);
    // a name that would leave the log folder is refused
    for (const char *bad : {"../x", "a/b", "..", ".", "/abs"}) {
        log.logToFolder(bad, 10, 20, 3);
        EXPECT_EQ(log.logFolderName(), "Tarvoapp") << bad;
    }
    EXPECT_EQ(log.maxFileSize(), 10);
    EXPECT_EQ(log.rollingFrequency(), 20);
    EXPECT_EQ(log.maxNumberOfLogFiles(), 3);
}

TEST_F(CoreTest, LogTerminalColoursOfBothContexts)
{
    TarvoLog &log = TarvoLog::sharedInstance();
    ASSERT_TRUE(log.terminal().color(TARVO_LOG_ACTION, 0));
    EXPECT_EQ(*log.terminal().color(TARVO_LOG_ACTION, 0), (halvane::applog::Rgb{143, 0, 143}));
    EXPECT_EQ(*log.terminal().color(TARVO_LOG_ACTION, 1), (halvane::applog::Rgb{178, 102, 255}));
    EXPECT_EQ(*log.terminal().color(TARVO_LOG_TEST, 1), (halvane::applog::Rgb{47, 111, 47}));
    EXPECT_TRUE(log.terminal().colorsEnabled());
    TarvoLog::colorRed(1, 2, 300, TARVO_LOG_TEST, 1);
    EXPECT_EQ(*log.terminal().color(TARVO_LOG_TEST, 1), (halvane::applog::Rgb{1, 2, 255}));
}

TEST_F(CoreTest, LogFileStartsOnceInAPrivateFolderWithASeparatorLine)
{
    TarvoLog &log = TarvoLog::sharedInstance();
    log.logToFolder("Vexlor-Tarvoapp", 0, 86400, 7);
    TarvoLog::startLogToFile();
    TarvoLog::startLogToFile();  // a second start adds no second file log
    TLogError("one %s line", "error");
    log.logger().flush();
    const std::string folder = dir.path() + "/state/Logs/Vexlor-Tarvoapp";
    EXPECT_EQ(log.fileLogFolder(), folder);
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string file = folder + "/Vexlor-Tarvoapp.log";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = readFile(file);
    // the separator line, then the error line, each once
    EXPECT_TRUE(std::regex_search(text, std::regex("^------ \\[[0-9a-f]{4,}\\] [0-9/]{10} [0-9:]{8} \n")));
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\nERROR  \\[[0-9a-f]{4,}\\] [0-9/: ]{19} log_test:[0-9]{3} # one error line\n$")))
        << text;
    // 3 sinks: system log, terminal, one file; plus the test's recorder
    EXPECT_EQ(log.logger().sinkCount(), 4u);
}

// Lines kept by a batch reach the log only when its outermost scope ends,
// in the order they were logged; a synchronous line inside the batch goes
// after the lines kept before it, and a long line is kept whole.
TEST_F(CoreTest, LogBatchKeepsOrderAndHandsOverAtTheOutermostEnd)
{
    log->clear();
    const std::string longText(600, 'x');
    {
        const TarvoLogBatch outer;
        TLogNotice("one");
        {
            const TarvoLogBatch inner;
            TLogNotice("two %s", longText.c_str());
        }
        EXPECT_TRUE(log->texts().empty()) << "handed over before the outermost batch ended";
        TLogError("three");  // synchronous: the kept lines go first
        TLogNotice("four");
    }
    EXPECT_EQ(log->texts(), (std::vector<std::string>{"one", "two " + longText, "three", "four"}));
    TLogNotice("five");
    EXPECT_EQ(log->texts().back(), "five");
}

TEST_F(CoreTest, LogBatchOfManyLinesHandsThemOverInRunsAndInOrder)
{
    log->clear();
    // As many lines as the log's queue holds, and a few more.
    const size_t many = halvane::applog::Logger::kDefaultCapacity + 3;
    std::vector<std::string> lines;
    for (size_t i = 0; i < many; ++i)
        lines.push_back("line " + std::to_string(i));
    {
        const TarvoLogBatch batch;
        for (const auto &line : lines)
            TLogNotice("%s", line.c_str());
        // A long batch does not keep every line until it ends: the first
        // ones are already handed over, in their order, the last not yet.
        const auto handed = log->texts();
        EXPECT_GT(handed.size(), 0u);
        EXPECT_LT(handed.size(), many);
        EXPECT_TRUE(std::equal(handed.begin(), handed.end(), lines.begin()));
    }
    EXPECT_EQ(log->texts(), lines);
}

TEST(TarvoLogEscape, ControlCharactersAreWrittenAsHexAndTheRestStays)
{
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Reports", "Reports"},
        {"", ""},
        {"caf\xc3\xa9 \\ \"quoted\"", "caf\xc3\xa9 \\ \"quoted\""},  // UTF-8 and backslashes as they are
        {"a\nERROR forged", "a\\x0aERROR forged"},
        {"\r\t", "\\x0d\\x09"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(TarvoLogEscapeControls(c.in), c.out);
        // Escaping twice changes nothing more.
        EXPECT_EQ(TarvoLogEscapeControls(TarvoLogEscapeControls(c.in)), c.out);
    }
}

TEST_F(CoreTest, AStoredNameWithALineEndStaysOneLogLine)
{
    log->clear();
    const std::string name = "report\n2014/03/07 09:05:03 ERROR # forged\x1b[2K";
    TLogWarnSync("Refused a stored name as a local name: \"%s\"", name.c_str());
    const auto texts = log->texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Refused a stored name as a local name: \"report\\x0a2014/03/07 09:05:03 ERROR # forged\\x1b[2K\"");
}

namespace {

// The lines "t<thread> <number>" of a log file, per thread in file order.
std::vector<std::vector<int>> numbersPerThread(const std::string &text, int threads)
{
    std::vector<std::vector<int>> out(static_cast<size_t>(threads));
    const std::regex pattern("^NOTICE \\[[0-9a-f]{4,}\\] [0-9/: ]{19} log_test:[0-9]{3} # t([0-9]+) ([0-9]+)$");
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, pattern))
            out.at(static_cast<size_t>(std::stoi(m[1]))).push_back(std::stoi(m[2]));
    return out;
}

}  // namespace

// Lines from several threads, more than the log's queue holds, then the
// end of the process: at a normal exit every line is in the file, in each
// thread's order; an error line is in the file when its call returns, with
// every line logged before it, even when the process ends abruptly next.
TEST(TarvoLogExit, NoLineIsLostAtTheEndOfTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again: it finds the folder the
    // parent made in the environment.
    static const char *const kFolderVariable = "TARVO_LOG_EXIT_TEST_STATE";
    std::optional<halvane::test::TempDir> made;
    if (!std::getenv(kFolderVariable)) {
        made.emplace();
        ::setenv(kFolderVariable, made->path().c_str(), 1);
    }
    const std::string state = std::getenv(kFolderVariable);
    constexpr int kThreads = 4;
    const int kLines = static_cast<int>(halvane::applog::Logger::kDefaultCapacity);
    struct Case {
        const char *what;
        bool abrupt;
    };
    const Case cases[] = {{"normal exit", false}, {"error line, then an abrupt end", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folderName = c.abrupt ? "Abrupt" : "Normal";
        EXPECT_EXIT(
            {
                const int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, 2);
                ::setenv("XDG_STATE_HOME", state.c_str(), 1);
                TarvoLog::sharedInstance().logToFolder(folderName, 0, 86400, 7);
                TarvoLog::startLogToFile();
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([t] {
                        for (int i = 0; i < kLines; ++i)
                            TLogNotice("t%d %d", t, i);
                    });
                for (auto &thread : threads)
                    thread.join();
                if (c.abrupt) {
                    TLogError("the last line");
                    std::_Exit(0);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        const std::string text = readFile(state + "/Logs/" + folderName + "/" + folderName + ".log");
        const auto numbers = numbersPerThread(text, kThreads);
        std::vector<int> inOrder(static_cast<size_t>(kLines));
        std::iota(inOrder.begin(), inOrder.end(), 0);
        for (int t = 0; t < kThreads; ++t)
            EXPECT_TRUE(numbers[static_cast<size_t>(t)] == inOrder)
                << "thread " << t << ": " << numbers[static_cast<size_t>(t)].size() << " lines";
        if (c.abrupt) {
            EXPECT_TRUE(std::regex_search(text, std::regex("# the last line\n$")));
        }
    }
    if (made)
        ::unsetenv(kFolderVariable);
}
