/*
 * Finds the suite's components on Linux and, from a worker thread, registers the PKCS#11 module in
 * browser profiles. Update starts run on the thread unless it is already running. run stores the
 * modutil path under pathMutex, then checks each browser on the first run, or later only when that
 * browser's registration was deferred. A check lists the profile with modutil and adds the module
 * when it is missing; afterwards run refreshes the other flags and emits componentsUpdated. Each
 * Browser record supplies its log texts, profile roots and process text, so one set of methods
 * serves both browsers.
 */
#include "suite/hv_components.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include "common/process.h"
#include "common/files.h"
#include "common/environment.h"
#include "common/platform_identity.h"
#include "dialogs/icondialog.h"
#include "log/log.h"
#include "app/testhooks.h"

namespace {

// Registrations of any profile run one at a time: two modutil runs on one
// database at once can damage it.
QMutex registrationMutex;

// Follows the XDG rule: XDG_CONFIG_HOME when it is set and non-empty, else home plus "/.config".
// With the variable unset and home "/home/a", the result is "/home/a/.config".
QString userConfigHome(const QString &home)
{
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    return xdg.isEmpty() ? home + "/.config" : QFile::decodeName(xdg);
}

}  // namespace

bool profileInUse(const QString &profile)
{
    // A running browser keeps the symbolic link "lock" in its profile,
    // pointing at "<address>:+<process id>"; a link left behind by a browser
    // that ended names a process that is gone.
    char target[256];
    // readlink does not terminate its result, so one byte is kept free for the terminator written
    // below. A missing lock or a regular file makes readlink fail, and the profile counts as not
    // in use.
    const ssize_t n = ::readlink(QFile::encodeName(profile + "/lock").constData(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    // The last '+' is taken, so a target "host:+4321" yields the text "4321"; a target with no '+'
    // counts as not in use.
    const char *plus = std::strrchr(target, '+');
    if (!plus)
        return false;
    bool ok = false;
    const long pid = QByteArray(plus + 1).toLong(&ok);
    // A non-numeric tail or a pid of zero or less counts as free; for such values kill would
    // address a process group rather than one process.
    if (!ok || pid <= 0)
        return false;
    // Signal 0 only tests whether the process exists. Success, or EPERM (the process exists but
    // belongs to another user), means the lock holder is alive; ESRCH means it is gone.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Constant texts for one browser, kept as C strings so the two records are plain static data.
// updateLog may be null, which skips that log line.
struct HV_Components::Browser {
    const char *name;           // in log lines
    const char *checkLog;       // first line of the module check
    const char *noConfig;       // the check finds no profile
    const char *notRegistered;  // the check's negative line
    const char *updateLog;      // first line of the registration (or null)
    const char *noProfile;      // the registration finds no profile
    const char *process;        // program-name text of a running browser
    QStringList roots(const QString &home) const;
};

const HV_Components::Browser HV_Components::firefox{"Firefox",
                                                    "isCryptokiFFInstalled()",
                                                    "Cannot find firefox config",
                                                    "isCryptokiFFInstalled - False",
                                                    nullptr,
                                                    "Firefox profile not found",
                                                    "firefox"};
const HV_Components::Browser HV_Components::thunderbird{"Thunderbird",
                                                        "isCryptokiTBInstalled()",
                                                        "Cannot find Thunderbird config",
                                                        "isCryptokiTBInstalled - False",
                                                        "updateCryptokiTBConfig",
                                                        "Thunderbird profile not found",
                                                        "thunderbird"};

QStringList HV_Components::Browser::roots(const QString &home) const
{
    // Chooses by the process text, not by the record's address. "firefox" gets the ~/.mozilla
    // folder first and then the XDG config folder; every other record gets ~/.thunderbird.
    // configPath tries the roots in this order.
    if (QByteArray(process) == "firefox")
        return {home + "/.mozilla/firefox", userConfigHome(home) + "/mozilla/firefox"};
    return {home + "/.thunderbird"};
}

const QString HV_Components::moduleName = "Vexlor PKCS#11 Module";

ComponentPaths HV_Components::defaultPaths()
{
    ComponentPaths p;
    // A non-empty test hook replaces the fixed module path, and another hook does the same for the
    // storage application below.
    const QByteArray module = testHook(TestHook::CryptokiModule);
    p.cryptoki = module.isEmpty() ? QString("/usr/lib/vexlor/libvexlor-cryptoki.so") : QFile::decodeName(module);
    // The modutil beside the executable is listed before the system one, since firstFile returns
    // the first candidate that exists.
    p.modutil = QStringList{QCoreApplication::applicationDirPath() + "/nss/modutil", "/usr/bin/modutil"};
    p.firefox = QStringList{"/usr/bin/firefox-esr", "/usr/bin/firefox"};
    p.thunderbird = QStringList{"/usr/bin/thunderbird"};
    const QByteArray tarvo = testHook(TestHook::TarvoProgram);
    p.tarvo = tarvo.isEmpty() ? QString("/usr/bin/vexlor-tarvo") : QFile::decodeName(tarvo);
    p.home = QDir::homePath();
    p.openvpnExtra = QStringList{"/usr/sbin/openvpn"};
    return p;
}

// The paths are fixed at construction; setPaths may replace them before the first run.
HV_Components::HV_Components(DashboardWindow *w, QObject *parent)
    : QThread(parent), platform(getPlatform()), window(w), where(defaultPaths())
{}

HV_Components::~HV_Components()
{
    // Every child process of a run has a time limit.
    wait();
}

void HV_Components::Update()
{
    Log::print(Log::Debug, "HV_Components::Update()");
    // A call made while the thread runs is logged and dropped, not queued. start gives the thread
    // the caller's priority.
    if (QThread::isRunning()) {
        Log::print(Log::Debug, "Cannot start Components Updater. Already running!");
        return;
    }
    Log::print(Log::Debug, "Starting Components Updater.");
    start(QThread::InheritPriority);
}

QString HV_Components::currentModutilPath()
{
    // The copy is made under pathMutex, so readers on other threads never see the string while run
    // writes it.
    QMutexLocker lock(&pathMutex);
    return modutilPath;
}

// Sets state to 0 when the program is missing, 1 when it is installed, and 2 when the module is
// found or newly registered. deferred is cleared first, so it ends up set only when the
// registration finds the profile locked; only then is the browser taken up again on the next run.
void HV_Components::prepareBrowser(const Browser &browser, int &state, bool &deferred)
{
    // The record is told apart by address: only the static firefox record takes the first branch.
    const bool installed = &browser == &firefox ? isFirefoxInstalled() : isThunderbirdInstalled();
    if (!installed) {
        state = 0;
        deferred = false;
        return;
    }
    state = 1;
    deferred = false;  // set again by the registration when it has to wait
    if (isCryptokiInstalled(browser) || updateCryptokiConfig(browser))
        state = 2;
}

void HV_Components::run()
{
    // The path is published before the browser steps, because the check and the registration read
    // it through currentModutilPath.
    const QString found = getModutilPath();
    {
        QMutexLocker lock(&pathMutex);
        modutilPath = found;
    }
    // After the first run a browser is revisited only while deferred. A registered browser, or one
    // whose registration failed for another reason, keeps its state until the object is recreated.
    if (firstRun || firefoxDeferred)
        prepareBrowser(firefox, firefoxState, firefoxDeferred);
    if (firstRun || thunderbirdDeferred)
        prepareBrowser(thunderbird, thunderbirdState, thunderbirdDeferred);
    firstRun = false;
    openVPNInstalled = isOpenVPNInstalled();
    tarvoInstalled = isTarvoInstalled();
    cryptokiFound = !CryptokiPath().isEmpty();
    chromeFound = getChromePath() != "";
    Log::print(Log::Debug, "Components Updater Finished");
    emit componentsUpdated();
}

// Returns the first candidate that checkFile accepts, or an empty string when none does or the
// list is empty.
QString HV_Components::firstFile(const QStringList &candidates) const
{
    for (const QString &path : candidates)
        if (checkFile(path))
            return path;
    return QString();
}

QString HV_Components::CryptokiPath()
{
    if (checkFile(where.cryptoki))
        return where.cryptoki;
    Log::print(Log::Debug, QString("Cannot find cryptoki library: %1").arg(where.cryptoki));
    return QString();
}

QString HV_Components::getModutilPath()
{
    Log::print(Log::Debug, "getModutilPath");
    const QString path = firstFile(where.modutil);
    if (path.isEmpty())
        Log::print(Log::Debug, "Cannot find modutil:" + where.modutil.join(", "));
    return path;
}

QString HV_Components::OpenVPNExe()
{
    int exitCode = -1;
    // `which` is trusted only when it exits with 0 and prints something. simplified strips the
    // trailing newline, so "/usr/sbin/openvpn\n" becomes the path.
    const QString output = executeCommandWithOutput("which", {"openvpn"}, false, kCommandTimeoutMs, &exitCode);
    if (exitCode == 0 && !output.simplified().isEmpty())
        return output.simplified();
    // Ordinary users' search path lacks the system folders openvpn is in.
    const QString extra = firstFile(where.openvpnExtra);
    return extra.isEmpty() ? QString() : extra;
}

QString HV_Components::getTarvoPath()
{
    Log::print(Log::Debug, "HV_Components::getTarvoPath()");
    if (checkFile(where.tarvo) && QFileInfo(where.tarvo.trimmed()).isExecutable())
        return where.tarvo;
    Log::print(Log::Debug, "Tarvo not found. Path=" + where.tarvo);
    return QString();
}

QString HV_Components::getQuilletPath()
{
    Log::print(Log::Debug, "HV_Components::getQuilletPath()");
    Log::print(Log::Debug, "Quillet not found. Path=");
    return QString();
}

QString HV_Components::getFirefoxPath() { return firstFile(where.firefox); }

QString HV_Components::getTBPath() { return firstFile(where.thunderbird); }

QString HV_Components::getChromePath() { return ChromeApp(); }

bool HV_Components::isOpenVPNInstalled() { return !OpenVPNExe().isEmpty(); }

bool HV_Components::isTarvoInstalled() { return !getTarvoPath().isEmpty(); }

bool HV_Components::isFirefoxInstalled() { return !getFirefoxPath().isEmpty(); }

bool HV_Components::isThunderbirdInstalled() { return !getTBPath().isEmpty(); }

// Gives one entry per `ps ax` row, header included; browserRunning matches its process text as a
// substring anywhere in these rows.
QStringList HV_Components::getProcessList() { return executeCommandWithOutput("ps", {"ax"}, false).split('\n'); }

void HV_Components::runTarvo()
{
    const QString path = getTarvoPath();
    if (path.isEmpty())
        return;  // logged by getTarvoPath
    // Started detached with no arguments, so the program keeps running after this one exits and
    // nothing waits for it. Only a failure to start is logged.
    if (!QProcess::startDetached(path, {}))
        Log::print(Log::Warning, "Cannot start " + path);
}

void HV_Components::runQuillet()
{
    // There is no remote client on this platform: nothing is opened.
    (void)getQuilletPath();
}

const QString HV_Components::kOpenVPNInstallTitle = "Vexlor support for OpenVPN";
const QString HV_Components::kOpenVPNInstallText =
    "<p>You should have OpenVPN installed to enable secure VPN. <p>Please download and install the program here: "
    "<a href=\"https://openvpn.net/index.php/open-source/downloads.html\">openvpn.net</a>";

QString HV_Components::GetPFDir(const QString &platformName)
{
    const QString dir = getEnvVar(platformName != "Windows" ? "ProgramFiles(x86)" : "ProgramFiles");
    if (dir.isEmpty())
        Log::print(Log::Debug, "Cannot find Program File enviroment variable");
    return dir;
}

QStringList HV_Components::listRegistry(const QString &key)
{
    Log::print(Log::Debug, QString("List registry %1").arg(key));
    QSettings settings(key, QSettings::NativeFormat);
    return settings.childGroups();
}

QString HV_Components::OpenVPNConfig() { return QDir::homePath(); }

void HV_Components::openVPNInstall(QWidget *parent)
{
    // The small picture, with its larger drawing for the dialog's 48 pixels.
    QIcon icon(":/Icons/icons/openvpn.png");
    icon.addFile(":/Icons/images/openvpn48.png");
    IconDialog dialog(kOpenVPNInstallTitle, icon, kOpenVPNInstallText, parent);
    dialog.exec();
}

QString HV_Components::readKeyfromINI(const QString &file, const QString &key)
{
    if (!QFileInfo::exists(file))
        return QString();
    QSettings settings(file, QSettings::IniFormat);
    // The result is empty for a missing file or key. A key such as "Profile0/Path" reads Path from
    // the [Profile0] group.
    return settings.contains(key) ? settings.value(key).toString() : QString();
}

QString HV_Components::configPath(const Browser &browser)
{
    // Only the first root that holds a profiles.ini is used, and later roots are not tried even if
    // that file yields nothing. Only Profile0 is read: its Path is tried below the root, then as
    // an absolute folder. For example, root ~/.mozilla/firefox with Path=x.default gives
    // ~/.mozilla/firefox/x.default when that folder exists.
    for (const QString &root : browser.roots(where.home)) {
        const QString file = root + "/profiles.ini";
        if (!QFileInfo::exists(file))
            continue;
        const QString path = readKeyfromINI(file, "Profile0/Path");
        if (path.isEmpty())
            return QString();
        if (checkDir(root + "/" + path))
            return root + "/" + path;
        if (QDir::isAbsolutePath(path) && checkDir(path))
            return path;
        return QString();
    }
    return QString();
}

QString HV_Components::getFirefoxConfigPath() { return configPath(firefox); }

QString HV_Components::getTBConfigPath() { return configPath(thunderbird); }

bool HV_Components::isCryptokiInstalled(const Browser &browser)
{
    Log::print(Log::Debug, browser.checkLog);
    const QString profile = configPath(browser);
    if (profile.isEmpty()) {
        Log::print(Log::Debug, browser.noConfig);
        return false;
    }
    const QString modutil = currentModutilPath();
    if (modutil.isEmpty()) {
        Log::print(Log::Debug, "Cannot find modutil");
        return false;
    }
    // The profile folder is one argument whatever it holds; "sql:" names
    // the database format current browsers use.
    const QString output = executeCommandWithOutput(modutil, {"-dbdir", "sql:" + profile, "-list"}, true);
    // The module counts as registered when any line of the listing holds both "library name:" and
    // the library's file name, whatever module name it was added under.
    const QString file = getCryptokiName();
    for (const QString &line : output.split('\n'))
        if (line.contains(file) && line.contains("library name:"))
            return true;
    Log::print(Log::Debug, browser.notRegistered);
    return false;
}

bool HV_Components::isCryptokiFFInstalled() { return isCryptokiInstalled(firefox); }

bool HV_Components::isCryptokiTBInstalled() { return isCryptokiInstalled(thunderbird); }

bool HV_Components::updateCryptokiConfig(const Browser &browser)
{
    if (browser.updateLog)
        Log::print(Log::Debug, browser.updateLog);
    // The lock is held for the whole check-and-add, and the check is repeated under it, so a
    // module that another caller has just registered is not added twice.
    QMutexLocker serial(&registrationMutex);
    if (isCryptokiInstalled(browser))
        return true;
    const QString profile = configPath(browser);
    if (profile.isEmpty()) {
        Log::print(Log::Debug, browser.noProfile);
        return false;
    }
    const QString module = CryptokiPath();
    if (module.isEmpty()) {
        Log::print(Log::Debug, "updateCryptokiConfig: Cannot find cryptoki");
        return false;
    }
    const QString modutil = currentModutilPath();
    if (modutil.isEmpty()) {
        Log::print(Log::Debug, "updateCryptokiConfig: Cannot find modutil");
        return false;
    }
    if (profileInUse(profile)) {
        // The browser holds the database open: adding a module now could
        // damage it. A later run registers it.
        Log::print(Log::Debug, QString("%1 is running, module registration deferred").arg(browser.name));
        (&browser == &firefox ? firefoxDeferred : thunderbirdDeferred) = true;
        return false;
    }
    const int code =
        executeCommand(modutil, {"-force", "-dbdir", "sql:" + profile, "-add", moduleName, "-libfile", module}, true);
    if (code != 0) {
        const QString message = QString("Cannot configure library, modutil returns error: %1").arg(code);
        Log::print(Log::Debug, message);
        emit ComponentError(message);
        return false;
    }
    // A zero exit is not trusted alone: the listing is read again, and a module still missing is
    // reported through ComponentError, as a failing exit is.
    if (isCryptokiInstalled(browser))
        return true;
    Log::print(Log::Debug, "Cannot configure library");
    emit ComponentError("Cannot configure library");
    return false;
}

bool HV_Components::updateCryptokiFFConfig() { return updateCryptokiConfig(firefox); }

bool HV_Components::updateCryptokiTBConfig() { return updateCryptokiConfig(thunderbird); }

bool HV_Components::browserRunning(const Browser &browser)
{
    for (const QString &line : getProcessList())
        if (line.contains(browser.process))
            return true;
    return false;
}

bool HV_Components::isFirefoxRunning() { return browserRunning(firefox); }

bool HV_Components::isTBRunning() { return browserRunning(thunderbird); }

// Asks xdg-mime for the desktop entry that handles https links. It locates that entry among the
// application folders, splits its Exec line with shell-style quoting and resolves the first word.
// For example, Exec=chromium %U gives the path of the chromium executable found on PATH.
QString ChromeApp()
{
    Log::print(Log::Debug, QString(75, '+'));
    const QString handler =
        executeCommandWithOutput("xdg-mime", {"query", "default", "x-scheme-handler/https"}, false, 10000).trimmed();
    // Both words are needed, since "chromium" does not contain "chrome". Either may appear in any
    // case.
    if (!handler.contains("chrome", Qt::CaseInsensitive) && !handler.contains("chromium", Qt::CaseInsensitive))
        return "";
    const QString desktop = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, handler);
    if (desktop.isEmpty())
        return QString();
    QSettings entry(desktop, QSettings::IniFormat);
    const QString exec = entry.value("Desktop Entry/Exec").toString();
    const QStringList words = QProcess::splitCommand(exec);
    if (words.isEmpty())
        return QString();
    // An absolute first word is returned when it is executable; a bare name is searched on PATH.
    // The result is empty when neither succeeds.
    return QStandardPaths::findExecutable(words.first());
}
