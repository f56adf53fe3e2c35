// Log rotation in scratch folders: the numbered gzip series, the library's
// roll-over file, and the list a support ticket attaches.
#include <zlib.h>

#include <QDir>
#include <QFile>

#include "log/log.h"
#include "log/logmanager.h"
#include "vxlogger.h"
#include "support.h"

using dashboard::test::app;
using dashboard::test::readFile;

namespace {

// Replaces the whole file with data, creating it if needed; binary mode keeps every byte as given.
void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Decompresses path through zlib's gzip reader; a file gzopen cannot open gives the text "<not
// gzip>", so the comparison fails and shows that text.
std::string gunzipFile(const std::string &path)
{
    std::string out;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz)
        return "<not gzip>";
    char buffer[65536];
    // Reads 64 KiB at a time until gzread returns 0 at the end or a negative value on an error, so
    // a read error ends the loop with what was decoded up to that point.
    for (int n; (n = gzread(gz, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

class LogRotationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // The dashboard's own log lines go to a scratch cache folder.
        log = dir / "vexlor.log";
        // The dashboard's own lines of this test: what its log file gets
        // from here on.
        Log::print(Log::Debug, "log rotation test");
        // Remembers how long the dashboard's log already is, so dashboardLog() later returns only
        // the lines written after this point.
        logStart = readFile(dashboardLogPath()).size();
    }
    // The suffix is appended with no separator: path("1.gz") is "<dir>/vexlor.log1.gz", while
    // path(".1") is "<dir>/vexlor.log.1".
    std::string path(const std::string &suffix) const { return log + suffix; }
    bool exists(const std::string &suffix) const { return QFile::exists(QString::fromStdString(path(suffix))); }
    static std::string dashboardLogPath()
    {
        // The library's own log path, or the empty string when it gives none.
        const auto *path = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_LOG_PATH));
        return path ? path : "";
    }
    // substr throws std::out_of_range if the log has become shorter than logStart.
    std::string dashboardLog() const { return readFile(dashboardLogPath()).substr(logStart); }
    // Each call uses a fresh LogManager on this test's log only, with the manager's own size limit
    // and keep count.
    void rotate()
    {
        LogManager manager;
        manager.doRotate(logItem{LogManager::kMaxSize, QString::fromStdString(log), LogManager::kKeep});
    }
    halvane::test::TempDir dir{"dashboard-logrotate"};
    std::string log;
    size_t logStart = 0;
};

// The live log is one byte over the size that the "exactly the limit stays" case keeps. Three
// archives are present. The live log becomes 1.gz, "one" moves to 2.gz, "two" moves to 3.gz, and
// the old "three" is dropped, so no 4.gz appears.
TEST_F(LogRotationTest, WorkedExampleShiftsTheSeriesAndArchivesTheLiveLog)
{
    const std::string live(0x500001, 'x');
    writeFile(path(""), live);
    writeFile(path("1.gz"), "one");
    writeFile(path("2.gz"), "two");
    writeFile(path("3.gz"), "three");
    rotate();
    EXPECT_FALSE(exists(""));
    // No uncompressed generation with suffix "1" is left after the live log is archived.
    EXPECT_FALSE(exists("1"));
    EXPECT_EQ(gunzipFile(path("1.gz")), live);
    EXPECT_EQ(readFile(path("2.gz")), "one");
    EXPECT_EQ(readFile(path("3.gz")), "two");
    EXPECT_FALSE(exists("4.gz"));
    const std::string lines = dashboardLog();
    const std::string first = "LOGROTATE: rename " + path("2.gz") + " to " + path("3.gz") + "\n";
    const std::string second = "LOGROTATE: rename " + path("1.gz") + " to " + path("2.gz") + "\n";
    const size_t checking = lines.find("LOGROTATE: cheking log file " + log + "\n");
    const size_t perform = lines.find("LOGROTATE: perform rotation " + log + "\n");
    const size_t a = lines.find(first), b = lines.find(second);
    // Only the first 3000 characters are printed, so that a long log does not flood the failure
    // message.
    ASSERT_NE(checking, std::string::npos) << lines.substr(0, 3000);
    ASSERT_NE(perform, std::string::npos) << lines;
    ASSERT_NE(a, std::string::npos) << lines;
    ASSERT_NE(b, std::string::npos) << lines;
    // The check comes first, then the decision, then the renames. The renames run oldest first:
    // 2.gz to 3.gz before 1.gz to 2.gz, so no archive is overwritten before it has been moved.
    EXPECT_LT(checking, perform);
    EXPECT_LT(perform, a);
    EXPECT_LT(a, b);
    // Exactly these two renames.
    size_t renames = 0;
    // The search restarts one character past each hit, so every occurrence is counted.
    for (size_t at = lines.find("LOGROTATE: rename "); at != std::string::npos;
         at = lines.find("LOGROTATE: rename ", at + 1))
        ++renames;
    EXPECT_EQ(renames, 2u);
}

