// The suite components in a scratch home: the module registered into a real
// NSS database of a browser profile with the real modutil, the profile
// lookup, the deferral while the browser runs, and the storage application's
// launch.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "suite/hv_components.h"
#include "support.h"

using dashboard::test::app;
using dashboard::test::readFile;
using dashboard::test::waitFor;

namespace {

#ifdef SANITIZER_PRELOAD
// Our module is built with the sanitizers; the NSS tools are not.
const std::string kHostEnvironment =
    "LD_PRELOAD=" SANITIZER_PRELOAD " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#else
// Without the sanitizer preload this is empty, so the wrapper script runs the real modutil with no
// prefix.
const std::string kHostEnvironment;
#endif

// The file is truncated and written as raw bytes. With executable set it gets mode 0755, so the
// shell scripts written here can be run directly.
void writeFile(const std::string &path, const std::string &data, bool executable = false)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    if (executable)
        ::chmod(path.c_str(), 0755);
}

// Each test gets a fresh scratch home holding a browser profile with an empty NSS database, plus a
// bin folder with a modutil wrapper and the program paths handed to the components.
class ComponentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A profile folder with blanks in its name, named relative to the
        // profiles root.
        profile = home / ".mozilla/firefox/abc x default";
        QDir().mkpath(QString::fromStdString(profile));
        // IsRelative=1 makes Path relative to the profiles root; its blanks test that the path
        // survives as a single argument.
        writeFile(home / ".mozilla/firefox/profiles.ini",
                  "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                  "Path=abc x default\n");
        // certutil -N creates an empty SQL-format NSS database with an empty password; the test
        // stops if it fails.
        ASSERT_EQ(QProcess::execute(CERTUTIL_PROGRAM,
                                    {"-N", "-d", QString::fromStdString("sql:" + profile), "--empty-password"}),
                  0);
        // modutil through a wrapper that records every call.
        writeFile(bin / "modutil",
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (bin / "modutil.calls") +
                      "\"\necho \"$VEXLOR_CRYPTOKI_NO_CARDS,$VEXLOR_CRYPTOKI_NO_GUI\" >> \"" + (bin / "modutil.env") +
                      "\"\n" + kHostEnvironment + "exec " MODUTIL_PROGRAM " \"$@\"\n",
                  true);
        // An empty executable file is enough to give the browser path an existing program.
        writeFile(bin / "firefox-esr", "", true);
        paths.cryptoki = CRYPTOKI_MODULE;
        // Every modutil call goes through the wrapper. It appends the call's arguments to
        // modutil.calls and the two quieting variables to modutil.env, then execs the real
        // modutil.
        paths.modutil = QStringList{QString::fromStdString(bin / "modutil")};
        paths.firefox = QStringList{QString::fromStdString(bin / "firefox-esr")};
        // This path names no file, so the mail client counts as not installed and its state stays
        // 0.
        paths.thunderbird = QStringList{QString::fromStdString(bin / "no-thunderbird")};
        // The storage program is not created here; its test writes it later.
        paths.tarvo = QString::fromStdString(bin / "vexlor-tarvo");
        paths.home = QString::fromStdString(home.path());
        paths.openvpnExtra = QStringList();
        // The paths are handed over only after every field is filled in.
        components.setPaths(paths);
    }
    // Reduces each recorded call to a word: a line starting with "-force " becomes "add" and one
    // ending in "-list" becomes "list". For example, "-dbdir sql:/h/p -list" becomes "list"; any
    // other line is kept whole.
    std::vector<std::string> modutilCalls() const
    {
        std::vector<std::string> calls;
        std::istringstream in(readFile(bin / "modutil.calls"));
        for (std::string line; std::getline(in, line);)
            calls.push_back(line.rfind("-force ", 0) == 0                                            ? "add"
                                : line.size() >= 5 && line.compare(line.size() - 5, 5, "-list") == 0 ? "list"
                                                                                                     : line);
        return calls;
    }
    // Lists the profile's modules with the real modutil rather than the wrapper, so the call is
    // not recorded. The same quieting variables, and the sanitizer preload where built with it,
    // are set because listing loads the module.
    std::string realList() const
    {
        QProcess list;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifdef SANITIZER_PRELOAD
        env.insert("LD_PRELOAD", SANITIZER_PRELOAD);
        env.insert("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
#endif
        env.insert("VEXLOR_CRYPTOKI_NO_CARDS", "1");
        env.insert("VEXLOR_CRYPTOKI_NO_GUI", "1");
        list.setProcessEnvironment(env);
        list.start(MODUTIL_PROGRAM, {"-dbdir", QString::fromStdString("sql:" + profile), "-list"});
        // Waits up to 60 s, then returns whatever standard output there is.
        list.waitForFinished(60000);
        return list.readAllStandardOutput().toStdString();
    }
    // The spy exists before Update so the signal cannot be missed. A run succeeds only if
    // componentsUpdated arrives within 120 s and the worker thread then ends within 60 s.
    bool runOnce()
    {
        QSignalSpy updated(&components, &HV_Components::componentsUpdated);
        components.Update();
        return updated.wait(120000) && components.wait(60000);
    }
    // The application exists before the components look for their paths.
    bool appReady = (app(), true);
    halvane::test::TempDir home{"dashboard-home"};
    halvane::test::TempDir bin{"dashboard-bin"};
    std::string profile;
    ComponentPaths paths;
    HV_Components components;
};

