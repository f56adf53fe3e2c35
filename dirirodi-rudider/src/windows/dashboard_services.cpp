/*
 * Builds the production service table. It holds makers that create each worker object (most are
 * threads) with its parent, and lambdas for the window's outside effects: web pages, detached
 * processes, message boxes, file and access-code questions, and download and installation. It also
 * holds the standard dialog table. A process-wide pending restart is kept alongside: the window
 * records it through request() while quitting, and the program's entry carries it out later with
 * run(). widenForTitle pads a message box so that its title fits.
 */
#include "windows/dashboard_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QProcess>

#include "web/application_installer.h"
#include "key/certificate_storage.h"
#include "key/keywatch.h"
#include "windows/dashboardwindow.h"
#include "common/service_addresses.h"
#include "dialogs/errorbox.h"
#include "log/log.h"
#include "suite/vpnconfig.h"
#include "vxtoken/settings.h"

// This only acts when the box's layout is a QGridLayout. The spacer goes into a new bottom row
// that spans all columns, so it forces a minimum width without adding height. For example, a bold
// title 240 pixels wide gives a spacer of 240 + 160 = 400 pixels.
void widenForTitle(QMessageBox &box)
{
    // A message box is as wide as its text; the window manager then elides
    // a longer title, in its own (usually bold) font, beside its buttons.
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    QFont font = box.font();
    font.setBold(true);
    const int wanted = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + kTitleBarReserve;
    grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

DashboardServices DashboardServices::system()
{
    DashboardServices s;
    s.tokenInfo = [](QObject *parent) { return new DashboardTokenInfo(parent); };
    // This maker gives no parent; the window keeps the object through its own owning pointer, as
    // it also does for the update checker, the log manager and the ticket sender.
    s.tokenStatus = [] { return new TokenStatus(nullptr); };
    s.storage = [](QObject *parent) { return new CryptokiStorage(parent); };
    s.components = [](DashboardWindow *window) { return new HV_Components(window, window); };
    s.updates = [] { return new Check_Updates(nullptr); };
    s.logManager = [] { return new LogManager(nullptr); };
    s.ticketSender = [] { return new TicketSender(nullptr); };
    s.vpn = [](DashboardWindow *window) {
        auto *vpn = new VpnConfigurator(window);
        // The path is asked of the window on each call, so it follows the components service's
        // current finding; it is empty when the window has no components service.
        vpn->cryptokiPath = [window] { return window->cryptokiPath(); };
        return vpn;
    };
    // Any nonzero answer from the token library is normalised to 1.
    s.getSsl = [] { return vxtoken_getSsl() ? 1 : 0; };
    s.setSsl = [](int on) { vxtoken_setSsl(on); };
    s.askRestart = [](QWidget *parent, const QString &title, const QString &text) {
        // Only Ok counts as "restart"; Cancel or closing the box gives false.
        return QMessageBox::information(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    s.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    s.startDetached = [](const QString &program, const QStringList &arguments) {
        // An empty program name is turned down here with false and is never handed to QProcess.
        return !program.isEmpty() && QProcess::startDetached(program, arguments);
    };
    s.message = [](QWidget *parent, const DashboardMessage &m) {
        QMessageBox box(m.icon, m.title, m.text, m.buttons, parent);
        if (!m.informativeText.isEmpty())
            box.setInformativeText(m.informativeText);
        if (m.defaultButton != QMessageBox::NoButton)
            box.setDefaultButton(m.defaultButton);
        if (!m.windowIcon.isNull())
            box.setWindowIcon(m.windowIcon);
        // The box is the receiver of this connection, so Qt drops the connection when the box is
        // destroyed at the end of this lambda.
        if (m.keyWatcher)
            QObject::connect(m.keyWatcher, &KeyWatch::noToken, &box, &QMessageBox::reject);
        widenForTitle(box);
        // The pressed button comes back as an int, and the caller compares it with QMessageBox
        // values.
        return box.exec();
    };
    s.errorBox = [](QWidget *parent, const QString &text) { ::errorBox(parent, text); };
    s.openFileName = [](QWidget *parent, const QString &title, const QString &folder, const QString &filter) {
        return QFileDialog::getOpenFileName(parent, title, folder, filter);
    };
    s.askAccessCode = [](QWidget *parent, QString *code) { return CryptokiStorage::askTokenPassword(parent, code); };
    s.download = [](QWidget *parent, const QString &url, const QString &version, const QString &title,
                    const QString &label, QString *package) {
        ApplicationDownloader downloader(parent);
        downloader.setVersions(version, dashboardVersion);
        // On a failed download, *package is left untouched.
        if (!downloader.download(url, title, label))
            return false;
        *package = downloader.downloadedFile;
        return true;
    };
    s.install = [](QWidget *parent, const QString &package) {
        ApplicationInstaller installer;
        return installer.install(parent, package);
    };
    s.dialogs = DashboardDialogs::standard();
    return s;
}

namespace DashboardRestart {
namespace {
// These file-local variables hold one pending restart per process, and a later request replaces an
// earlier one.
bool requested = false;
QString restartProgram;
QStringList restartArguments;
}  // namespace

void request(const QString &program, const QStringList &arguments)
{
    requested = true;
    restartProgram = program;
    restartArguments = arguments;
}

bool pending() { return requested; }
QString program() { return restartProgram; }
QStringList arguments() { return restartArguments; }

void clear()
{
    requested = false;
    restartProgram.clear();
    restartArguments.clear();
}

bool run()
{
    // A request with an empty program counts as none, yet it stays recorded until clear() is
    // called.
    if (!requested || restartProgram.isEmpty())
        return false;
    const bool started = QProcess::startDetached(restartProgram, restartArguments);
    // The request is cleared whether or not the start succeeded, so a second run() never starts it
    // again.
    clear();
    return started;
}
}  // namespace DashboardRestart