TEST_F(LogRotationTest, SeriesAfterARun)
{
    // Files before the run ("" is the live log, ".1" the library's
    // roll-over), their contents, and what each name holds afterwards
    // ("gz:" a gzip file of that content, "-" no file).
    const std::string big(0x500001, 'b');
    // One row per situation. "before" lists the files written ahead of the run, and "after" lists
    // the expected result for each suffix.
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> before;
        std::vector<std::pair<std::string, std::string>> after;
        // This is set only for the row with a roll-over file and no live log, where the run logs
        // "LOGROTATE: rename failed".
        bool renameFailed;
    } cases[] = {
        {"exactly the limit stays",
         {{"", std::string(0x500000, 'e')}},
         {{"", std::string(0x500000, 'e')}, {"1.gz", "-"}},
         false},
        {"no archive yet", {{"", big}}, {{"", "-"}, {"1.gz", "gz:" + big}, {"2.gz", "-"}}, false},
        {"a gap stops the shift", {{"", big}, {"2.gz", "two"}}, {{"1.gz", "gz:" + big}, {"2.gz", "two"}}, false},
        {"previous log joins the series",
         {{"", "small"}, {".1", "previous"}, {"1.gz", "one"}, {"2.gz", "two"}, {"3.gz", "three"}},
         {{"", "small"}, {".1", "-"}, {"1", "-"}, {"1.gz", "gz:previous"}, {"2.gz", "one"}, {"3.gz", "two"}},
         false},
        {"previous log without archives", {{".1", "previous"}}, {{"1.gz", "gz:previous"}, {"2.gz", "-"}}, true},
        {"both in one run",
         {{"", big}, {".1", "previous"}},
         {{"", "-"}, {"1.gz", "gz:previous"}, {"2.gz", "gz:" + big}, {"3.gz", "-"}},
         false},
        {"leftover uncompressed generation", {{"", big}, {"1", "stale"}}, {{"1", "-"}, {"1.gz", "gz:" + big}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes every name any row writes or expects, so each row starts from its own "before"
        // files only.
        for (const char *suffix : {"", ".1", "1", "1.gz", "2.gz", "3.gz", "4.gz"})
            QFile::remove(QString::fromStdString(path(suffix)));
        // The offset is taken again for each row, so the rename-failed check sees only this row's
        // lines.
        logStart = readFile(dashboardLogPath()).size();
        for (const auto &[suffix, content] : c.before)
            writeFile(path(suffix), content);
        rotate();
        for (const auto &[suffix, expected] : c.after) {
            SCOPED_TRACE("file suffix \"" + suffix + "\"");
            if (expected == "-")
                EXPECT_FALSE(exists(suffix));
            else if (expected.rfind("gz:", 0) == 0)
                EXPECT_TRUE(gunzipFile(path(suffix)) == expected.substr(3));
            else
                EXPECT_TRUE(readFile(path(suffix)) == expected);
        }
        EXPECT_EQ(dashboardLog().find("LOGROTATE: rename failed") != std::string::npos, c.renameFailed);
    }
}

// Both logs are over the limit. The manager's thread must rotate both and end within 30 s.
TEST_F(LogRotationTest, TheThreadRotatesBothLogsAndListsTheFilesToSend)
{
    const std::string system = dir / "system.log";
    writeFile(path(""), std::string(0x500001, 'u'));
    writeFile(system, std::string(0x500001, 's'));
    LogManager manager;
    manager.setPaths(QString::fromStdString(log), QString::fromStdString(system));
    manager.start();
    ASSERT_TRUE(manager.wait(30000));
    EXPECT_EQ(gunzipFile(path("1.gz")), std::string(0x500001, 'u'));
    EXPECT_EQ(gunzipFile(system + "1.gz"), std::string(0x500001, 's'));

    const QString user = QString::fromStdString(log);
    // The order is the user log, then the system log, then the first archive of each.
    EXPECT_EQ(
        manager.filesToSend(),
        (QList<QString>{user, QString::fromStdString(system), user + "1.gz", QString::fromStdString(system) + "1.gz"}));
    // A log the library cannot name is listed as the empty path.
    manager.setPaths(user, "");
    // The suffix is appended to the empty path too, so the system archive is listed as plain
    // "1.gz".
    EXPECT_EQ(manager.filesToSend(), (QList<QString>{user, "", user + "1.gz", "1.gz"}));
}

// Without setPaths the list holds four entries. Only the user path is checked, at index 0 and,
// with "1.gz" appended, at index 2.
TEST_F(LogRotationTest, TheLibrarysPathsAreRotatedByDefault)
{
    LogManager manager;
    const QList<QString> files = manager.filesToSend();
    ASSERT_EQ(files.size(), 4);
    const auto *user = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_USER_PATH));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(files[0].toStdString(), user);
    EXPECT_EQ(files[2].toStdString(), std::string(user) + "1.gz");
}

}  // namespace
