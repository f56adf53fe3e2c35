// The suite update check, the package download and its installation against
// the simulated maker services.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <fstream>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <halvane/log_mirror.h>

#include "web/application_installer.h"
#include "web/check_updates.h"
#include "common/platform_identity.h"
#include "web/package_signature.h"
#include "support.h"
#include "update_packages.h"

using dashboard::test::app;
using dashboard::test::makePackage;
using dashboard::test::readFile;
using dashboard::test::Services;
using dashboard::test::sign;
using dashboard::test::waitFor;
using dashboard::test::writeFile;

namespace {

// Points one Check_Updates at the simulated services' API and change-log routes. Each test
// rewrites the routes, then drives the check through runCheck and reads the check's public fields.
class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // The services must be listening before their URLs are handed to the check.
        ASSERT_TRUE(services.ready());
        check.setServices(services.url("/api/"), services.url("/changelogs/pack.linux.txt"));
    }
    // Runs one check on its thread as the window starts it.
    bool runCheck(bool showDialog = false)
    {
        // The spy exists before Check is called, so a report sent at once is not missed.
        QSignalSpy checked(&check, &Check_Updates::HVUpdatesChecked);
        check.Check(showDialog);
        // Fails if no report comes within 60 s, or if one check gave more than one report.
        if (!checked.wait(60000) || checked.size() != 1)
            return false;
        // Keeps the report's first argument. It was true when the user asked and false for a plain
        // automatic check, as the merge test below shows.
        reported = checked[0][0].toBool();
        // Also waits for the check's thread to end, so fields read afterwards are no longer being
        // written.
        return check.wait(60000);
    }
    Services services;
    Check_Updates check;
    bool reported = false;
};

TEST_F(UpdateCheckTest, VersionRepliesAreComparedWithTheDashboardsOwn)
{
    const std::string pkg = "https://localhost/pkg/p.deb";
    const struct {
        std::string route;  // the version route's rule
        // update and failed are the expected updateAvailable and checkFailed values.
        bool update, failed;
        const char *version, *url;  // expected fields when the check succeeds
    } cases[] = {
        {"status 200 3.4.552;" + pkg, false, false, "3.4.552", pkg.c_str()},
        {"status 200 3.4.553;" + pkg, true, false, "3.4.553", pkg.c_str()},
        {"status 200 3.5.0;" + pkg, true, false, "3.5.0", pkg.c_str()},
        {"status 200 4.0.0;" + pkg, true, false, "4.0.0", pkg.c_str()},
        {"status 200 3.3.999;" + pkg, false, false, "3.3.999", pkg.c_str()},
        {"status 200 2.9.999;" + pkg, false, false, "2.9.999", pkg.c_str()},
        {"status 200 3.4.552.1;" + pkg, false, false, "3.4.552.1", pkg.c_str()},
        {"status 200 3.x.1;" + pkg, false, false, "3.x.1", pkg.c_str()},
        {"status 200 4.x.0;" + pkg, true, false, "4.x.0", pkg.c_str()},
        // An empty download address is still a reply of two parts.
        {"status 200 3.4.600;", true, false, "3.4.600", ""},
        // Wrong forms: the check fails and keeps nothing of the reply.
        {"status 200 3.5.0;" + pkg + ";extra", false, true, nullptr, nullptr},
        {"status 200 3.5;" + pkg, false, true, nullptr, nullptr},
        {"status 200 3.5.0", false, true, nullptr, nullptr},
        {"empty 200", false, true, nullptr, nullptr},
        {"status 404 none", false, true, nullptr, nullptr},
        {"status 500 3.5.0;" + pkg, false, true, nullptr, nullptr},
        // A redirect within https is followed; one to http is not.
        {"redirect 302 /api/version-moved.txt", true, false, "3.9.0", "https://localhost/pkg/moved.deb"},
        {"redirect 302 " + services.url("/api/version-moved.txt", "plain").toStdString(), false, true, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.route);
        // Each route set also serves the redirect target, so the https redirect row has a reply to
        // follow (3.9.0).
        services.setRoutes("GET /api/version.txt " + c.route +
                           "\nGET /api/version-moved.txt status 200 3.9.0;https://localhost/pkg/moved.deb\n");
        // The "before" markers show whether a failed check leaves newVersion and updateUrl as they
        // were.
        check.newVersion = "before";
        check.updateUrl = "before";
        ASSERT_TRUE(runCheck());
        EXPECT_EQ(check.updateAvailable, c.update);
        EXPECT_EQ(check.checkFailed, c.failed);
        // A null expectation means the field must still read "before", so nothing of the reply was
        // stored.
        EXPECT_EQ(check.newVersion, c.version ? QString(c.version) : QString("before"));
        EXPECT_EQ(check.updateUrl, c.url ? QString(c.url) : QString("before"));
    }
}

