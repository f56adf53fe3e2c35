/*
 * The application object logs the start, initialises SSL and keeps the command-line arguments,
 * except argv[0], for hasArg. initMainWindow builds the dashboard window, shows it unless --tray
 * is given and wires the single-instance raise and the quit to it. The slots open modal boxes over
 * that window and, once each closes, emit a matching signal with its result. The destructor
 * deletes the window.
 */
#include "app/dashboardgui.h"

#include <QIcon>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "windows/dashboardwindow.h"
#include "common/service_addresses.h"
#include "dialogs/informationdialog.h"
#include "log/log.h"
#include "dialogs/vpndialog.h"
#include "web/webaccess.h"

DashboardGUI::DashboardGUI(int &argc, char **argv) : SingleApplication(argc, argv)
{
    // Windows and boxes without a parent window (the support request's
    // wait, the questions before a deletion) carry the dashboard's icon too.
    setWindowIcon(QIcon(":/Icons/images/vxicon.png"));
    Log::print(Log::Notice, "=============== VEXLOR Dashboard application started =============== ");
    Log::print(Log::Debug, QString("Application version: %1").arg(dashboardVersion));
    Log::print(Log::Debug, "Operating system: " + systemConfiguration());
    Log::print(Log::Debug, "Init SSL");
    WebAccess::initSSL();
    Log::print(Log::Debug, "Check tray");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Log::print(Log::Warning, "Couldn't detect any system tray on this system.");
    Log::print(Log::Debug, "Prepare args");
    Log::print(Log::Debug, QString("argc = %1").arg(argc));
    // Arguments are kept as Latin-1 text, and hasArg compares them case-sensitively.
    for (int i = 1; i < argc; ++i) {
        Log::print(Log::Debug, QString("i = %1").arg(i));
        Log::print(Log::Debug, QString("argv = %1").arg(QString::fromLatin1(argv[i])));
        arguments << QString::fromLatin1(argv[i]);
    }
    Log::print(Log::Debug, "DashboardGUI: ok");
}

DashboardGUI::~DashboardGUI()
{
    delete mainWindow;
    Log::print(Log::Notice, "=============== VEXLOR Dashboard application finished ===============");
}

bool DashboardGUI::hasArg(const QString &argument) const { return arguments.contains(argument, Qt::CaseSensitive); }

void DashboardGUI::initMainWindow()
{
    // The application keeps running when the last window closes, so it can stay in the tray.
    setQuitOnLastWindowClosed(false);
    mainWindow = new DashboardWindow(nullptr);
    if (hasArg("--restart")) {
        // Only with --restart is the window told a restart is required and asked to check for it.
        mainWindow->setRestartRequired(true);
        mainWindow->checkForRestart();
    }
    if (!hasArg("--tray")) {
        mainWindow->activateWindow();
        mainWindow->raise();
        mainWindow->show();
    }
    // This runs whether or not the window was shown above.
    mainWindow->activateWindow();
    mainWindow->updateApplications();
    // A second start that raises the running instance reaches the window through raiseApp.
    connect(this, &SingleApplication::raiseApp, mainWindow, &DashboardWindow::slotRaise);
    connect(this, &QCoreApplication::aboutToQuit, mainWindow, &DashboardWindow::slotQuit);
}

void DashboardGUI::showMessage(const QString &title, const QString &text)
{
    // The box is modal, and messageClosed is emitted only after the user dismisses it.
    QMessageBox::information(mainWindow, title, text, QMessageBox::Ok);
    emit messageClosed();
}

void DashboardGUI::showInfo(QString title, QString label, QString text, bool saveAs)
{
    InformationDialog dialog(title, label, text, saveAs, mainWindow);
    // exec blocks until the dialog closes, and its result is passed on with infoClosed.
    const int result = dialog.exec();
    emit infoClosed(result);
}

void DashboardGUI::runOpenVPNDialog(QString openvpn_path, QString default_name, QString default_port,
                                    QMap<QString, QString> certs)
{
    OpenVPNDialog dialog(openvpn_path, default_name, default_port, certs, mainWindow);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The fields are read after exec while the dialog is still alive on the stack.
    emit openVPNDialogClosed(accepted, dialog.nameEdit->text(), dialog.addressEdit->text(), dialog.portEdit->text(),
                             dialog.caEdit->text(), dialog.cert());
}
