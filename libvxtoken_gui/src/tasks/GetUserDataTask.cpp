/*
 * Reads one user-data record on the task's thread and reports through AuthCallback, where a 200
 * status carries no ticket and so hands the host "".
 */
#include "tasks/GetUserDataTask.h"

#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

GetUserDataTask::GetUserDataTask(vxtoken_gui_instance *instance, const char *key, size_t keyLength, void **data,
                                 size_t *dataLength, vxtoken_gui_result_fn callback, void *userData)
    : JSTask(instance, nullptr, callback, userData), key(key), keyLength(keyLength), data(data), dataLength(dataLength)
{}

GetUserDataTask::~GetUserDataTask() = default;

void GetUserDataTask::run()
{
    const TokenCalls &calls = tokenCalls();
    // getUserData takes no user-data argument, so the task is set on the context first, for the
    // events the library raises.
    calls.setParam(context(), VXTOKEN_PARAM_USER_DATA, userData());
    guiLog(VXLOGGER_WARNING, "vxtoken_getUserData started\n");
    const VXTokenResult result = calls.getUserData(context(), key, keyLength, data, dataLength);
    guiLog(VXLOGGER_WARNING, "vxtoken_getUserData: %d\n", result.status);
    postResult(&AuthCallback, result);
}

}  // namespace VEXLOR
