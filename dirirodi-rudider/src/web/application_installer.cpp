/*
 * Fetches a suite update package and hands it to an upgrade script. ApplicationDownloader first
 * checks the address against the allowed hosts. It then makes a private temporary folder, starts
 * the WebAccess transfer and blocks in the dialog's exec(), while WebAccess's progress, completion
 * and error signals drive the dialog. Only downloadFinished accepts, after the detached signature
 * (fetched from the package address plus ".sig") verifies and the package declares exactly the
 * offered, newer version; each refusal after the transfer deletes the package and rejects.
 * ApplicationInstaller takes the accepted path, asks the user, starts the script detached with the
 * package as its argument and quits.
 */
#include "web/application_installer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>

#include "web/check_updates.h"
#include "common/process.h"
#include "common/files.h"
#include "common/service_addresses.h"
#include "log/log.h"
#include "web/package_signature.h"

namespace {

// Removes the package, its signature and, when nothing else is in it, its
// private folder.
void removePackage(const QString &path)
{
    // An empty path names no package, so nothing is removed.
    if (path.isEmpty())
        return;
    QFile::remove(path);
    QFile::remove(path + ApplicationDownloader::signatureSuffix);
    const QString dir = QFileInfo(path).absolutePath();
    // The folder goes only when its name begins like the downloader's private folders:
    // "/tmp/DashboardDownloads-a1B2c3/p.deb" qualifies, but a package under "/home/u" leaves that
    // folder alone. rmdir also leaves a folder that still holds files.
    if (QFileInfo(dir).fileName().startsWith(ApplicationDownloader::dashboad_download_dir))
        QDir().rmdir(dir);  // only when empty
}

}  // namespace

bool isAllowedUpdateUrl(const QString &text, const QStringList &bases)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    for (const QString &base : bases) {
        const QUrl allowed(base);
        if (allowed.scheme() == "https" && url.host().compare(allowed.host(), Qt::CaseInsensitive) == 0 &&
            url.port(443) == allowed.port(443))
            return true;
    }
    return false;
}

const QString ApplicationDownloader::dashboad_download_dir = "DashboardDownloads";
const QString ApplicationDownloader::signatureSuffix = ".sig";

ApplicationDownloader::ApplicationDownloader(QWidget *w)
    : QProgressDialog(w), window(w), allowedBases{vexlor_api, changelog_host}, publicKey(packageSigningKey()),
      installedVersion(dashboardVersion)
{
    // Caps each transfer at kMaxPackageBytes (512 MiB) unless setMaxDownloadBytes changes it
    // later.
    webAccess.setMaxDownloadBytes(kMaxPackageBytes);
    warn = [](QWidget *parent, const QString &message) {
        QMessageBox::warning(parent, tr("Download", "Window Messages"), message, QMessageBox::Ok);
    };
    // The completion, not the last progress value, ends the dialog.
    setAutoReset(false);
    setAutoClose(false);
    // canceled comes from the dialog's Cancel button or its closing. The other three connections
    // let the transfer drive the dialog while download() waits in exec().
    connect(this, &QProgressDialog::canceled, this, &ApplicationDownloader::slotCanceled);
    connect(&webAccess, &WebAccess::progress, this, &ApplicationDownloader::downloadProgress);
    connect(&webAccess, &WebAccess::downloadCompleted, this, &ApplicationDownloader::downloadFinished);
    connect(&webAccess, &WebAccess::error, this, &ApplicationDownloader::downloadError);
}

// The private folder goes with everything in it unless a verified package
// stays there for the installer; the web access cancels a running transfer.
ApplicationDownloader::~ApplicationDownloader() = default;

void ApplicationDownloader::setVersions(const QString &offered, const QString &installed)
{
    // Both are trimmed because acceptableVersion compares the offered version with the package's
    // as exact text.
    offeredVersion = offered.trimmed();
    installedVersion = installed.trimmed();
}

QString ApplicationDownloader::packageVersion(const QString &path)
{
    int exitCode = -1;
    // exitCode starts at -1, not 0, so it reads as failure unless the call sets it. A field
    // containing whitespace, such as several lines, is not taken as one version.
    const QString field =
        executeCommandWithOutput("/usr/bin/dpkg-deb", {"--field", path, "Version"}, false, kCommandTimeoutMs, &exitCode)
            .trimmed();
    if (exitCode != 0 || field.isEmpty() || field.contains(QRegularExpression("\\s")))
        return QString();
    // [epoch:]upstream[-revision]
    QString version = field.mid(field.indexOf(':') + 1);
    const int revision = version.lastIndexOf('-');
    if (revision >= 0)
        version.truncate(revision);
    return version;
}