// Three checks run in turn against the same services. The request log grows across them and is not
// cleared by setRoutes.
TEST_F(UpdateCheckTest, AskTheApiWithThePlatformAndFetchTheChangeLogOnlyForAnUpdate)
{
    // The change-log route is served, but the first check must not ask for it, since no version
    // route is set and the simulator's default reply equals our version.
    services.setRoutes("GET /changelogs/pack.linux.txt status 200 What is new\\n\n");
    check.readme = "old";
    ASSERT_TRUE(runCheck());  // the simulator's published version is ours
    EXPECT_FALSE(check.updateAvailable);
    EXPECT_EQ(check.readme, "old");
    auto requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The version request carries type=soft, the platform name and the package name as query
    // parameters.
    EXPECT_EQ(requests[0].target,
              "/api/version.txt?type=soft&platform=" + getApiPlatformName().toStdString() + "&package=pack");
    EXPECT_EQ(getApiPlatformName().left(6), "linux.");

    services.setRoutes("GET /api/version.txt status 200 3.5.0;https://localhost/pkg/p.deb\n"
                       "GET /changelogs/pack.linux.txt status 200 What is new\\n\n");
    ASSERT_TRUE(runCheck());
    EXPECT_TRUE(check.updateAvailable);
    EXPECT_EQ(check.readme, "What is new\n");
    requests = services.requests();
    // Three requests: the first check's one, then this check's version request and its change-log
    // request, in that order.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/changelogs/pack.linux.txt");

    // A change log that cannot be had leaves it empty; the update stands.
    services.setRoutes("GET /api/version.txt status 200 3.5.0;https://localhost/pkg/p.deb\n"
                       "GET /changelogs/pack.linux.txt status 404 gone\n");
    // A 404 on the change log empties readme but does not turn the update into a failure.
    ASSERT_TRUE(runCheck());
    EXPECT_TRUE(check.updateAvailable);
    EXPECT_EQ(check.readme, "");
}

