// gui-auth: how a desktop program signs a user in to a service with the
// dialogs library (libvxtoken_gui) on top of the token library.
//
//   gui-auth TICKET [--key PCSC:<reader>|IP:<host>:<port>] [--app-name NAME]
//                   [--origin ORIGIN] [--show-errors]
//
// The program hands the service's ticket to a dialogs instance, which runs
// the authentication on a thread of its own and asks the user with its
// dialogs on the program's main thread: connect the key (when none is in a
// reader), confirm the service, type the access code. The outcome comes back
// to a result callback on the main thread; the program prints it and ends.
//
// --key names the key to use instead of asking for one (a network key, say);
// --app-name is the name the instance hands to its confirmation dialog;
// --origin tells the confirmation dialog who asked (for a program that
// passes on requests of web pages: the page's origin as the browser reported
// it); --show-errors shows a failed operation in an error dialog too.
//
// Output (standard output), one "name: value" line each:
//   status: <the result's status>    200 when the ticket was authenticated
//   message: <the result's text>
//   ticket: <the new ticket>          only after a successful authentication
//
// Exit status: 0 for status 200, 1 for any other status, 2 for a usage error
// or when there is no display. The front end is the host named by
// VEXLOR_VADIDI (or the library's built-in one).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <QApplication>
#include <QTimer>

#include <string>

#include "vxtoken.h"
#include "vxtoken_gui.h"

namespace {

int usage(const char *why)
{
    if (why != nullptr)
        fprintf(stderr, "gui-auth: %s\n", why);
    fprintf(stderr,
            "usage: gui-auth TICKET [--key PCSC:<reader>|IP:<host>:<port>] [--app-name NAME]\n"
            "                       [--origin ORIGIN] [--show-errors]\n");
    return 2;
}

struct Options {
    const char *ticket = nullptr;
    const char *key = nullptr;
    const char *appName = nullptr;
    const char *origin = nullptr;
    bool showErrors = false;
};

bool parse(int argc, char **argv, Options &o, const char **why)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        auto value = [&](const char **slot) {
            if (i + 1 >= argc) {
                *why = "an option needs a value";
                return false;
            }
            *slot = argv[++i];
            return true;
        };
        if (strcmp(a, "--key") == 0) {
            if (!value(&o.key))
                return false;
        } else if (strcmp(a, "--app-name") == 0) {
            if (!value(&o.appName))
                return false;
        } else if (strcmp(a, "--origin") == 0) {
            if (!value(&o.origin))
                return false;
        } else if (strcmp(a, "--show-errors") == 0) {
            o.showErrors = true;
        } else if (a[0] == '-' && a[1] == '-') {
            *why = "unknown option";
            return false;
        } else if (o.ticket == nullptr) {
            o.ticket = a;
        } else {
            *why = "one ticket only";
            return false;
        }
    }
    if (o.ticket == nullptr) {
        *why = "a ticket is needed";
        return false;
    }
    return true;
}

bool haveDisplay()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *value = getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

struct Outcome {
    int status = -1;
    bool done = false;
};

// Runs on the main thread once the task has ended. The text is the new
// ticket after a success and the result's message otherwise; it is valid
// only during the call.
void onResult(int status, const char *text, void *userData)
{
    (void)text;
    auto *outcome = static_cast<Outcome *>(userData);
    outcome->status = status;
    outcome->done = true;
    QCoreApplication::quit();
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    const char *why = nullptr;
    if (!parse(argc, argv, options, &why))
        return usage(why);
    if (!haveDisplay()) {
        fprintf(stderr, "gui-auth: no display to show the dialogs on (DISPLAY is not set)\n");
        return 2;
    }

    QApplication app(argc, argv);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Halvane Sign-in Example"));

    vxtoken_gui_instance *instance = vxtoken_gui_create_instance();
    if (instance == nullptr) {
        fprintf(stderr, "gui-auth: no dialogs instance\n");
        return 1;
    }
    if (options.appName != nullptr)
        vxtoken_gui_set_data(instance, VXTOKEN_GUI_APP_NAME, options.appName, 0);
    if (options.origin != nullptr)
        vxtoken_gui_set_data(instance, VXTOKEN_GUI_REQUESTER_ORIGIN, options.origin, 0);
    if (options.showErrors) {
        const int on = 1;
        vxtoken_gui_set_data(instance, VXTOKEN_GUI_SHOW_ERRORS, &on, sizeof on);
    }
    if (options.key != nullptr) {
        // A named key becomes the context's key before the task starts, so
        // the library does not ask for one.
        VXTokenContext context{};
        vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &context, sizeof context);
        TokenInfo *info = vxtoken_tokenInfoFromString(options.key);
        const int chosen = info != nullptr ? vxtoken_setParam(context, VXTOKEN_PARAM_TOKEN_INFO, info) : -1;
        vxtoken_freeTokenInfo(info);
        if (chosen != 0) {
            vxtoken_gui_release_instance(instance);
            return usage("the key cannot be used");
        }
    }

    Outcome outcome;
    const int started = vxtoken_gui_authenticate(instance, options.ticket, nullptr, &onResult, &outcome);
    if (started != 0) {
        fprintf(stderr, "gui-auth: the task did not start (%d)\n", started);
        vxtoken_gui_release_instance(instance);
        return 1;
    }
    app.exec();

    // The instance keeps its own copy of the result for the program.
    const VXTokenResult *result = vxtoken_gui_return_vxtoken_authentication_result(instance);
    printf("status: %d\n", outcome.status);
    if (result != nullptr && result->message != nullptr)
        printf("message: %s\n", result->message);
    if (outcome.status == 200 && result != nullptr && result->ticket != nullptr)
        printf("ticket: %s\n", result->ticket);
    fflush(stdout);
    vxtoken_gui_release_instance(instance);
    return outcome.done && outcome.status == 200 ? 0 : 1;
}