bool ApplicationDownloader::acceptableVersion(const QString &path, const QString &offered, const QString &installed)
{
    const QString version = packageVersion(path);
    if (version.isEmpty()) {
        Log::print(Log::Warning, "The package declares no version: " + path);
        return false;
    }
    // The declared version must equal the offered text exactly, and an empty offer refuses every
    // package.
    if (offered.isEmpty() || version != offered) {
        Log::print(Log::Warning, QString("The package is version %1, the offered one is %2").arg(version, offered));
        return false;
    }
    // isNewer compares the first three numeric parts, so an equal or older signed package fails
    // here.
    if (!Check_Updates::isNewer(version, installed)) {
        Log::print(Log::Warning,
                   QString("The package version %1 is not newer than the installed %2").arg(version, installed));
        return false;
    }
    return true;
}

QString ApplicationDownloader::downloadFolder() const { return folder ? folder->path() : QString(); }

bool ApplicationDownloader::download(const QString &url, const QString &title, const QString &label)
{
    Log::print(Log::Debug, "Starting download with URL " + Log::capped(url));
    // Cleared first so a failed attempt never leaves the path of an earlier download for the
    // caller.
    downloadedFile.clear();
    packageUrl = url.trimmed();
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(title);
    setLabelText(label);
    setValue(0);
    setMinimumSize(450, 110);
    // The address is checked before any folder or transfer exists, so a refused address leaves
    // nothing on disk.
    if (!isAllowedUpdateUrl(packageUrl, allowedBases)) {
        Log::print(Log::Warning,
                   "Refusing a package address that is not a secure address of the maker: " + Log::capped(url));
        warn(this,
             tr("The update cannot be downloaded: its address is not a secure address of %1.", "Window messages")
                 .arg("Vexlor"));
        return false;
    }
    // A folder of our own (mode 0700) instead of the user's Downloads: no
    // user file is overwritten or deleted, and nobody else can swap the
    // package between its check and its installation.
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/" + dashboad_download_dir + "-XXXXXX");
    if (!folder->isValid()) {
        Log::print(Log::Warning, "Cannot create a private download folder: " + folder->errorString());
        warn(this, tr("Cannot download file %1 to the local system", "Error message").arg(packageUrl));
        return false;
    }
    show();
    if (!webAccess.download(packageUrl, folder->path()))
        return false;
    // exec() blocks until downloadFinished accepts the dialog or downloadError or slotCanceled
    // rejects it.
    const int code = exec();
    Log::print(Log::Debug, QString("Donwload dialog code: %1").arg(code));
    if (code != QDialog::Accepted)
        return false;
    folder->setAutoRemove(false);  // the installer takes the package from here
    return true;
}

void ApplicationDownloader::downloadProgress(int p) { setValue(p); }

bool ApplicationDownloader::verify(const QString &path)
{
    WebAccess web;
    // The signature is fetched synchronously as base64 text and decoded. It is kept in signature
    // so downloadFinished can write the same bytes beside the package.
    signature = QByteArray::fromBase64(web.syncGet(packageUrl + signatureSuffix).trimmed().toLatin1());
    if (verifyPackageSignature(path, signature, publicKey)) {
        Log::print(Log::Debug, "Package signature verified: " + path);
        return true;
    }
    Log::print(Log::Warning, "Package signature does not verify, package refused: " + path);
    return false;
}

void ApplicationDownloader::downloadFinished(const QString &filename)
{
    Log::print(Log::Debug, QString("Donwloading %1 completed.").arg(filename));
    const QString path = folder->path() + QDir::separator() + filename;
    // The signature is checked before the version, so dpkg-deb only reads a package that verified.
    if (!verify(path)) {
        QFile::remove(path);
        downloadError(
            tr("The downloaded update is not signed by %1 and was deleted.", "Window messages").arg("Vexlor"));
        return;
    }
    // Signed, but perhaps an older signed package served in place of the
    // offered one.
    if (!acceptableVersion(path, offeredVersion, installedVersion)) {
        QFile::remove(path);
        downloadError(
            tr("The downloaded update is not the offered version %1 of %2 and was deleted.", "Window messages")
                .arg(offeredVersion, productStr));
        return;
    }
    // The upgrade's privileged step checks the package again, on a copy of
    // its own: it takes the signature from beside the package.
    QSaveFile sig(path + signatureSuffix);
    // QSaveFile only puts the file in place on commit(), so a short write or failed commit leaves
    // no partial signature. The package is removed as well, since the installer could not check it
    // without one.
    if (!sig.open(QIODevice::WriteOnly) || sig.write(signature) != signature.size() || !sig.commit()) {
        Log::print(Log::Warning, "Cannot keep the package signature beside " + path);
        QFile::remove(path);
        downloadError(tr("Cannot download file %1 to the local system", "Error message").arg(packageUrl));
        return;
    }
    // Set before accept() so the caller can read the path as soon as exec() returns Accepted.
    downloadedFile = path;
    accept();
}

