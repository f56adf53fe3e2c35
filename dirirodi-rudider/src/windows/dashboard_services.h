// The service objects the main window creates, and the few outside effects
// of the window itself, gathered so the window can run over the real
// services or over a test's stand-ins (no PC/SC poll, module call or
// network thread then starts). An empty maker means "no such service": the
// window then leaves its part out.
#ifndef DASHBOARD_DASHBOARD_SERVICES_H
#define DASHBOARD_DASHBOARD_SERVICES_H

#include <QIcon>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "web/check_updates.h"
#include "windows/dashboard_dialogs.h"
#include "key/dashboardtokeninfo.h"
#include "suite/hv_components.h"
#include "log/logmanager.h"
#include "web/ticket_sender.h"
#include "key/tokenstatus.h"

class CryptokiStorage;
class DashboardWindow;
class KeyWatch;
class QObject;
class QWidget;
class VpnConfigurator;

// One message box the window shows. keyWatcher, when given, closes the box
// (as cancelled) when the key is taken away. windowIcon, when given, is the
// box's own: a box without a parent window has none to take over.
struct DashboardMessage {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    KeyWatch *keyWatcher = nullptr;
    QIcon windowIcon;
};

struct DashboardServices {
    std::function<DashboardTokenInfo *(QObject *parent)> tokenInfo;
    std::function<TokenStatus *()> tokenStatus;
    std::function<CryptokiStorage *(QObject *parent)> storage;
    std::function<HV_Components *(DashboardWindow *window)> components;
    std::function<Check_Updates *()> updates;
    std::function<LogManager *()> logManager;
    std::function<TicketSender *()> ticketSender;
    std::function<VpnConfigurator *(DashboardWindow *window)> vpn;

    // The token library's TLS choice for front-end conversations.
    std::function<int()> getSsl;
    std::function<void(int on)> setSsl;
    // The question after a smart-card service failure; true for "restart".
    std::function<bool(QWidget *parent, const QString &title, const QString &text)> askRestart;

    // The window's outside effects: web pages through the desktop's handler,
    // programs started detached from an argument vector, message boxes (the
    // button pressed), the standard error box, the file and access-code
    // questions, the download and installation of a suite package.
    std::function<bool(const QUrl &url)> openUrl;
    std::function<bool(const QString &program, const QStringList &arguments)> startDetached;
    std::function<int(QWidget *parent, const DashboardMessage &message)> message;
    std::function<void(QWidget *parent, const QString &text)> errorBox;
    std::function<QString(QWidget *parent, const QString &title, const QString &folder, const QString &filter)>
        openFileName;
    std::function<bool(QWidget *parent, QString *accessCode)> askAccessCode;
    // The download is of the offered version, which the package must be.
    std::function<bool(QWidget *parent, const QString &url, const QString &version, const QString &title,
                       const QString &label, QString *package)>
        download;
    std::function<bool(QWidget *parent, const QString &package)> install;
    // The Google Chrome program the Chrome links start; the component
    // service's finding when empty.
    std::function<QString()> chromePath;

    DashboardDialogs dialogs;

    static DashboardServices system();
};

// A restart asked for while the program quits. The new process may only
// start once this one has let go of its single-instance lock, or it would
// find this one still running and merely ask it to come forward; so the
// request is kept here and carried out by the program's entry after the
// application object is gone.
namespace DashboardRestart {
void request(const QString &program, const QStringList &arguments);
bool pending();
QString program();
QStringList arguments();
void clear();
// Starts the pending restart detached; false when none is pending or the
// program cannot be started.
bool run();
}  // namespace DashboardRestart

// Makes a message box wide enough for its whole title beside the window
// manager's title-bar buttons (kTitleBarReserve pixels for them).
constexpr int kTitleBarReserve = 160;
void widenForTitle(QMessageBox &box);

#endif
