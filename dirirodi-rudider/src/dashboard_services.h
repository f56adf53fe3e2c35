// The service objects the main window creates, and the few outside effects
// of the window itself, gathered so the window can run over the real
// services or over a test's stand-ins (no PC/SC poll, module call or
// network thread then starts). An empty maker means "no such service": the
// window then leaves its part out.
#ifndef DASHBOARD_DASHBOARD_SERVICES_H
#define DASHBOARD_DASHBOARD_SERVICES_H

#include <QString>
#include <QStringList>

#include <functional>

#include "check_updates.h"
#include "dashboardtokeninfo.h"
#include "hv_components.h"
#include "logmanager.h"
#include "ticket_sender.h"
#include "tokenstatus.h"

class CryptokiStorage;
class DashboardWindow;
class QObject;
class QWidget;

struct DashboardServices {
    std::function<DashboardTokenInfo *(QObject *parent)> tokenInfo;
    std::function<TokenStatus *()> tokenStatus;
    std::function<CryptokiStorage *(QObject *parent)> storage;
    std::function<HV_Components *(DashboardWindow *window)> components;
    std::function<Check_Updates *()> updates;
    std::function<LogManager *()> logManager;
    std::function<TicketSender *()> ticketSender;

    // The token library's TLS choice for front-end conversations.
    std::function<int()> getSsl;
    std::function<void(int on)> setSsl;
    // The question after a smart-card service failure; true for "restart".
    std::function<bool(QWidget *parent, const QString &title, const QString &text)> askRestart;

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

#endif
