// The help menu and the suite update flow it shares with the tray icon and
// the daily check: help pages, support requests, the update offer, its
// download and installation, the about box.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>

#include "windows/dashboardwindow.h"
#include "common/service_addresses.h"
#include "dialogs/errorbox.h"
#include "log/log.h"

namespace {

QString appMessage(const char *text)
{
    return QCoreApplication::translate("DashboardWindow", text, "Application messages");
}

QString windowMessage(const char *text)
{
    return QCoreApplication::translate("DashboardWindow", text, "Window messages");
}

}  // namespace

void DashboardWindow::slotHelpButton()
{
    Log::print(Log::Debug, "Help button");
    services.openUrl(QUrl(HVHelpLink));
}

void DashboardWindow::slotSupportButton()
{
    Log::print(Log::Debug, "Support button");
    SupportRequest request;
    if (!services.dialogs.supportRequest || !services.dialogs.supportRequest(this, &request))
        return;
    // The user's text stays out of the log; its length tells enough.
    Log::print(Log::Debug, QString("Sending support ticket: %1 characters").arg(request.text.size()));
    if (!ticketSenderOwner)
        return;
    const QList<QString> files = logManagerOwner ? logManagerOwner->filesToSend() : QList<QString>();
    // A request still being sent refuses the new one at once.
    ticketSenderOwner->sendTicket(request.text, request.email, request.name, files);
}

void DashboardWindow::slotSupportError(QString error)
{
    QApplication::restoreOverrideCursor();
    services.errorBox(this, error);
}

void DashboardWindow::slotSupportSent(QString result)
{
    QApplication::restoreOverrideCursor();
    DashboardMessage box;
    box.icon = QMessageBox::Information;
    box.title = appMessage("%1 message").arg(kDisplayName);
    box.text = result;
    services.message(this, box);
}

void DashboardWindow::slotCheckUpdatesButton()
{
    if (updates)
        updates->Check(true);
}

void DashboardWindow::slotCheckHVUpdates()
{
    if (updates)
        updates->Check(false);
}

void DashboardWindow::slotHVUpdatesChecked(bool showDialog)
{
    Log::print(Log::Debug, "Checked available HV Upates");
    if (!updates)
        return;
    updateAvailable = updates->updateAvailable;
    updateTrayIcon();
    if (!showDialog)
        return;
    if (updateAvailable) {
        slotAskForUpdateHV();
        return;
    }
    DashboardMessage box;
    box.icon = QMessageBox::Information;
    box.title = tr("Vexlor Dashboard");
    // A check that could not reach the maker must not claim the suite is
    // up to date.
    box.text = updates->checkFailed ? appMessage("Cannot check for updates now. Please try again later.")
                                    : appMessage("You already have the latest version of Vexlor Halvane installed.");
    services.message(this, box);
}

void DashboardWindow::slotAskForUpdateHV()
{
    if (!updateAvailable || !updates)
        return;
    // One offer on screen at a time: a second one asked for meanwhile is
    // dropped.
    if (updateDialogOpen)
        return;
    updateDialogOpen = true;
    const int result = services.dialogs.updateOffer(this, updates->newVersion, updates->readme);
    if (result == QDialog::Accepted)
        downloadAndInstall(updates->updateUrl);
    updateDialogOpen = false;
}

void DashboardWindow::slotTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    Log::print(Log::Debug, QString("Tray activated %1").arg(static_cast<int>(reason)));
    if (isVisible())
        return;
    // A click (or double click) on a tray application's icon opens its
    // window; the context menu is the icon's own.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
        reason == QSystemTrayIcon::MiddleClick)
        showWindow();
    slotAskForUpdateHV();
}

void DashboardWindow::slotAbout()
{
    Log::print(Log::Debug, "About");
    const bool newer = updates && updates->updateAvailable;
    if (services.dialogs.about(this, newer) == 3)
        slotAskForUpdateHV();
}

void DashboardWindow::downloadAndInstall(QString app)
{
    Log::print(Log::Debug, "downloadAndInstall " + app);
    if (app.isEmpty())
        return;
    QString package;
    const QString version = updates ? updates->newVersion : QString();
    if (services.download(this, app, version, windowMessage("Vexlor Software Installation"),
                          windowMessage("Downloading Vexlor Halvane"), &package)) {
        if (!services.install(this, package))
            services.errorBox(
                this,
                appMessage("Cannot install %1.Please try again later or contact Vexlor support").arg(kDisplayName));
    } else {
        services.errorBox(
            this,
            appMessage("Cannot download Vexlor Installation Package. Please try again later or contact Vexlor "
                       "support"));
    }
    updateSolutions();
}

void DashboardWindow::repairHV()
{
    Log::print(Log::Debug, "repairHV ");
    if (updates)
        downloadAndInstall(updates->updateUrl);
}

void DashboardWindow::hvpInstalled() { updateApplications(); }

void DashboardWindow::hvpInstallationFailed() { Log::print(Log::Debug, "installation failed"); }

void DashboardWindow::slotRequestRestart()
{
    trayIcon->showMessage(
        appMessage("%1 message").arg(kDisplayName),
        appMessage("%1 has been installed. \nPlease restart your computer to enable all features.").arg(productStr),
        QSystemTrayIcon::Warning, 30000);
}

void DashboardWindow::slotTrayMessageClicked() {}
