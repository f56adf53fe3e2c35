// The suite's components: a worker that finds the PKCS#11 module, NSS
// modutil, the VPN client, the storage application, the browsers and Google
// Chrome, registers the module in the Firefox and Thunderbird profiles, and
// the operations the solutions tab calls (launching the storage
// application, the registrations again).
#ifndef DASHBOARD_HV_COMPONENTS_H
#define DASHBOARD_HV_COMPONENTS_H

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

class DashboardWindow;
class QWidget;

// Where the components are looked for on Linux; tests point them at
// scratch files.
struct ComponentPaths {
    QString cryptoki;     // the installed PKCS#11 module
    QStringList modutil;  // NSS modutil, first found wins
    QStringList firefox;  // the browser's program, first found wins
    QStringList thunderbird;
    QString tarvo;             // the storage application's program
    QString home;              // the user's home folder (profile roots)
    QStringList openvpnExtra;  // looked at when openvpn is not on the search path
};

class HV_Components : public QThread {
    Q_OBJECT
public:
    static const QString moduleName;  // "Vexlor PKCS#11 Module"
    // How often the window asks for a run.
    static constexpr int kUpdateIntervalMs = 600000;

    explicit HV_Components(DashboardWindow *window = nullptr, QObject *parent = nullptr);
    ~HV_Components() override;

    // The Linux locations; a test build may name another module and
    // another storage application.
    static ComponentPaths defaultPaths();
    // Set before the first run.
    void setPaths(const ComponentPaths &paths) { where = paths; }

    void Update();

    QString CryptokiPath();
    QString getModutilPath();
    QString OpenVPNExe();
    QString getTarvoPath();
    QString getQuilletPath();
    QString getFirefoxPath();
    QString getTBPath();
    QString getChromePath();
    bool isOpenVPNInstalled();
    bool isTarvoInstalled();
    bool isFirefoxInstalled();
    bool isThunderbirdInstalled();
    QStringList getProcessList();
    void runTarvo();
    void runQuillet();
    QString getCryptokiName() const { return "libvexlor-cryptoki.so"; }
    QString Cryptoki64Path() const { return QString(); }
    // The programs folder a Windows installation names in its environment
    // ("ProgramFiles(x86)" unless the platform is "Windows"); logged and
    // empty when the variable is not set, as on every Linux system.
    QString GetPFDir(const QString &platformName);
    // The groups directly below the settings file key, read in the
    // system's native settings format (on Linux: an INI file).
    QStringList listRegistry(const QString &key);
    // The folder the VPN client's configuration is suggested to go in: the
    // user's home folder.
    QString OpenVPNConfig();
    // Tells the user the VPN client is missing and where to get it.
    void openVPNInstall(QWidget *parent);
    static const QString kOpenVPNInstallTitle;
    static const QString kOpenVPNInstallText;

    // Browser profiles and the module registration.
    QString getFirefoxConfigPath();
    QString getTBConfigPath();
    static QString readKeyfromINI(const QString &file, const QString &key);
    bool isCryptokiFFInstalled();
    bool isCryptokiTBInstalled();
    bool updateCryptokiFFConfig();
    bool updateCryptokiTBConfig();
    bool isFirefoxRunning();
    bool isTBRunning();

    QString platform;
    bool openVPNInstalled = false;
    bool tarvoInstalled = true;
    int firefoxState = 0;  // 0 not installed, 1 installed, 2 module registered
    int thunderbirdState = 0;
    bool chromeFound = false;
    bool cryptokiFound = true;
    bool firstRun = true;
    // A registration waits while its browser runs on the profile (its
    // database is open); later runs try again.
    bool firefoxDeferred = false;
    bool thunderbirdDeferred = false;
    DashboardWindow *window;

    QString currentModutilPath();

signals:
    void componentsUpdated();
    void ComponentError(QString message);

protected:
    void run() override;

private:
    struct Browser;
    static const Browser firefox;
    static const Browser thunderbird;
    QString configPath(const Browser &browser);
    bool isCryptokiInstalled(const Browser &browser);
    bool updateCryptokiConfig(const Browser &browser);
    bool browserRunning(const Browser &browser);
    void prepareBrowser(const Browser &browser, int &state, bool &deferred);
    QString firstFile(const QStringList &candidates) const;

    ComponentPaths where;
    QMutex pathMutex;  // modutilPath: written by the run, read by the links
    QString modutilPath;
};

// Whether a browser runs on the profile folder (its lock names a live
// process).
bool profileInUse(const QString &profile);

// The program of the default handler of https links when it is a Chrome
// or Chromium browser, else "".
QString ChromeApp();

#endif
