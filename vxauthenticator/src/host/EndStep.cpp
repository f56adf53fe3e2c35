// The end of the process after the event loop.
#include "../terminal/TerminalMessages.h"
#include "Action.h"
#include "CallbackUrl.h"

// Releases the instance and the transport. Then it either shows a stored fatal error or, in mode 1
// only, opens the callback URL. The record is freed when action leaves scope.
void vexlor_action_process_result_and_free(ActionPtr action, LauncherFn launcher)
{
    if (!action)
        return;
    if (action->engine != nullptr)
        action->dialogs->releaseInstance(action->engine);  // cancels a running operation
    action->engine = nullptr;
    closeTransport(action.get());

    if (action->errorText) {
        if (action->show_error)
            action->show_error(action->errorText->c_str());
    } else if (action->mode == MODE_BROWSER_CALLBACK) {
        const std::string url =
            buildCallbackUrl(action->callbackTarget, action->resultCode, action->resultText.value_or(""));
        if (launcher) {
            // A launch failure is shown only when the record has a show_error function.
            if (auto failure = launcher(url); failure && action->show_error)
                action->show_error(failure->c_str());
        }
    }
}
