/*
 * Keeps the host callback and a copied text, and posts results for the main thread.
 */
#include "tasks/JSTask.h"

namespace VEXLOR {

JSTask::JSTask(vxtoken_gui_instance *instance, const char *text, vxtoken_gui_result_fn callback, void *userData)
    : BkgTask(instance), callback(callback), callbackData(userData)
{
    if (text != nullptr)
        ownedText.emplace(text);
}

JSTask::~JSTask() = default;

void JSTask::postResult(ResultWrapper wrapper, VXTokenResult result)
{
    // If the instance is already released, the call is dropped and its destructor frees the
    // result.
    async_call(makeResultCall(wrapper, callback, callbackData, result));
}

}  // namespace VEXLOR
