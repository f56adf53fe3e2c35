// The upgrade beside the dashboard: upgrade.sh hands the downloaded package
// to its privileged step through pkexec, and that step installs a copy of
// its own, taken once, only when the copy holds the maker's signature.
// pkexec is a stand-in that runs the step as root (these tests run as root)
// with the cleared environment pkexec gives, in a mount namespace of its own
// where the package manager is a recorder.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include "support.h"
#include "update_packages.h"

namespace {

using dashboard::test::makePackage;
using dashboard::test::readFile;
using dashboard::test::sign;
using dashboard::test::writeFile;

class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the privileged step runs as root, with a mount namespace of its own";
        // The installation: the scripts and the public key beside them, as
        // root installs them.
        scripts = dir / "app/scripts";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scripts)));
        install(UPGRADE_SCRIPT, scripts + "/upgrade.sh", 0755);
        install(INSTALL_PACKAGE_SCRIPT, scripts + "/install-package", 0755);
        install(UPDATE_KEY_DIR "/public.pem", key(), 0644);

        // The user's download as the dashboard leaves it: the package and
        // its signature's bytes beside it, in a private folder.
        user = dir / "DashboardDownloads-test";
        ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
        package = user + "/vexlor-halvane_3.5.0_amd64.deb";
        signedBytes = makePackage(dir, "3.5.0", std::string(50000, 's'));
        otherBytes = makePackage(dir, "3.5.1", std::string(50000, 'o'));
        placeDownload();

        record = dir / "record";
        ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
        const std::string recorder = dir / "apt-get";
        writeFile(recorder,
                  "#!/bin/sh\n"
                  "# The package manager as the privileged step starts it.\n"
                  "record='" +
                      record +
                      "'\n"
                      "for last in \"$@\"; do :; done\n"
                      "stat -c '%u %a' -- \"$(dirname -- \"$last\")\" > \"$record/folder\"\n"
                      "stat -c '%u %a' -- \"$last\" > \"$record/file\"\n"
                      "if [ -e \"$record/swap-during\" ]; then\n"
                      "  cat \"$record/swap-during\" > '" +
                      package +
                      "'\n"
                      "fi\n"
                      "cat -- \"$last\" > \"$record/installed\"\n"
                      "printf 1 >> \"$record/runs\"\n"
                      "printf '%s\\n' \"$@\" > \"$record/args\"\n");
        ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
        const std::string bin = dir / "bin";
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        writeFile(bin + "/pkexec",
                  "#!/bin/sh\n"
                  "case \"${1:-}\" in /*) ;; *) echo 'pkexec: not an absolute path' >&2; exit 127 ;; esac\n"
                  "exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -m sh -c "
                  "'mount --bind \"$0\" /usr/bin/apt-get && exec \"$@\"' '" +
                      recorder + "' \"$@\"\n");
        ASSERT_EQ(::chmod((bin + "/pkexec").c_str(), 0755), 0);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", QString::fromStdString(bin) + ":" + environment.value("PATH"));
    }

    std::string key() const { return scripts + "/package-signing-key.pem"; }

    void install(const std::string &from, const std::string &to, mode_t mode)
    {
        QFile::remove(QString::fromStdString(to));
        ASSERT_TRUE(QFile::copy(QString::fromStdString(from), QString::fromStdString(to))) << from;
        ASSERT_EQ(::chmod(to.c_str(), mode), 0);
    }

    // The signed package and its signature, as downloaded and checked.
    void placeDownload()
    {
        writeFile(package, signedBytes);
        writeFile(package + ".sig", QByteArray::fromBase64(QByteArray::fromStdString(sign(signedBytes))).toStdString());
    }

    int run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        errors = process.readAllStandardError().toStdString();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // The privileged step as upgrade.sh starts it through pkexec.
    int runRootStep(const std::string &packageArgument, const std::string &signatureArgument)
    {
        return run(QString::fromStdString(dir / "bin/pkexec"),
                   {QString::fromStdString(scripts + "/install-package"), QString::fromStdString(packageArgument),
                    QString::fromStdString(signatureArgument)});
    }

    bool installerRan() const { return QFile::exists(QString::fromStdString(record + "/args")); }

    halvane::test::TempDir dir{"dashboard-upgrade"};
    std::string scripts, user, package, record;
    std::string signedBytes, otherBytes;
    std::string errors;
    QProcessEnvironment environment;
};

TEST_F(UpgradeTest, ThePrivilegedStepInstallsACheckedCopyOfItsOwn)
{
    // The user's copy changes while the package manager works: what it
    // installs is still the copy that was checked.
    writeFile(record + "/swap-during", otherBytes);
    ASSERT_EQ(runRootStep(package, package + ".sig"), 0) << errors;
    ASSERT_TRUE(installerRan());
    const std::string args = readFile(record + "/args");
    const std::string copy = args.substr(args.rfind('\n', args.size() - 2) + 1, std::string::npos);
    EXPECT_EQ(args, "install\n-y\n" + copy);
    EXPECT_EQ(copy.rfind("/var/tmp/vexlor-upgrade.", 0), 0u) << copy;
    EXPECT_EQ(readFile(record + "/installed"), signedBytes);
    EXPECT_EQ(readFile(package), otherBytes);  // the swap did happen
    // A folder only root may change, with a copy everyone may read.
    EXPECT_EQ(readFile(record + "/folder"), "0 755\n");
    EXPECT_EQ(readFile(record + "/file"), "0 644\n");
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(QString::fromStdString(copy).trimmed()).absolutePath()));
}

