/*
 * Answers the token library's events for tasks of this library. VXTokenCallback finds the live
 * task behind the context's user data and picks a handler by event. Each handler builds a dialog,
 * wraps it in a ThreadedDialog and blocks the task's thread until the user answers. Answers go
 * back as context parameters (token info, password) and as the returned code. The key and new-code
 * handlers loop: a rejected key or a bad new code shows a message and offers the same dialog
 * again. Without a live task, questions are declined with 0 and other events return
 * kHandledWithoutDialog.
 */
#include "events/VXTokenCallback.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "dialogs/ConfirmationDialog.h"
#include "dialogs/ErrorMessageDialog.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/PasswordDialog.h"
#include "dialogs/SetPasswordDialog.h"
#include "events/KeySearch.h"
#include "events/ThreadedDialog.h"
#include "pwd/PwdRules.h"
#include "pwd/SecretString.h"
#include "tasks/BkgTask.h"
#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"
#include "wire/frontend.h"

using namespace VEXLOR;

namespace {

// Text ids handed to MessageDialog by the retry loops below.
constexpr int TXT_KEY_NOT_USABLE = 37;
constexpr int TXT_CODES_NOT_EQUAL = 41;
constexpr int TXT_RULES_ENFORCED = 42;
constexpr int TXT_RULES_NOT_ENFORCED = 66;

// A message the user dismisses; no time-out of its own. The answer is not used.
void showMessage(BkgTask &task, int textId, const char *argument)
{
    auto dialog = std::make_shared<MessageDialog>(textId, argument);
    // Blocks the task thread until the message ends or times out; leaving the scope closes its
    // window on the main thread.
    ThreadedDialog threaded(task, dialog);
    threaded.showModal(dialog->timeoutMs());
}

int selectToken(BkgTask &task, VXTokenContext ctx)
{
    // The dialog runs the search through this handle, and the loop reads the found key from it
    // after a positive answer.
    auto search = std::make_shared<TokenSearchHandle>(ctx);
    auto dialog = std::make_shared<TaskInsertTokenDialog>(ctx, search);
    // The user who picks the key here is asked to confirm the operation too.
    const int noAutoConfirm = 0;
    // This is set before isDialogNeeded is checked, so it holds on the no-dialog return too.
    tokenSetParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &noAutoConfirm);
    // No dialog needed returns -255 without touching the task's answer event.
    if (!dialog->isDialogNeeded())
        return kHandledWithoutDialog;

    int answer = 0;
    {
        // The scope ends the search while the ThreadedDialog still holds the dialog; the window is
        // closed only after endSearch returns.
        ThreadedDialog threaded(task, dialog);
        for (;;) {
            answer = threaded.showModal(dialog->timeoutMs());
            // Cancel (0), a cancelled task or a timeout (-1) leave at once; only a positive answer
            // reads the found key.
            if (answer <= 0)
                break;
            TokenInfo *info = search->found();
            // A missing key counts as -1, so it is refused like a key the library rejects; only 0
            // keeps the key.
            const int selected = info != nullptr ? tokenSetParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info) : -1;
            const char *name = info != nullptr && info->name != nullptr ? info->name : "";
            // The save flag is always logged as 0.
            guiLog(VXLOGGER_DEBUG, "select token %s[save=%d]: %d\n", name, 0, selected);
            if (selected == 0)
                break;
            // The message blocks until dismissed, and then the same search dialog is shown again.
            showMessage(task, TXT_KEY_NOT_USABLE, name);
        }
        // Runs on every way out of the loop, waiting up to kKeySearchStopMs for the search to
        // stop.
        dialog->endSearch(kKeySearchStopMs);
    }
    return answer;
}

int confirmSession(BkgTask &task, VXTokenContext ctx)
{
    const char *service = reinterpret_cast<const char *>(tokenGetParam(ctx, VXTOKEN_PARAM_SERVICE_NAME));
    // Copied into locals so the pointers handed to the dialog stay valid while it is built.
    const std::string appName = task.applicationName();
    const std::string origin = task.requesterOrigin();
    auto dialog = std::make_shared<ConfirmationDialog>(service, appName.c_str(), origin.c_str());
    ThreadedDialog threaded(task, dialog);
    return threaded.showModal(dialog->timeoutMs());
}

int enterCode(BkgTask &task, VXTokenContext ctx, bool recovery)
{
    auto dialog = std::make_shared<PasswordDialog>(recovery ? 1 : 0);
    ThreadedDialog threaded(task, dialog);
    const int answer = threaded.showModal(dialog->timeoutMs());
    // Only a positive answer sets the password; on 0 or -1 the context is left as it was.
    if (answer > 0) {
        const SecretString code = dialog->getPassword();
        tokenSetParam(ctx, VXTOKEN_PARAM_PASSWORD, code.c_str());
    }
    return answer;
}

