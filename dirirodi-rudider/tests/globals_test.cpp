// Command and file helpers.
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>

#include "common/process.h"
#include "common/files.h"
#include "common/gzip.h"
#include "common/hexlify.h"
#include "common/certvalidity.h"
#include "common/sleep.h"
#include "common/environment.h"
#include "common/platform_identity.h"
#include "common/service_addresses.h"
#include "support.h"

using dashboard::test::app;
using dashboard::test::readFile;
using halvane::test::TempDir;

namespace {

// The chmod after writing sets the exact mode, whatever the umask gave the new file.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

TEST(CommandTest, ArgumentsReachTheProgramUnchanged)
{
    app();
    TempDir dir("dashboard-cmd");
    // A program whose path has a blank, printing each argument it got.
    const std::string tool = dir / "my tool";
    // The script prints each argument in brackets, so blanks, empty arguments and quotes stay
    // visible in the output.
    writeFile(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0755);
    // These arguments would each be changed by a shell: split, unquoted, expanded or cut at the
    // semicolon. Getting them back unchanged, including the empty one, shows no shell sits
    // between.
    const QStringList arguments = {"a b",        "\"quoted\"", "-leading", "it's",     "$HOME",
                                   "semi;colon", "",           "--",       "tab\there"};
    // -5 is a value the program cannot return, so seeing 0 shows the exit code was written.
    int code = -5;
    const QString output = executeCommandWithOutput(QString::fromStdString(tool), arguments, false, 10000, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, "[a b]\n[\"quoted\"]\n[-leading]\n[it's]\n[$HOME]\n[semi;colon]\n[]\n[--]\n[tab\there]\n");
}

TEST(CommandTest, ExitCodesFailuresAndTimeLimit)
{
    app();
    EXPECT_EQ(executeCommand("/bin/sh", {"-c", "exit 3"}, false), 3);
    EXPECT_EQ(executeCommand("/bin/sh", {"-c", "exit 0"}, false), 0);
    // A program that cannot start is no success.
    EXPECT_EQ(executeCommand("/nonexistent/program", {}, false), kCommandFailed);
    EXPECT_TRUE(executeCommandWithOutput("/nonexistent/program", {}, false).isNull());
    // A child killed by a signal has no exit code and counts as failed.
    EXPECT_EQ(executeCommand("/bin/sh", {"-c", "kill -9 $$"}, false), kCommandFailed);
    // A program that prints nothing gives an empty, not a null, text.
    const QString none = executeCommandWithOutput("/bin/true", {}, false);
    EXPECT_FALSE(none.isNull());
    EXPECT_TRUE(none.isEmpty());
    // A child that overruns its limit is stopped.
    QElapsedTimer timer;
    timer.start();
    // A 300 ms limit against a 30 s sleep.
    EXPECT_EQ(executeCommand("/bin/sleep", {"30"}, false, 300), kCommandFailed);
    // Well short of the child's own 30 s, with room for a loaded machine.
    EXPECT_LT(timer.elapsed(), 25000);
}

TEST(CommandTest, OutputIsCutAtAZeroByte)
{
    app();
    // Only the bytes before the first zero byte are kept.
    EXPECT_EQ(executeCommandWithOutput("/bin/sh", {"-c", "printf 'ab\\000cd'"}, false), "ab");
}

TEST(CommandTest, QuietModuleEnvironmentOnlyWhenAsked)
{
    app();
    ::unsetenv("VEXLOR_CRYPTOKI_NO_CARDS");
    ::setenv("VEXLOR_CRYPTOKI_NO_GUI", "0", 1);
    // In quiet mode both variables must be 1, overriding the 0 already set. In plain mode the
    // environment passes through as it is.
    const QStringList quiet = executeCommandWithOutput("/usr/bin/env", {}, true).split('\n');
    EXPECT_TRUE(quiet.contains("VEXLOR_CRYPTOKI_NO_CARDS=1"));
    EXPECT_TRUE(quiet.contains("VEXLOR_CRYPTOKI_NO_GUI=1"));
    EXPECT_TRUE(quiet.contains("PATH=" + qEnvironmentVariable("PATH"))) << "the rest of the environment is kept";
    const QStringList plain = executeCommandWithOutput("/usr/bin/env", {}, false).split('\n');
    EXPECT_FALSE(plain.contains("VEXLOR_CRYPTOKI_NO_CARDS=1"));
    EXPECT_TRUE(plain.contains("VEXLOR_CRYPTOKI_NO_GUI=0"));
}

TEST(GzipTest, CompressesInPlaceLikeGzip)
{
    app();
    TempDir dir("dashboard-gzip");
    // A name that a command line would take for an option.
    const std::string source = dir / "-v log file.txt";
    std::string text;
    // Roughly 100 KB of repetitive text, which gzip compresses.
    for (int i = 0; i < 5000; ++i)
        text += "line " + std::to_string(i) + " of the log\n";
    writeFile(source, text, 0640);
    ASSERT_TRUE(gzipFile(QString::fromStdString(source)));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(source)));
    struct stat st {};
    ASSERT_EQ(::stat((source + ".gz").c_str(), &st), 0);
    // The archive is expected to keep the original file's permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The real gzip reads it back.
    std::string output;
    EXPECT_EQ(
        halvane::test::runProgram({"/bin/gzip", "-dc", "--", source + ".gz"}, halvane::test::RunOptions{}, &output), 0);
    EXPECT_EQ(output, text);
}

