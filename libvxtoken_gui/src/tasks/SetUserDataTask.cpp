/*
 * Writes one user-data record on the task's thread, using the caller's key and data as given, and
 * reports through AuthCallback.
 */
#include "tasks/SetUserDataTask.h"

#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

SetUserDataTask::SetUserDataTask(vxtoken_gui_instance *instance, const char *key, size_t keyLength, const char *data,
                                 size_t dataLength, vxtoken_gui_result_fn callback, void *userData)
    : JSTask(instance, nullptr, callback, userData), key(key), keyLength(keyLength), data(data), dataLength(dataLength)
{}

SetUserDataTask::~SetUserDataTask() = default;

void SetUserDataTask::run()
{
    const TokenCalls &calls = tokenCalls();
    // setUserData takes no user-data argument, so the task is set on the context first, for any
    // events the call raises.
    calls.setParam(context(), VXTOKEN_PARAM_USER_DATA, userData());
    guiLog(VXLOGGER_WARNING, "vxtoken_setUserData started\n");
    const VXTokenResult result = calls.setUserData(context(), key, keyLength, data, dataLength);
    guiLog(VXLOGGER_WARNING, "vxtoken_setUserData: %d\n", result.status);
    postResult(&AuthCallback, result);
}

}  // namespace VEXLOR