// One version reply of 3 MiB must leave a single escaped, truncated log line and no forged lines
// or raw escape bytes.
TEST_F(UpdateCheckTest, AHugeReplyIsLoggedEscapedAndCapped)
{
    // A reply of 3 MiB (below the largest reply kept) whose lines would each
    // look like a log line of their own, with a terminal escape in each.
    halvane::test::TempDir files("dashboard-huge-reply");
    std::string reply = "3.5.0;https://localhost/pkg/p.deb";
    // 3u << 20 is 3145728 bytes. Each appended line starts with a newline and ends with an ESC
    // byte.
    while (reply.size() < (3u << 20))
        reply += "\n2024-01-01 00:00:00 /C/dashboard/00001/00000001 forged\x1b[2J";
    std::ofstream(files / "reply", std::ios::binary) << reply;
    services.setRoutes("GET /api/version.txt file " + (files / "reply") + "\n");
    halvane::test::LogMirror log;
    ASSERT_TRUE(log.ready());
    ASSERT_TRUE(runCheck());
    const std::string text = log.text();
    // The logged reply shows the newline as the four characters \x0a, so the forged timestamp
    // stays on the same log line.
    const size_t at = text.find(" result = 3.5.0;https://localhost/pkg/p.deb\\x0a2024-01-01 00:00:00 /C/dashboard/");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    // Cuts the logged line at the next real newline.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // The first KiB of the reply, each control character as four bytes.
    EXPECT_LE(line.size(), 4 * 1024u + 64);
    // The note counts what was left out. For this reply that is reply.size() - 1024.
    EXPECT_NE(line.find(" ... (" + std::to_string(reply.size() - 1024) + " more bytes)"), std::string::npos) << line;
    // No forged line may start a log line of its own.
    EXPECT_EQ(text.find("\n2024-01-01 00:00:00 /C/dashboard/00001/00000001 forged"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // The whole log stays under 64 KiB, although the reply is about 3 MiB.
    EXPECT_LT(text.size(), 64 * 1024u);
}

// A user's check asked for while an automatic one is running must join that run: one fetch, one
// report, and the report marked for the user.
TEST_F(UpdateCheckTest, AUserRequestDuringAnAutomaticCheckIsMergedIntoIt)
{
    // The reply is held until the user has asked, so the automatic check
    // is still running then.
    services.setRoutes("GET /api/version.txt held go 26\n");
    // The route holds its reply until release("go") is called.
    QSignalSpy checked(&check, &Check_Updates::HVUpdatesChecked);
    check.Check(false);
    // Waiting for the request proves the automatic check is in flight before the user asks.
    ASSERT_TRUE(waitFor([&] { return !services.requests().empty(); }));
    check.Check(true);
    services.release("go");
    ASSERT_TRUE(checked.wait(60000));
    // A request that was not merged would have started a second run before
    // Check returned; once the thread has ended, every report of every run
    // has reached the spy (it records on the reporting thread).
    ASSERT_TRUE(check.wait(60000));
    // Exactly one report, and its argument is true, so the merged run reported to the user.
    ASSERT_EQ(checked.size(), 1);
    EXPECT_TRUE(checked[0][0].toBool());
    EXPECT_TRUE(check.checkFailed);  // the trickled pattern is no version reply
    // Only one version request reached the services, so the merge started no second fetch.
    EXPECT_EQ(services.requests().size(), 1u);
    // showDialog is false again after the merged run.
    EXPECT_FALSE(check.showDialog);

    // The next automatic check reports to nobody.
    services.setRoutes("");
    ASSERT_TRUE(runCheck(false));
    EXPECT_FALSE(reported);
}

// Which download URLs pass isAllowedUpdateUrl against the given bases. The table accepts only
// https, compares the host without regard to case, and requires the same port as a base. It
// refuses user info, a host that merely starts with an allowed one, other schemes, empty and
// relative addresses.
TEST(UpdateUrlTest, OnlyTheMakersHttpsHostsAreAccepted)
{
    const QStringList bases{"https://reports.vexlor.com/api/", "https://localhost:8443/"};
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://reports.vexlor.com/pkg/vexlor-halvane_3.5.0_amd64.deb", true},
        {"https://REPORTS.vexlor.com/pkg/p.deb", true},
        {"https://localhost:8443/pkg/p.deb", true},
        {"http://reports.vexlor.com/pkg/p.deb", false},
        {"ftp://reports.vexlor.com/pkg/p.deb", false},
        {"https://reports.vexlor.com.evil.example/pkg/p.deb", false},
        {"https://evil.example/pkg/p.deb", false},
        {"https://localhost:9443/pkg/p.deb", false},
        {"https://reports.vexlor.com:8443/pkg/p.deb", false},
        {"https://user@reports.vexlor.com/pkg/p.deb", false},
        {"", false},
        {"/pkg/p.deb", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isAllowedUpdateUrl(c.url, bases), c.allowed) << c.url;
}

// A kept package's private folder stays for the installer: a test that
// made one removes it at the end of the scope, passed or failed.
auto removedAtTheEnd(const QString &folder)
{
    // The folder is captured by value. The empty check matters because an empty path names the
    // current directory for QDir, which must not be removed.
    return qScopeGuard([folder] {
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
    });
}

// Builds one signed 3.5.0 package per test in a temporary folder. prepare configures each
// downloader the same way, and routesFor serves a package rule together with its ".sig" rule.
class PackageDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(services.ready());
        publicKey = QByteArray::fromStdString(readFile(UPDATE_KEY_DIR "/public.pem"));
        ASSERT_FALSE(publicKey.isEmpty());
        // 100000 bytes in a repeating pattern of 251 values; byte 3, for example, is 3 * 7 = 21.
        payload = std::string(100000, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 7 % 251);
        package = makePackage(files, "3.5.0", payload);
        // makePackage builds without compression, so the package is larger than its payload.
        ASSERT_GT(package.size(), payload.size());
        writeFile(files / "package", package);
        // The signature is stored in base64, as a ".sig" file holds it.
        writeFile(files / "package.sig", sign(package));
        url = services.url("/pkg/vexlor-halvane_3.5.0_amd64.deb");
    }
    void prepare(ApplicationDownloader &downloader)
    {
        // Only the /api/ base on the services' https host is allowed. The package URL passes
        // because it is on that host and port.
        downloader.setAllowedBases({services.url("/api/")});
        // Offered 3.5.0 against installed 3.4.552, so the fixture package is newer, as the version
        // test requires.
        downloader.setVersions("3.5.0", "3.4.552");
        downloader.setPublicKey(publicKey);
        // Collects warnings instead of showing a box, so each test can count them.
        downloader.warn = [this](QWidget *, const QString &message) { warnings << message; };
    }
    std::string routesFor(const std::string &packageRule, const std::string &signatureRule) const
    {
        // The signature is fetched from the package URL with ".sig" appended.
        return "GET /pkg/vexlor-halvane_3.5.0_amd64.deb " + packageRule + "\n" +
            "GET /pkg/vexlor-halvane_3.5.0_amd64.deb.sig " + signatureRule + "\n";
    }
    Services services;
    halvane::test::TempDir files{"dashboard-update"};
    std::string payload;
    std::string package;
    QByteArray publicKey;
    QString url;
    QStringList warnings;
};

