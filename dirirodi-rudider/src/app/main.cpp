// vexlordashboard: the suite's tray dashboard.
//   vexlordashboard [--tray] [--restart]   start (in the tray), or raise the
//                                          dashboard already running
//   vexlordashboard --exit                 make the running dashboard quit
#include <dlfcn.h>

#include <cstring>

#include <QDir>
#include <QStyle>

#include "windows/dashboard_services.h"
#include "app/dashboardgui.h"
#include "log/log.h"

namespace {

// GTK 2, when present, is initialised for the look of native dialogs; only
// the checking initialisation is used, which fails instead of ending the
// process when no display can be opened.
void initGTK()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    void *gtk = dlopen("libgtk-x11-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!gtk)
        return;
    using InitCheck = int (*)(int *, char ***);
    if (auto init = reinterpret_cast<InitCheck>(dlsym(gtk, "gtk_init_check")))
        init(nullptr, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    // Without any display (a text console, a session script) the dashboard
    // still answers "--exit" and finds a running instance.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    Log::theLog.setLog(QDir::homePath() + QDir::separator() + "Library/Logs/" + "dashboard.log", Log::Debug, 0x300000);
    qInstallMessageHandler(Log::messageHandler);

    int result = 0;
    {
        DashboardGUI app(argc, argv);
        const QString style = app.style() ? app.style()->objectName() : QString();
        if (style != "gtk+") {
            Log::print(Log::Debug, QString("QT Style: %1").arg(style));
            initGTK();
        }
        if (argc > 1 && std::strcmp(argv[1], "--exit") == 0) {
            result = app.closeApplication();
        } else {
            Log::print(Log::Debug, "Prepare to start Dashboard");
            if (app.isAppRunning()) {
                Log::print(Log::Warning, "VEXLOR Dashboard instance found");
                result = 1;
            } else {
                app.initMainWindow();
                result = app.exec();
            }
        }
    }
    // A restart asked for while quitting starts only now: the application
    // object, and with it the single-instance lock, is gone.
    if (DashboardRestart::pending()) {
        Log::print(Log::Debug, "Restarting Dashboard... new process");
        if (!DashboardRestart::run())
            Log::print(Log::Error, "Restarting Dashboard failed");
    }
    return result;
}
