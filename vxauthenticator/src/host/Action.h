// The host's one request per process: the action record, its modes, the
// result delivery and the fatal-error path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vxtoken_gui.h>

#include "DialogsPort.h"

struct vexlorns_session;

enum VexlorMode {
    MODE_STDIO = 0,             // native messaging with the browser extension
    MODE_BROWSER_CALLBACK = 1,  // -b: a callback URL for the browser launcher
    MODE_NET_CALLBACK = 2,      // -n: terminal messages to a service front end
    MODE_NO_CALLBACK = 3        // -t alone
};

// Log names of the modes, indexed by mode.
extern const char *const MODES[4];

// Result codes the host adds to the token library's.
enum {
    VXA_REFUSED = 500,
    VXA_UNKNOWN_COMMAND = 501,
    VXA_MALFORMED = 502,
    VXA_NET_CALLBACK_FAILED = 544,
    VXA_START_FAILED = 555
};

using QuitFn = void (*)();
using ThreadBodyFn = void (*)(void *);
// Starts body(argument) on a new thread; nonzero when it started.
using CreateThreadFn = int (*)(ThreadBodyFn body, void *argument);
using ShowErrorFn = void (*)(const char *text);
// Opens the browser with the callback URL; an error text to show, or nothing.
using LauncherFn = std::optional<std::string> (*)(const std::string &url);

struct vexlor_action_t {
    vxtoken_gui_instance *engine = nullptr;
    vexlorns_session *transport = nullptr;  // mode 2 only
    QuitFn quit = nullptr;
    CreateThreadFn create_thread = nullptr;
    ShowErrorFn show_error = nullptr;
    char ticket[256] = {};      // zero-terminated, at most 255 characters
    char title[1024] = {};      // application name for the dialogs (data id 7)
    std::string keyType;        // "auth" request's key type, empty when none
    std::string operationName;  // "do_op" request's operation
    int mode = MODE_NO_CALLBACK;
    int resultCode = 0;  // kept for modes 1 and 2
    // Mode 2: 0 at the start, 1 once the first terminal message is out, 2
    // once the result came first. Changed only by compare-and-swap.
    std::atomic<std::int64_t> handshake{0};
    std::optional<std::string> errorText;   // a fatal error kept for the end
    int errorCode = 0;                      // its code
    std::optional<std::string> resultText;  // kept for modes 1 and 2
    // Mode 1: the URL template; mode 2: the host part of host:port.
    std::string callbackTarget;
    std::string port;    // mode 2: the port part
    std::string origin;  // mode 0: the caller's origin argument
    DialogsPort *dialogs = nullptr;

    vexlor_action_t() = default;
    vexlor_action_t(const vexlor_action_t &) = delete;
    vexlor_action_t &operator=(const vexlor_action_t &) = delete;
    ~vexlor_action_t();
};

// Releases what the record holds (instance, native-messaging server in mode
// 0, transport) and the record.
void release(vexlor_action_t *action);
struct ActionRelease {
    void operator()(vexlor_action_t *action) const { release(action); }
};
using ActionPtr = std::unique_ptr<vexlor_action_t, ActionRelease>;

// Formats the text (at most 1023 characters), logs "ERROR: %d %s", replies
// in mode 0 or keeps the text for the end in the other modes, then quits.
void report_fatal_error(vexlor_action_t *action, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The result function of every task the host starts. A null text counts as
// the empty text.
void AuthCallback(int status, const char *text, void *action);

// Task starters: 0 when started; on a start failure a fatal error with 555
// and 2.
int startAuth(vexlor_action_t *action);
int doOperation(vexlor_action_t *action);
int onKeyRemove(vexlor_action_t *action);
int startExec(vexlor_action_t *action, std::unique_ptr<ExecuteOperationParam> request);
// Delivers (200, "Vexlor native host") as a result; returns 200.
int test(vexlor_action_t *action);

// Command line and start. Returns the record when a task or the network
// worker runs and the event loop must run; otherwise everything is over
// (a stored error text has been shown) and the result is empty.
ActionPtr vexlor_action(int argc, char **argv, QuitFn quit, CreateThreadFn create_thread, ShowErrorFn show_error,
                        DialogsPort &dialogs);

// Outcome of the option parsing alone (steps before the instance exists).
enum class ParseResult { Parsed, UsageError, Fatal };
// Parses the options and the extension origin into action; creates the
// transport of mode 2 and the native-messaging server of mode 0.
ParseResult parseCommandLine(vexlor_action_t &action, int argc, char **argv);
// Writes the usage text to standard error.
void usage_error();

// The end step after the event loop; frees the record.
void vexlor_action_process_result_and_free(ActionPtr action, LauncherFn launcher);

// The network worker of mode 2 (thread body) and the final message.
void NetWorker(void *action);
void send_result(vexlor_action_t *action);