void ApplicationDownloader::downloadError(const QString &msg)
{
    Log::print(Log::Debug, QString("Donwload error: %1").arg(msg));
    // Whatever arrived before the failure is no package.
    if (folder && !webAccess.downloadedFileName().isEmpty())
        QFile::remove(folder->path() + QDir::separator() + webAccess.downloadedFileName());
    // done(Rejected) ends download()'s exec() so it returns false. The warning is shown
    // afterwards, once the dialog is hidden.
    cancel();
    done(QDialog::Rejected);
    warn(this, msg);
}

void ApplicationDownloader::slotCanceled()
{
    Log::print(Log::Debug, "ApplicationDownloader::slotCanceled");
    // Aborts the transfer first, then ends exec() with Rejected so download() returns false.
    webAccess.abortDownload();
    cancel();
    done(QDialog::Rejected);
}

ApplicationInstaller::ApplicationInstaller()
    : scriptPath(QCoreApplication::applicationDirPath() + "/scripts/upgrade.sh")
{
    confirm = [](QWidget *parent, const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
        // No button is the default. exec() returns the button pressed, which install compares with
        // QMessageBox::Ok.
        box.setDefaultButton(static_cast<QPushButton *>(nullptr));
        return box.exec();
    };
    // confirm and quitApplication are public fields, so a caller can replace the dialog and the
    // quitting.
    quitApplication = [] { QCoreApplication::quit(); };
    connect(&timer, &QTimer::timeout, this, &ApplicationInstaller::terminate);
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ApplicationInstaller::processFinished);
}

ApplicationInstaller::~ApplicationInstaller() = default;

bool ApplicationInstaller::install(QWidget *parent, const QString &package)
{
    packagePath = package;
    Log::print(Log::Debug, QString("trying to install %1").arg(package));
    const QString title = tr("Updating Vexlor Software", "Window messages");
    const QString text = tr("The %2 will be closed in order to install the most recent %1 updates.", "Window messages")
                             .arg(productStr, "Vexlor Dashboard");
    // Anything but OK, including closing the box, declines. The declined package is then deleted
    // with its signature and, if it is left empty, its folder.
    if (confirm(parent, title, text) != QMessageBox::Ok) {
        Log::print(Log::Debug, "Installation cancelled");
        removePackage(package.trimmed());
        return false;
    }
    if (!executeInstallerCommand(parent, package))
        return false;  // the dashboard stays; the window reports the failure
    Log::print(Log::Debug, "Closing app");
    // Quitting only follows a started script, which runs detached and so outlives the dashboard.
    quitApplication();
    return true;
}

bool ApplicationInstaller::executeInstallerCommand(QWidget *, const QString &package)
{
    const QString path = package.trimmed();
    Log::print(Log::Debug, QString("Installing application: /bin/sh \"%1\" \"%2\"").arg(scriptPath, path));
    // A script that fails checkFile starts nothing and returns false, and the package stays on
    // disk.
    if (!checkFile(scriptPath)) {
        Log::print(Log::Error, "Cannot start the upgrade: no script " + scriptPath);
        return false;
    }
    // An argument vector: blanks or quotes in either path stay inside their
    // argument.
    qint64 pid = 0;
    // startDetached returns at once: only whether the script started is known here, not how it
    // ends.
    if (!QProcess::startDetached("/bin/sh", {scriptPath, path}, QString(), &pid)) {
        Log::print(Log::Error, "Cannot start the upgrade script " + scriptPath);
        return false;
    }
    Log::print(Log::Debug, QString("Upgrade script started, process %1").arg(pid));
    return true;
}

void ApplicationInstaller::terminate()
{
    Log::print(Log::Warning, "Application is ternminated due to installation.");
    quitApplication();
}

void ApplicationInstaller::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Log::print(Log::Debug,
               QString("installation process finished with code %1 and status %2").arg(exitCode).arg(exitStatus));
    // The package and its signature are removed whatever the result. A non-zero exit or a crash
    // emits installationError.
    QFile::remove(packagePath);
    QFile::remove(packagePath + ApplicationDownloader::signatureSuffix);
    if (exitCode != 0 || exitStatus != QProcess::NormalExit)
        emit installationError();
    else
        emit installed();
}