TEST_F(UpgradeTest, ThePrivilegedStepRefusesWhatTheMakerDidNotSign)
{
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string packageArgument;
    } cases[] = {
        {"another package in place of the checked one", [&] { writeFile(package, otherBytes); }, package},
        {"an empty package", [&] { writeFile(package, ""); }, package},
        {"a signature that is none", [&] { writeFile(package + ".sig", "not a signature"); }, package},
        {"no signature", [&] { QFile::remove(QString::fromStdString(package + ".sig")); }, package},
        {"no package", [&] { QFile::remove(QString::fromStdString(package)); }, package},
        // The tests' key signed it; the maker's key is the one installed.
        {"signed by another key", [&] { install(MAKER_PACKAGE_KEY, key(), 0644); }, package},
        {"a relative package path", [] {}, "vexlor-halvane_3.5.0_amd64.deb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        placeDownload();
        install(UPDATE_KEY_DIR "/public.pem", key(), 0644);
        c.prepare();
        EXPECT_EQ(runRootStep(c.packageArgument, package + ".sig"), 3) << errors;
        EXPECT_FALSE(installerRan());
    }
}

TEST_F(UpgradeTest, ThePrivilegedStepTakesTheKeyOnlyFromWhereOnlyRootCanChangeIt)
{
    const std::string elsewhere = dir / "elsewhere.pem";
    struct Case {
        const char *what;
        std::function<int()> prepare;
    } cases[] = {
        {"a key others may write", [&] { return ::chmod(key().c_str(), 0664); }},
        {"a key of another user", [&] { return ::chown(key().c_str(), 1000, 1000); }},
        {"a folder others may write", [&] { return ::chmod(scripts.c_str(), 0777); }},
        {"a folder above of another user", [&] { return ::chown((dir / "app").c_str(), 1000, 1000); }},
        {"a key that is a link",
         [&] {
             install(UPDATE_KEY_DIR "/public.pem", elsewhere, 0644);
             return ::unlink(key().c_str()) == 0 ? ::symlink(elsewhere.c_str(), key().c_str()) : -1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.prepare(), 0);
        EXPECT_EQ(runRootStep(package, package + ".sig"), 3) << errors;
        EXPECT_NE(errors.find("is not kept where only root can change it"), std::string::npos) << errors;
        EXPECT_FALSE(installerRan());
        // Back as installed.
        ::chown((dir / "app").c_str(), 0, 0);
        ::chmod(scripts.c_str(), 0700);
        install(UPDATE_KEY_DIR "/public.pem", key(), 0644);
        ::chown(key().c_str(), 0, 0);
    }
    // As installed, the same package goes in.
    EXPECT_EQ(runRootStep(package, package + ".sig"), 0) << errors;
    EXPECT_EQ(readFile(record + "/installed"), signedBytes);
}

TEST_F(UpgradeTest, APackageSwappedAfterTheDashboardsCheckNeverReachesThePackageManager)
{
    // Two downloads, each checked by the dashboard; something of the user's
    // replaces one of them before the privileged step runs. Both upgrades
    // run at once (each waits for the dashboard to end first).
    const std::string swapped = user;
    const std::string checked = dir / "DashboardDownloads-checked";
    ASSERT_EQ(::mkdir(checked.c_str(), 0700), 0);
    writeFile(checked + "/vexlor-halvane_3.5.0_amd64.deb", signedBytes);
    writeFile(checked + "/vexlor-halvane_3.5.0_amd64.deb.sig", readFile(package + ".sig"));
    writeFile(package, otherBytes);

    const QString upgrade = QString::fromStdString(scripts + "/upgrade.sh");
    QProcess runs[2];
    const std::string packages[2] = {package, checked + "/vexlor-halvane_3.5.0_amd64.deb"};
    for (int i = 0; i < 2; ++i) {
        runs[i].setProcessEnvironment(environment);
        runs[i].start("/bin/sh", {upgrade, QString::fromStdString(packages[i])});
    }
    for (QProcess &run : runs) {
        ASSERT_TRUE(run.waitForFinished(60000));
        ASSERT_EQ(run.exitStatus(), QProcess::NormalExit);
    }
    EXPECT_EQ(runs[0].exitCode(), 3) << runs[0].readAllStandardError().toStdString();
    EXPECT_EQ(runs[1].exitCode(), 0) << runs[1].readAllStandardError().toStdString();
    // The package manager ran once, for the checked package alone.
    EXPECT_EQ(readFile(record + "/runs"), "1");
    EXPECT_EQ(readFile(record + "/installed"), signedBytes);
    // The user's files go either way.
    for (const std::string &folder : {swapped, checked})
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder))) << folder;
}

}  // namespace
