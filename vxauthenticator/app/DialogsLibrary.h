// The dialogs library itself behind the host's DialogsPort.
#pragma once

#include "host/DialogsPort.h"

class DialogsLibrary : public DialogsPort {
public:
    vxtoken_gui_instance *createInstance() override;
    int releaseInstance(vxtoken_gui_instance *instance) override;
    int setData(vxtoken_gui_instance *instance, int id, const void *value, std::size_t size) override;
    int authenticate(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                     vxtoken_gui_result_fn callback, void *userData) override;
    int doOperation(vxtoken_gui_instance *instance, const char *operation, vxtoken_gui_result_fn callback,
                    void *userData) override;
    int onKeyRemoved(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData) override;
    int performExecute(vxtoken_gui_instance *instance, ExecuteOperationParam *param) override;
};

// The background function of an "exec" request; userData is the
// ExecuteOperationParam it owns.
void executeTask(vxtoken_gui_instance *instance, void *task, void *userData);
