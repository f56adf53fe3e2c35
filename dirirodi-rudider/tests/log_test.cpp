// The application log's levels and the critical-error path.
#include <halvane/isolated.h>

#include "log/log.h"
#include "web/networkmanager.h"
#include "support.h"
#include "vexlorns_proxy.h"

using dashboard::test::readFile;
using dashboard::test::Services;

namespace {

TEST(LogTest, LevelsMapOntoTheLogLibrary)
{
    // Levels 0–2 map to 0, 3 through 7 shift down by two (3→1, 7→5), and anything above 7 or below
    // 0 clamps to 5.
    const struct {
        int application, library;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 5}, {-1, 5}, {1000, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(Log::libraryLevel(c.application), c.library) << c.application;
}

TEST(LogTest, LinesReachTheUsersLogUnderTheDashboardsName)
{
    // XDG_CACHE_HOME points the log into a private folder, which is read back as vexlor/vexlor.log
    // under it.
    halvane::test::TempDir cache("dashboard-log");
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    Log::print(Log::Warning, "a warning line");
    // No level has this number, and the expected /D/ tag shows that an unknown level is written as
    // debug.
    constexpr Log::LogLevel beyondDebug = Log::Debug + 2;  // no level has this number
    Log::print(beyondDebug, "an out-of-range level");
    // A UTF-8 line at the Alert level, which the test expects under the /C/ tag.
    Log::print(Log::Alert, QString::fromUtf8("caf\xc3\xa9"));
    const std::string log = readFile(cache / "vexlor/vexlor.log");
    EXPECT_NE(log.find("/W/dashboard/"), std::string::npos) << log;
    EXPECT_NE(log.find(" a warning line\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/D/dashboard/"), std::string::npos) << log;
    EXPECT_NE(log.find(" an out-of-range level\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/C/dashboard/"), std::string::npos) << log;
}

TEST(LogTest, ControlCharactersInALineAreWrittenEscaped)
{
    halvane::test::TempDir cache("dashboard-log");
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    // Outside text that would start a line of its own, clear the screen of
    // whoever reads the log in a terminal, and end with a line end.
    Log::print(Log::Debug, "reply = 3.5.0\n2024-01-01 00:00:00 /C/dashboard/00001/00000001 forged\x1b[2J\r\t\x7f\n");
    Log::print(Log::Debug, "the next line");
    const std::string log = readFile(cache / "vexlor/vexlor.log");
    // Each control byte is written as \x and two lowercase hex digits (newline 0a, escape 1b, CR
    // 0d, tab 09, DEL 7f), while printable text passes through unchanged.
    EXPECT_NE(log.find(" reply = 3.5.0\\x0a2024-01-01 00:00:00 /C/dashboard/00001/00000001 "
                       "forged\\x1b[2J\\x0d\\x09\\x7f\n"),
              std::string::npos)
        << log;
    // Each call is one line: the forged one never starts a line.
    EXPECT_EQ(log.find("\n2024-01-01 00:00:00 /C/"), std::string::npos) << log;
    // No raw escape byte may remain anywhere in the file.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    const size_t next = log.find(" the next line\n");
    ASSERT_NE(next, std::string::npos) << log;
    // The line end just before "the next line" must be the one after the escaped DEL: find returns
    // the position of the backslash, and +4 skips the four characters of "\x7f" to land on the
    // '\n'.
    EXPECT_EQ(log.rfind('\n', next), log.find("\\x7f\n") + 4);
}

TEST(LogTest, FrameworkMessagesAreRouted)
{
    halvane::test::TempDir cache("dashboard-log");
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    // The handler routes qWarning to W, qCritical to E and qDebug to D; resetting it to nullptr
    // afterwards restores Qt's default handler for the tests that follow.
    qInstallMessageHandler(Log::messageHandler);
    qWarning("a framework warning");
    qCritical("a framework critical message");
    qDebug("a framework debug message");
    qInstallMessageHandler(nullptr);
    const std::string log = readFile(cache / "vexlor/vexlor.log");
    for (const char *line : {"/W/dashboard/", "/E/dashboard/", "/D/dashboard/"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find(" a framework warning\n"), std::string::npos) << log;
}

TEST(CriticalMessageTest, ExitsWithOneWhenTheReportCannotBeSent)
{
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    // EXPECT_EXIT runs the block in a child process; the 100 ms box timeout closes the critical
    // window without a user, and a report that cannot be sent ends with exit code 1.
    halvane::test::runIsolated(options, [](const std::string &) {
        // Nothing is reachable in the private network.
        EXPECT_EXIT(
            {
                dashboard::test::app();
                setCriticalBoxTimeout(100);
                criticalMessage("disk on fire");
            },
            ::testing::ExitedWithCode(1), "");
    });
}

TEST(CriticalMessageTest, ReportReachesTheReportingService)
{
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    halvane::test::runIsolated(options, [](const std::string &home) {
        Services services;
        ASSERT_TRUE(services.ready());
        // The compiled-in reporting host is reached through the simulated
        // proxy, which leads it to the simulator.
        const std::string proxy = "127.0.0.1:" + std::to_string(services.port("proxy"));
        // The proxy is set before the child runs, and the child then reads and applies the proxy
        // settings before reporting.
        ASSERT_EQ(vexlorpc_set_proxy(1, proxy.c_str(), 1), 0);
        EXPECT_EXIT(
            {
                dashboard::test::app();
                DashboardNetworkManager::SetupProxy(DashboardNetworkManager::readProxySettings());
                setCriticalBoxTimeout(100);
                criticalMessage("disk on fire");
            },
            ::testing::ExitedWithCode(1), "");
        // The simulator records the requests outside the child, so the child's single report is
        // visible here after it has exited.
        const auto requests = services.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/report");
        const std::string body = services.body(requests[0].seq);
        // at moves forward to each part found, so every form field must appear after the one
        // before it; when a part is missing, at stays where it was and the later parts are still
        // checked.
        size_t at = 0;
        for (const std::string part :
             {"name=\"application\"\r\n\r\nDashboard\r\n", "name=\"platform\"\r\n\r\nLinux\r\n",
              "name=\"sysconfig\"\r\n\r\n", "name=\"title\"\r\n\r\nCritical error: disk on fire\r\n",
              "name=\"version\"\r\n\r\n3.4.552\r\n",
              "name=\"log\"; filename=\"crash.log\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\r\n"}) {
            const size_t found = body.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << "\nin\n" << body;
            at = found == std::string::npos ? at : found;
        }
        // The critical text is logged; the report's body is not.
        const std::string log = readFile(home + "/cache/vexlor/vexlor.log");
        EXPECT_NE(log.find("/C/dashboard/"), std::string::npos);
        EXPECT_NE(log.find("disk on fire"), std::string::npos);
        // The version followed by CRLF occurs only in the report body, so its absence from the log
        // shows that the body was not logged.
        EXPECT_EQ(log.find("3.4.552\r\n"), std::string::npos);
    });
}

}  // namespace
