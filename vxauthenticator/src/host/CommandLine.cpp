// The command line and the start of the one request.
#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "../nm/NativeMessaging.h"
#include "../terminal/TerminalMessages.h"
#include "Action.h"
#include "HostLog.h"

namespace {

// The prefix of the first non-option argument that selects mode 0.
constexpr char kExtensionScheme[] = "chrome-extension://";

const char kUsage[] = "Parameters: {-t ticket [{-n host:port|-b uri}]|chrome-extension://<name>}\n"
                      "Chrome-extension - stdin/stdout mode for chrome native messaging\n"
                      "Ticket only - no callback\n"
                      "-n - TLS callback (to SPFE)\n"
                      "-b - Open browser with callback url, printf(uri, result, message) before calling\n";

// Only -t, -b and -n switch on this mirror, so a launch by the extension alone leaves standard
// output to native messaging.
void mirrorLogToStdout() { vxlogger_set_param(VXLOGGER_PARAM_MIRROR, stdout); }

// The record's way out without a running task: show what went wrong, free.
ActionPtr stop(ActionPtr action)
{
    // Returning an empty pointer lets action's deleter run release as it leaves scope.
    if (action->errorText && action->show_error)
        action->show_error(action->errorText->c_str());
    return nullptr;
}

}  // namespace

void usage_error()
{
    VXA_LOG(" usage_error \n");
    std::fputs(kUsage, stderr);
}

ParseResult parseCommandLine(vexlor_action_t &action, int argc, char **argv)
{
    static const option longOptions[] = {{"parent-window", optional_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
    optind = 0;  // a full restart of the scan for each command line
    int c;
    while ((c = getopt_long(argc, argv, "hb:n:t:p:", longOptions, nullptr)) != -1) {
        switch (c) {
        case 't': {
            mirrorLogToStdout();
            // The last byte is forced to zero, so at most 255 characters are kept and a longer
            // ticket is cut.
            std::strncpy(action.ticket, optarg, sizeof action.ticket - 1);
            action.ticket[sizeof action.ticket - 1] = '\0';
            break;
        }
        case 'b':
            mirrorLogToStdout();
            // A second callback option, -b after -n or the reverse, is a usage error. The mode is
            // set back to 3 before returning.
            if (action.mode != MODE_NO_CALLBACK) {
                action.mode = MODE_NO_CALLBACK;
                return ParseResult::UsageError;
            }
            action.mode = MODE_BROWSER_CALLBACK;
            action.callbackTarget = optarg;
            break;
        case 'n': {
            mirrorLogToStdout();
            if (action.mode != MODE_NO_CALLBACK) {
                action.mode = MODE_NO_CALLBACK;
                return ParseResult::UsageError;
            }
            action.mode = MODE_NET_CALLBACK;
            // Only the first colon splits: "h:8443" gives target "h" and port "8443", and "a:b:c"
            // gives "a" and "b:c". Without a colon the mode stays 2 and parsing fails.
            const char *colon = std::strchr(optarg, ':');
            if (colon == nullptr)
                return ParseResult::UsageError;
            action.callbackTarget.assign(optarg, static_cast<std::size_t>(colon - optarg));
            action.port = colon + 1;
            // The transport is opened while parsing, so a later usage error still leaves it for
            // release to close.
            if (openTransport(&action) != 0) {
                report_fatal_error(&action, VXA_START_FAILED, "cannot allocate transport instance");
                return ParseResult::Fatal;
            }
            // AuthCallback and the network worker both start from handshake 0.
            action.handshake = 0;
            break;
        }
        case 'p':
            break;  // the parent window is accepted and not used
        default:
            return ParseResult::UsageError;
        }
    }
    VXA_LOG("Finished parsing command line \n");
    // Only the first non-option argument is tested. With the extension prefix, mode 0 replaces any
    // mode the options set.
    if (optind < argc && std::strncmp(argv[optind], kExtensionScheme, sizeof kExtensionScheme - 1) == 0) {
        action.mode = MODE_STDIO;
        action.origin = argv[optind];
        // A failed native-messaging start is only logged as an assertion; parsing still succeeds.
        if (nm_init() != 0)
            VXA_ASSERT_FAILED("!nm_init()");
    } else if (action.ticket[0] == '\0') {
        return ParseResult::UsageError;
    }
    return ParseResult::Parsed;
}

ActionPtr vexlor_action(int argc, char **argv, QuitFn quit, CreateThreadFn create_thread, ShowErrorFn show_error,
                        DialogsPort &dialogs)
{
    ActionPtr action(new vexlor_action_t);
    action->quit = quit;
    action->create_thread = create_thread;
    action->show_error = show_error;
    action->dialogs = &dialogs;

    switch (parseCommandLine(*action, argc, argv)) {
    case ParseResult::Parsed:
        break;
    case ParseResult::UsageError:
        usage_error();
        return stop(std::move(action));
    case ParseResult::Fatal:
        return stop(std::move(action));
    }

    // The instance is created only after parsing succeeds, so the early stops have no instance to
    // release.
    action->engine = dialogs.createInstance();
    if (action->engine == nullptr) {
        report_fatal_error(action.get(), VXA_START_FAILED, "cannot allocate vxtoken_gui instance");
        return stop(std::move(action));
    }
    // No parent window on this platform: the dialogs get none (data id 1).

    VXA_LOG("Mode: %s\n", MODES[action->mode]);
    VXA_LOG("startAction");
    switch (action->mode) {
    case MODE_NET_CALLBACK:
        // Mode 2 hands the record to the network worker thread and returns it for the event loop
        // to run.
        if (action->create_thread(NetWorker, action.get()))
            return action;
        report_fatal_error(action.get(), VXA_START_FAILED, "cannot start network thread");
        return stop(std::move(action));
    case MODE_STDIO: {
        // nm_processor returns 0 when the loop must run. On -1, quit is called before the record
        // is freed; any other value just stops.
        const int rc = nm_processor(action.get());
        if (rc == 0)
            return action;
        if (rc == -1)
            action->quit();
        return stop(std::move(action));
    }
    default:
        // The title is empty here, so the dialogs get an empty application
        // name rather than their default.
        dialogs.setData(action->engine, VXTOKEN_GUI_APP_NAME, action->title, sizeof action->title);
        // Modes 1 and 3 authenticate the -t ticket with no key type and no requester.
        if (dialogs.authenticate(action->engine, action->ticket, nullptr, AuthCallback, action.get()) == 0)
            return action;
        report_fatal_error(action.get(), VXA_START_FAILED, "cannot start authentication task");
        return stop(std::move(action));
    }
}
