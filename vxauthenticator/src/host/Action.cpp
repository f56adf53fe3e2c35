/*
 * Carries the host's one request from the start of a task to its result. The task starters give
 * the dialogs the title and requester, then start a dialogs task with AuthCallback as its result
 * function and the record as user data. A start failure goes through report_fatal_error.
 * AuthCallback delivers the result by mode: a native-messaging reply in mode 0, or a kept code and
 * text in modes 1 and 2. In mode 2 it also sends the final terminal message when the network
 * worker has already sent the first. release and the destructor give back the instance, native
 * messaging, the transport and the credential buffers.
 */
#include "Action.h"

#include <string.h>

#include <cstdarg>
#include <cstdio>

#include "../nm/ExecuteOperationParam.h"
#include "../nm/NativeMessaging.h"
#include "../terminal/TerminalMessages.h"
#include "HostLog.h"
#include "wire/frontend.h"

const char *const MODES[4] = {"stdin/stdout", "browser callback", "net callback", "no callback"};

namespace {

// Zeroes the text's bytes in place before dropping it, so a replaced or destroyed result leaves no
// characters in freed memory. An absent or empty text is only reset.
void wipe(std::optional<std::string> &text)
{
    if (text && !text->empty())
        explicit_bzero(text->data(), text->size());
    text.reset();
}

// Sets the dialogs' application name (data id 7) to the title.
void setTitle(vexlor_action_t *action)
{
    // The whole 1024-byte buffer is passed, zero padding included, not just the characters up to
    // the terminator.
    action->dialogs->setData(action->engine, VXTOKEN_GUI_APP_NAME, action->title, sizeof action->title);
}

// The confirmation dialog names who asks: in mode 0 the extension the
// browser started the host for, which the request itself cannot change.
void setRequester(vexlor_action_t *action)
{
    // The size counts the terminating zero. In other modes, or with no origin, no requester is
    // set.
    if (action->mode == MODE_STDIO && !action->origin.empty())
        action->dialogs->setData(action->engine, VXTOKEN_GUI_REQUESTER_ORIGIN, action->origin.c_str(),
                                 action->origin.size() + 1);
}

}  // namespace

vexlor_action_t::~vexlor_action_t()
{
    // Tickets and results (a result of status 200 is a new ticket) are
    // credentials.
    explicit_bzero(ticket, sizeof ticket);
    wipe(resultText);
}

void release(vexlor_action_t *action)
{
    // A null record does nothing.
    if (action == nullptr)
        return;
    // The instance is released only when both it and the port exist. The pointer is cleared either
    // way, so nothing later uses a released instance.
    if (action->engine != nullptr && action->dialogs != nullptr)
        action->dialogs->releaseInstance(action->engine);
    action->engine = nullptr;
    // Only the parser's mode-0 path starts native messaging, so only mode 0 tears it down.
    if (action->mode == MODE_STDIO)
        nm_deinit();
    closeTransport(action);
    delete action;
}

void report_fatal_error(vexlor_action_t *action, int code, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vxlogger_log(VXLOGGER_DEBUG, VXA_COMPONENT, "ERROR: %d %s\n", code, text);
    // Mode 0 answers the extension at once. The other modes keep the code and text so the end step
    // can show them after the event loop.
    if (action->mode == MODE_STDIO) {
        nm_put(code, text);
    } else {
        action->errorText = text;
        action->errorCode = code;
    }
    // quit is checked because the record may not have one.
    if (action->quit)
        action->quit();
}

void AuthCallback(int status, const char *text, void *userData)
{
    auto *action = static_cast<vexlor_action_t *>(userData);
    if (text == nullptr)
        text = "";
    switch (action->mode) {
    case MODE_STDIO:
        nm_put(status, text, true);
        action->quit();
        break;
    case MODE_BROWSER_CALLBACK:
        // The old text is wiped before it is replaced, because a result may be a new ticket.
        action->resultCode = status;
        wipe(action->resultText);
        action->resultText = text;
        action->quit();
        break;
    case MODE_NET_CALLBACK: {
        action->resultCode = status;
        wipe(action->resultText);
        action->resultText = text;
        std::int64_t expected = 0;
        // Result and network worker race on handshake. If it is still 0, the swap to 2 marks that
        // the result came first and nothing is sent here. If the worker already stored 1, the swap
        // fails with expected 1, so this callback sends the final message and ends the loop.
        if (!action->handshake.compare_exchange_strong(expected, 2) && expected == 1) {
            // The first message is out: the final one is ours to send.
            send_result(action);
            action->quit();
        }
        break;
    }
    // Mode 3, and any other mode, only ends the loop: the result is neither sent nor kept.
    default:
        action->quit();
        break;
    }
}

int startAuth(vexlor_action_t *action)
{
    setTitle(action);
    setRequester(action);
    // An empty key type reaches the dialogs as null rather than as an empty string.
    if (action->dialogs->authenticate(action->engine, action->ticket,
                                      action->keyType.empty() ? nullptr : action->keyType.c_str(), AuthCallback,
                                      action) != 0) {
        report_fatal_error(action, VXA_START_FAILED, "cannot start authentication task");
        // By the time 2 is returned, the fatal error has been replied or kept, and quit has run.
        return 2;
    }
    return 0;
}

int doOperation(vexlor_action_t *action)
{
    setTitle(action);
    setRequester(action);
    if (action->dialogs->doOperation(action->engine, action->operationName.c_str(), AuthCallback, action) != 0) {
        report_fatal_error(action, VXA_START_FAILED, "cannot start operation task");
        return 2;
    }
    return 0;
}

int onKeyRemove(vexlor_action_t *action)
{
    // Unlike the other starters, this one sets no title.
    setRequester(action);
    if (action->dialogs->onKeyRemoved(action->engine, AuthCallback, action) != 0) {
        report_fatal_error(action, VXA_START_FAILED, "cannot start on key removed task");
        return 2;
    }
    return 0;
}

int startExec(vexlor_action_t *action, std::unique_ptr<ExecuteOperationParam> request)
{
    setTitle(action);
    setRequester(action);
    if (action->dialogs->performExecute(action->engine, request.get()) != 0) {
        // No task took the request: without this reply the extension would
        // wait for one for ever.
        report_fatal_error(action, VXA_START_FAILED, "cannot start execute task");
        return 2;
    }
    request.release();  // the task owns it now
    return 0;
}

int test(vexlor_action_t *action)
{
    // Goes through AuthCallback so the test reply takes the same per-mode path as a real task
    // result.
    AuthCallback(halvane::wire::frontend::status::kOk, "Vexlor native host", action);
    return halvane::wire::frontend::status::kOk;
}