int newCode(BkgTask &task, VXTokenContext ctx, bool recovery)
{
    auto dialog = std::make_shared<SetPasswordDialog>(recovery ? 1 : 0);
    ThreadedDialog threaded(task, dialog);
    for (;;) {
        const int answer = threaded.showModal(dialog->timeoutMs());
        // Leaves only on a non-positive answer or an accepted code; every other pass shows a
        // message and reopens the dialog.
        if (answer <= 0)
            return answer;
        const SecretString code = dialog->getPassword(0);
        const SecretString again = dialog->getPassword(1);
        // The two entries must match before the rules are checked.
        if (!(code == again)) {
            showMessage(task, TXT_CODES_NOT_EQUAL, nullptr);
            continue;
        }
        if (checkPwd(code.c_str())) {
            tokenSetParam(ctx, VXTOKEN_PARAM_PASSWORD, code.c_str());
            return answer;
        }
        // The text depends on whether the rules are enforced, but in both cases the dialog is
        // offered again.
        showMessage(task, getPswEnforcement() ? TXT_RULES_ENFORCED : TXT_RULES_NOT_ENFORCED, nullptr);
    }
}

int operationFailed(BkgTask &task, VXTokenContext ctx)
{
    const auto *failed = reinterpret_cast<const VXTokenResult *>(tokenGetParam(ctx, VXTOKEN_PARAM_FAILED_RESULT));
    // No failed result, or a result with status kOk, needs no dialog and returns -255.
    if (failed == nullptr || failed->status == halvane::wire::frontend::status::kOk)
        return kHandledWithoutDialog;
    const std::string text = errorDialogText(failed->message, failed->status);
    char topic[kErrorTextBufferSize];
    // The topic is the status as text; for example, status 403 gives "403".
    snprintf(topic, sizeof topic, "%d", failed->status);
    auto dialog = std::make_shared<ErrorMessageDialog>(text.c_str(), topic);
    ThreadedDialog threaded(task, dialog);
    return threaded.showModal(dialog->timeoutMs());
}

// Events that ask the user something, for user data that is not a task of
// ours: declined, since there is nobody to show a dialog for.
int withoutTask(VXTokenEvent_t event)
{
    switch (event) {
    case VXTOKEN_EVENT_SELECT_TOKEN:
    case VXTOKEN_EVENT_CONFIRM_SESSION:
    case VXTOKEN_EVENT_ENTER_PASSWORD:
    case VXTOKEN_EVENT_NEW_PASSWORD:
    case VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD:
    case VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD:
    case VXTOKEN_EVENT_CONFIRMATION_SHOWN:
    case VXTOKEN_EVENT_CONFIRMATION_HIDDEN:
        return 0;
    default:
        return kHandledWithoutDialog;
    }
}

}  // namespace

namespace VEXLOR {

// A worked case: status 404 gives the suffix " (404)" of 6 bytes. The room is then 1024 - 1 - 6 =
// 1017, so a longer message is cut to at most 1017 bytes.
std::string errorDialogText(const char *message, int status)
{
    // 32 bytes hold " (", any int of up to 11 characters, ")" and the terminator.
    char suffix[32];
    snprintf(suffix, sizeof suffix, " (%d)", status);
    std::string text = message != nullptr ? message : "";
    const size_t room = kErrorTextBufferSize - 1 - strlen(suffix);
    if (text.size() > room) {
        // A byte of the form 10xxxxxx continues a character. Stepping back until text[cut] starts
        // one keeps whole characters: if a 2-byte character starts at 1016, cut becomes 1016.
        size_t cut = room;
        // Never end inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text + suffix;
}

}  // namespace VEXLOR

int VXTokenCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    void *userData = reinterpret_cast<void *>(tokenGetParam(ctx, VXTOKEN_PARAM_USER_DATA));
    guiLog(VXLOGGER_DEBUG, "vxtoken event %d, task %p [start]\n", static_cast<int>(event), userData);
    // The returned shared_ptr keeps the task alive for the whole callback, including every dialog
    // wait.
    const std::shared_ptr<BkgTask> task = BkgTask::liveTask(userData);
    int answer = kHandledWithoutDialog;
    if (!task) {
        guiLog(VXLOGGER_WARNING, "vxtoken event %d without a task of this library: no dialog\n",
               static_cast<int>(event));
        answer = withoutTask(event);
    } else {
        switch (event) {
        case VXTOKEN_EVENT_SELECT_TOKEN:
            answer = selectToken(*task, ctx);
            break;
        case VXTOKEN_EVENT_CONFIRM_SESSION:
            answer = confirmSession(*task, ctx);
            break;
        case VXTOKEN_EVENT_ENTER_PASSWORD:
        case VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD:
            answer = enterCode(*task, ctx, event == VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD);
            break;
        case VXTOKEN_EVENT_NEW_PASSWORD:
        case VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD:
            answer = newCode(*task, ctx, event == VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD);
            break;
        case VXTOKEN_EVENT_OPERATION_FAILED:
            answer = operationFailed(*task, ctx);
            break;
        // These two events are answered 0 whether or not a task exists.
        case VXTOKEN_EVENT_CONFIRMATION_SHOWN:
        case VXTOKEN_EVENT_CONFIRMATION_HIDDEN:
            answer = 0;
            break;
        default:
            answer = kHandledWithoutDialog;
            break;
        }
    }
    guiLog(VXLOGGER_DEBUG, "vxtoken event %d [stop], ret = %d\n", static_cast<int>(event), answer);
    return answer;
}
