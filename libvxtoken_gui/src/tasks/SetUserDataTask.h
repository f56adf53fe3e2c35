// Stores a user-data record in the open user-commands session. Nothing is
// copied: the caller's key and data must stay valid until the result callback.
#ifndef VXTOKEN_GUI_TASKS_SETUSERDATATASK_H
#define VXTOKEN_GUI_TASKS_SETUSERDATATASK_H

#include <stddef.h>

#include "tasks/JSTask.h"

namespace VEXLOR {

class SetUserDataTask : public JSTask {
public:
    SetUserDataTask(vxtoken_gui_instance *instance, const char *key, size_t keyLength, const char *data,
                    size_t dataLength, vxtoken_gui_result_fn callback, void *userData);
    ~SetUserDataTask() override;
    void run() override;

private:
    const char *key;
    size_t keyLength;
    const char *data;
    size_t dataLength;
};

}  // namespace VEXLOR

#endif
