// The solutions tab: the suite's application rows and the dispatcher of
// their action links (start an application, prepare a browser, mail client
// or VPN client for the key, explain what to install, offer to repair the
// suite, open a page).
#include <QCoreApplication>
#include <QMessageBox>

#include "suite/chromeprefs.h"
#include "windows/dashboardwindow.h"
#include "ui_mainwindowform.h"
#include "common/service_addresses.h"
#include "log/log.h"
#include "suite/vpnconfig.h"

namespace {

// Rich text for an application icon: %1 is the action link, such as "run-Tarvo", and %2 the
// picture's resource path, so a click on the picture yields that link rather than a web address.
const QString kPictureLink = "<a href=\"%1\"><img src=\"%2\"/></a>";
// The maker's product and support pages.
const char kInkfoldPage[] = "https://www.vexlor.com/products/inkfold";
const char kExtensionSupportPage[] = "https://www.vexlor.com/604.html#chrome";
// %1 is filled with kChromeExtensionId in the install-chrome-extension branch of
// slotApplicationActivated.
const char kExtensionStorePage[] = "https://chrome.google.com/webstore/detail/comvexlorvxauthnm/%1";

QString windowMessage(const char *text)
{
    return QCoreApplication::translate("DashboardWindow", text, "Window messages");
}

QString appMessage(const char *text)
{
    return QCoreApplication::translate("DashboardWindow", text, "Application messages");
}

// Both values go in through one arg() call, so a '%1' inside the address is not substituted again
// by the second argument.
QString downloadAnchor(const QString &url, const QString &shown)
{
    return QString("<a href=\"%1\">%2</a>").arg(url, shown);
}

}  // namespace

// Rebuilds the solution rows from current state; it runs again after every download and install
// attempt, so it must tolerate a null components pointer.
void DashboardWindow::updateSolutions()
{
    Log::print(Log::Debug, "Updating solutions");
    // setText replaces the pixmap that setupUi put on this label with a linked picture, so
    // clicking the icon produces the "run-" link dispatched below.
    ui->tarvo_icon->setText(kPictureLink.arg("run-Tarvo", ":/Icons/images/storage64.png"));
    ui->tarvo_status->setText(help_link_template.arg(tarvoGuideLink, tr("User Guide")));
    ui->dirivuru_icon->setText(kPictureLink.arg("run-Quillet", ":/Icons/images/Vexlor64.png"));
    ui->quillet_status->setText(help_link_template.arg(quilletGuideLink, tr("User Guide")));
    // The row's link follows the installed state: with the VPN client present it leads to
    // configuring it, otherwise (also when components is null) to the setup explanation.
    if (components && components->openVPNInstalled)
        ui->openvpn_status->setText(help_link_template.arg("configure-openvpn-cryptoki", tr("Add a connection")));
    else
        ui->openvpn_status->setText(help_link_template.arg("setup-openvpn", tr("Setup")));
}

// A chromePath callback on services takes precedence; without it the components' lookup is used,
// and with neither the result is empty.
QString DashboardWindow::chromeProgram()
{
    if (services.chromePath)
        return services.chromePath();
    return components ? components->getChromePath() : QString();
}