TEST_F(PackageDownloadTest, ASignedPackageIsDownloadedIntoAPrivateFolder)
{
    services.setRoutes(routesFor("file " + (files / "package"), "file " + (files / "package.sig")));
    ApplicationDownloader downloader(nullptr);
    prepare(downloader);
    ASSERT_TRUE(downloader.download(url, "Vexlor Software Installation", "Downloading Vexlor Halvane"));
    // The guard is made as soon as the folder is known, so it is removed even when a later
    // expectation fails.
    const auto removeFolder = removedAtTheEnd(downloader.downloadFolder());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("; ").toStdString();
    const QFileInfo file(downloader.downloadedFile);
    EXPECT_EQ(file.fileName(), "vexlor-halvane_3.5.0_amd64.deb");
    EXPECT_EQ(file.absolutePath(), downloader.downloadFolder());
    // Kept in its own folder, not under the user's Downloads.
    EXPECT_TRUE(file.fileName().size() > 0 && !file.absolutePath().startsWith(QDir::homePath() + "/Downloads"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file.absolutePath()).constData(), &st), 0);
    // The folder is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(readFile(file.absoluteFilePath().toStdString()), package);
    // Its signature lies beside it for the upgrade's privileged step.
    EXPECT_EQ(QByteArray::fromStdString(readFile(file.absoluteFilePath().toStdString() + ".sig")),
              QByteArray::fromBase64(QByteArray::fromStdString(readFile(files / "package.sig"))));
    // Exactly two files, the package and its signature; nothing partial is left behind.
    EXPECT_EQ(QDir(file.absolutePath()).entryList(QDir::Files).size(), 2);
    // The progress value ends at 100.
    EXPECT_EQ(downloader.value(), 100);
    // The verified package outlives the downloader, for the installer.
    const QString path = downloader.downloadedFile;
    {
        // Creating and destroying a second downloader leaves the kept file in place.
        ApplicationDownloader gone(nullptr);
    }
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(PackageDownloadTest, PackagesThatDoNotVerifyAreRefusedAndDeleted)
{
    std::string tampered = package;
    // Flips the lowest bit of one byte inside the package, so the signature no longer matches.
    tampered[5000] ^= 1;
    writeFile(files / "tampered", tampered);
    writeFile(files / "garbage.sig", "bm90IGEgc2lnbmF0dXJl\n");
    const struct {
        const char *what;
        std::string routes;
    } cases[] = {
        {"tampered package", routesFor("file " + (files / "tampered"), "file " + (files / "package.sig"))},
        {"no signature", routesFor("file " + (files / "package"), "status 404 none")},
        {"garbage signature", routesFor("file " + (files / "package"), "file " + (files / "garbage.sig"))},
        {"redirected package", routesFor("redirect 302 /pkg/elsewhere.deb", "file " + (files / "package.sig"))},
        {"missing package", routesFor("status 404 none", "file " + (files / "package.sig"))},
    };
    // Each failure gives exactly one warning, no downloaded file and an empty folder.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        services.setRoutes(c.routes);
        warnings.clear();
        ApplicationDownloader downloader(nullptr);
        prepare(downloader);
        EXPECT_FALSE(downloader.download(url, "t", "l"));
        EXPECT_TRUE(downloader.downloadedFile.isEmpty());
        EXPECT_EQ(warnings.size(), 1);
        EXPECT_TRUE(QDir(downloader.downloadFolder()).entryList(QDir::Files).isEmpty());
    }
    // A key other than the maker's refuses the properly signed package too.
    services.setRoutes(routesFor("file " + (files / "package"), "file " + (files / "package.sig")));
    ApplicationDownloader downloader(nullptr);
    prepare(downloader);
    // Swaps in the key from packageSigningKey(). The signature made with the tests' key.pem then
    // fails, although it is well-formed.
    downloader.setPublicKey(packageSigningKey());
    EXPECT_FALSE(downloader.download(url, "t", "l"));
}

