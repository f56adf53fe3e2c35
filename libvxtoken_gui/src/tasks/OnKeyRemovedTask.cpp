/*
 * Polls in steps for the removal of the context's key, then posts the outcome to the host
 * callback.
 */
#include "tasks/OnKeyRemovedTask.h"

#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"
#include "wire/frontend.h"

namespace VEXLOR {

OnKeyRemovedTask::OnKeyRemovedTask(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData)
    : JSTask(instance, "", callback, userData)
{}

OnKeyRemovedTask::~OnKeyRemovedTask() = default;

void OnKeyRemovedTask::cancel() { cancelled.store(true); }

void OnKeyRemovedTask::run()
{
    guiLog(VXLOGGER_WARNING, "OnKeyRemovedTask started\n");
    // Stays kInternalError when the task is cancelled before the key goes.
    int status = halvane::wire::frontend::status::kInternalError;
    while (!cancelled.load()) {
        const int removed = tokenCalls().waitContextTokenRemoval(context(), kStepMs);
        // 0 means the step ran out without removal; 1 means removed; any other value is a failed
        // wait.
        if (removed == 0)
            continue;
        status = removed == 1 ? halvane::wire::frontend::status::kOk : halvane::wire::frontend::status::kInternalError;
        break;
    }
    // Copied into the lambda so the posted call never reads the task.
    const vxtoken_gui_result_fn cb = callback;
    void *data = callbackData;
    post([cb, status, data] { OnKeyRemovedCallback(cb, status, data); });
}

}  // namespace VEXLOR
