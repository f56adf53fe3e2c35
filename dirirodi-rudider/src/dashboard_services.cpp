/*
 * Builds the production service table, in which each maker creates the real service object with
 * new. A pending restart is kept in file-local state, which the program's entry runs once the
 * application is gone. request, pending, program, arguments and clear read or reset that state.
 * run starts the process and then clears the state.
 */
#include "dashboard_services.h"

#include <QMessageBox>
#include <QProcess>

#include "certificate_storage.h"
#include "dashboardwindow.h"
#include "log.h"
#include "vxtoken/settings.h"

DashboardServices DashboardServices::system()
{
    DashboardServices s;
    s.tokenInfo = [](QObject *parent) { return new DashboardTokenInfo(parent); };
    // These makers pass nullptr as the parent, so the caller decides the object's lifetime.
    s.tokenStatus = [] { return new TokenStatus(nullptr); };
    s.storage = [](QObject *parent) { return new CryptokiStorage(parent); };
    s.components = [](DashboardWindow *window) { return new HV_Components(window, window); };
    s.updates = [] { return new Check_Updates(nullptr); };
    s.logManager = [] { return new LogManager(nullptr); };
    s.ticketSender = [] { return new TicketSender(nullptr); };
    s.getSsl = [] { return vxtoken_getSsl() ? 1 : 0; };
    s.setSsl = [](int on) { vxtoken_setSsl(on); };
    s.askRestart = [](QWidget *parent, const QString &title, const QString &text) {
        return QMessageBox::information(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel) ==
               QMessageBox::Ok;
    };
    return s;
}

namespace DashboardRestart {
namespace {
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
    // An empty program counts as no restart, and the request then stays pending.
    if (!requested || restartProgram.isEmpty())
        return false;
    const bool started = QProcess::startDetached(restartProgram, restartArguments);
    // Cleared whether or not the start succeeded, so a second run does nothing.
    clear();
    return started;
}
}  // namespace DashboardRestart
