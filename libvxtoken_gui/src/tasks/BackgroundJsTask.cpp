/*
 * Hands the task's thread to a host function.
 */
#include "tasks/BackgroundJsTask.h"

#include "tasks/TokenCalls.h"

namespace VEXLOR {

BackgroundJsTask::BackgroundJsTask(vxtoken_gui_instance *instance, vxtoken_gui_background_fn fn, void *userData)
    : BkgTask(instance), fn(fn), fnData(userData)
{}

BackgroundJsTask::~BackgroundJsTask() = default;

void BackgroundJsTask::run()
{
    // Makes the task the context's user data before fn runs, so events of the operations fn starts
    // reach this task's dialogs.
    tokenCalls().setParam(context(), VXTOKEN_PARAM_USER_DATA, userData());
    if (fn != nullptr)
        fn(instance(), userData(), fnData);
}

}  // namespace VEXLOR
