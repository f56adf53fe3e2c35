/*
 * Runs the token library's user-commands call on a task thread. run() first puts the task's user
 * data into the context, makes the call and records its result. It then posts the result to the
 * host through AuthCallback.
 */
#include "tasks/UserCommandsTask.h"

#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

UserCommandsTask::UserCommandsTask(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData)
    : JSTask(instance, nullptr, callback, userData)
{}

UserCommandsTask::~UserCommandsTask() = default;

void UserCommandsTask::run()
{
    const TokenCalls &calls = tokenCalls();
    calls.setParam(context(), VXTOKEN_PARAM_USER_DATA, userData());
    guiLog(VXLOGGER_WARNING, "vxtoken_userCommands started\n");
    const VXTokenResult result = calls.userCommands(context(), userData());
    storeLastResult(result);
    guiLog(VXLOGGER_WARNING, "vxtoken_userCommands: %d\n", result.status);
    postResult(&AuthCallback, result);
}

}  // namespace VEXLOR
