// Download and installation of a suite update: ApplicationDownloader fetches
// the package into a private folder with a progress dialog and checks its
// detached signature; ApplicationInstaller asks the user, starts the upgrade
// script beside the dashboard and quits.
#ifndef DASHBOARD_APPLICATION_INSTALLER_H
#define DASHBOARD_APPLICATION_INSTALLER_H

#include <functional>
#include <memory>

#include <QProcess>
#include <QProgressDialog>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "web/webaccess.h"

class QTemporaryDir;

// Whether url may name a suite package: https on one of the maker's hosts
// (the host and port of one of the bases).
bool isAllowedUpdateUrl(const QString &url, const QStringList &bases);

class ApplicationDownloader : public QProgressDialog {
    Q_OBJECT
public:
    static const QString dashboad_download_dir;
    // The package's detached signature (its bytes) is kept beside it under
    // the package's name followed by this.
    static const QString signatureSuffix;

    explicit ApplicationDownloader(QWidget *window);
    ~ApplicationDownloader() override;

    // True when the package was downloaded, its signature holds and it is
    // the offered version, newer than the installed one (setVersions);
    // downloadedFile then names it, in a private folder that stays behind
    // for the installer, with its signature beside it (signatureSuffix).
    bool download(const QString &url, const QString &title, const QString &label);
    // The version the update check offered, and the installed one (the
    // dashboard's own by default). The signature covers the package's bytes
    // only, so a signed older package is refused by its version.
    void setVersions(const QString &offered, const QString &installed);
    // The largest package downloaded.
    static constexpr qint64 kMaxPackageBytes = 512ll * 1024 * 1024;

    // The upstream version a Debian package declares: its control field
    // "Version" without epoch and revision; empty when it has none.
    static QString packageVersion(const QString &path);
    // Whether the package at path is the offered version and newer than
    // the installed one.
    static bool acceptableVersion(const QString &path, const QString &offered, const QString &installed);

    QString downloadedFile;

    // Hosts a package may come from: by default the reporting API's and the
    // change-log host's.
    void setAllowedBases(const QStringList &bases) { allowedBases = bases; }
    void setPublicKey(const QByteArray &pem) { publicKey = pem; }
    void setMaxDownloadBytes(qint64 bytes) { webAccess.setMaxDownloadBytes(bytes); }
    // Shows a download failure to the user (a warning box by default).
    std::function<void(QWidget *parent, const QString &message)> warn;
    // The private folder of the download in progress (empty before).
    QString downloadFolder() const;

public slots:
    void slotCanceled();
    void downloadProgress(int p);
    void downloadError(const QString &msg);
    void downloadFinished(const QString &filename);

private:
    bool verify(const QString &path);

    QWidget *window;
    WebAccess webAccess;
    std::unique_ptr<QTemporaryDir> folder;
    QString packageUrl;
    QStringList allowedBases;
    QByteArray publicKey;
    QByteArray signature;
    QString offeredVersion;
    QString installedVersion;
};

class ApplicationInstaller : public QObject {
    Q_OBJECT
public:
    ApplicationInstaller();
    ~ApplicationInstaller() override;

    // True when the user agreed and the upgrade script started (the
    // application is then quitting); false when the user declined (the
    // package is deleted) or the script could not be started.
    bool install(QWidget *parent, const QString &package);
    // Starts the upgrade script detached with the package as its only
    // argument; false when it could not be started.
    bool executeInstallerCommand(QWidget *parent, const QString &package);

    QString packagePath;
    // The upgrade script: "scripts/upgrade.sh" beside the executable.
    QString scriptPath;
    // Asks the user (OK or Cancel); returns the button pressed.
    std::function<int(QWidget *parent, const QString &title, const QString &text)> confirm;
    // Ends the application once the script runs.
    std::function<void()> quitApplication;

signals:
    void installed();
    void installationError();

public slots:
    void terminate();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    QTimer timer;
    QProcess process;
};

#endif
