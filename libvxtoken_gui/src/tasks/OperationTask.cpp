/*
 * Runs one named front-end operation with an optional copied parameter blob, and posts its message
 * through OPCallback.
 */
#include "tasks/OperationTask.h"

#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

OperationTask::OperationTask(vxtoken_gui_instance *instance, const char *operation, const void *param,
                             size_t paramLength, vxtoken_gui_result_fn callback, void *userData)
    : JSTask(instance, operation, callback, userData)
{
    if (param != nullptr) {
        const auto *bytes = static_cast<const unsigned char *>(param);
        // A non-null param with length 0 keeps an empty vector, so the operation gets length 0.
        this->param.emplace(bytes, bytes + paramLength);
    }
}

OperationTask::~OperationTask() = default;

void OperationTask::run()
{
    const void *blob = param ? static_cast<const void *>(param->data()) : nullptr;
    const size_t length = param ? param->size() : 0;
    guiLog(VXLOGGER_WARNING, "vadidi_operation %s, param(ptr)=%p, param_len=%lu\n",
           text() != nullptr ? text() : "(null)", blob, static_cast<unsigned long>(length));
    const VXTokenResult result = tokenCalls().vadidiOperationWithParam(context(), text(), blob, length, userData());
    // Stored before posting, because the posted call owns and frees the result.
    storeLastResult(result);
    guiLog(VXLOGGER_WARNING, "vadidi opeation result: %d\n", result.status);
    postResult(&OPCallback, result);
}

}  // namespace VEXLOR