TEST_F(ComponentsTest, FirstRunRegistersTheModuleAndLaterRunsLeaveIt)
{
    QSignalSpy errors(&components, &HV_Components::ComponentError);
    ASSERT_TRUE(runOnce());
    // In these tests 2 means the module is registered, 1 means it is present but not registered
    // (deferred or failed), and 0 means the program is not installed.
    EXPECT_EQ(components.firefoxState, 2);
    EXPECT_EQ(components.thunderbirdState, 0);  // not installed
    EXPECT_FALSE(components.firstRun);
    EXPECT_TRUE(components.cryptokiFound);
    EXPECT_TRUE(errors.isEmpty());
    // Listed by the run and by the registration, added, listed again.
    EXPECT_EQ(modutilCalls(), (std::vector<std::string>{"list", "list", "add", "list"}));
    // The real NSS tool sees our module in the profile.
    const std::string list = realList();
    // The listing must show the module under its registered name and with the module file's path.
    EXPECT_NE(list.find("Vexlor PKCS#11 Module"), std::string::npos) << list;
    EXPECT_NE(list.find("library name: " CRYPTOKI_MODULE), std::string::npos) << list;

    // A later run registers nothing; a registration asked for again only
    // lists.
    ASSERT_TRUE(runOnce());
    // The second run adds no calls at all, so the count stays at four.
    EXPECT_EQ(modutilCalls().size(), 4u);
    // Asking for registration again returns true, because the module is already listed, and adds a
    // single list call.
    EXPECT_TRUE(components.updateCryptokiFFConfig());
    EXPECT_EQ(modutilCalls(), (std::vector<std::string>{"list", "list", "add", "list", "list"}));
    // Each call named the profile as one argument and ran with the module
    // kept quiet.
    EXPECT_NE(readFile(bin / "modutil.calls").find("-dbdir sql:" + profile + " -list"), std::string::npos);
    // Each of the five calls logged "1,1", so both quieting variables were set to 1 for every one
    // of them.
    EXPECT_EQ(readFile(bin / "modutil.env"), "1,1\n1,1\n1,1\n1,1\n1,1\n");
}

TEST_F(ComponentsTest, ThunderbirdProfileIsRegisteredToo)
{
    const std::string tbProfile = home / ".thunderbird/mail.default";
    QDir().mkpath(QString::fromStdString(tbProfile));
    // This profiles file has no [General] section; Profile0 alone names the relative folder.
    writeFile(home / ".thunderbird/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=mail.default\n");
    ASSERT_EQ(QProcess::execute(CERTUTIL_PROGRAM,
                                {"-N", "-d", QString::fromStdString("sql:" + tbProfile), "--empty-password"}),
              0);
    writeFile(bin / "thunderbird", "", true);
    // A copy of the fixture's paths, changed only so that the mail client's program exists.
    ComponentPaths both = paths;
    both.thunderbird = QStringList{QString::fromStdString(bin / "thunderbird")};
    components.setPaths(both);
    // Before any run, the mail profile does not yet hold the module.
    EXPECT_FALSE(components.isCryptokiTBInstalled());
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(components.firefoxState, 2);
    EXPECT_EQ(components.thunderbirdState, 2);
    EXPECT_TRUE(components.isCryptokiTBInstalled());
    // The relative Path resolves against the mail client's profiles root.
    EXPECT_EQ(components.getTBConfigPath().toStdString(), tbProfile);
}