TEST(GzipTest, NeverOverwritesAndKeepsTheOriginalOnFailure)
{
    app();
    TempDir dir("dashboard-gzip");
    const std::string source = dir / "log";
    writeFile(source, "new");
    writeFile(source + ".gz", "older archive");
    // An existing archive blocks compression, and both files stay as they were. A missing file or
    // a directory also fails.
    EXPECT_FALSE(gzipFile(QString::fromStdString(source)));
    EXPECT_EQ(readFile(source), "new");
    EXPECT_EQ(readFile(source + ".gz"), "older archive");
    EXPECT_FALSE(gzipFile(QString::fromStdString(dir / "missing")));
    EXPECT_FALSE(gzipFile(QString::fromStdString(dir.path())));
}

TEST(HelperTest, Hexlify)
{
    // Bytes become uppercase hex pairs joined by colons. One zero byte gives "00", and no bytes
    // give an empty text.
    EXPECT_EQ(hexlify(QByteArray("\x0a\x1b\xff", 3)), "0A:1B:FF");
    EXPECT_EQ(hexlify(QByteArray(1, '\0')), "00");
    EXPECT_EQ(hexlify(QByteArray()), "");
}

TEST(HelperTest, FileAndFolderChecks)
{
    app();
    TempDir dir("dashboard-check");
    const std::string file = dir / "file";
    writeFile(file, "x");
    const std::string unreadable = dir / "unreadable";
    writeFile(unreadable, "x", 0);
    // The blanks around the path are expected to be trimmed. A directory is not a file, and a file
    // with mode 0 fails the check.
    EXPECT_TRUE(checkFile(QString::fromStdString("  " + file + " ")));
    EXPECT_FALSE(checkFile(QString::fromStdString(dir.path())));
    EXPECT_FALSE(checkFile(QString::fromStdString(dir / "missing")));
    if (::geteuid() != 0) {  // root reads anything
        EXPECT_FALSE(checkFile(QString::fromStdString(unreadable)));
    }
    EXPECT_TRUE(checkDir(QString::fromStdString(" " + dir.path())));
    EXPECT_FALSE(checkDir(QString::fromStdString(file)));
    EXPECT_FALSE(checkDir(QString::fromStdString(dir / "missing")));
}

TEST(HelperTest, SleepAndEnvironment)
{
    app();
    QElapsedTimer timer;
    timer.start();
    // Zero and negative times return without waiting.
    MySleep(0);
    MySleep(-5);
    EXPECT_LT(timer.elapsed(), 1000);  // no wait at all, but a loaded machine is slow
    MySleep(120);
    EXPECT_GE(timer.elapsed(), 120);
    ::setenv("DASHBOARD_TEST_EMPTY", "", 1);
    ::unsetenv("DASHBOARD_TEST_UNSET");
    // A variable set to an empty value gives an empty but non-null text. An unset one gives a null
    // text.
    EXPECT_FALSE(getEnvVar("DASHBOARD_TEST_EMPTY").isNull());
    EXPECT_TRUE(getEnvVar("DASHBOARD_TEST_EMPTY").isEmpty());
    EXPECT_TRUE(getEnvVar("DASHBOARD_TEST_UNSET").isNull());
}

TEST(HelperTest, CertificateValidity)
{
    const auto certs = QSslCertificate::fromPath(TEST_PKI_DIR "/server.pem");
    ASSERT_EQ(certs.size(), 1);
    // A default-constructed certificate is never valid.
    EXPECT_TRUE(isCertValid(certs[0]));
    EXPECT_FALSE(isCertValid(QSslCertificate()));
}

TEST(PlatformTest, IdentityValues)
{
    app();
    TempDir dir("dashboard-os");
    const std::string release = dir / "os-release";
    writeFile(release,
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
              "VERSION_ID=\"12\"\nID=debian\n");
    // The result is "." + ID + "." + VERSION_ID with the quotes removed.
    EXPECT_EQ(getOSVersion(QString::fromStdString(release)), ".debian.12");
    // Only plain words reach the update query.
    writeFile(release, "ID='we ird&x=1'\nVERSION_ID=1.2/3\n");
    // ID 'we ird&x=1' keeps only letters and digits, giving "weirdx1". VERSION_ID 1.2/3 keeps
    // digits and dots, giving "1.23". A missing file leaves both parts empty, giving "..".
    EXPECT_EQ(getOSVersion(QString::fromStdString(release)), ".weirdx1.1.23");
    EXPECT_EQ(getOSVersion(QString::fromStdString(dir / "missing")), "..");
    EXPECT_EQ(getPlatform(), "Linux");
    EXPECT_EQ(reportPlatform(), "Linux");
    EXPECT_TRUE(getApiPlatformName().startsWith("linux."));
    EXPECT_TRUE(changeLogUrl().endsWith("/changelogs/pack.linux.txt"));
    EXPECT_TRUE(vexlor_api.startsWith("https://") && vexlor_api.endsWith("/api/"));
}

}  // namespace
