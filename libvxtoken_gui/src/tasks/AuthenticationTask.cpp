/*
 * Runs one ticket transfer on the task's thread and posts its outcome to the host callback through
 * AuthCallback.
 */
#include "tasks/AuthenticationTask.h"

#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

AuthenticationTask::AuthenticationTask(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                                       vxtoken_gui_result_fn callback, void *userData)
    : JSTask(instance, ticket, callback, userData)
{
    if (keyType != nullptr)
        this->keyType.emplace(keyType);
}

AuthenticationTask::~AuthenticationTask() = default;

void AuthenticationTask::run()
{
    const TokenCalls &calls = tokenCalls();
    if (keyType) {
        guiLog(VXLOGGER_WARNING, "Key type specified: %s", keyType->c_str());
        // Set on the context before the transfer so the library uses it for this operation.
        calls.setParam(context(), VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, keyType->c_str());
    }
    guiLog(VXLOGGER_WARNING, "tranferT started\n");
    const VXTokenResult result = calls.transferTicket(context(), text(), userData());
    // Stored before posting: once posted, the result belongs to the call, which frees it after the
    // callback.
    storeLastResult(result);
    guiLog(VXLOGGER_WARNING, "tranferT: %d\n", result.status);
    postResult(&AuthCallback, result);
}

}  // namespace VEXLOR