TEST_F(ComponentsTest, RegistrationWaitsWhileTheBrowserRuns)
{
    // A browser on the profile: its lock names a live process.
    QProcess browser;
    // A live process whose pid goes into the profile lock.
    browser.start("/bin/sleep", {"60"});
    ASSERT_TRUE(browser.waitForStarted());
    const std::string lock = profile + "/lock";
    ASSERT_EQ(::symlink(("127.0.0.1:+" + std::to_string(browser.processId())).c_str(), lock.c_str()), 0);
    ASSERT_TRUE(profileInUse(QString::fromStdString(profile)));
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(components.firefoxState, 1);
    EXPECT_TRUE(components.firefoxDeferred);
    // While the profile is in use the run only lists twice and never adds.
    EXPECT_EQ(modutilCalls(), (std::vector<std::string>{"list", "list"}));
    EXPECT_EQ(realList().find("Vexlor PKCS#11 Module"), std::string::npos);

    // The browser ended and left its lock behind: the next run registers.
    browser.kill();
    browser.waitForFinished();
    // The symlink is still there, but it names a dead pid, so the profile no longer counts as in
    // use.
    EXPECT_FALSE(profileInUse(QString::fromStdString(profile)));
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(components.firefoxState, 2);
    EXPECT_FALSE(components.firefoxDeferred);
    EXPECT_NE(realList().find("Vexlor PKCS#11 Module"), std::string::npos);
}

TEST_F(ComponentsTest, RunningBrowsersAreFoundInTheProcessTable)
{
    // A copy of sleep named firefox makes a process with that name show up in the process table.
    ASSERT_TRUE(QFile::copy("/bin/sleep", QString::fromStdString(bin / "firefox")));
    QProcess browser;
    browser.start(QString::fromStdString(bin / "firefox"), {"60"});
    ASSERT_TRUE(browser.waitForStarted());
    EXPECT_TRUE(components.isFirefoxRunning());
    browser.kill();
    browser.waitForFinished();
}

