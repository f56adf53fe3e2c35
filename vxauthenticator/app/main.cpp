// vxauthenticator: the browser extension's native-messaging host, and a
// command-line tool that authenticates a service ticket with the key.
#include <QApplication>

#include "DialogsLibrary.h"
#include "ProcessFunctions.h"
#include "host/Action.h"
#include "host/CallbackUrl.h"
#include "host/HostLog.h"

int main(int argc, char **argv)
{
    VXA_LOG("------------------ vxauthenticator started --------------------");
    {
        // Qt sees only the program name: options such as -platform or -style
        // in the command line belong to the host, not to Qt.
        int qtArgc = 1;
        char *qtArgv[] = {argv[0], nullptr};
        QApplication application(qtArgc, qtArgv);
        // Dialogs come and go; only the result ends the process.
        QApplication::setQuitOnLastWindowClosed(false);

        DialogsLibrary dialogs;
        ActionPtr action = vexlor_action(argc, argv, quit, create_thread, show_error, dialogs);
        if (action) {
            QApplication::exec();
            vexlor_action_process_result_and_free(std::move(action), run_browser);
        }
    }
    VXA_LOG("------------------ vxauthenticator finished --------------------");
    return 0;
}
