// The dialogs library as the host uses it. The program fills this in with
// the library's exported functions; tests put a scripted stand-in in its
// place, so everything else of the host runs without a window.
#pragma once

#include <cstddef>

#include <vxtoken_gui.h>

class ExecuteOperationParam;

class DialogsPort {
public:
    virtual ~DialogsPort() = default;

    virtual vxtoken_gui_instance *createInstance() = 0;
    // Releases the instance and cancels a still running operation.
    virtual int releaseInstance(vxtoken_gui_instance *instance) = 0;
    virtual int setData(vxtoken_gui_instance *instance, int id, const void *value, std::size_t size) = 0;
    // Task starts: 0 when the task runs (its result comes through callback).
    virtual int authenticate(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                             vxtoken_gui_result_fn callback, void *userData) = 0;
    virtual int doOperation(vxtoken_gui_instance *instance, const char *operation, vxtoken_gui_result_fn callback,
                            void *userData) = 0;
    virtual int onKeyRemoved(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData) = 0;
    // Starts the operation task of an "exec" request on param. On 0 the task
    // owns param and releases it when it ends; otherwise no task ran and the
    // caller still owns it.
    virtual int performExecute(vxtoken_gui_instance *instance, ExecuteOperationParam *param) = 0;
};