// A verified package is kept only when its own version equals the offered one and that is newer
// than the installed one. An epoch and a Debian revision are ignored, as the 1:3.5.0-2 row shows.
TEST_F(PackageDownloadTest, OnlyTheOfferedVersionNewerThanTheInstalledOneIsKept)
{
    const struct {
        const char *what;
        std::string packageVersion;  // empty: signed bytes that are no package
        const char *offered, *installed;
        bool kept;
    } cases[] = {
        {"the offered newer version", "3.5.0", "3.5.0", "3.4.552", true},
        {"with epoch and revision", "1:3.5.0-2", "3.5.0", "3.4.552", true},
        {"an older signed package", "3.4.0", "3.4.0", "3.4.552", false},
        {"an older package for a newer offer", "3.4.0", "3.5.0", "3.4.552", false},
        {"the installed version again", "3.4.552", "3.4.552", "3.4.552", false},
        {"a newer package than offered", "3.6.0", "3.5.0", "3.4.552", false},
        {"no version offered", "3.5.0", "", "3.4.552", false},
        {"signed bytes that are no package", "", "3.5.0", "3.4.552", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An empty version serves the raw payload, signed, so the signature holds but there is no
        // control file to read.
        const std::string bytes = c.packageVersion.empty() ? payload : makePackage(files, c.packageVersion, payload);
        writeFile(files / "versioned", bytes);
        writeFile(files / "versioned.sig", sign(bytes));
        services.setRoutes(routesFor("file " + (files / "versioned"), "file " + (files / "versioned.sig")));
        warnings.clear();
        ApplicationDownloader downloader(nullptr);
        prepare(downloader);
        // Overrides the versions prepare set, for this row.
        downloader.setVersions(c.offered, c.installed);
        EXPECT_EQ(downloader.download(url, "t", "l"), c.kept);
        // Made after download, since the folder may only exist once a download has started.
        const auto removeFolder = removedAtTheEnd(downloader.downloadFolder());
        EXPECT_EQ(downloader.downloadedFile.isEmpty(), !c.kept);
        EXPECT_EQ(warnings.size(), c.kept ? 0 : 1);
        if (c.kept) {
            EXPECT_EQ(readFile(downloader.downloadedFile.toStdString()), bytes);
        } else {
            EXPECT_TRUE(QDir(downloader.downloadFolder()).entryList(QDir::Files).isEmpty());
        }
    }
}

TEST_F(PackageDownloadTest, ThePackageVersionIsReadFromItsControlFile)
{
    // The epoch ("2:") and the revision ("-1+deb12u1") are dropped, leaving 4.1.7.
    writeFile(files / "a.deb", makePackage(files, "2:4.1.7-1+deb12u1", "x"));
    EXPECT_EQ(ApplicationDownloader::packageVersion(QString::fromStdString(files / "a.deb")), "4.1.7");
    writeFile(files / "b.deb", makePackage(files, "3.5.0", "x"));
    EXPECT_EQ(ApplicationDownloader::packageVersion(QString::fromStdString(files / "b.deb")), "3.5.0");
    writeFile(files / "c.deb", "not a package");
    // Bytes that are no package, and a missing file, both give an empty version.
    EXPECT_EQ(ApplicationDownloader::packageVersion(QString::fromStdString(files / "c.deb")), "");
    EXPECT_EQ(ApplicationDownloader::packageVersion(QString::fromStdString(files / "missing.deb")), "");
}

TEST_F(PackageDownloadTest, APackageLargerThanTheLimitIsCutOffAndDeleted)
{
    // The package announces its size; a trickle that does not is cut off
    // by what arrived.
    for (const std::string &rule : {"file " + (files / "package"), std::string("trickle 300000 4096 1")}) {
        SCOPED_TRACE(rule);
        services.setRoutes(routesFor(rule, "file " + (files / "package.sig")));
        warnings.clear();
        ApplicationDownloader downloader(nullptr);
        prepare(downloader);
        // 50000 bytes is below the package's size, which is over its 100000-byte payload, so both
        // routes exceed the limit.
        downloader.setMaxDownloadBytes(50000);
        EXPECT_FALSE(downloader.download(url, "t", "l"));
        EXPECT_TRUE(downloader.downloadedFile.isEmpty());
        EXPECT_EQ(warnings.size(), 1);
        EXPECT_TRUE(QDir(downloader.downloadFolder()).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(PackageDownloadTest, AddressesOutsideTheMakersHttpsHostsAreNotFetched)
{
    services.setRoutes(routesFor("file " + (files / "package"), "file " + (files / "package.sig")));
    for (const QString &address : {services.url("/pkg/vexlor-halvane_3.5.0_amd64.deb", "plain"),
                                   QString("https://127.0.0.2:%1/pkg/p.deb").arg(services.port("main")), QString()}) {
        warnings.clear();
        ApplicationDownloader downloader(nullptr);
        prepare(downloader);
        EXPECT_FALSE(downloader.download(address, "t", "l")) << address.toStdString();
        EXPECT_EQ(warnings.size(), 1);
    }
    // None of them reached the services, so each was refused before any request.
    EXPECT_TRUE(services.requests().empty());
}

TEST_F(PackageDownloadTest, CancellingDeletesThePartialFile)
{
    // The slow route keeps the download running long enough for the timer to act.
    services.setRoutes(routesFor("trickle 3000000 4096 20", "file " + (files / "package.sig")));
    ApplicationDownloader downloader(nullptr);
    prepare(downloader);
    QString partial;
    bool clicked = false;
    // The user presses Cancel once part of the package has arrived.
    QTimer poll;
    // Every 20 ms, looks for a partial file that already holds bytes, then clicks one button once.
    // download() must keep events flowing while it runs, or this would never fire.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QStringList entries = QDir(downloader.downloadFolder()).entryList(QDir::Files);
        if (clicked || entries.isEmpty())
            return;
        partial = downloader.downloadFolder() + "/" + entries[0];
        if (QFileInfo(partial).size() == 0)
            return;
        // Clicks the first QAbstractButton among the downloader's children, and only that one.
        for (auto *button : downloader.findChildren<QAbstractButton *>())
            if (!clicked) {
                button->click();
                clicked = true;
            }
    });
    poll.start(20);
    EXPECT_FALSE(downloader.download(url, "t", "l"));
    ASSERT_TRUE(clicked);
    EXPECT_FALSE(QFile::exists(partial));
    // A cancelled download deletes its partial file and gives no warning.
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_TRUE(downloader.downloadedFile.isEmpty());
}

// Runs the installer against a recording script in place of the real upgrade script. Quitting is
// counted instead of performed, and the dialog is stubbed in each test.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // A recording upgrade script, in a folder whose name has a blank.
        QDir().mkpath(QString::fromStdString(dir / "app dir/scripts"));
        script = QString::fromStdString(dir / "app dir/scripts/upgrade.sh");
        // The script writes one argument per line to argv.tmp and then renames it to argv. The
        // test, polling for argv, thus only sees a complete list.
        writeFile(script.toStdString(),
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / "argv.tmp") + "\"\nmv \"" +
                      (dir / "argv.tmp") + "\" \"" + (dir / "argv") + "\"\n");
        package = QString::fromStdString(dir / "pkg \"quoted\" dir/vexlor-halvane_3.5.0_amd64.deb");
        QDir().mkpath(QFileInfo(package).absolutePath());
        writeFile(package.toStdString(), "package");
        writeFile(package.toStdString() + ".sig", "signature");
        installer.scriptPath = script;
        installer.quitApplication = [this] { ++quits; };
    }
    halvane::test::TempDir dir{"dashboard-install"};
    QString script, package;
    ApplicationInstaller installer;
    int quits = 0;
};