// Dispatches on the link's prefix; the first matching prefix wins, and a link that matches none
// does nothing.
void DashboardWindow::slotApplicationActivated(QString link)
{
    Log::print(Log::Debug, "Application Activated = " + link);
    if (link.startsWith("http://") || link.startsWith("https://")) {
        Log::print(Log::Debug, "Opening url: " + link);
        services.openUrl(QUrl(link));
        return;
    }
    if (link.startsWith("run-")) {
        // "run-" is 4 characters, so "run-Quillet" gives "Quillet"; any name other than the two
        // below is ignored.
        const QString name = link.mid(4);
        Log::print(Log::Debug, "Running app " + name);
        if (!components)
            return;
        if (name == "Tarvo")
            components->runTarvo();
        else if (name == "Quillet")
            components->runQuillet();
        return;
    }
    if (link.startsWith("configure-")) {
        // "configure-" is 10 characters, so "configure-openvpn-cryptoki" gives "openvpn-cryptoki".
        const QString name = link.mid(10);
        Log::print(Log::Debug, "Configure app " + name);
        if (name == "openvpn-cryptoki") {
            if (!tokenPresent) {
                DashboardMessage warning;
                warning.icon = QMessageBox::Warning;
                warning.title = appMessage("Configuring OpenVPN");
                warning.text = appMessage("Please present your Tessivo to configure OpenVPN.");
                services.message(this, warning);
                return;
            }
            // With no certificates counted yet, the list is refreshed before the VPN configuration
            // starts.
            if (certificateCount == 0)
                updateCertificates();
            if (vpn)
                vpn->configureOpenVPN(this);
        } else if (name == "mozilla-firefox-cryptoki" || name == "mozilla-thunderbird-cryptoki") {
            if (!components)
                return;
            // The wait cursor covers the synchronous config update; updateApplications afterwards
            // refreshes the rows to show the new state.
            ui->stackedWidget->setCursor(Qt::WaitCursor);
            if (name == "mozilla-firefox-cryptoki")
                components->updateCryptokiFFConfig();
            else
                components->updateCryptokiTBConfig();
            ui->stackedWidget->unsetCursor();
            updateApplications();
        }
        return;
    }
    if (link.startsWith("report-")) {
        Log::print(Log::Debug, "Not found app " + link.mid(7));
        askToRepair();
        return;
    }
    if (link.startsWith("setup-")) {
        const QString name = link.mid(6);
        // Shared lead-in placed before each download link; a name other than the three below shows
        // no dialog.
        const QString intro = windowMessage("<p>Please download and install the program here: ");
        if (name == "mozilla-firefox") {
            services.dialogs.iconDialog(
                this, windowMessage("Vexlor security certificates support for Mozilla Firefox"),
                ":/Icons/icons/firefox.png",
                windowMessage("<p>You should have Mozilla Firefox installed to enable Vexlor security certificates "
                              "support.") +
                    intro + downloadAnchor("https://www.mozilla.org/firefox/", "www.mozilla.org/firefox/"));
        } else if (name == "mozilla-thunderbird") {
            services.dialogs.iconDialog(
                this, windowMessage("Secure email support for Mozilla Thunderbird"), ":/Icons/icons/thunderbird.png",
                windowMessage("<p>You should have Mozilla Thunderbird installed to enable secure email.") + intro +
                    downloadAnchor("https://www.mozilla.org/thunderbird/", "www.mozilla.org/thunderbird/"));
        } else if (name == "openvpn") {
            services.dialogs.iconDialog(this, windowMessage("Vexlor support for OpenVPN"), ":/Icons/icons/openvpn.png",
                                        windowMessage("<p>You should have OpenVPN installed to enable secure VPN.") +
                                            intro +
                                            downloadAnchor("https://openvpn.net/community-downloads/", "openvpn.net"));
        }
        return;
    }
    if (link.startsWith("InkfoldLink")) {
        // The path is empty when components is null; the outcome of the launch is only logged.
        const QString firefox = components ? components->getFirefoxPath() : QString();
        if (services.startDetached(firefox, {QString(kInkfoldPage)}))
            Log::print(Log::Debug, "Firefox has been started");
        else
            Log::print(Log::Debug, "Failed to start Firefox");
        return;
    }
    if (link.startsWith("enable-chrome-extension")) {
        services.startDetached(chromeProgram(), {QString(kExtensionSupportPage)});
        return;
    }
    if (link.startsWith("install-chrome-extension")) {
        // The window hides once the browser has been sent to the extension page.
        services.startDetached(chromeProgram(), {QString(kExtensionStorePage).arg(kChromeExtensionId)});
        hide();
    }
}

void DashboardWindow::askToRepair()
{
    // Reinstalling needs the package's address, which only a finished
    // check knows; without one the question would lead nowhere.
    if (!updates || updates->updateUrl.isEmpty()) {
        DashboardMessage notice;
        notice.icon = QMessageBox::Warning;
        notice.title = tr("Vexlor Dashboard");
        notice.text = appMessage("%1 was not installed properly, and no installation package is known yet. "
                                 "Please try again later or contact Vexlor support.")
                          .arg(productStr);
        services.message(this, notice);
        // Same non-interactive check that slotCheckHVUpdates starts, so a later request may find a
        // package address.
        if (updates)
            updates->Check(false);
        return;
    }
    DashboardMessage question;
    question.icon = QMessageBox::Critical;
    question.title = tr("Vexlor Dashboard");
    // productStr fills both %1 and %2.
    question.text = tr("%1 was not installed properly. Do you wish to reinstall %2?").arg(productStr, productStr);
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    // Only Yes leads on to repairHV, which downloads and installs from updates->updateUrl.
    if (services.message(this, question) == QMessageBox::Yes)
        repairHV();
}

void DashboardWindow::slotComponentError(QString message)
{
    Log::print(Log::Debug, "ComponentError " + message);
    DashboardMessage box;
    box.icon = QMessageBox::Critical;
    box.title = appMessage("%1 message").arg(kDisplayName);
    box.text = message;
    services.message(this, box);
}