TEST_F(ComponentsTest, ModutilFailuresAreReported)
{
    const struct {
        const char *script;
        const char *error;
    } cases[] = {
        // The addition fails.
        {"case \"$1\" in -force) exit 3;; esac\nexit 0\n", "Cannot configure library, modutil returns error: 3"},
        // The addition claims success, but the module never shows up.
        {"exit 0\n", "Cannot configure library"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // The first script exits 3 only for a call whose first argument is -force, the addition,
        // and lets the list calls succeed with empty output. The second script succeeds on every
        // call, so the module never appears in a listing.
        writeFile(bin / "fake-modutil", std::string("#!/bin/sh\n") + c.script, true);
        ComponentPaths fake = paths;
        fake.modutil = QStringList{QString::fromStdString(bin / "fake-modutil")};
        // A fresh object per case, with its spies attached before Update, keeps one case's errors
        // and state out of the next.
        HV_Components other;
        other.setPaths(fake);
        QSignalSpy errors(&other, &HV_Components::ComponentError);
        QSignalSpy updated(&other, &HV_Components::componentsUpdated);
        other.Update();
        ASSERT_TRUE(updated.wait(60000));
        ASSERT_TRUE(other.wait(60000));
        EXPECT_EQ(other.firefoxState, 1);
        // Exactly one error is reported, and its first argument is the message.
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(errors[0][0].toString().toStdString(), c.error);
    }
    // Without the module file nothing is run and nothing is reported: the
    // solutions tab shows the module as missing.
    ComponentPaths noModule = paths;
    // The module path names a file that does not exist.
    noModule.cryptoki = QString::fromStdString(bin / "missing-module.so");
    HV_Components other;
    other.setPaths(noModule);
    QSignalSpy errors(&other, &HV_Components::ComponentError);
    QSignalSpy updated(&other, &HV_Components::componentsUpdated);
    other.Update();
    ASSERT_TRUE(updated.wait(60000));
    ASSERT_TRUE(other.wait(60000));
    EXPECT_EQ(other.firefoxState, 1);
    EXPECT_FALSE(other.cryptokiFound);
    EXPECT_TRUE(errors.isEmpty());
    // The fake scripts record nothing, so these two calls come from this last run through the
    // fixture's wrapper: it lists but never adds.
    EXPECT_EQ(modutilCalls(), (std::vector<std::string>{"list", "list"}));
}

TEST_F(ComponentsTest, ProfileFolderComesFromProfile0)
{
    const std::string root = home / ".mozilla/firefox";
    const std::string absolute = home / "elsewhere";
    QDir().mkpath(QString::fromStdString(absolute));
    QDir().mkpath(QString::fromStdString(root + "/Profiles/abc.default"));
    const struct {
        std::string ini;
        std::string expected;  // empty: no profile
    } cases[] = {
        {"[Profile0]\nPath=Profiles/abc.default\n", root + "/Profiles/abc.default"},
        {"[Profile0]\nIsRelative=0\nPath=" + absolute + "\n", absolute},
        {"[Profile1]\nPath=Profiles/abc.default\n", ""},
        {"[Profile0]\nPath=Profiles/missing\n", ""},
        {"[Profile0]\nPath=\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        writeFile(root + "/profiles.ini", c.ini);
        EXPECT_EQ(components.getFirefoxConfigPath().toStdString(), c.expected);
    }
    // With no profiles file at all the path is null rather than just empty, and both the check and
    // the registration fail.
    QFile::remove(QString::fromStdString(root + "/profiles.ini"));
    EXPECT_TRUE(components.getFirefoxConfigPath().isNull());
    EXPECT_FALSE(components.isCryptokiFFInstalled());
    EXPECT_FALSE(components.updateCryptokiFFConfig());
}

TEST_F(ComponentsTest, SecondUpdateWhileRunningStartsNothing)
{
    // modutil that takes its time keeps the first run busy.
    writeFile(bin / "modutil",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (bin / "modutil.calls") + "\"\nsleep 0.5\n" +
                  kHostEnvironment + "exec " MODUTIL_PROGRAM " \"$@\"\n",
              true);
    QSignalSpy updated(&components, &HV_Components::componentsUpdated);
    components.Update();
    components.Update();
    ASSERT_TRUE(updated.wait(120000));
    // A second run would have been started by the second Update call;
    // once the thread has ended, every run's report has reached the spy (it
    // records on the reporting thread).
    ASSERT_TRUE(components.wait(60000));
    // Only one run reported, so the second Update started nothing.
    EXPECT_EQ(updated.size(), 1);
}

TEST_F(ComponentsTest, StorageApplicationIsLaunchedByItsConfiguredProgram)
{
    const std::string marker = bin / "launched";
    EXPECT_FALSE(components.isTarvoInstalled());
    // Before the program file exists the check fails, and runTarvo must not start anything.
    components.runTarvo();  // missing: nothing is started
    // The script writes its argument count to the marker.
    writeFile(bin / "vexlor-tarvo", "#!/bin/sh\necho \"$#\" > \"" + marker + "\"\n", true);
    EXPECT_TRUE(components.isTarvoInstalled());
    components.runTarvo();
    // The launch does not wait for the program, so the test polls until the marker has content.
    ASSERT_TRUE(waitFor([&] { return !readFile(marker).empty(); }));
    // "0" means the program was started with no arguments.
    EXPECT_EQ(readFile(marker), "0\n");
    EXPECT_TRUE(components.getQuilletPath().isNull());
}

TEST_F(ComponentsTest, ChromeIsTheDefaultHttpsHandlerWhenItsNameSaysSo)
{
    // The desktop's registry of handlers in scratch folders.
    const std::string config = home / "config", data = home / "data";
    QDir().mkpath(QString::fromStdString(data + "/applications"));
    QDir().mkpath(QString::fromStdString(config));
    writeFile(bin / "chromium", "#!/bin/sh\n", true);
    // Both desktop entries run the same script, so only the handler's file name decides the
    // result.
    writeFile(data + "/applications/chromium.desktop",
              "[Desktop Entry]\nType=Application\nName=Chromium\nExec=" + (bin / "chromium") + " %U\n");
    writeFile(data + "/applications/other-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=" + (bin / "chromium") + " %U\n");
    // qgetenv returns a null array for an unset variable, which lets restore tell unset apart from
    // empty.
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME"), oldData = qgetenv("XDG_DATA_HOME");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const struct {
        const char *handler;
        std::string program;
    } cases[] = {
        {"chromium.desktop", bin / "chromium"},
        {"other-browser.desktop", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.handler);
        writeFile(config + "/mimeapps.list",
                  std::string("[Default Applications]\nx-scheme-handler/https=") + c.handler + "\n");
        // Naming chromium.desktop gives the Exec program without its %U; naming
        // other-browser.desktop gives an empty path despite the same Exec line.
        EXPECT_EQ(components.getChromePath().toStdString(), c.program);
    }
    // A variable that was unset before is unset again rather than set to an empty value.
    auto restore = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            ::unsetenv(name);
        else
            ::setenv(name, value.constData(), 1);
    };
    restore("XDG_CONFIG_HOME", oldConfig);
    restore("XDG_DATA_HOME", oldData);
}

}  // namespace
