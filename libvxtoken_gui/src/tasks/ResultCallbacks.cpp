#include "tasks/ResultCallbacks.h"

#include "tasks/TokenCalls.h"
#include "wire/frontend.h"

namespace VEXLOR {

namespace {

// Hosts copy the text they receive; a result without the text (no ticket
// after a user-data call, no message) is handed over as "" rather than NULL.
const char *textOrEmpty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

void AuthCallback(vxtoken_gui_result_fn callback, void *userData, VXTokenResult result)
{
    const char *text = result.status == halvane::wire::frontend::status::kOk ? result.ticket : result.message;
    if (callback != nullptr)
        callback(result.status, textOrEmpty(text), userData);
    tokenCalls().freeResult(result);
}

void OPCallback(vxtoken_gui_result_fn callback, void *userData, VXTokenResult result)
{
    if (callback != nullptr)
        callback(result.status, textOrEmpty(result.message), userData);
    tokenCalls().freeResult(result);
}

void OnKeyRemovedCallback(vxtoken_gui_result_fn callback, int status, void *userData)
{
    if (callback != nullptr)
        callback(status, "", userData);
}

ResultCall::ResultCall(ResultWrapper wrapper, vxtoken_gui_result_fn callback, void *userData, VXTokenResult result)
    : wrapper(wrapper), callback(callback), userData(userData), result(result)
{}

ResultCall::~ResultCall()
{
    if (!delivered)
        tokenCalls().freeResult(result);
}

void ResultCall::invoke()
{
    if (delivered)
        return;
    delivered = true;  // the wrapper frees the result
    wrapper(callback, userData, result);
}

std::unique_ptr<AsyncCallBase> makeResultCall(ResultWrapper wrapper, vxtoken_gui_result_fn callback, void *userData,
                                              VXTokenResult result)
{
    return std::make_unique<ResultCall>(wrapper, callback, userData, result);
}

}  // namespace VEXLOR
