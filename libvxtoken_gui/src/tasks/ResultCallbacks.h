// The result wrappers: what runs on the main thread (or through the host's
// dispatcher) to hand a task's outcome to the host's result callback.
#ifndef VXTOKEN_GUI_TASKS_RESULTCALLBACKS_H
#define VXTOKEN_GUI_TASKS_RESULTCALLBACKS_H

#include <memory>

#include "mainthread/AsyncCall.h"
#include "vxtoken.h"
#include "vxtoken_gui.h"

namespace VEXLOR {

using ResultWrapper = void (*)(vxtoken_gui_result_fn callback, void *userData, VXTokenResult result);

// callback(status, ticket when the status is 200 else message, userData),
// then frees the result.
void AuthCallback(vxtoken_gui_result_fn callback, void *userData, VXTokenResult result);
// callback(status, message, userData), then frees the result.
void OPCallback(vxtoken_gui_result_fn callback, void *userData, VXTokenResult result);
// callback(status, "", userData).
void OnKeyRemovedCallback(vxtoken_gui_result_fn callback, int status, void *userData);

// One posted result: runs wrapper(callback, userData, result) once; a result
// that is dropped instead is freed with the call object.
class ResultCall final : public AsyncCallBase {
public:
    ResultCall(ResultWrapper wrapper, vxtoken_gui_result_fn callback, void *userData, VXTokenResult result);
    ~ResultCall() override;
    void invoke() override;

private:
    ResultWrapper wrapper;
    vxtoken_gui_result_fn callback;
    void *userData;
    VXTokenResult result;
    bool delivered = false;
};

std::unique_ptr<AsyncCallBase> makeResultCall(ResultWrapper wrapper, vxtoken_gui_result_fn callback, void *userData,
                                              VXTokenResult result);

}  // namespace VEXLOR

#endif