TEST_F(InstallTest, AcceptedInstallationStartsTheScriptWithTheArgumentsAsGiven)
{
    QString asked;
    installer.confirm = [&](QWidget *, const QString &, const QString &text) {
        asked = text;
        return int(QMessageBox::Ok);
    };
    halvane::test::LogMirror log;
    ASSERT_TRUE(log.ready());
    // The trailing blank and newline in the given path are trimmed before it is passed on.
    ASSERT_TRUE(installer.install(nullptr, package + " \n"));
    EXPECT_NE(log.text().find("Upgrade script started"), std::string::npos);
    EXPECT_EQ(asked, "The Vexlor Dashboard will be closed in order to install the most recent Vexlor Halvane updates.");
    EXPECT_EQ(quits, 1);
    // The script runs on its own, so the test polls for its output.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(dir / "argv")); }));
    // The script sees exactly one argument: the package path, trimmed.
    EXPECT_EQ(readFile(dir / "argv"), package.toStdString() + "\n");
    // An accepted installation leaves the package for the script.
    EXPECT_TRUE(QFile::exists(package));
}

TEST_F(InstallTest, DeclinedInstallationDeletesThePackageAndStartsNothing)
{
    halvane::test::LogMirror log;
    ASSERT_TRUE(log.ready());
    installer.confirm = [](QWidget *, const QString &, const QString &) { return int(QMessageBox::Cancel); };
    // Declining removes both the package and its signature and neither quits nor starts the
    // script.
    EXPECT_FALSE(installer.install(nullptr, package));
    EXPECT_FALSE(QFile::exists(package));
    EXPECT_FALSE(QFile::exists(package + ".sig"));
    EXPECT_EQ(quits, 0);
    // The script is started, if at all, before install returns, and every
    // attempt is logged (the accepted case sees its line).
    const std::string logged = log.text();
    EXPECT_NE(logged.find("trying to install"), std::string::npos);
    EXPECT_EQ(logged.find("Upgrade script started"), std::string::npos);
    EXPECT_EQ(logged.find("Cannot start the upgrade script"), std::string::npos);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir / "argv")));
}

TEST_F(InstallTest, AScriptThatCannotStartKeepsTheDashboardRunning)
{
    installer.confirm = [](QWidget *, const QString &, const QString &) { return int(QMessageBox::Ok); };
    installer.scriptPath = QString::fromStdString(dir / "app dir/scripts/missing.sh");
    // Fails without quitting, so the user keeps a running dashboard.
    EXPECT_FALSE(installer.install(nullptr, package));
    EXPECT_EQ(quits, 0);
}

TEST(UpgradeScriptTest, RefusesAnythingButAnExistingAbsolutePackage)
{
    // The script that ships beside the dashboard installs nothing for these.
    for (const QString &argument : {QString("relative.deb"), QString("/nonexistent/vexlor.deb"), QString()}) {
        QProcess script;
        script.start("/bin/sh", {UPGRADE_SCRIPT, argument});
        ASSERT_TRUE(script.waitForFinished(10000));
        // The script refuses each of these with exit code 2.
        EXPECT_EQ(script.exitCode(), 2) << argument.toStdString();
    }
}

}  // namespace
